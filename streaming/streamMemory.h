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
//
// The bytes handed out and not yet given back are counted (bytes_in_use):
// the C library's heap figures cannot see the scalable allocator's pages, so
// without the count nothing could tell whether streaming holds on to
// memory. The count costs one relaxed atomic add per allocation and per
// release; every release names the size that was asked for, so no size
// has to be looked up.

#include <tbb/scalable_allocator.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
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

namespace detail {
// Bytes of the scalable allocator's blocks now handed out, as asked for.
// On a line of its own: reader, client and writer threads all change it.
struct alignas(64) InUse
{
    std::atomic<std::int64_t> bytes{0};
};
extern InUse inUse;

inline void counted(std::int64_t bytes) noexcept
{
#ifndef TAMBER_STREAM_PLAIN_ALLOC
    inUse.bytes.fetch_add(bytes, std::memory_order_relaxed);
#else
    (void)bytes;
#endif
}
} // namespace detail

// Bytes of this allocator's blocks now in use, as asked for. 0 where the
// plain allocator stands in: the C library's heap figures count those.
inline std::int64_t bytes_in_use() noexcept
{
    return detail::inUse.bytes.load(std::memory_order_relaxed);
}

// Null when the memory cannot be had.
inline void* allocate(std::size_t bytes) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    return std::malloc(bytes);
#else
    void* p = scalable_malloc(bytes);
    if (p)
        detail::counted(static_cast<std::int64_t>(bytes));
    return p;
#endif
}

// `bytes`: what allocate() was asked for.
inline void release(void* p, std::size_t bytes) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    (void)bytes;
    std::free(p);
#else
    if (p)
        detail::counted(-static_cast<std::int64_t>(bytes));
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
    void* p = scalable_aligned_malloc(bytes, alignment);
    if (p)
        detail::counted(static_cast<std::int64_t>(bytes));
    return p;
#endif
}

// `bytes`: what allocate_aligned() was asked for.
inline void release_aligned(void* p, std::size_t bytes) noexcept
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    (void)bytes;
    std::free(p);
#else
    if (p)
        detail::counted(-static_cast<std::int64_t>(bytes));
    scalable_aligned_free(p);
#endif
}

// Allocator for the containers that go with packets (span lists), counted
// with the rest.
#ifdef TAMBER_STREAM_PLAIN_ALLOC
template <typename T>
using Allocator = std::allocator<T>;
#else
template <typename T>
struct Allocator
{
    using value_type = T;

    Allocator() noexcept = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        static_assert(alignof(T) <= alignof(std::max_align_t),
                      "the scalable allocator's blocks are aligned for the fundamental types");
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        void* p = streamMemory::allocate(n * sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept { streamMemory::release(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const Allocator<U>&) const noexcept
    {
        return false;
    }
};
#endif

// Base of the classes whose objects come from these pools: `new` and
// `delete` of a derived class go through them (a class deleted through a
// base has a virtual destructor, so the size is the object's own).
// (Defined out of line: GCC takes an inlined pair for a mismatch of
// operator new and free.)
struct Pooled
{
    static void* operator new(std::size_t bytes);
    static void operator delete(void* p, std::size_t bytes) noexcept;
};

} // namespace streamMemory
