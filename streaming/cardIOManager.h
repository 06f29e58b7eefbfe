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
//   one on the block it fills; each SubPacket one on its block.
// So a Region's memory is freed only after the pool has dropped it and every
// block carved from it has been released: a packet's block reference keeps
// its words alive.

#include "streaming/streamId.h"
#include "streaming/streamMemory.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// One allocation of block memory. Reference-counted like the other
// streaming objects, and besides one at a time several references can be
// taken and given back in one step (BlockHolds does, for the spans it
// holds ahead).
class Region : public streamMemory::Pooled
{
public:
    // Memory for `words` words, 64-byte aligned; raises 0x80047056 "Could not
    // allocate necessary memory." when it cannot be had.
    explicit Region(std::uint32_t words);
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    // The references now held.
    unsigned int use_count() const noexcept
    {
        return static_cast<unsigned int>(refs.load(std::memory_order_acquire));
    }
    void add_refs(int count) noexcept { refs.fetch_add(count, std::memory_order_relaxed); }
    // The region goes with the last reference.
    void release_refs(int count) noexcept
    {
        if (refs.fetch_sub(count, std::memory_order_acq_rel) == count)
            delete this;
    }

    int* data;
    std::uint32_t words;

private:
    std::atomic<int> refs{0};
};

inline void intrusive_ptr_add_ref(Region* region) noexcept
{
    region->add_refs(1);
}
inline void intrusive_ptr_release(Region* region) noexcept
{
    region->release_refs(1);
}

class BlockHandleBase;

// One block of the pool. Records live in their group's array and are never
// freed one by one.
class BlockHandle
{
public:
    BlockHandle(int* data_, std::uint32_t length_, Region* region_, BlockHandleBase* group_);
    BlockHandle(const BlockHandle&) = delete;
    BlockHandle& operator=(const BlockHandle&) = delete;

    // The references now held.
    int ref_count() const noexcept
    {
        return static_cast<int>(static_cast<std::uint32_t>(counts.load(std::memory_order_acquire)));
    }
    // Packets holding words of this block (raised and lowered by SubPacket).
    int in_use() const noexcept
    {
        return static_cast<int>(counts.load(std::memory_order_acquire) >> 32);
    }

    // References in the low half, in-use marks in the high half: a span
    // holds one of each, and takes and gives back both in one atomic step
    // (such a step waits for every store before it).
    static constexpr std::uint64_t kReference = 1;
    static constexpr std::uint64_t kInUse = std::uint64_t{1} << 32;
    static constexpr std::uint64_t kSpanHold = kReference | kInUse;
    std::atomic<std::uint64_t> counts{0};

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
// Gives back `holds` (a multiple of the counts above: references and
// in-use marks), dropping the block's group with its last reference.
void release_block_holds(BlockHandle* block, std::uint64_t holds) noexcept;

// While alive, the span holds given back on this thread (release_span_hold)
// are counted per block, for the last few blocks met, and given back
// together: about one atomic step per block rather than one per span, as
// the records a client drops or reads lie block after block, the end of one
// packet beside the start of the next. A block's count goes back when
// blocks met later push it out and when the outermost scope ends; a scope
// must not wait for the reader, which may need the blocks it keeps.
class SpanReleaseBatch
{
public:
    SpanReleaseBatch() noexcept;
    ~SpanReleaseBatch();
    SpanReleaseBatch(const SpanReleaseBatch&) = delete;
    SpanReleaseBatch& operator=(const SpanReleaseBatch&) = delete;
};

// A span's hold (kSpanHold) given back: at once, or counted in the
// thread's SpanReleaseBatch.
void release_span_hold(BlockHandle* block) noexcept;

// Holds of a block taken ahead, for the spans to be cut from it: a
// reference and an in-use mark each, taken for several spans in one step
// (SubPacket's adopting constructor takes one hold over), and what was not
// used given back by give_back(). The caller holds a reference of its own
// throughout, so the count never reaches 0 here.
class BlockHolds
{
public:
    explicit BlockHolds(BlockHandle* block) noexcept : block(block), left(0) {}
    ~BlockHolds() { give_back(); }
    BlockHolds(const BlockHolds&) = delete;
    BlockHolds& operator=(const BlockHolds&) = delete;

    // Makes sure one hold is there, taking `ahead` (at least 1: the spans
    // the block may still need) when none is.
    void reserve(int ahead) noexcept
    {
        if (left == 0)
            add(ahead);
    }
    // Whether a hold is there (reserve would take none).
    bool held() const noexcept { return left != 0; }
    // One hold, for a span about to adopt it.
    void take() noexcept { --left; }
    void give_back() noexcept;

private:
    void add(int count) noexcept;

    BlockHandle* block;
    int left;
};
void intrusive_ptr_add_ref(BlockHandleBase* group);
void intrusive_ptr_release(BlockHandleBase* group);

class CardBuffer;

// The blocks of one read, from CardBuffer::take_blocks. A run holds no
// reference on its blocks (an atomic step each, taken and given back on
// every read of a busy stream): while a run is out the pool lets go of no
// block (free_blocks keeps those it drops until the last run is given
// back), and a pool outlives its runs. Given back by give_back() or when
// the run goes.
class BlockRun
{
public:
    // The most blocks a run holds.
    static constexpr unsigned kMost = 64;

    BlockRun() = default;
    ~BlockRun() { give_back(); }
    BlockRun(const BlockRun&) = delete;
    BlockRun& operator=(const BlockRun&) = delete;

    BlockHandle* const* blocks() const noexcept { return run; }
    BlockHandle* operator[](unsigned i) const noexcept { return run[i]; }
    unsigned size() const noexcept { return count; }
    void give_back() noexcept;

private:
    friend class CardBuffer;

    CardBuffer* pool = nullptr;
    BlockHandle* run[kMost];
    unsigned count = 0;
};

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

    // A run of up to `most` (at most BlockRun::kMost) blocks that lie one
    // behind the other in memory: the block take_block gives, then each
    // following block of the ring while it is free and continues the memory
    // of the one before. One read can fill them all. What `run` held before
    // is given back first. Returns the number of blocks put in `run`.
    unsigned take_blocks(BlockRun& run, unsigned most);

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
    friend class BlockRun;

    BlockHandle* nolock_take_block();
    void run_given_back() noexcept;

    const std::uint32_t block_words_;
    std::uint32_t block_limit_ = 0;
    std::vector<boost::intrusive_ptr<Region>> regions_;
    std::vector<boost::intrusive_ptr<BlockHandle>> blocks_;
    std::size_t next_ = 0;
    // Runs not given back yet, and the blocks free_blocks dropped while
    // they were out.
    unsigned runs_out_ = 0;
    std::vector<boost::intrusive_ptr<BlockHandle>> dropped_while_read_;
};

class CardEngine;
class ErrorManagerKR;
class Packetizer;

// One streaming card: its engine (owned), its block pool and its share of
// the card's packetizer. The call operator is the card reader thread's
// body: take a free block, let the engine fill it, hand it to the
// packetizer. Host threads send sample data to the card through it as
// VITA-49 IF data packets.
//
// The reader runs until it is asked to stop (request_stop, which wakes an
// engine waiting for data) or a failure ends it; its failures go to the
// error manager's queue of asynchronous errors, never further.
class CardIOManager
{
public:
    // Words of a packet to the card before its samples: the header, the
    // stream id and the two words of the class id.
    static constexpr std::size_t kPacketPrologueWords = 4;
    // Samples one packet to the card carries at most: 65535 words, the
    // largest 16-bit packet size, less the prologue.
    static constexpr std::size_t kMaxPacketSamples = 0xFFFF - kPacketPrologueWords;
    // The header's packet count is 4 bits wide: counts go round at 16.
    static constexpr unsigned kPacketCountModulus = 16;
    // The scale of the samples sent: full scale (1.0) is 2^23.
    static constexpr double kSampleScale = 8388608.0;
    // The card maker's OUI in the class id of every packet sent.
    static constexpr std::uint32_t kCardMakerOui = 0x00B4A27C;
    // Words one read asks for at most: small blocks are read as runs of
    // adjacent blocks, so a busy stream costs one system call per run.
    static constexpr unsigned kRunWords = 16384;
    static constexpr unsigned kMaxRunBlocks = BlockRun::kMost;

    // The time-out of each packet `write` sends.
    static constexpr std::chrono::nanoseconds kWriteTimeout = std::chrono::seconds(1);

    // The engine is open; the pool gets block_count blocks of block_words
    // words. error_manager may be null (failures are then not reported).
    CardIOManager(std::unique_ptr<CardEngine> engine, unsigned block_words, unsigned block_count,
                  std::shared_ptr<Packetizer> packetizer, ErrorManagerKR* error_manager,
                  std::chrono::nanoseconds write_timeout = kWriteTimeout);
    // Destroys the engine (closing it) first.
    ~CardIOManager();
    CardIOManager(const CardIOManager&) = delete;
    CardIOManager& operator=(const CardIOManager&) = delete;

    // The card reader thread's body: reads until asked to stop or until a
    // failure, which is queued as an asynchronous error (a stream exception
    // with its code and message, an exhausted allocator as 0x80047056,
    // anything else as 0x80044000). Then the packetizer is back at a
    // packet start and the engine's waits are woken.
    void operator()();
    // What the engine has, up to a run of blocks, to the packetizer block by
    // block. With the engine closed it waits (without spinning) for the
    // stop request.
    void read_from_card();

    // The reader is to end; an engine read waiting for data returns at once.
    void request_stop();
    // Before a reader starts: no stop is pending.
    void clear_stop();
    bool stop_requested() const;

    // Reconnects the engine and forgets all stream state: the packet in
    // progress, the packet counts of the writes (and the rest of a packet
    // a write cut: the new connection starts at a packet start) and the
    // pending packets of every stream. The reader must not run. A host
    // write in progress is cut short first, as by close_connection.
    void reset();
    // Closes the engine. A host write waiting for room ends at once with
    // what it wrote (`write` then raises 0x80044003).
    void close_connection();

    void init_packet_handlers(const std::vector<int>& stream_ids);
    void init_packet_handlers(const std::set<stream_id_t>& stream_ids);
    void clear_packet_handlers();
    void clear_packet_handler(stream_id_t id);

    // The pool holds at most words / block words blocks (0: no limit).
    void set_buffer_size_limit(unsigned words);

    // The samples in packets of at most kMaxPacketSamples, each written
    // within the write time-out (1 s). A packet not written whole within it
    // (the card reads nothing, or the engine was closed under the write)
    // raises 0x80044003 with the text "Timeout exceeded."; the packets
    // before it went out. An engine failure leaves at once. A packet of
    // which nothing went out takes no packet count: the next one carries
    // its count.
    //
    // A packet the card took only the first bytes of leaves the card in
    // the middle of it: its rest goes out in front of the next packet
    // written to the card (by write or stream_write), unless a reset
    // reconnects first. Such a packet keeps its count, as the card gets it
    // whole: the next packet of its stream carries the count after it.
    void write(int stream_id, std::vector<double>& samples);
    // The samples in one packet written within the time-out; the sample
    // words written (0 when the engine wrote nothing of them). The
    // stream's packet count advances whatever was written. More samples
    // than one packet carries are refused with 0x80044006 before anything
    // is sent. The rest of a packet cut earlier goes out first, within the
    // same time-out.
    int stream_write(int stream_id, std::vector<double> samples,
                     std::chrono::nanoseconds timeout);
    // The packet's big-endian words: IF data packet with stream id and
    // class id, the count's low 4 bits, size samples + 4; each sample
    // clamped to [-1.0, 1.0] (NaN as 0), scaled and truncated toward zero
    // into 24 bits. At most kMaxPacketSamples samples.
    static std::vector<std::uint32_t> pack_vrt_data(int stream_id, int packet_count,
                                                    const std::vector<double>& samples,
                                                    double scale);

    int card_id() const;
    CardEngine& get_engine() { return *engine; }
    CardBuffer& get_buffer() { return buffer; }
    Packetizer& get_packetizer() { return *packetizer; }
    // The thread running the call operator (a default id before it starts).
    std::thread::id reader_id() const { return reader.load(); }

private:
    static void pack_into(std::uint32_t* out, int stream_id, int packet_count,
                          const double* samples, std::size_t count, double scale);
    // How a packet's count advances: when the card has taken the packet or
    // its first bytes (write), or whatever was written (stream_write).
    enum class Counting
    {
        WhenTaken,
        Always,
    };
    // Builds and writes one packet of the stream under write_mutex, behind
    // the rest of a packet cut earlier; the bytes of this packet the engine
    // wrote.
    unsigned write_packet(int stream_id, const double* samples, std::size_t count,
                          std::chrono::nanoseconds timeout, Counting counting);
    void report(int code, const std::string& message);

    std::unique_ptr<CardEngine> engine;
    CardBuffer buffer;
    std::shared_ptr<Packetizer> packetizer;
    ErrorManagerKR* error_manager;
    std::atomic<std::thread::id> reader{};
    // Host writes, one packet at a time: their bytes never interleave on
    // the connection, and the packet counts they take are guarded.
    std::mutex write_mutex;
    std::map<int, std::uint16_t> write_counts;
    const std::chrono::nanoseconds write_timeout;
    // The bytes of a packet that a write cut inside, still to go out; the
    // card reads every later packet from the wrong word until they have.
    // Under write_mutex.
    std::vector<char> cut_rest;

    // The stop request, and the wait of a reader whose engine is closed.
    mutable std::mutex stop_mutex;
    std::condition_variable stop_changed;
    std::atomic<bool> stopping{false};
    // A large block that a read filled only in part: the next read goes
    // into the rest of it (the packets cut so far refer only to their own
    // words). Without it a device that hands over a few packets at a time
    // would pin one whole 256 KiB block per read.
    boost::intrusive_ptr<BlockHandle> partial;
    unsigned partial_used = 0;
};
