// Allocations that fail on demand. Including this header replaces every
// operator new of the test program, so it goes into one source file of a
// program only. While failingAllocations::failFrom is not 0, a request of
// that many bytes or more fails, as when the system has no memory for it;
// a test that sets it sets it back to 0 before it asserts anything.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace failingAllocations {

inline std::atomic<std::size_t> failFrom{0};
// When set, only allocations of this thread fail (others, such as a
// simulator's serving threads, are spared).
inline std::atomic<pid_t> onlyThread{0};

inline void* allocate(std::size_t bytes) noexcept
{
    const std::size_t limit = failFrom.load(std::memory_order_relaxed);
    const pid_t only = onlyThread.load(std::memory_order_relaxed);
    if (limit != 0 && bytes >= limit && (only == 0 || only == static_cast<pid_t>(::syscall(SYS_gettid))))
        return nullptr;
    return std::malloc(bytes != 0 ? bytes : 1);
}

inline void* allocateOrThrow(std::size_t bytes)
{
    if (void* p = allocate(bytes))
        return p;
    throw std::bad_alloc();
}

} // namespace failingAllocations

void* operator new(std::size_t bytes) { return failingAllocations::allocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return failingAllocations::allocateOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    return failingAllocations::allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    return failingAllocations::allocate(bytes);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
