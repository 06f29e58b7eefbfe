#pragma once

#include "framework/errorCodes.h"
#include "values/api.h"

#include <string>

// Failures of the streaming code. The driver's operation wrappers catch
// LUMOStreamException by reference (and with it both subclasses) and raise
// its code with the message filled into the code's text; reader and writer
// threads queue them instead. Plain classes: no virtual functions, catchers
// read `code` and `message` directly. A code below 0 is an error, 0 or above
// a warning.
class TAMBER_API LUMOStreamException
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
class TAMBER_API LUMOCardIOException : public LUMOStreamException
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
class TAMBER_API LUMODiskStreamException : public LUMOStreamException
{
public:
    LUMODiskStreamException(int code_, const std::string& message_)
        : LUMOStreamException(code_, message_), code(code_), message(message_)
    {
    }

    int code;
    std::string message;
};

// Sample decoding failures. Deliberately not a LUMOStreamException: only
// the stream clients catch it, raising codes of 0 and below again as stream
// exceptions and queueing the others as warnings.
class TAMBER_API LUMOPacketDecodeException
{
public:
    LUMOPacketDecodeException(int code_, const std::string& message_)
        : code(code_), message(message_)
    {
    }

    int code;
    std::string message;
};

// The codes the streaming code raises are those of the codes header
// (streamCodes::kTimeout is tamberCodes::kTimeout); the messages below fill
// their texts.
namespace streamCodes {

using namespace tamberCodes;

constexpr const char* kNotEnoughBytes = "Not enough bytes given";
constexpr const char* kSizeCorrupt = "Packet size is corrupted or invalid";
constexpr const char* kIndexOutOfRange = "Packet Index out of Range";
constexpr const char* kUnknownPacketClass = "Unknown Packet Class";
constexpr const char* kFailedToUnpack = "Failed to unpack data";
constexpr const char* kPacketFormat = "VRT Packet Format";
constexpr const char* kNoMemory = tamberTexts::kOutOfMemory;
constexpr const char* kUnsupportedPacket = "Unsupported packet type";
constexpr const char* kNoPacketTable = "Unable to create packet table";
constexpr const char* kAppendFailed = "Failed to append data";
constexpr const char* kUnknownException = "Unknown exception.";

} // namespace streamCodes
