#include "framework/logFile.h"

#include "framework/errorCodes.h"
#include "framework/errorManager.h"
#include "framework/internalException.h"

#include <filesystem>
#include <system_error>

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
    if (mode != "w" && mode != "a")
        throw logError(errors, tamberCodes::kInvalidLogMode);
    stream.clear();
    // Unbuffered, a write tells how much of the text reached the file: a
    // line a full disk cut can then be finished, never begun again.
    stream.rdbuf()->pubsetbuf(nullptr, 0);
    // Every line goes to the end of the file, in mode "w" too: another log on
    // the same file (a second driver's) moves that end, and a line written at
    // a place of this log's own would land over the other's lines or leave a
    // gap of zero bytes. Mode "w" then empties the file; a device or pipe
    // holds nothing to empty.
    stream.open(path, std::ios::out | std::ios::app);
    std::error_code failed;
    if (stream.is_open() && mode == "w" && std::filesystem::is_regular_file(path, failed))
        std::filesystem::resize_file(path, 0, failed);
    if (!stream.is_open() || failed) {
        stream.close();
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
