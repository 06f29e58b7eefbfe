#pragma once

// What a test that runs something many times measures of its own process:
// the resident memory, and whether that figure means anything in this
// build.

#include <gtest/gtest.h>

#include <algorithm>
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

// Resident memory measured at the start, the middle and the end of a run of
// repeated operations holds steady. The allocators now and then take a
// step of about a megabyte once (seen on loaded machines, then flat for a
// thousand runs more); a leak grows in both halves alike. `slackKiB` is
// what one half may grow without being a leak; nothing may grow by a tenth.
inline ::testing::AssertionResult residentSteady(long first, long mid, long last,
                                                 long slackKiB = 256)
{
    if (std::min(mid - first, last - mid) < slackKiB && last <= first + first / 10)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "resident KiB " << first << " -> " << mid << " -> " << last
           << ": steady growth (or more than a tenth)";
}

} // namespace processFigures
