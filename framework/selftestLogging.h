#pragma once

#include "framework/logFile.h"
#include "values/api.h"

#include <string>

class ErrorManagerKR;

// The self-test log of one driver: opened by the option string, closed by
// Close; a write to a closed log is dropped. No lock.
class TAMBER_API SelfTestLogger
{
public:
    explicit SelfTestLogger(const ErrorManagerKR* errors);
    ~SelfTestLogger();
    SelfTestLogger(const SelfTestLogger&) = delete;
    SelfTestLogger& operator=(const SelfTestLogger&) = delete;

    // Same modes and failures as FunctionLogger::openFile.
    void openFile(const std::string& path, const std::string& mode);
    void flushBuffer();
    void closeFile();
    void writeToFile(const std::string& text);
    bool isLoggingOn() const;

private:
    const ErrorManagerKR* owner;
    LogFile file;
};
