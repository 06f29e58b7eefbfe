#include "streaming/streamMemory.h"

#include <algorithm>
#include <cstring>

namespace streamMemory {

detail::InUse detail::inUse;

namespace {

// The pool objects made on this thread come from (null: the allocator).
thread_local PacketPool* current = nullptr;

constexpr std::size_t kHeader = sizeof(detail::ObjectHeader);

// The smallest class whose slots hold `total` bytes, or kClasses.
unsigned classOf(std::size_t total)
{
    if (total <= 16 * PacketPool::kFineClasses)
        return total == 0 ? 0 : static_cast<unsigned>((total + 15) / 16 - 1);
    if (total <= 1024)
        return PacketPool::kFineClasses;
    if (total <= 2048)
        return PacketPool::kFineClasses + 1;
    if (total <= PacketPool::kLargestSlot)
        return PacketPool::kFineClasses + 2;
    return PacketPool::kClasses;
}

constexpr std::size_t slotBytes(unsigned size_class)
{
    return size_class < PacketPool::kFineClasses
               ? 16 * (std::size_t{size_class} + 1)
               : std::size_t{1024} << (size_class - PacketPool::kFineClasses);
}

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

    void flush() noexcept
    {
        for (std::uint64_t left = used; left; left &= left - 1) {
            const unsigned c = static_cast<unsigned>(__builtin_ctzll(left));
            pool->give_back_chain(c, chains[c].first, chains[c].last, chains[c].count);
        }
        pool = nullptr;
        used = 0;
    }
};
thread_local Batch batch;

// Slabs of about 16 KiB, at least 8 slots.
constexpr std::size_t kSlabBytes = 16 * 1024;

} // namespace

// ---- objects --------------------------------------------------------------------------

void* allocate_object(std::size_t bytes)
{
    if (bytes > std::numeric_limits<std::size_t>::max() - kHeader)
        throw std::bad_alloc();
#ifndef TAMBER_STREAM_NO_POOL
    if (PacketPool* pool = current) {
        if (detail::ObjectHeader* slot = pool->take(bytes))
            return slot + 1;
    }
#endif
    auto* header = static_cast<detail::ObjectHeader*>(allocate(bytes + kHeader));
    if (!header)
        throw std::bad_alloc();
    header->pool = nullptr;
    header->size_class = 0;
    header->reserved = 0;
    return header + 1;
}

void release_object(void* p, std::size_t bytes) noexcept
{
    if (!p)
        return;
    auto* header = static_cast<detail::ObjectHeader*>(p) - 1;
    if (header->pool)
        header->pool->give_back(header);
    else
        release(header, bytes + kHeader);
}

void* Pooled::operator new(std::size_t bytes)
{
    return allocate_object(bytes);
}

void Pooled::operator delete(void* p, std::size_t bytes) noexcept
{
    release_object(p, bytes);
}

// ---- scope ---------------------------------------------------------------------------------

PoolScope::PoolScope(PacketPool* pool) noexcept : previous(current)
{
#ifndef TAMBER_STREAM_NO_POOL
    current = pool;
#else
    (void)pool;
#endif
}

PoolScope::~PoolScope()
{
#ifndef TAMBER_STREAM_NO_POOL
    current = previous;
#endif
}

// ---- pool ------------------------------------------------------------------------------------

detail::ObjectHeader* PacketPool::take(std::size_t bytes)
{
    const unsigned size_class = classOf(bytes + kHeader);
    if (size_class >= kClasses)
        return nullptr;
    if (!free_lists[size_class]) {
        // What other threads gave back first, then new memory.
        free_lists[size_class] = returned[size_class].exchange(nullptr, std::memory_order_acquire);
        if (!free_lists[size_class])
            refill(size_class);
    }
    Slot* slot = free_lists[size_class];
    free_lists[size_class] = slot->next;
    return &slot->header;
}

void PacketPool::refill(unsigned size_class)
{
    const std::size_t slot = slotBytes(size_class);
    const std::size_t count = std::max<std::size_t>(8, kSlabBytes / slot);
    if (slab_count == slab_capacity) {
        const std::size_t capacity = slab_capacity ? slab_capacity * 2 : 16;
        void* grown = allocate(capacity * sizeof(Slab));
        if (!grown)
            throw std::bad_alloc();
        if (slab_count)
            std::memcpy(grown, slabs, slab_count * sizeof(Slab));
        release(slabs, slab_capacity * sizeof(Slab));
        slabs = static_cast<Slab*>(grown);
        slab_capacity = capacity;
    }
    auto* memory = static_cast<char*>(allocate_aligned(count * slot, 64));
    if (!memory)
        throw std::bad_alloc();
    slabs[slab_count++] = Slab{memory, count * slot};
    for (std::size_t i = count; i-- > 0;) {
        auto* s = reinterpret_cast<Slot*>(memory + i * slot);
        s->header.pool = this;
        s->header.size_class = size_class;
        s->header.reserved = 0;
        s->next = free_lists[size_class];
        free_lists[size_class] = s;
    }
    made += count;
}

void PacketPool::give_back(detail::ObjectHeader* header) noexcept
{
    Slot* slot = reinterpret_cast<Slot*>(header);
#ifndef TAMBER_STREAM_NO_POOL
    if (current == this) {
        // The owner itself, inside its scope: straight onto its lists.
        slot->next = free_lists[header->size_class];
        free_lists[header->size_class] = slot;
        return;
    }
#endif
    // A batch already collecting this pool's slots of this class: the slot
    // joins its chain. Everything else (a batch to begin or to hand over,
    // no batch at all) takes the slower road, kept out of line so that this
    // one, taken for nearly every object a host drops, stays short.
    Batch& b = batch;
    const unsigned c = header->size_class;
    if (b.depth > 0 && b.pool == this && (b.used >> c & 1u)) {
        Batch::Chain& chain = b.chains[c];
        slot->next = static_cast<Slot*>(chain.first);
        chain.first = slot;
        ++chain.count;
        return;
    }
    give_back_slow(slot);
}

void PacketPool::give_back_slow(Slot* slot) noexcept
{
    const unsigned c = slot->header.size_class;
    if (batch.depth > 0) {
        if (batch.pool != this) {
            batch.flush();
            batch.pool = this;
        }
        Batch::Chain& chain = batch.chains[c];
        const std::uint64_t bit = std::uint64_t{1} << c;
        if (!(batch.used & bit)) {
            batch.used |= bit;
            chain.first = nullptr;
            chain.last = slot;
            chain.count = 0;
        }
        slot->next = static_cast<Slot*>(chain.first);
        chain.first = slot;
        ++chain.count;
        return;
    }
    give_back_chain(c, slot, slot, 1);
}

void PacketPool::give_back_chain(unsigned size_class, void* first_, void* last_,
                                 std::size_t count) noexcept
{
    Slot* first = static_cast<Slot*>(first_);
    Slot* last = static_cast<Slot*>(last_);
    std::atomic<Slot*>& list = returned[size_class];
    Slot* head = list.load(std::memory_order_relaxed);
    for (;;) {
        if (head == closedMark()) {
            release_outstanding(static_cast<std::int64_t>(count));
            return;
        }
        last->next = head;
        if (list.compare_exchange_weak(head, first, std::memory_order_release,
                                       std::memory_order_relaxed))
            return;
    }
}

std::size_t PacketPool::slots_free() const
{
    std::size_t n = 0;
    for (Slot* list : free_lists)
        for (; list; list = list->next)
            ++n;
    return n;
}

void PacketPool::close() noexcept
{
    for (unsigned c = 0; c < kClasses; ++c) {
        // Slots given back before the swap join the free list of their
        // class; those given back after it count themselves down (below).
        Slot* back = returned[c].exchange(closedMark(), std::memory_order_acq_rel);
        while (back) {
            Slot* next = back->next;
            back->next = free_lists[c];
            free_lists[c] = back;
            back = next;
        }
    }
    const std::int64_t held =
        static_cast<std::int64_t>(made) - static_cast<std::int64_t>(slots_free());
    // Objects given back after the swap count themselves down; the last
    // one (or this, when none is held) frees the pool.
    if (outstanding.fetch_add(held, std::memory_order_acq_rel) + held == 0)
        delete this;
}

void PacketPool::release_outstanding(std::int64_t count) noexcept
{
    if (outstanding.fetch_sub(count, std::memory_order_acq_rel) - count == 0)
        delete this;
}

ReleaseBatch::ReleaseBatch() noexcept
{
#ifndef TAMBER_STREAM_NO_POOL
    ++batch.depth;
#endif
}

ReleaseBatch::~ReleaseBatch()
{
#ifndef TAMBER_STREAM_NO_POOL
    if (--batch.depth == 0)
        batch.flush();
#endif
}

PacketPool::~PacketPool()
{
    for (std::size_t i = 0; i < slab_count; ++i)
        release_aligned(slabs[i].memory, slabs[i].bytes);
    release(slabs, slab_capacity * sizeof(Slab));
}

} // namespace streamMemory
