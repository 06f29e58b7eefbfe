// The per-card pool of packet objects: what a reader makes in its scope
// comes back to the pool wherever it is released, is made again from the
// same memory, and the pool's memory goes only once its owner and every
// object made from it have let go.
#include "sim/streamBlocks.h"
#include "sim/vrtEncoder.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/streamMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using DescriptorPtr = boost::intrusive_ptr<PacketDescriptor>;
using streamMemory::PacketPool;
using streamMemory::PoolScope;
using streamMemory::ReleaseBatch;

// Packets of 10 words in 8-word blocks: most lie in two blocks, so each
// makes two spans, a span list and a descriptor.
constexpr unsigned kBlockWords = 8;

std::vector<std::uint32_t> wireOf(unsigned packets)
{
    std::vector<std::uint32_t> wire;
    for (unsigned k = 0; k < packets; ++k) {
        sim::VrtPacketFields f;
        f.type = 3;
        f.stream_id = sim::stream_id(1, 3, 1);
        f.count = k % 16;
        f.body.assign(8, k);
        sim::append_wire(wire, f);
    }
    return wire;
}

// Cuts the wire into descriptors with the pool current, as a reader does.
std::vector<DescriptorPtr> make(PacketPool* pool, CardBuffer& blocks,
                                const std::vector<std::uint32_t>& wire)
{
    const PoolScope scope(pool);
    return sim::lay_out(blocks, wire);
}

bool poolsInUse()
{
#ifdef TAMBER_STREAM_NO_POOL
    return false;
#else
    return true;
#endif
}

// Under the sanitizers the plain allocator stands in and counts nothing.
bool bytesCounted()
{
#ifdef TAMBER_STREAM_PLAIN_ALLOC
    return false;
#else
    return true;
#endif
}

enum class Release
{
    owner_in_scope,      // the reader itself, while cutting
    owner_out_of_scope,  // the reader's thread, between blocks
    other_thread,        // a client or writer thread, one by one
    other_thread_batch,  // a client thread dropping many records at once
};

struct ReuseCase
{
    const char* name;
    Release release;
};

class PacketPoolReuse : public ::testing::TestWithParam<ReuseCase>
{
};

// Round after round of the same packets: the pool makes its slots in the
// first round and from then on only hands the released ones out again,
// however they came back; the values read stay the packets' own.
TEST_P(PacketPoolReuse, ReleasedObjectsAreMadeAgainFromTheSameSlots)
{
    if (!poolsInUse())
        GTEST_SKIP() << "the pools stand aside under AddressSanitizer";
    const ReuseCase c = GetParam();
    const std::vector<std::uint32_t> wire = wireOf(64);
    CardBuffer blocks(kBlockWords, 256);
    const std::int64_t beforePool = streamMemory::bytes_in_use();
    auto* pool = new PacketPool();
    std::size_t madeAfterFirst = 0;
    std::int64_t heldAfterFirst = 0;
    for (int round = 0; round < 6; ++round) {
        std::vector<DescriptorPtr> packets = make(pool, blocks, wire);
        ASSERT_EQ(packets.size(), 64u);
        for (unsigned k = 0; k < packets.size(); ++k) {
            ASSERT_EQ((*packets[k])[2], k) << "round " << round;
            ASSERT_EQ(packets[k]->spans->size(), 2u);
        }
        switch (c.release) {
        case Release::owner_in_scope: {
            const PoolScope scope(pool);
            packets.clear();
            break;
        }
        case Release::owner_out_of_scope:
            packets.clear();
            break;
        case Release::other_thread:
            std::thread([&] { packets.clear(); }).join();
            break;
        case Release::other_thread_batch:
            std::thread([&] {
                const ReleaseBatch batch;
                packets.clear();
            }).join();
            break;
        }
        if (round == 0) {
            madeAfterFirst = pool->slots_made();
            heldAfterFirst = streamMemory::bytes_in_use();
            EXPECT_GT(madeAfterFirst, 0u);
        }
    }
    EXPECT_EQ(pool->slots_made(), madeAfterFirst) << "the pool grew though every slot came back";
    EXPECT_EQ(streamMemory::bytes_in_use(), heldAfterFirst);
    // Every slot came back: closing frees the pool at once.
    pool->close();
    EXPECT_EQ(streamMemory::bytes_in_use(), beforePool);
}

INSTANTIATE_TEST_SUITE_P(
    Releases, PacketPoolReuse,
    ::testing::Values(ReuseCase{"owner_in_scope", Release::owner_in_scope},
                      ReuseCase{"owner_out_of_scope", Release::owner_out_of_scope},
                      ReuseCase{"other_thread", Release::other_thread},
                      ReuseCase{"other_thread_batch", Release::other_thread_batch}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

// The owner lets go while packets are still held elsewhere: the pool's
// memory stays until the last of them is released (one by one or in a
// batch), then all of it goes.
TEST(PacketPool, OutlivesItsOwnerUntilTheLastObjectIsReleased)
{
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one by one");
        CardBuffer blocks(kBlockWords, 64);
        const std::int64_t before = streamMemory::bytes_in_use();
        auto* pool = new PacketPool();
        std::vector<DescriptorPtr> packets = make(pool, blocks, wireOf(16));
        pool->close();
        // Still readable: the slots are the pool's, and the pool stays.
        for (unsigned k = 0; k < packets.size(); ++k)
            EXPECT_EQ((*packets[k])[2], k);
        if (poolsInUse() && bytesCounted()) {
            EXPECT_GT(streamMemory::bytes_in_use(), before);
        }
        std::thread([&] {
            if (batched) {
                const ReleaseBatch batch;
                packets.clear();
            } else {
                packets.clear();
            }
        }).join();
        EXPECT_EQ(streamMemory::bytes_in_use(), before);
    }
}

// Objects of the sizes round every class edge, a zero-byte one too, made
// a few at a time in the pool's scope and written whole: each comes from a
// slot that holds it and the link of the free list (no slot overwrites its
// neighbour's header), goes back and is made again from the same slot.
// Past the largest slot objects come from the allocator.
TEST(PacketPool, SlotSizesEndAtTheLargestSlot)
{
    if (!poolsInUse())
        GTEST_SKIP() << "the pools stand aside under AddressSanitizer";
    constexpr std::size_t kHeader = sizeof(streamMemory::detail::ObjectHeader);
    constexpr std::size_t kLargest = PacketPool::kLargestSlot - kHeader;
    struct Size
    {
        std::size_t bytes;
        bool pooled;
    };
    const Size sizes[] = {
        {0, true},           {1, true},           {8, true},          {16, true},
        {17, true},          {496, true},         {497, true},        {1008, true},
        {1009, true},        {2032, true},        {2033, true},       {kLargest, true},
        {kLargest + 1, false}, {3 * PacketPool::kLargestSlot, false},
    };
    const std::int64_t before = streamMemory::bytes_in_use();
    auto* pool = new PacketPool();
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.bytes);
        const PoolScope scope(pool);
        // More than a slab of the largest slots holds: neighbours in a
        // slab and a second slab both written.
        std::vector<void*> objects;
        for (int k = 0; k < 9; ++k) {
            void* p = streamMemory::allocate_object(size.bytes);
            std::memset(p, 0xA5, size.bytes);
            objects.push_back(p);
        }
        for (void* p : objects) {
            const auto* header = static_cast<const streamMemory::detail::ObjectHeader*>(p) - 1;
            EXPECT_EQ(header->pool, size.pooled ? pool : nullptr);
        }
        for (void* p : objects)
            streamMemory::release_object(p, size.bytes);
        if (size.pooled) {
            void* again = streamMemory::allocate_object(size.bytes);
            EXPECT_EQ(again, objects.back()) << "not made again from the slot given back last";
            streamMemory::release_object(again, size.bytes);
            EXPECT_EQ(pool->slots_free(), pool->slots_made());
        }
    }
    pool->close();
    EXPECT_EQ(streamMemory::bytes_in_use(), before);
}

// A pool closed with nothing held goes at once.
TEST(PacketPool, ClosedWithNothingHeldGoesAtOnce)
{
    CardBuffer blocks(kBlockWords, 64);
    const std::int64_t before = streamMemory::bytes_in_use();
    auto* pool = new PacketPool();
    make(pool, blocks, wireOf(8)).clear();
    pool->close();
    EXPECT_EQ(streamMemory::bytes_in_use(), before);
}

// The reader makes packets while two consumers release them (one of them
// in batches) and the owner closes the pool with packets still in flight:
// every slot comes back exactly once (the pool's memory is all freed, and
// the thread sanitizer sees the hand-over).
TEST(PacketPoolThreads, ReaderMakesWhileConsumersRelease)
{
    const std::vector<std::uint32_t> wire = wireOf(32);
    const std::int64_t before = streamMemory::bytes_in_use();
    // The card's blocks grow while consumers lag; they go at the end too.
    auto blocks = std::make_unique<CardBuffer>(kBlockWords, 1024);
    auto* pool = new PacketPool();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<DescriptorPtr>> handed;
    bool done = false;
    const auto consumer = [&](bool batched) {
        for (;;) {
            std::vector<DescriptorPtr> packets;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return done || !handed.empty(); });
                if (handed.empty())
                    return;
                packets = std::move(handed.front());
                handed.pop_front();
            }
            if (batched) {
                const ReleaseBatch batch;
                packets.clear();
            } else {
                packets.clear();
            }
        }
    };
    std::thread one(consumer, false), two(consumer, true);
    std::vector<DescriptorPtr> kept;
    for (int round = 0; round < 400; ++round) {
        std::vector<DescriptorPtr> packets = make(pool, *blocks, wire);
        if (round == 399)
            kept = packets;  // still held when the owner lets go
        {
            std::lock_guard<std::mutex> lock(mutex);
            handed.push_back(std::move(packets));
        }
        changed.notify_one();
    }
    pool->close();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    changed.notify_all();
    one.join();
    two.join();
    for (unsigned k = 0; k < kept.size(); ++k)
        EXPECT_EQ((*kept[k])[2], k);
    kept.clear();
    blocks.reset();
    EXPECT_EQ(streamMemory::bytes_in_use(), before);
}

} // namespace
