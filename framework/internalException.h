#pragma once

#include <string>
#include <utility>

#include "values/api.h"

// The library's internal failure record: a code and its already formatted
// message. The driver's operations never let it reach the host: the error
// manager turns it into a call-log line and a Wardline::LUMOException. A
// host meets it only from the connection manager of a driver under DDS
// control (its reads and writes, and so the stream switches and card
// set-up that use them), hence its exported type. Thrown by value, caught
// by reference.
class TAMBER_API InternalException
{
public:
    InternalException() = default;
    InternalException(int code_, std::string message_)
        : code(code_), message(std::move(message_))
    {
    }

    int Error() const { return code; }
    std::string Description() const { return message; }

    int code = 0;
    std::string message;
};
