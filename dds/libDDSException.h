#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "values/api.h"

// The kind of a configuration value, as it travels in the discriminator of
// ConfigurationValue (ConfigurationTypeBool 0 ... ConfigurationTypeError 8).
// A plain 32-bit integer: a peer may send a kind this library does not know.
using ConfigurationType = std::int32_t;

// The name of a configuration kind for messages: "String", "JSON" or
// "Error"; every other kind is "Unknown".
TAMBER_API std::string configuration_type_to_str(ConfigurationType type);

// Failures of the DDS library; `code` is 0 when a failure has none of its own.
// Hosts that build the chassis data path themselves catch them.
class TAMBER_API DDSException : public std::exception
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

// A configuration value of a kind the reader cannot use:
// "Expected <expected> but got <found>", code 0.
class TAMBER_API DDSTypeException : public DDSException
{
public:
    DDSTypeException(ConfigurationType expected, ConfigurationType found);
};

// An error that an answering host reported: its message and its code.
class TAMBER_API DDSRemoteException : public DDSException
{
public:
    DDSRemoteException(std::string message_, int code_) : DDSException(std::move(message_), code_)
    {
    }
};

// Not every response of a DDS exchange arrived in time.
class TAMBER_API DDSTimeoutException : public DDSException
{
public:
    DDSTimeoutException() : DDSException("Timeout", -1) {}
};
