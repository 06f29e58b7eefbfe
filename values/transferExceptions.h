// The failures of reads and writes of card parameters: the HTTP transfer
// client raises them, the DDS connection manager raises them for a host
// that answers 404 or 405, and the connection manager's get and put pass
// them on. Hosts catch them from the driver base's stream switches, the
// stream manager's card set-up and the connection manager.
#ifndef TAMBER_VALUES_TRANSFER_EXCEPTIONS_H
#define TAMBER_VALUES_TRANSFER_EXCEPTIONS_H

#include <exception>
#include <set>
#include <string>

#include "values/api.h"

namespace pilk {

// A transfer failure: a message that already ends in its code list in
// parentheses, and the set of codes (libcurl results, HTTP statuses, -1).
class TAMBER_API BadTransfer : public std::exception {
public:
    explicit BadTransfer(std::string const& msg);
    BadTransfer(std::string const& msg, int code);
    BadTransfer(std::string const& msg, std::set<int>& codes);
    ~BadTransfer() override;
    const char* what() const noexcept override;

    std::set<int> codes;
    std::string message;
};

// Replies that were only unusual: statuses other than 200 below 400.
class TAMBER_API CheckTransfer : public BadTransfer {
public:
    CheckTransfer(std::string const& msg, int code);
    CheckTransfer(std::string const& msg, std::set<int>& codes);
    ~CheckTransfer() override;
};

// Nothing to transfer: an empty argument list (no card path at all).
class TAMBER_API EmptyTransfer : public BadTransfer {
public:
    explicit EmptyTransfer(std::string const& msg);
    ~EmptyTransfer() override;
};

}  // namespace pilk

#endif  // TAMBER_VALUES_TRANSFER_EXCEPTIONS_H
