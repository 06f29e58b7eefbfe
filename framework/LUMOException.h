#pragma once

#include "values/api.h"

#include <string>
#include <utility>

namespace Wardline {

// The one exception the library raises to its host, and the element of the
// driver's queues of errors and warnings reported by worker threads.
// A code below zero is an error, zero or above a warning. Plain by design:
// no base, no virtual functions, copied freely.
class TAMBER_API LUMOException
{
public:
    LUMOException() = default;
    LUMOException(int code_, std::string message_)
        : code(code_), message(std::move(message_))
    {
    }

    int code = 0;
    std::string message;
};

} // namespace Wardline
