/*
 * Builds the text of a driver's call log and hands finished lines to the log file object, which
 * opens, writes and closes the file. Parameter calls collect "name = value" pairs in one string
 * stream; the next Log call puts them on its line and empties the stream, so parameters must be
 * added before the Log call they belong to. The printf-style overloads expand their arguments
 * through format_arg_list and then take the plain string path.
 */
#include "framework/functionLogging.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <locale>
#include <vector>

FunctionLogger::FunctionLogger(const ErrorManagerKR* errors)
    : echo(false), owner(errors), logLevel(0)
{
    // Numbers in the log read the same whatever locale the host chose.
    parameters.imbue(std::locale::classic());
}

FunctionLogger::~FunctionLogger()
{
    try {
        closeFile();
    } catch (...) {
    }
}

void FunctionLogger::setLogLevel(int level)
{
    logLevel = level;
}

std::string FunctionLogger::getTimeStamp() const
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[64] = {};
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, text) == nullptr)
        return std::string();
    std::string stamp(text);
    if (!stamp.empty() && stamp.back() == '\n')
        stamp.pop_back();
    return stamp;
}

void FunctionLogger::startParameter(const std::string& name)
{
    parametersAdded = true;
    // A write position above zero means an earlier parameter is already there, so two calls build
    // "a = 1, b = true" without a leading comma.
    if (parameters.tellp() > 0)
        parameters << ", ";
    parameters << name << " = ";
}

void FunctionLogger::Parameter(const std::string& name, bool value)
{
    startParameter(name);
    parameters << (value ? "true" : "false");
}

void FunctionLogger::Log(const char* name)
{
    // Every public operation writes a call line; with no file open the time
    // stamp and the line would be built only to be dropped.
    if (!file.isOpen()) {
        resetParameters();
        return;
    }
    std::string line = "Function call:  ";
    line += getTimeStamp();
    line += "  ";
    line += name != nullptr ? name : "";
    line += "    ";
    line += parameters.str();
    resetParameters();
    writeToFile(line);
}

void FunctionLogger::resetParameters()
{
    if (!parametersAdded)
        return;
    parameters.str(std::string());
    // str() replaces only the contents; without clear() a stream in a failed state would ignore
    // all later parameters.
    parameters.clear();
    parametersAdded = false;
}

void FunctionLogger::openFile(const std::string& path, const std::string& mode)
{
    file.open(owner, path, mode);
}

void FunctionLogger::flushBuffer()
{
    file.flush();
}

void FunctionLogger::closeFile()
{
    file.close();
}

void FunctionLogger::writeToFile(const std::string& text)
{
    file.writeLine(text);
}

void FunctionLogger::writeToFile(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = format_arg_list(format, args);
    va_end(args);
    // Passed as std::string, so the plain overload is chosen and a percent sign in the finished
    // text is not expanded again.
    writeToFile(text);
}

void FunctionLogger::debugWrite(int level, const std::string& text)
{
    if (!echo)
        return;
    std::cout << text << std::endl;
    if (logLevel >= level)
        writeToFile(text);
}

void FunctionLogger::debugWrite(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = format_arg_list(format, args);
    va_end(args);
    debugWrite(level, text);
}

bool FunctionLogger::isLoggingOn() const
{
    return file.isOpen();
}

std::string FunctionLogger::format_arg_list(const char* format, va_list args)
{
    if (format == nullptr)
        return std::string();
    std::size_t size = 256;
    for (;;) {
        std::vector<char> buffer(size + 1, '\0');
        va_list copy;
        // vsnprintf uses up the list it reads, so each pass works on a copy and args stays usable
        // for the next.
        va_copy(copy, args);
        const int needed = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (needed < 0)
            return std::string();
        // The returned length excludes the terminator: 256 characters fit the first buffer of 257
        // bytes, while 257 characters need a second pass with size 512.
        if (static_cast<std::size_t>(needed) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(needed));
        size *= 2;
    }
}
