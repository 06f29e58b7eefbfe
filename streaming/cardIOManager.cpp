#include "streaming/cardIOManager.h"

#include "framework/errorManager.h"
#include "streaming/cardEngine.h"
#include "streaming/packetizer.h"
#include "streaming/streamExceptions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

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
    streamMemory::release_aligned(data, std::size_t{words} * sizeof(int));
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
    block->counts.fetch_add(BlockHandle::kReference, std::memory_order_relaxed);
}

void intrusive_ptr_release(BlockHandle* block)
{
    release_block_holds(block, BlockHandle::kReference);
}

void release_block_holds(BlockHandle* block, std::uint64_t holds) noexcept
{
    // Release: the reader refills the block once its in-use marks are gone,
    // and every read of the block's words happens before.
    const std::uint64_t before = block->counts.fetch_sub(holds, std::memory_order_acq_rel);
    if (static_cast<std::uint32_t>(before) != static_cast<std::uint32_t>(holds))
        return;
    BlockHandleBase* group = block->group;
    block->group = nullptr;
    if (group)
        intrusive_ptr_release(group);
}

namespace {

// The span holds a thread's SpanReleaseBatch has counted and not yet given
// back, on the last few blocks it met: a record's spans and the next
// record's lie on the same few blocks, in no one order. Constant-initialised,
// so that no first-use check runs on the road.
struct SpanReleases
{
    static constexpr unsigned kBlocks = 4;
    int depth;
    unsigned next;  // the entry a block met next takes
    BlockHandle* blocks[kBlocks];
    std::uint64_t holds[kBlocks];
};
__thread SpanReleases spanReleases = {0, 0, {}, {}};

void giveBackCounted(SpanReleases& r, unsigned i) noexcept
{
    if (BlockHandle* block = std::exchange(r.blocks[i], nullptr))
        release_block_holds(block, std::exchange(r.holds[i], 0));
}

} // namespace

SpanReleaseBatch::SpanReleaseBatch() noexcept
{
    ++spanReleases.depth;
}

SpanReleaseBatch::~SpanReleaseBatch()
{
    SpanReleases& r = spanReleases;
    if (--r.depth != 0)
        return;
    for (unsigned i = 0; i < SpanReleases::kBlocks; ++i)
        giveBackCounted(r, i);
}

void release_span_hold(BlockHandle* block) noexcept
{
    SpanReleases& r = spanReleases;
    if (r.depth == 0) {
        release_block_holds(block, BlockHandle::kSpanHold);
        return;
    }
    // A block stays alive while its holds are counted here.
    for (unsigned i = 0; i < SpanReleases::kBlocks; ++i)
        if (r.blocks[i] == block) {
            r.holds[i] += BlockHandle::kSpanHold;
            return;
        }
    const unsigned i = r.next;
    r.next = (i + 1) % SpanReleases::kBlocks;
    giveBackCounted(r, i);
    r.blocks[i] = block;
    r.holds[i] = BlockHandle::kSpanHold;
}

void BlockHolds::add(int count) noexcept
{
    block->counts.fetch_add(BlockHandle::kSpanHold * static_cast<std::uint64_t>(count),
                            std::memory_order_relaxed);
    left = count;
}

void BlockHolds::give_back() noexcept
{
    if (left == 0)
        return;
    // Not the last references: the caller's own stays.
    block->counts.fetch_sub(BlockHandle::kSpanHold * static_cast<std::uint64_t>(left),
                            std::memory_order_release);
    left = 0;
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
    streamMemory::release(group->handles, std::size_t{group->count} * sizeof(BlockHandle));
    group->~BlockHandleBase();
    streamMemory::release(group, sizeof(BlockHandleBase));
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
        streamMemory::release(groupMemory, sizeof(BlockHandleBase));
        streamMemory::release(handleMemory, added * sizeof(BlockHandle));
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

BlockHandle* CardBuffer::nolock_take_block()
{
    const std::size_t count = blocks_.size();
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t i = (next_ + k) % count;
        if (blocks_[i]->in_use() <= 0) {
            next_ = i + 1;
            return blocks_[i].get();
        }
    }
    nolock_set_block_count(static_cast<unsigned>(
        std::min<std::size_t>(count + kGrowthBlocks, std::numeric_limits<unsigned>::max())));
    next_ = count + 1;
    return blocks_[count].get();
}

boost::intrusive_ptr<BlockHandle> CardBuffer::take_block()
{
    std::lock_guard<std::mutex> lock(mutex);
    return boost::intrusive_ptr<BlockHandle>(nolock_take_block());
}

unsigned CardBuffer::take_blocks(BlockRun& run, unsigned most)
{
    run.give_back();
    most = std::min(most, BlockRun::kMost);
    if (most == 0)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    BlockHandle* previous = nolock_take_block();
    run.run[0] = previous;
    unsigned taken = 1;
    while (taken < most && next_ < blocks_.size()) {
        BlockHandle* following = blocks_[next_].get();
        if (following->in_use() > 0 || following->data != previous->data + block_words_)
            break;
        run.run[taken++] = previous = following;
        ++next_;
    }
    run.count = taken;
    run.pool = this;
    ++runs_out_;
    return taken;
}

void BlockRun::give_back() noexcept
{
    count = 0;
    if (CardBuffer* const from = std::exchange(pool, nullptr))
        from->run_given_back();
}

void CardBuffer::run_given_back() noexcept
{
    std::vector<boost::intrusive_ptr<BlockHandle>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--runs_out_ == 0)
            dropped.swap(dropped_while_read_);
    }
    // Released out of the lock: the last of a group frees its Region.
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
    if (runs_out_ > 0) {
        // A run being read may lie in the blocks dropped: they go when it
        // is given back.
        dropped_while_read_.reserve(dropped_while_read_.size() + (blocks_.size() - keep));
        std::move(blocks_.begin() + static_cast<std::ptrdiff_t>(keep), blocks_.end(),
                  std::back_inserter(dropped_while_read_));
    }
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

// ---- card IO manager ------------------------------------------------------------------

CardIOManager::CardIOManager(std::unique_ptr<CardEngine> engine_, unsigned block_words,
                             unsigned block_count, std::shared_ptr<Packetizer> packetizer_,
                             ErrorManagerKR* error_manager_,
                             std::chrono::nanoseconds write_timeout_)
    : engine(std::move(engine_)),
      buffer(block_words, block_count),
      packetizer(std::move(packetizer_)),
      error_manager(error_manager_),
      write_timeout(write_timeout_)
{
}

CardIOManager::~CardIOManager()
{
    engine.reset();
    write_counts.clear();
    packetizer.reset();
}

int CardIOManager::card_id() const
{
    return packetizer->get_card_id();
}

void CardIOManager::report(int code, const std::string& message)
{
    if (error_manager)
        error_manager->queueAsyncError(code, message, "", "", "", "");
}

void CardIOManager::operator()()
{
    reader.store(std::this_thread::get_id());
    // Nothing may leave a reader thread: whatever ends it is reported and
    // the thread ends cleanly.
    try {
        while (!stop_requested())
            read_from_card();
    } catch (const LUMOStreamException& e) {
        report(e.code, e.message);
    } catch (const LUMOPacketDecodeException& e) {
        report(e.code, e.message);
    } catch (const std::bad_alloc&) {
        report(streamCodes::kOutOfMemory, streamCodes::kNoMemory);
    } catch (const std::exception& e) {
        report(streamCodes::kInternalError, e.what());
    } catch (...) {
        report(streamCodes::kInternalError, "card reader failed");
    }
    partial.reset();
    try {
        packetizer->reset();
    } catch (...) {
    }
    engine->abort_pending();
}

void CardIOManager::read_from_card()
{
    if (!engine->is_connected()) {
        // A closed engine gives nothing until the card is reset: wait for
        // the stop instead of asking it again and again.
        std::unique_lock<std::mutex> lock(stop_mutex);
        stop_changed.wait_for(lock, std::chrono::milliseconds(250),
                              [this] { return stopping.load(); });
        return;
    }
    // The rest of a large block first, else a run of free blocks.
    unsigned blocks = 1;
    unsigned offset = 0;
    const boost::intrusive_ptr<BlockHandle> rest = std::move(partial);
    BlockHandle* const rest_block = rest.get();
    BlockRun run;
    BlockHandle* const* read_blocks = &rest_block;
    if (rest) {
        offset = partial_used;
    } else {
        const unsigned block_words = buffer.block_words();
        const unsigned most =
            std::min(kMaxRunBlocks, std::max(1u, kRunWords / std::max(1u, block_words)));
        blocks = buffer.take_blocks(run, most);
        read_blocks = run.blocks();
    }

    const unsigned capacity = blocks * read_blocks[0]->length - offset;
    unsigned n = 0;
    while (n == 0) {
        if (stop_requested() || !engine->is_connected())
            return;
        n = engine->read(read_blocks[0]->data + offset, capacity);
    }
    if (stop_requested())
        return;
    // The read's blocks are routed together; the packets cut from a block
    // keep only that block.
    packetizer->push_blocks(read_blocks, blocks, n, offset);
    // Only the block the read ended in can have room left.
    for (unsigned i = 0; i < blocks && n > 0; ++i) {
        const unsigned words = std::min(n, read_blocks[i]->length - offset);
        n -= words;
        if (read_blocks[i]->length - offset - words >= kRunWords) {
            partial.reset(read_blocks[i]);
            partial_used = offset + words;
        }
        offset = 0;
    }
}

void CardIOManager::request_stop()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stopping.store(true);
    }
    stop_changed.notify_all();
    engine->abort_pending();
}

void CardIOManager::clear_stop()
{
    std::lock_guard<std::mutex> lock(stop_mutex);
    stopping.store(false);
}

bool CardIOManager::stop_requested() const
{
    return stopping.load();
}

void CardIOManager::reset()
{
    // Closed first: a host write waiting for the card ends now instead of
    // holding the reset up for its whole time-out.
    engine->close_connection();
    std::lock_guard<std::mutex> lock(write_mutex);
    // The stream state goes even when the card does not come back: a later
    // connection starts at a packet start with fresh counts.
    const auto forget = [this] {
        packetizer->reset();
        write_counts.clear();
        cut_rest.clear();
        clear_packet_handlers();
    };
    try {
        engine->reset_connection();
    } catch (...) {
        forget();
        throw;
    }
    forget();
}

void CardIOManager::close_connection()
{
    engine->close_connection();
}

void CardIOManager::init_packet_handlers(const std::vector<int>& stream_ids)
{
    packetizer->init_packet_handlers(stream_ids);
}

void CardIOManager::init_packet_handlers(const std::set<stream_id_t>& stream_ids)
{
    packetizer->init_packet_handlers(stream_ids);
}

void CardIOManager::clear_packet_handlers()
{
    packetizer->clear_packet_handlers();
}

void CardIOManager::clear_packet_handler(stream_id_t id)
{
    packetizer->clear_packet_handler(id);
}

void CardIOManager::set_buffer_size_limit(unsigned words)
{
    buffer.set_block_limit(words / buffer.block_words());
}

void CardIOManager::pack_into(std::uint32_t* out, int stream_id, int packet_count,
                              const double* samples, std::size_t count, double scale)
{
    constexpr std::int32_t kTop = 0x007FFFFF;
    constexpr std::int32_t kBottom = -0x00800000;
    const std::uint32_t size = static_cast<std::uint32_t>(count + kPacketPrologueWords);
    const std::uint32_t count_field = static_cast<std::uint32_t>(packet_count) % kPacketCountModulus;
    // An IF data packet with a class id, no trailer and no time stamps, of
    // the IF measurement class.
    out[0] = htonl(VRT_IF_DATA << 28 | 1u << 27 | count_field << 16 | (size & 0xFFFFu));
    out[1] = htonl(static_cast<std::uint32_t>(stream_id));
    out[2] = htonl(kCardMakerOui & 0x00FFFFFFu);
    out[3] = htonl(1u << 16 | VRT_CLASS_IF_MEAS_DATA);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        std::int32_t value;
        if (std::isnan(x)) {
            value = 0;
        } else if (x >= 1.0) {
            value = kTop;
        } else if (x <= -1.0) {
            value = kBottom;
        } else {
            // Truncated toward zero, and never past 24 bits whatever the scale.
            const double scaled = std::trunc(x * scale);
            value = scaled >= kTop ? kTop
                  : scaled <= kBottom ? kBottom
                                      : static_cast<std::int32_t>(scaled);
        }
        out[kPacketPrologueWords + i] = htonl(static_cast<std::uint32_t>(value));
    }
}

std::vector<std::uint32_t> CardIOManager::pack_vrt_data(int stream_id, int packet_count,
                                                        const std::vector<double>& samples,
                                                        double scale)
{
    const std::size_t count = std::min(samples.size(), kMaxPacketSamples);
    std::vector<std::uint32_t> packet(count + kPacketPrologueWords);
    pack_into(packet.data(), stream_id, packet_count, samples.data(), count, scale);
    return packet;
}

unsigned CardIOManager::write_packet(int stream_id, const double* samples, std::size_t count,
                                     std::chrono::nanoseconds timeout, Counting counting)
{
    std::vector<std::uint32_t> packet(count + kPacketPrologueWords);
    const std::size_t packet_bytes = packet.size() * sizeof(std::uint32_t);
    std::lock_guard<std::mutex> lock(write_mutex);
    std::uint16_t& next = write_counts[stream_id];
    const std::uint16_t packet_count = next;
    pack_into(packet.data(), stream_id, packet_count, samples, count, kSampleScale);

    // One engine write: the rest of a cut packet, if any, then this one.
    const std::size_t rest = cut_rest.size();
    char* out = reinterpret_cast<char*>(packet.data());
    std::vector<char> joined;
    if (rest != 0) {
        joined.resize(rest + packet_bytes);
        std::memcpy(joined.data(), cut_rest.data(), rest);
        std::memcpy(joined.data() + rest, out, packet_bytes);
        out = joined.data();
    }
    const unsigned written =
        engine->write(out, static_cast<unsigned>(rest + packet_bytes), timeout);

    std::size_t own = 0;
    if (written < rest) {
        // The cut packet is still not whole; nothing of this one went out.
        cut_rest.erase(cut_rest.begin(), cut_rest.begin() + written);
    } else {
        cut_rest.clear();
        own = written - rest;
    }
    // A packet the card has begun to take is its next packet: the card
    // gets the rest of it before anything else, so it takes its count.
    if (own != 0 || counting == Counting::Always)
        next = static_cast<std::uint16_t>((packet_count + 1) % kPacketCountModulus);
    if (own != 0 && own < packet_bytes) {
        const char* packet_start = out + rest;
        cut_rest.assign(packet_start + own, packet_start + packet_bytes);
    }
    return static_cast<unsigned>(own);
}

void CardIOManager::write(int stream_id, std::vector<double>& samples)
{
    for (std::size_t at = 0; at < samples.size(); at += kMaxPacketSamples) {
        const std::size_t count = std::min(kMaxPacketSamples, samples.size() - at);
        const unsigned written = write_packet(stream_id, samples.data() + at, count,
                                              write_timeout, Counting::WhenTaken);
        if (written != (count + kPacketPrologueWords) * sizeof(std::uint32_t))
            throw LUMOCardIOException(streamCodes::kTimeout, tamberTexts::kTimeout);
    }
}

int CardIOManager::stream_write(int stream_id, std::vector<double> samples,
                                std::chrono::nanoseconds timeout)
{
    if (samples.size() > kMaxPacketSamples)
        throw LUMOStreamException(streamCodes::kMaximumSizeExceeded,
                                  "one packet to a card carries at most " +
                                      std::to_string(kMaxPacketSamples) + " samples, not " +
                                      std::to_string(samples.size()));
    const unsigned written =
        write_packet(stream_id, samples.data(), samples.size(), timeout, Counting::Always);
    // The sample words written: what went out beyond the four words in front.
    return written / 4 > 4 ? static_cast<int>(written / 4 - 4) : 0;
}
