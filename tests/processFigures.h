#pragma once

// What a test that runs something many times measures of its own process:
// the resident memory, and whether that figure means anything in this
// build.

#include <cstdlib>
#include <fstream>
#include <string>

// Under AddressSanitizer freed memory waits in quarantine, so the resident
// size tells nothing; leaks are LeakSanitizer's to find at exit.
#if defined(__SANITIZE_ADDRESS__)
#define TAMBER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMBER_TEST_ASAN 1
#endif
#endif

namespace processFigures {

#ifdef TAMBER_TEST_ASAN
constexpr bool kMemoryFiguresMeaningful = false;
#else
constexpr bool kMemoryFiguresMeaningful = true;
#endif

// VmRSS of this process; -1 when it cannot be read.
inline long residentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

} // namespace processFigures
