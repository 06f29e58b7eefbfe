#pragma once

// Memory of the objects that travel with every streamed packet (spans,
// descriptors, decoded packets, block memory) comes from the TBB scalable
// allocator: the reader thread allocates them and client and writer threads
// free them, which the per-thread pools handle without a global lock.
//
// Under AddressSanitizer and ThreadSanitizer the plain allocator stands in:
// the scalable allocator carves its own pages, so the sanitizers could see
// neither a leaked packet nor a use after free nor the hand-over between
// threads.

#include <tbb/scalable_allocator.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBER_STREAM_PLAIN_ALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMBER_STREAM_PLAIN_ALLOC 1
#endif
#endif

namespace streamMemory {

// Null when the memory cannot be had.
inline void* allocate(std::size_t bytes) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    return std::malloc(bytes);
#else
    return scalable_malloc(bytes);
#endif
}

inline void release(void* p) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    std::free(p);
#else
    scalable_free(p);
#endif
}

// alignment: a power of two, at least sizeof(void*).
inline void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    void* p = nullptr;
    return posix_memalign(&p, alignment, bytes == 0 ? alignment : bytes) == 0 ? p : nullptr;
#else
    return scalable_aligned_malloc(bytes, alignment);
#endif
}

inline void release_aligned(void* p) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    std::free(p);
#else
    scalable_aligned_free(p);
#endif
}

// Allocator for the containers that go with packets (span lists).
#ifdef TAMBER_STREAM_PLAIN_ALLOC
template <typename T>
using Allocator = std::allocator<T>;
#else
template <typename T>
using Allocator = tbb::scalable_allocator<T>;
#endif

// Base of the classes whose objects come from these pools: `new` and
// `delete` of a derived class go through them. (Defined out of line: GCC
// takes an inlined pair for a mismatch of operator new and free.)
struct Pooled
{
    static void* operator new(std::size_t bytes);
    static void operator delete(void* p) noexcept;
};

} // namespace streamMemory
