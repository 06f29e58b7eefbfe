#pragma once

#include "framework/logFile.h"
#include "values/api.h"

#include <cstdarg>
#include <sstream>
#include <string>

class ErrorManagerKR;

// The call log of one driver: one line per public call ("Function call:  "
// time stamp, name, parameters), plus the error manager's "Error:  " and
// "Warning:  " lines. Every line is written and flushed at once, so the file
// always holds everything written so far. A write to a closed log is
// dropped: a driver runs the same with or without its log.
//
// No lock: every write comes from the host's calling thread.
class TAMBER_API FunctionLogger
{
public:
    // errors formats the failures of openFile; it must outlive the logger.
    explicit FunctionLogger(const ErrorManagerKR* errors);
    ~FunctionLogger();
    FunctionLogger(const FunctionLogger&) = delete;
    FunctionLogger& operator=(const FunctionLogger&) = delete;

    void setLogLevel(int level);

    // Local time in asctime form without its newline.
    std::string getTimeStamp() const;

    // Adds "name = value" to the parameter list of the next call line.
    void Parameter(const std::string& name, bool value);
    template <typename T>
    void Parameter(const std::string& name, const T& value)
    {
        startParameter(name);
        parameters << value;
    }

    // Writes the call line of an operation and empties the parameter list,
    // also when no file is open.
    void Log(const char* name);

    // Opens the log in mode "w" (truncate) or "a" (append); throws
    // InternalException 0x80044052 (already open), 0x80044053 (bad mode) or
    // 0x80047002 (cannot open).
    void openFile(const std::string& path, const std::string& mode);
    void flushBuffer();
    void closeFile();

    void writeToFile(const std::string& text);
    void writeToFile(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Printed on standard output and, up to the log level, written to the
    // log; only while echo is on.
    void debugWrite(int level, const std::string& text);
    void debugWrite(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool isLoggingOn() const;

    static std::string format_arg_list(const char* format, va_list args)
        __attribute__((format(printf, 1, 0)));

private:
    void startParameter(const std::string& name);

    // Empties the parameter list.
    void resetParameters();

    bool echo;
    const ErrorManagerKR* owner;
    LogFile file;
    int logLevel;
    std::ostringstream parameters;
    // Whether anything went into parameters since it was last emptied: most
    // calls take no parameter, and emptying an empty stream costs as much as
    // emptying a full one.
    bool parametersAdded = false;
};
