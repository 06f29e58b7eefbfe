#pragma once

// Memory of the objects that travel with every streamed packet (spans,
// descriptors, decoded packets, block memory) comes from the TBB scalable
// allocator: the reader thread allocates them and client and writer threads
// free them, which the per-thread pools handle without a global lock. The
// packet objects a card's reader makes come from that card's PacketPool
// (below), itself carved from this allocator.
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

#include <boost/intrusive_ptr.hpp>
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

// Under AddressSanitizer the packet pools stand aside too: an object
// recycled by a pool would hide a use after its release. (ThreadSanitizer
// keeps them: it follows the pools' hand-over between threads.)
#if defined(__SANITIZE_ADDRESS__)
#define TAMBER_STREAM_NO_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMBER_STREAM_NO_POOL 1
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

// ---- objects that travel with packets ----------------------------------------------
//
// Spans, span lists, descriptors and decoded packets are made for every
// packet on a card's reader thread and released on client and writer
// threads. While a reader cuts and routes a block it has its card's
// PacketPool current (PoolScope): the objects it makes then come from the
// pool's free lists and go back to them when released, wherever that
// happens, so a stream that has reached its working depth allocates
// nothing per packet. Outside a scope (tests, the chassis data path) they
// come from the allocator above.
//
// Every such object is preceded by a small header naming where it came
// from, so that its release needs nothing but the pointer and its size.

class PacketPool;

namespace detail {
struct alignas(16) ObjectHeader
{
    PacketPool* pool;          // null: from the allocator above
    std::uint32_t size_class;  // the pool's class of the slot
    std::uint32_t reserved;
};
static_assert(sizeof(ObjectHeader) == 16, "objects stay 16-byte aligned");
} // namespace detail

// Throws std::bad_alloc when the memory cannot be had.
inline void* allocate_object(std::size_t bytes);
// `bytes`: what allocate_object() was asked for.
inline void release_object(void* p, std::size_t bytes) noexcept;

// The pool of one card's packet objects: per size class a free list that
// only the pool's owner takes from (the reader thread, inside a PoolScope,
// which the packetizer's lock serialises) and that any thread gives back
// to. Slots given back on another thread go onto a lock-free list of
// their class that the owner takes over whole when its own list of that
// class runs dry: no slot is looked at on the way, and the slot given back
// last (likely still in cache) is the first made again. Only the owner
// takes from these lists, so none can suffer from a slot being taken and
// given back between the owner's look and its swap.
//
// The pool never shrinks while its owner keeps it: it holds what the
// stream needed at its deepest. The owner lets go with close(); the pool
// frees its memory once the last object made from it is released.
class PacketPool
{
public:
    // Slots in steps of 16 bytes up to 512 (header included), then of 1,
    // 2 and 4 KiB: a packet's objects take little more than their size,
    // which keeps a stream's working set small. Larger objects come from
    // the allocator above.
    static constexpr unsigned kFineClasses = 32;
    static constexpr unsigned kClasses = kFineClasses + 3;
    static constexpr std::size_t kLargestSlot = 4096;

    PacketPool() = default;
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // The owner lets go: the pool is freed now if nothing made from it is
    // still held, else when the last such object is released.
    void close() noexcept;

    // Owner only, inside a PoolScope of this pool: a slot for `bytes`
    // bytes after the header, or null when the object is larger than any
    // slot. Throws std::bad_alloc when a new slab cannot be had.
    inline detail::ObjectHeader* take(std::size_t bytes);
    // Any thread: the slot goes back.
    inline void give_back(detail::ObjectHeader* slot) noexcept;
    // Any thread: the chain of slots of one size class from `first` to
    // `last` (linked as the pool links its free slots) goes back at once.
    void give_back_chain(unsigned size_class, void* first, void* last,
                         std::size_t count) noexcept;

    // Slots made so far, and those now free (owner only, for tests).
    std::size_t slots_made() const { return made; }
    std::size_t slots_free() const;

private:
    struct Slot
    {
        detail::ObjectHeader header;
        Slot* next;
    };
    struct Slab
    {
        void* memory;
        std::size_t bytes;
    };
    // What `returned` holds once the owner let go: never a slot's address.
    static Slot* closedMark() noexcept { return reinterpret_cast<Slot*>(std::uintptr_t{1}); }
    ~PacketPool();
    // The smallest class whose slots hold an object of `bytes` bytes after
    // the header, or kClasses. Every slot holds at least the free-list
    // link, a slot of a zero-byte object too.
    static unsigned class_of(std::size_t bytes) noexcept;
    // take past its short road, the list of the class having run dry: the
    // slot taken.
    __attribute__((noinline, cold)) detail::ObjectHeader* take_slow(unsigned size_class);
    void refill(unsigned size_class);
    // give_back past its two short roads.
    __attribute__((noinline, cold)) void give_back_slow(Slot* slot) noexcept;
    void release_outstanding(std::int64_t count) noexcept;

    // Owner side.
    Slot* free_lists[kClasses] = {};
    std::size_t made = 0;
    Slab* slabs = nullptr;  // a growing array
    std::size_t slab_count = 0;
    std::size_t slab_capacity = 0;
    // Given back on other threads, per size class; `closedMark()` once the
    // owner let go.
    alignas(64) std::atomic<Slot*> returned[kClasses] = {};
    // After close: objects still held, counted down as they come back.
    alignas(64) std::atomic<std::int64_t> outstanding{0};
};

// While alive, objects released on this thread go back to their pools
// together when it ends, one hand-over per pool rather than one per
// object: for a thread that drops many records at once. Scopes nest (the
// outermost hands over).
class ReleaseBatch
{
public:
    ReleaseBatch() noexcept;
    ~ReleaseBatch();
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;
};

// While alive, objects made on this thread come from `pool` (null: from
// the allocator). Scopes nest; the previous pool comes back at the end.
class PoolScope
{
public:
    explicit PoolScope(PacketPool* pool) noexcept;
    ~PoolScope();
    PoolScope(const PoolScope&) = delete;
    PoolScope& operator=(const PoolScope&) = delete;

private:
    PacketPool* previous;
};

// ---- the short roads of making and releasing -----------------------------------------
//
// Every object of a packet is made and released through these: they are
// inline, and what a thread keeps of the pools (its current pool and its
// batch) lies in one thread-local object, so that both roads look the
// thread's storage up once. Everything past them stays out of line.

namespace detail {

// Objects released inside a ReleaseBatch, waiting to go back to their
// pool together: one chain per size class, each handed over in one step.
struct Batch
{
    static_assert(PacketPool::kClasses <= 64, "one bit per size class");

    int depth = 0;
    PacketPool* pool = nullptr;
    std::uint64_t used = 0;  // classes whose chain is not empty
    struct Chain
    {
        void* first;
        void* last;
        std::size_t count;
    };
    // Initialised as a constant (as every member is), so that a thread
    // reaches its batch without a check for a first use.
    Chain chains[PacketPool::kClasses] = {};

    void flush() noexcept;
};

struct ThreadPools
{
    // The pool objects made on this thread come from (null: the allocator).
    PacketPool* current = nullptr;
    Batch batch;
};
// Constant-initialised and trivially destroyed: `__thread` reaches it from
// every unit without the call that checks a thread_local for a first use.
extern __thread ThreadPools threadPools;

constexpr std::size_t kHeader = sizeof(ObjectHeader);

// allocate_object past the pool: from the allocator, with its header.
void* allocate_unpooled(std::size_t bytes);
// release_object of an object from the allocator. Out of line, as is
// everything past the short roads, so that they need no registers saved.
__attribute__((noinline, cold)) void release_unpooled(ObjectHeader* header,
                                                      std::size_t bytes) noexcept;

} // namespace detail

inline unsigned PacketPool::class_of(std::size_t bytes) noexcept
{
    // In object bytes (the header excluded), so that no sum can overflow.
    if (bytes <= 16 * kFineClasses - detail::kHeader) {
        const std::size_t held = bytes < sizeof(Slot*) ? sizeof(Slot*) : bytes;
        return static_cast<unsigned>((held + 15) / 16);
    }
    if (bytes <= 1024 - detail::kHeader)
        return kFineClasses;
    if (bytes <= 2048 - detail::kHeader)
        return kFineClasses + 1;
    if (bytes <= kLargestSlot - detail::kHeader)
        return kFineClasses + 2;
    return kClasses;
}

inline detail::ObjectHeader* PacketPool::take(std::size_t bytes)
{
    const unsigned size_class = class_of(bytes);
    if (size_class >= kClasses)
        return nullptr;
    Slot* slot = free_lists[size_class];
    if (!slot)
        return take_slow(size_class);
    free_lists[size_class] = slot->next;
    return &slot->header;
}

inline void PacketPool::give_back(detail::ObjectHeader* header) noexcept
{
    Slot* slot = reinterpret_cast<Slot*>(header);
    detail::ThreadPools& t = detail::threadPools;
#ifndef TAMBER_STREAM_NO_POOL
    if (t.current == this) {
        // The owner itself, inside its scope: straight onto its lists.
        slot->next = free_lists[header->size_class];
        free_lists[header->size_class] = slot;
        return;
    }
#endif
    // A batch already collecting this pool's slots of this class: the slot
    // joins its chain. Everything else (a batch to begin or to hand over,
    // no batch at all) takes the slower road.
    detail::Batch& b = t.batch;
    const unsigned c = header->size_class;
    if (b.depth > 0 && b.pool == this && (b.used >> c & 1u)) {
        detail::Batch::Chain& chain = b.chains[c];
        slot->next = static_cast<Slot*>(chain.first);
        chain.first = slot;
        ++chain.count;
        return;
    }
    give_back_slow(slot);
}

inline void* allocate_object(std::size_t bytes)
{
#ifndef TAMBER_STREAM_NO_POOL
    if (PacketPool* pool = detail::threadPools.current) {
        if (detail::ObjectHeader* slot = pool->take(bytes))
            return slot + 1;
    }
#endif
    return detail::allocate_unpooled(bytes);
}

inline void release_object(void* p, std::size_t bytes) noexcept
{
    if (!p)
        return;
    auto* header = static_cast<detail::ObjectHeader*>(p) - 1;
    if (header->pool)
        header->pool->give_back(header);
    else
        detail::release_unpooled(header, bytes);
}

// Allocator for the containers that go with packets (span lists, context
// packet lists, records): from the current pool, or counted with the rest.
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
                      "the objects are aligned for the fundamental types");
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(allocate_object(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_object(p, n * sizeof(T)); }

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

// ---- reference counts of the objects that travel with packets -----------------------
//
// Spans, descriptors and decoded packets are counted references shared
// between threads, yet most of them have a single holder all their life
// (the span its descriptor, the descriptor its packet, the packet the
// record that is dropped). Two steps make that case cheap:
// - adopt() gives a new object its first reference with a plain store (no
//   other thread can see it yet);
// - the holder of the only reference lets go without an atomic
//   read-modify-write: while it holds the one reference no other thread can
//   hold or take one, so the count cannot change under it. The acquire
//   load orders every earlier holder's release before the delete.
// Otherwise the counts behave as any thread-safe intrusive count.

template <typename Derived>
class Counted;
template <typename T>
boost::intrusive_ptr<T> adopt(T* fresh) noexcept;

template <typename Derived>
class Counted
{
public:
    // The references now held.
    unsigned int use_count() const noexcept
    {
        return static_cast<unsigned int>(refs.load(std::memory_order_acquire));
    }

protected:
    Counted() noexcept = default;
    // An object made as a copy starts with no references of its own.
    Counted(const Counted&) noexcept {}
    Counted& operator=(const Counted&) noexcept { return *this; }
    ~Counted() = default;

private:
    template <typename T>
    friend boost::intrusive_ptr<T> adopt(T* fresh) noexcept;

    friend void intrusive_ptr_add_ref(const Counted* p) noexcept
    {
        p->refs.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(const Counted* p) noexcept
    {
        if (p->refs.load(std::memory_order_acquire) == 1 ||
            p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete static_cast<const Derived*>(p);
    }

    mutable std::atomic<int> refs{0};
};

// The first reference to an object just made, which no other thread has
// seen yet (the same as boost::intrusive_ptr<T>(fresh) at less cost).
template <typename T>
boost::intrusive_ptr<T> adopt(T* fresh) noexcept
{
    fresh->refs.store(1, std::memory_order_relaxed);
    return boost::intrusive_ptr<T>(fresh, false);
}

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
