#pragma once

#include <exception>
#include <string>
#include <utility>

// Failures of the DDS library; `code` is 0 when a failure has none of its own.
class DDSException : public std::exception
{
public:
    explicit DDSException(std::string message_, int code_ = 0)
        : message(std::move(message_)), code(code_)
    {
    }
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
    int code;
};

// Not every response of a DDS exchange arrived in time.
class DDSTimeoutException : public DDSException
{
public:
    DDSTimeoutException() : DDSException("Timeout", -1) {}
};
