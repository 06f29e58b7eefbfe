#pragma once

#include <string>
#include <utility>

// The library's internal failure record: a code and its already formatted
// message. It never reaches the host; the error manager turns it into a
// call-log line and a Wardline::LUMOException. Thrown by value, caught by
// reference.
class InternalException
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
