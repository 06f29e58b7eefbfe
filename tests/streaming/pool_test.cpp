#include "streaming/cardIOManager.h"
#include "streaming/packetDecoderInternals.h"

#include "streaming/streamTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace streamTest;
using BlockPtr = boost::intrusive_ptr<BlockHandle>;
using SubPtr = boost::intrusive_ptr<SubPacket>;

// A packet holding words of the block, as a consumer that has not let go.
SubPtr hold(const BlockPtr& block)
{
    return SubPtr(new SubPacket(block, block->data, 1));
}

// A pool of three 4-word blocks in which block 0 has just been handed out.
struct ThreeBlocks : ::testing::Test
{
    CardBuffer pool{4, 3};
    BlockPtr first = pool.take_block();
};

TEST_F(ThreeBlocks, HandsOutBlocksInRingOrderAndReusesFreeOnes)
{
    EXPECT_EQ(first, pool.block(0));
    EXPECT_EQ(pool.take_block(), pool.block(1));
    EXPECT_EQ(pool.take_block(), pool.block(2));
    EXPECT_EQ(pool.take_block(), pool.block(0));
    EXPECT_EQ(pool.block_count(), 3u);
    EXPECT_EQ(pool.region_count(), 1u);
}

TEST_F(ThreeBlocks, NextBlockHeldGivesTheNextFreeOneWithoutGrowing)
{
    SubPtr packet = hold(pool.block(1));
    EXPECT_EQ(pool.take_block(), pool.block(2));
    EXPECT_EQ(pool.take_block(), pool.block(0));
    EXPECT_EQ(pool.block_count(), 3u);
}

TEST_F(ThreeBlocks, AllHeldGrowsBy128AndHandsOutTheFirstNewBlock)
{
    std::vector<SubPtr> held{hold(pool.block(0)), hold(pool.block(1)), hold(pool.block(2))};
    BlockPtr fourth = pool.take_block();
    EXPECT_EQ(pool.block_count(), 131u);
    EXPECT_EQ(pool.region_count(), 2u);
    EXPECT_EQ(fourth, pool.block(3));
    EXPECT_EQ(fourth->length, 4u);
    // The ring goes on after the new block.
    EXPECT_EQ(pool.take_block(), pool.block(4));
}

// Context packets that the assembler keeps queued hold their block for good:
// lap after lap the pool walks past that block instead of growing.
TEST_F(ThreeBlocks, OneBlockHeldForeverDoesNotGrowThePool)
{
    SubPtr forever = hold(pool.block(1));
    for (int lap = 0; lap < 1000; ++lap) {
        BlockPtr b = pool.take_block();
        ASSERT_NE(b, pool.block(1));
        SubPtr consumed = hold(b);  // released before the next take
    }
    EXPECT_EQ(pool.block_count(), 3u);
    EXPECT_EQ(pool.region_count(), 1u);
}

struct LimitCase
{
    unsigned limit;
    unsigned expectedCount;  // 0: growth refused
};

TEST_F(ThreeBlocks, GrowthStopsAtTheLimit)
{
    const LimitCase cases[] = {{3, 0}, {2, 0}, {4, 4}, {70, 70}, {131, 131}, {1000, 131}};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.limit);
        CardBuffer p(4, 3);
        std::vector<SubPtr> held{hold(p.block(0)), hold(p.block(1)), hold(p.block(2))};
        p.set_block_limit(c.limit);
        if (c.expectedCount == 0) {
            EXPECT_EQ(failure_of([&] { p.take_block(); }), kNoMemory);
            // The pool is as it was: a block released is handed out next.
            EXPECT_EQ(p.block_count(), 3u);
            EXPECT_EQ(p.region_count(), 1u);
            held[1].reset();
            EXPECT_EQ(p.take_block(), p.block(1));
        } else {
            BlockPtr grown = p.take_block();
            EXPECT_EQ(grown, p.block(3));
            EXPECT_EQ(p.block_count(), c.expectedCount);
        }
    }
}

TEST(CardBuffer, EmptyPoolGrowsOnFirstTake)
{
    CardBuffer unlimited(8, 0);
    EXPECT_EQ(unlimited.block_count(), 0u);
    BlockPtr first = unlimited.take_block();
    EXPECT_EQ(first, unlimited.block(0));
    EXPECT_EQ(unlimited.block_count(), 128u);

    CardBuffer limited(8, 0);
    limited.set_block_limit(5);
    BlockPtr limitedFirst = limited.take_block();
    EXPECT_EQ(limitedFirst, limited.block(0));
    EXPECT_EQ(limited.block_count(), 5u);
}

TEST(CardBuffer, LimitBelowTheCurrentCountRefusesGrowth)
{
    CardBuffer pool(16, 10);
    pool.set_block_limit(6);
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        EXPECT_EQ(failure_of([&] { pool.nolock_set_block_count(20); }), kNoMemory);
        pool.nolock_set_block_count(8);  // not above the count: nothing to do
    }
    EXPECT_EQ(pool.block_count(), 10u);
}

TEST(CardBuffer, BlocksOfOneGrowthAreCarvedFromOneRegion)
{
    CardBuffer pool(512, 384);
    ASSERT_EQ(pool.block_count(), 384u);
    BlockPtr b0 = pool.block(0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b0->data) % 16, 0u);
    for (unsigned i = 1; i < 384; ++i)
        ASSERT_EQ(pool.block(i)->data, b0->data + i * 512) << i;
    EXPECT_EQ(b0->region->words, 512u * 384u);
}

TEST(CardBuffer, FreeBlocksKeepsTheFirstAllocationAndOneRegion)
{
    CardBuffer pool(4, 3);
    std::vector<SubPtr> held;
    for (unsigned i = 0; i < 3; ++i)
        held.push_back(hold(pool.block(i)));
    pool.take_block();  // second allocation
    for (unsigned i = 3; i < 131; ++i)
        held.push_back(hold(pool.block(i)));
    pool.take_block();  // third allocation
    ASSERT_EQ(pool.block_count(), 259u);
    ASSERT_EQ(pool.region_count(), 3u);
    Region* firstRegion = pool.block(0)->region;
    // A packet of a later allocation outlives the shrink.
    SubPtr late = hold(pool.block(200));
    late->words[0] = 0x5A5A5A5A;

    pool.free_blocks();
    EXPECT_EQ(pool.block_count(), 3u);
    EXPECT_EQ(pool.region_count(), 1u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(pool.block(i)->region, firstRegion);
    EXPECT_EQ(late->words[0], 0x5A5A5A5A);
    held.clear();
    EXPECT_EQ(pool.take_block(), pool.block(0));

    pool.free_blocks();  // a single Region: nothing changes
    EXPECT_EQ(pool.block_count(), 3u);
}

// A run holds no references: blocks the pool drops while a run is out (a
// host freeing the buffers while the reader reads into a later
// allocation) stay until the run is given back, and then go.
TEST(CardBuffer, BlocksFreedWhileARunIsOutStayUntilItIsGivenBack)
{
    CardBuffer pool(4, 2);
    std::vector<SubPtr> held{hold(pool.block(0)), hold(pool.block(1))};
    BlockRun run;
    ASSERT_EQ(pool.take_blocks(run, 3), 3u);  // the first three of a new allocation
    ASSERT_EQ(pool.region_count(), 2u);
    boost::intrusive_ptr<Region> later = run[0]->region;
    ASSERT_NE(later, pool.block(0)->region);
    const unsigned pooled = later->use_count();

    pool.free_blocks();
    EXPECT_EQ(pool.block_count(), 2u);
    // The run's blocks, and the rest of their allocation, are still there.
    EXPECT_EQ(later->use_count(), pooled - 1);  // the pool's own reference went
    for (unsigned i = 0; i < run.size(); ++i)
        run[i]->data[3] = static_cast<int>(i);
    SubPtr packet = hold(BlockPtr(run[2]));

    run.give_back();
    EXPECT_EQ(run.size(), 0u);
    // Only the packet's block keeps the allocation now.
    EXPECT_EQ(packet->block->data[3], 2);
    EXPECT_GT(later->use_count(), 1u);
    packet.reset();
    EXPECT_EQ(later->use_count(), 1u);

    // A run taken afterwards comes from the first allocation again.
    held.clear();
    ASSERT_EQ(pool.take_blocks(run, 3), 2u);
    EXPECT_EQ(run[0], pool.block(0).get());
}

// The pool, its blocks and packets let go in any order: a Region is freed
// once, when the last of the pool and the packets in it releases it.
TEST(CardBuffer, RegionLivesUntilTheLastHolderLetsGo)
{
    boost::intrusive_ptr<Region> region;
    SubPtr packet;
    {
        CardBuffer pool(4, 2);
        BlockPtr block = pool.take_block();
        region = block->region;
        packet = hold(block);
        EXPECT_EQ(block->in_use(), 1);
        // The pool's reference, one per block (through the group) and ours;
        // the packet holds its block, and so the group.
        EXPECT_EQ(region->use_count(), 1 + 2 + 1);
    }
    // The pool is gone: the packet's block keeps the group, and the group
    // the Region.
    EXPECT_EQ(region->use_count(), 2 + 1);
    packet->words[0] = 7;  // still valid memory
    EXPECT_EQ(packet->block->in_use(), 1);
    packet.reset();
    EXPECT_EQ(region->use_count(), 1);
}

// The reader takes a block's holds for several spans in one step: each span
// keeps one reference on its block and one in-use mark, and the holds not
// used go back, so the counts are those of the spans alone -- and the
// Region outlives the pool while a span is held.
TEST(CardBuffer, SpansCutWithHoldsTakenAheadHoldTheirBlockOnceEach)
{
    boost::intrusive_ptr<Region> region;
    std::vector<SubPtr> spans;
    {
        CardBuffer pool(8, 2);
        BlockPtr block = pool.take_block();
        region = block->region;
        const unsigned regionBefore = region->use_count();
        const int refsBefore = block->ref_count();
        {
            BlockHolds holds(block.get());
            holds.reserve(5);
            spans.push_back(SubPtr(new SubPacket(holds, block.get(), block->data, 3)));
            holds.reserve(5);  // one is there: nothing more is taken
            spans.push_back(SubPtr(new SubPacket(holds, block.get(), block->data + 3, 2)));
        }
        EXPECT_EQ(region->use_count(), regionBefore);
        EXPECT_EQ(block->ref_count(), refsBefore + 2);
        EXPECT_EQ(block->in_use(), 2);
        spans.pop_back();
        EXPECT_EQ(block->ref_count(), refsBefore + 1);
        EXPECT_EQ(block->in_use(), 1);
    }
    spans.front()->words[0] = 7;  // the pool is gone, the memory stays
    spans.clear();
    EXPECT_EQ(region->use_count(), 1u);
}

// Spans released inside a SpanReleaseBatch give their blocks' holds back
// together: holds counted stay with their blocks (and keep their memory)
// through nested scopes, and all of them go when the outermost scope ends,
// the last of them freeing the memory of a pool already gone. Outside a
// scope a span gives its hold back at once.
TEST(CardBuffer, SpansReleasedInABatchGiveTheirHoldsBackByTheEnd)
{
    boost::intrusive_ptr<Region> region;
    std::vector<SubPtr> spans;  // two on each of six blocks
    {
        CardBuffer pool(4, 8);
        for (int b = 0; b < 6; ++b) {
            BlockPtr block = pool.take_block();
            spans.push_back(hold(block));
            spans.push_back(hold(block));
        }
        region = spans.front()->block->region;
    }
    const BlockHandle* last = spans.back()->block.get();
    {
        const SpanReleaseBatch outer;
        {
            const SpanReleaseBatch inner;
            for (std::size_t i = 0; i < spans.size(); i += 2)
                spans[i].reset();
        }
        // The inner scope's end gives nothing back.
        EXPECT_EQ(last->in_use(), 2);
        for (std::size_t i = 1; i < spans.size(); i += 2)
            spans[i].reset();
        EXPECT_GT(region->use_count(), 1u);
    }
    EXPECT_EQ(region->use_count(), 1u);

    CardBuffer pool(4, 1);
    BlockPtr block = pool.take_block();
    SubPtr span = hold(block);
    const int refs = block->ref_count();
    span.reset();
    EXPECT_EQ(block->in_use(), 0);
    EXPECT_EQ(block->ref_count(), refs - 1);
}

// A reader thread takes blocks and hands packets to a consumer that releases
// them: blocks are reused only after their packets have gone.
TEST(CardBufferThreads, ReaderAndConsumerShareBlocks)
{
    CardBuffer pool(64, 4);
    std::atomic<SubPacket*> slot{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> corrupted{0};
    std::thread consumer([&] {
        for (;;) {
            SubPacket* p = slot.exchange(nullptr);
            if (p) {
                SubPtr packet(p, false);
                int first = packet->words[0];
                for (unsigned i = 1; i < packet->count; ++i)
                    if (packet->words[i] != first)
                        corrupted.fetch_add(1);
            } else if (done.load()) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        BlockPtr block = pool.take_block();
        std::fill(block->data, block->data + block->length, i);
        SubPtr packet(new SubPacket(block, block->data, block->length));
        SubPacket* expected = nullptr;
        SubPacket* raw = packet.detach();
        while (!slot.compare_exchange_weak(expected, raw))
            expected = nullptr;
    }
    done.store(true);
    consumer.join();
    if (SubPacket* left = slot.exchange(nullptr))
        SubPtr(left, false);
    EXPECT_EQ(corrupted.load(), 0);
    for (unsigned i = 0; i < pool.block_count(); ++i)
        EXPECT_EQ(pool.block(i)->in_use(), 0);
}

} // namespace
