/*
 * Expands the code lists of the codes header into two static arrays and copies them into the error
 * manager's inherent and driver message tables; populateExceptionMaps fills both.
 */
#include "framework/errorManager.h"

#include "framework/errorCodes.h"

// The message tables, filled from the rows of the codes header.

namespace {

struct MessageRow
{
    int code;
    const char* text;
};

// The value argument goes unused, since the row takes its code from the tamberCodes constant.
#define TAMBER_MESSAGE_ROW(name, value, text) {tamberCodes::name, text},
const MessageRow kInherentRows[] = {TAMBER_INHERENT_CODES(TAMBER_MESSAGE_ROW)};
const MessageRow kDriverRows[] = {TAMBER_DRIVER_CODES(TAMBER_MESSAGE_ROW)};
#undef TAMBER_MESSAGE_ROW

} // namespace

void ErrorManagerKR::populateIVIInherentMessages()
{
    for (const MessageRow& row : kInherentRows)
        inherentMessages_.emplace(row.code, row.text);
}

void ErrorManagerKR::populateExceptionMaps()
{
    populateIVIInherentMessages();
    for (const MessageRow& row : kDriverRows)
        driverMessages_.emplace(row.code, row.text);
}
