#pragma once

// What a test that runs something many times measures of its own process:
// the memory the program holds, through every allocator it uses, and the
// rule that tells a leak from the allocators settling.
//
// Resident size is no witness: every run starts new threads, each taking
// one of the C library's per-thread arenas, whose pages stay mapped after
// the thread ends. What the program holds is the C library's heap in use
// (every arena) plus the streaming allocator's blocks in use, which the
// scalable allocator keeps in pages of its own.

#include "streaming/streamMemory.h"
#include "sanitizerBuild.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

// Under the sanitizers their own allocator serves malloc and the C
// library's figures stay at zero; the sanitizer's figure of the bytes
// allocated and not yet freed (what waits in quarantine is freed) stands in.
#ifdef TAMBER_TEST_SANITIZED
#define TAMBER_TEST_SANITIZER_HEAP 1
#endif

#ifdef TAMBER_TEST_SANITIZER_HEAP
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace processFigures {

// What the program holds, in bytes.
struct Memory
{
    std::int64_t heap = 0;    // malloc, and so operator new, of every thread
    std::int64_t stream = 0;  // the streaming allocator (packets, blocks)
    std::int64_t total() const { return heap + stream; }
};

inline std::ostream& operator<<(std::ostream& os, const Memory& m)
{
    return os << m.heap << " heap + " << m.stream << " stream bytes";
}

inline Memory memoryInUse()
{
    Memory m;
#ifdef TAMBER_TEST_SANITIZER_HEAP
    m.heap = static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    m.heap = static_cast<std::int64_t>(::mallinfo2().uordblks);
#endif
    m.stream = streamMemory::bytes_in_use();
    return m;
}

// What a run may add to the memory held without being a leak: caches
// filling, a container doubling now and then. A leak of a few KiB per run
// grows past it in each half of the runs.
constexpr std::int64_t kAllowancePerRun = 1024;
// What either half may grow in all without being a leak, however few its
// runs: a table that doubles once, a library's lazily built state.
constexpr std::int64_t kAllowanceFloor = 16 * 1024;

// The memory held, measured at the start, the middle and the end of
// repeated runs (`runs` in the shorter half), holds steady: a leak grows in
// both halves alike, while the allocators and caches take a step once.
inline ::testing::AssertionResult memorySteady(const Memory& first, const Memory& mid,
                                               const Memory& last, int runs)
{
    const std::int64_t allowance = std::max(kAllowanceFloor, kAllowancePerRun * runs);
    const std::int64_t firstHalf = mid.total() - first.total();
    const std::int64_t secondHalf = last.total() - mid.total();
    if (std::min(firstHalf, secondHalf) < allowance)
        return ::testing::AssertionSuccess()
               << "grew by " << firstHalf << " and " << secondHalf << " bytes, "
               << allowance << " allowed in each half";
    return ::testing::AssertionFailure()
           << "held memory grows in both halves of " << runs << " runs: " << first << " -> "
           << mid << " -> " << last << " (" << firstHalf << " and " << secondHalf
           << " bytes more, " << allowance << " allowed)";
}

// A leak put in on purpose, to show that a repeated-run test fails when
// something is kept at every run: each run() keeps 8 KiB more, taken from
// the C library or from the streaming allocator, until the leak goes.
class InjectedLeak
{
public:
    enum class Through { none, malloc, stream };
    static constexpr std::size_t kBytesPerRun = 8 * 1024;

    explicit InjectedLeak(Through through) : through_(through)
    {
        // Room taken now: the list itself does not grow with the leak.
        if (through_ != Through::none)
            kept_.reserve(1024);
    }
    InjectedLeak(const InjectedLeak&) = delete;
    InjectedLeak& operator=(const InjectedLeak&) = delete;
    ~InjectedLeak()
    {
        for (void* p : kept_) {
            if (through_ == Through::stream)
                streamMemory::release(p, kBytesPerRun);
            else
                std::free(p);
        }
    }

    void run()
    {
        void* p = nullptr;
        if (through_ == Through::malloc)
            p = std::malloc(kBytesPerRun);
        else if (through_ == Through::stream)
            p = streamMemory::allocate(kBytesPerRun);
        if (p != nullptr)
            kept_.push_back(p);
    }

private:
    Through through_;
    std::vector<void*> kept_;
};

inline const char* nameOf(InjectedLeak::Through through)
{
    switch (through) {
    case InjectedLeak::Through::malloc:
        return "malloc";
    case InjectedLeak::Through::stream:
        return "stream";
    case InjectedLeak::Through::none:
        break;
    }
    return "none";
}

} // namespace processFigures
