#pragma once

// The card block pool: every streaming card reads its stream words into a
// growable pool of fixed-size blocks. The reader takes a block, lets the
// engine fill it and hands it to the packetizer; the packets cut from it keep
// the block and its memory alive (SubPacket references) until every consumer
// has let go. A block is refilled only when no packet holds it any more.
//
// Block memory comes in Regions, one per growth step; the block records of a
// step live in one BlockHandleBase array.
//
// Reference rules (every count changes atomically, packets are released on
// client and writer threads):
// - a block holds one reference on its group and one on its Region; when the
//   block's own count drops to 0 it drops its group reference (the record
//   stays in the group's array);
// - when a group's count drops to 0 it drops the Region reference of every
//   block in its array and frees the array and itself;
// - the pool holds one reference on every Region and every block; the reader
//   one on the block it fills; each SubPacket one on its block and one on
//   its Region.
// So a Region's memory is freed only after the pool has dropped it and every
// block carved from it has been released.

#include "streaming/streamMemory.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// One allocation of block memory.
class Region : public streamMemory::Pooled,
               public boost::intrusive_ref_counter<Region, boost::thread_safe_counter>
{
public:
    // Memory for `words` words, 64-byte aligned; raises 0x80047056 "Could not
    // allocate necessary memory." when it cannot be had.
    explicit Region(std::uint32_t words);
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    int* data;
    std::uint32_t words;
};

class BlockHandleBase;

// One block of the pool. Records live in their group's array and are never
// freed one by one.
class BlockHandle
{
public:
    BlockHandle(int* data_, std::uint32_t length_, Region* region_, BlockHandleBase* group_);
    BlockHandle(const BlockHandle&) = delete;
    BlockHandle& operator=(const BlockHandle&) = delete;

    std::atomic<int> ref_count{0};
    // Packets holding words of this block (raised and lowered by SubPacket).
    std::atomic<int> in_use{0};
    int* data;
    std::uint32_t length;
    Region* region;          // one reference, dropped by the group
    BlockHandleBase* group;  // one reference while the block is referenced
};

// The blocks made by one growth step.
class BlockHandleBase
{
public:
    BlockHandle* handles = nullptr;
    std::uint32_t count = 0;
    std::atomic<int> ref_count{0};
};

void intrusive_ptr_add_ref(BlockHandle* block);
void intrusive_ptr_release(BlockHandle* block);
void intrusive_ptr_add_ref(BlockHandleBase* group);
void intrusive_ptr_release(BlockHandleBase* group);

// The pool of one card. Owned by the card's IO manager.
class CardBuffer
{
public:
    // Blocks added when the pool has no free block.
    static constexpr unsigned kGrowthBlocks = 128;

    // A pool of block_count blocks of block_words words each, no limit.
    CardBuffer(unsigned block_words, unsigned block_count);
    CardBuffer(const CardBuffer&) = delete;
    CardBuffer& operator=(const CardBuffer&) = delete;

    // The next block to fill: the first block from `next` on, in ring order,
    // that no packet holds. Only when every block is held (or the pool has
    // none) does the pool grow by kGrowthBlocks, up to its limit, and hand
    // out the first new block; a pool that cannot grow raises 0x80047056 and
    // stays as it was.
    //
    // Looking past a held block matters: the assembler keeps some context
    // packets queued for good, and their block must not make the pool grow
    // once per lap.
    boost::intrusive_ptr<BlockHandle> take_block();

    // Grow the pool to n blocks (nothing when it holds n or more); the caller
    // holds `mutex`. With a limit the pool grows to at most the limit; a
    // limit below the current count, or a growth that can add no block,
    // raises 0x80047056 "Could not allocate necessary memory." and leaves the
    // pool as it was. The next block handed out is the first new one.
    void nolock_set_block_count(unsigned n);

    // Shrink the pool back to its first allocation: later Regions and their
    // blocks are dropped (memory still held by packets is freed when they
    // release it); the ring starts again at the first block.
    void free_blocks();

    // Largest number of blocks the pool may hold; 0: no limit.
    void set_block_limit(unsigned blocks);
    unsigned block_limit() const;

    unsigned block_words() const { return block_words_; }
    unsigned block_count() const;
    unsigned region_count() const;
    // The block at position i of the ring (null past the end).
    boost::intrusive_ptr<BlockHandle> block(unsigned i) const;

    // Guards block taking, growth and freeing.
    mutable std::mutex mutex;

private:
    const std::uint32_t block_words_;
    std::uint32_t block_limit_ = 0;
    std::vector<boost::intrusive_ptr<Region>> regions_;
    std::vector<boost::intrusive_ptr<BlockHandle>> blocks_;
    std::size_t next_ = 0;
};
