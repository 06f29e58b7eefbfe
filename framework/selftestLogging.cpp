/*
 * Passes the self-test log's operations on to one LogFile, which gets the error manager at each
 * opening and is closed at destruction at the latest.
 */
#include "framework/selftestLogging.h"

#include "framework/logFile.h"

SelfTestLogger::SelfTestLogger(const ErrorManagerKR* errors)
    : owner(errors)
{
}

SelfTestLogger::~SelfTestLogger()
{
    // An exception leaving a destructor would terminate the program.
    try {
        closeFile();
    } catch (...) {
    }
}

void SelfTestLogger::openFile(const std::string& path, const std::string& mode)
{
    file.open(owner, path, mode);
}

void SelfTestLogger::flushBuffer()
{
    file.flush();
}

void SelfTestLogger::closeFile()
{
    file.close();
}

void SelfTestLogger::writeToFile(const std::string& text)
{
    file.writeLine(text);
}

bool SelfTestLogger::isLoggingOn() const
{
    return file.isOpen();
}
