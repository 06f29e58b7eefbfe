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

// Text a full disk refused waits for room up to this size, as much as the
// file stream's own buffer used to hold; a line beyond it is dropped whole.
constexpr std::size_t kRefusedTextLimit = 8192;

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
    // Unbuffered, a write tells how much of the text reached the file: a
    // line a full disk cut can then be finished, never begun again.
    stream.rdbuf()->pubsetbuf(nullptr, 0);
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
    if (pendingText.empty())
        return;
    // What the file refused stays, to go first once there is room.
    const std::streamsize written =
        stream.rdbuf()->sputn(pendingText.data(), static_cast<std::streamsize>(pendingText.size()));
    pendingText.erase(0, written > 0 ? static_cast<std::size_t>(written) : 0);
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
    if (!pendingText.empty() && pendingText.size() + text.size() + 1 > kRefusedTextLimit) {
        flush();
        if (!pendingText.empty())
            return;
    }
    pendingText += text;
    pendingText.push_back('\n');
    flush();
}
