#include "framework/selftestLogging.h"

#include "framework/logFileOpen.h"

SelfTestLogger::SelfTestLogger(const ErrorManagerKR* errors)
    : owner(errors)
{
}

SelfTestLogger::~SelfTestLogger()
{
    try {
        closeFile();
    } catch (...) {
    }
}

void SelfTestLogger::openFile(const std::string& path, const std::string& mode)
{
    openLogStream(stream, owner, path, mode);
    pendingText.clear();
}

void SelfTestLogger::flushBuffer()
{
    if (!stream.is_open())
        return;
    stream << pendingText;
    stream.flush();
    pendingText.clear();
}

void SelfTestLogger::closeFile()
{
    if (!stream.is_open())
        return;
    flushBuffer();
    stream.close();
}

void SelfTestLogger::writeToFile(const std::string& text)
{
    if (!stream.is_open())
        return;
    pendingText = text;
    pendingText.push_back('\n');
    flushBuffer();
}

bool SelfTestLogger::isLoggingOn() const
{
    return stream.is_open();
}
