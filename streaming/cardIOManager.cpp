#include "streaming/cardIOManager.h"

#include "streaming/streamExceptions.h"

#include <algorithm>
#include <limits>
#include <new>

namespace {

// Cache-line alignment: the sample converters read blocks with vector loads.
constexpr std::size_t kBlockAlignment = 64;

[[noreturn]] void raiseNoMemory()
{
    throw LUMOStreamException(streamCodes::kOutOfMemory, streamCodes::kNoMemory);
}

} // namespace

Region::Region(std::uint32_t words_) : data(nullptr), words(words_)
{
    std::size_t bytes = 0;
    if (words_ == 0 || __builtin_mul_overflow(static_cast<std::size_t>(words_), sizeof(int), &bytes))
        raiseNoMemory();
    data = static_cast<int*>(streamMemory::allocate_aligned(bytes, kBlockAlignment));
    if (!data)
        raiseNoMemory();
}

Region::~Region()
{
    streamMemory::release_aligned(data);
}

BlockHandle::BlockHandle(int* data_, std::uint32_t length_, Region* region_,
                         BlockHandleBase* group_)
    : data(data_), length(length_), region(region_), group(group_)
{
    intrusive_ptr_add_ref(region);
    intrusive_ptr_add_ref(group);
}

void intrusive_ptr_add_ref(BlockHandle* block)
{
    block->ref_count.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(BlockHandle* block)
{
    if (block->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    BlockHandleBase* group = block->group;
    block->group = nullptr;
    if (group)
        intrusive_ptr_release(group);
}

void intrusive_ptr_add_ref(BlockHandleBase* group)
{
    group->ref_count.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(BlockHandleBase* group)
{
    if (group->ref_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (std::uint32_t i = 0; i < group->count; ++i) {
        BlockHandle& block = group->handles[i];
        // A block that still named its group would hold a reference on it;
        // with the count at 0 none does.
        block.group = nullptr;
        if (block.region)
            intrusive_ptr_release(block.region);
        block.~BlockHandle();
    }
    streamMemory::release(group->handles);
    group->~BlockHandleBase();
    streamMemory::release(group);
}

CardBuffer::CardBuffer(unsigned block_words, unsigned block_count) : block_words_(block_words)
{
    std::lock_guard<std::mutex> lock(mutex);
    nolock_set_block_count(block_count);
}

void CardBuffer::nolock_set_block_count(unsigned n)
{
    const std::size_t current = blocks_.size();
    if (n <= current)
        return;
    std::size_t target = n;
    if (block_limit_ != 0) {
        if (block_limit_ < current)
            raiseNoMemory();
        target = std::min<std::size_t>(block_limit_, n);
    }
    const std::size_t added = target - current;
    if (added == 0)
        raiseNoMemory();
    if (block_words_ == 0 || added > std::numeric_limits<std::uint32_t>::max() / block_words_)
        raiseNoMemory();

    // Everything that can fail happens before the pool changes.
    try {
        regions_.reserve(regions_.size() + 1);
        blocks_.reserve(target);
    } catch (const std::bad_alloc&) {
        raiseNoMemory();
    }
    boost::intrusive_ptr<Region> region;
    try {
        region.reset(new Region(static_cast<std::uint32_t>(added * block_words_)));
    } catch (const std::bad_alloc&) {
        raiseNoMemory();
    }
    void* groupMemory = streamMemory::allocate(sizeof(BlockHandleBase));
    void* handleMemory = streamMemory::allocate(added * sizeof(BlockHandle));
    if (!groupMemory || !handleMemory) {
        streamMemory::release(groupMemory);
        streamMemory::release(handleMemory);
        raiseNoMemory();
    }

    BlockHandleBase* group = new (groupMemory) BlockHandleBase();
    group->handles = static_cast<BlockHandle*>(handleMemory);
    group->count = static_cast<std::uint32_t>(added);
    for (std::size_t i = 0; i < added; ++i) {
        BlockHandle* block = new (group->handles + i)
            BlockHandle(region->data + i * block_words_, block_words_, region.get(), group);
        blocks_.emplace_back(block);
    }
    regions_.push_back(std::move(region));
    next_ = current;
}

boost::intrusive_ptr<BlockHandle> CardBuffer::take_block()
{
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t count = blocks_.size();
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = (next_ + k) % count;
        if (blocks_[i]->in_use.load(std::memory_order_acquire) <= 0) {
            next_ = i + 1;
            return blocks_[i];
        }
    }
    nolock_set_block_count(static_cast<unsigned>(
        std::min<std::size_t>(count + kGrowthBlocks, std::numeric_limits<unsigned>::max())));
    next_ = count + 1;
    return blocks_[count];
}

void CardBuffer::free_blocks()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (regions_.size() < 2)
        return;
    Region* first = regions_.front().get();
    std::size_t keep = 0;
    while (keep < blocks_.size() && blocks_[keep]->region == first)
        ++keep;
    blocks_.resize(keep);
    regions_.resize(1);
    next_ = 0;
}

void CardBuffer::set_block_limit(unsigned blocks)
{
    std::lock_guard<std::mutex> lock(mutex);
    block_limit_ = blocks;
}

unsigned CardBuffer::block_limit() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return block_limit_;
}

unsigned CardBuffer::block_count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<unsigned>(blocks_.size());
}

unsigned CardBuffer::region_count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<unsigned>(regions_.size());
}

boost::intrusive_ptr<BlockHandle> CardBuffer::block(unsigned i) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return i < blocks_.size() ? blocks_[i] : nullptr;
}
