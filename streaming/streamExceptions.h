#pragma once

#include <string>

// Failures of the streaming code. The driver's operation wrappers catch
// LUMOStreamException by reference (and with it both subclasses) and raise
// its code with the message filled into the code's text; reader and writer
// threads queue them instead. Plain classes: no virtual functions, catchers
// read `code` and `message` directly.
class LUMOStreamException
{
public:
    LUMOStreamException(int code_, const std::string& message_)
        : code(code_), message(message_)
    {
    }

    int code;
    std::string message;
};

// Card engines: connection, socket and device failures.
class LUMOCardIOException : public LUMOStreamException
{
public:
    LUMOCardIOException(int code_, const std::string& message_)
        : LUMOStreamException(code_, message_), code(code_), message(message_)
    {
    }

    int code;
    std::string message;
};

// HDF5 disk writer failures. The base part carries the same code and message
// as the class's own fields: a wrapper that catches it as a
// LUMOStreamException must report the real failure, not code 0.
class LUMODiskStreamException : public LUMOStreamException
{
public:
    LUMODiskStreamException(int code_, const std::string& message_)
        : LUMOStreamException(code_, message_), code(code_), message(message_)
    {
    }

    int code;
    std::string message;
};
