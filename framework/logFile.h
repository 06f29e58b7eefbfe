#pragma once

#include <fstream>
#include <string>

#include "values/api.h"

class ErrorManagerKR;

// The file of the call log and of the self-test log. Every line is written
// and flushed at once, so the file always holds everything written so far;
// a write while no file is open is dropped.
class TAMBER_API LogFile
{
public:
    // Opens path in mode "w" (truncate) or "a" (append); throws
    // InternalException 0x80044052 (already open), 0x80044053 (bad mode) or
    // 0x80047002 (cannot open), with texts from errors when there is one.
    void open(const ErrorManagerKR* errors, const std::string& path, const std::string& mode);
    void flush();
    void close();
    // Writes text and a newline.
    void writeLine(const std::string& text);
    bool isOpen() const { return stream.is_open(); }

private:
    std::ofstream stream;
    // Text on its way to the file; after a write a full disk refused, what
    // did not reach the file, which goes first once there is room.
    std::string pendingText;
};
