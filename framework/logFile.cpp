#include "framework/logFile.h"

#include "framework/errorCodes.h"
#include "framework/errorManager.h"
#include "framework/internalException.h"

namespace {

InternalException logError(const ErrorManagerKR* errors, int code, const char* a1 = "")
{
    return InternalException(code, errors != nullptr ? errors->populateErrorString(code, a1)
                                                     : std::string());
}

} // namespace

void LogFile::open(const ErrorManagerKR* errors, const std::string& path, const std::string& mode)
{
    if (stream.is_open())
        throw logError(errors, tamberCodes::kLogFileAlreadyOpen);
    std::ios::openmode how;
    if (mode == "w")
        how = std::ios::out | std::ios::trunc;
    else if (mode == "a")
        how = std::ios::out | std::ios::app;
    else
        throw logError(errors, tamberCodes::kInvalidLogMode);
    stream.clear();
    stream.open(path, how);
    if (!stream.is_open()) {
        stream.clear();
        throw logError(errors, tamberCodes::kCannotOpenFile, "openFile");
    }
    pendingText.clear();
}

void LogFile::flush()
{
    if (!stream.is_open())
        return;
    // A write the file system refused (a full disk) leaves the stream
    // failed, and a failed stream writes nothing more: cleared, the lines
    // after it reach the file again once there is room.
    stream.clear();
    stream << pendingText;
    stream.flush();
    pendingText.clear();
}

void LogFile::close()
{
    if (!stream.is_open())
        return;
    flush();
    stream.close();
}

void LogFile::writeLine(const std::string& text)
{
    if (!stream.is_open())
        return;
    pendingText = text;
    pendingText.push_back('\n');
    flush();
}
