/*
 * Hands out small objects from slabs cut into slots of fixed size classes, and takes them back
 * from whatever thread releases them. A class's free list is plain memory, so taking, refilling
 * and closing belong to one thread at a time; slots coming back through the slow path are pushed
 * onto the atomic `returned` lists, which the taking side empties when its own list runs dry. A
 * ReleaseBatch gathers such returns into chains to save atomic operations. After close() the pool
 * lives on until the last slot still held has come back.
 */
#include "streaming/streamMemory.h"

#include <algorithm>
#include <cstring>

namespace streamMemory {

detail::InUse detail::inUse;

__thread detail::ThreadPools detail::threadPools;

namespace {

using detail::kHeader;

// The size includes the header. Fine classes step by 16 bytes (class 0 is 16, class 3 is 64); from
// kFineClasses on sizes double: 1024, 2048, 4096.
constexpr std::size_t slotBytes(unsigned size_class)
{
    return size_class < PacketPool::kFineClasses
               ? 16 * (std::size_t{size_class} + 1)
               : std::size_t{1024} << (size_class - PacketPool::kFineClasses);
}

// Slabs of about 16 KiB, at least 8 slots.
constexpr std::size_t kSlabBytes = 16 * 1024;

} // namespace

// ---- objects --------------------------------------------------------------------------

void* detail::allocate_unpooled(std::size_t bytes)
{
    // Without this check a huge request would wrap round to a tiny allocation.
    if (bytes > std::numeric_limits<std::size_t>::max() - kHeader)
        throw std::bad_alloc();
    auto* header = static_cast<ObjectHeader*>(allocate(bytes + kHeader));
    if (!header)
        throw std::bad_alloc();
    // A null pool marks memory that belongs to no slab.
    header->pool = nullptr;
    header->size_class = 0;
    header->reserved = 0;
    return header + 1;
}

void detail::release_unpooled(ObjectHeader* header, std::size_t bytes) noexcept
{
    release(header, bytes + kHeader);
}

void detail::Batch::flush() noexcept
{
    // Visits the set bits from the lowest up: used = 0b1010 gives class 1, then class 3. With no
    // bit set, pool is not touched and may be null.
    for (std::uint64_t left = used; left; left &= left - 1) {
        const unsigned c = static_cast<unsigned>(__builtin_ctzll(left));
        pool->give_back_chain(c, chains[c].first, chains[c].last, chains[c].count);
    }
    pool = nullptr;
    used = 0;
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

PoolScope::PoolScope(PacketPool* pool) noexcept : previous(detail::threadPools.current)
{
#ifndef TAMBER_STREAM_NO_POOL
    detail::threadPools.current = pool;
#else
    (void)pool;
#endif
}

// Scopes nest, so they must end in reverse order on the thread that opened them.
PoolScope::~PoolScope()
{
#ifndef TAMBER_STREAM_NO_POOL
    detail::threadPools.current = previous;
#else
    (void)previous;
#endif
}

// ---- pool ------------------------------------------------------------------------------------

detail::ObjectHeader* PacketPool::take_slow(unsigned size_class)
{
    // What other threads gave back first, then new memory.
    free_lists[size_class] = returned[size_class].exchange(nullptr, std::memory_order_acquire);
    // The exchange overwrote the free list, so this method may only run when that list is empty;
    // otherwise its slots would be lost.
    if (!free_lists[size_class])
        refill(size_class);
    Slot* slot = free_lists[size_class];
    free_lists[size_class] = slot->next;
    return &slot->header;
}

void PacketPool::refill(unsigned size_class)
{
    const std::size_t slot = slotBytes(size_class);
    // 16-byte slots give 1024 per slab; 4096-byte slots would give 4, so 8 are made and the slab
    // takes 32 KiB.
    const std::size_t count = std::max<std::size_t>(8, kSlabBytes / slot);
    // The table grows before the slab is allocated, so a failure here leaves no slab unrecorded.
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
    // Filled from the back, so that slots are handed out in ascending address order.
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

void PacketPool::give_back_slow(Slot* slot) noexcept
{
    const unsigned c = slot->header.size_class;
    detail::Batch& batch = detail::threadPools.batch;
    if (batch.depth > 0) {
        // A batch holds chains of one pool at a time.
        if (batch.pool != this) {
            batch.flush();
            batch.pool = this;
        }
        detail::Batch::Chain& chain = batch.chains[c];
        const std::uint64_t bit = std::uint64_t{1} << c;
        if (!(batch.used & bit)) {
            batch.used |= bit;
            chain.first = nullptr;
            // The first slot of a chain stays its tail, since later ones are pushed in front; the
            // tail is where the shared list gets linked on.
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
        // Checked again after each failed exchange, because close() may swap in the mark
        // meanwhile. The countdown may delete the pool, so nothing may touch it afterwards.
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
    // With 64 slots made and 60 free, 4 are held. If one comes back before the addition,
    // outstanding goes from 0 to -1, then to 3, and three more returns free the pool. Slots
    // waiting in a batch count as held.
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
    ++detail::threadPools.batch.depth;
#endif
}

ReleaseBatch::~ReleaseBatch()
{
#ifndef TAMBER_STREAM_NO_POOL
    detail::Batch& batch = detail::threadPools.batch;
    // Only the outermost batch of a thread flushes.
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
