#pragma once

// The disk writer's records waiting for the disk, laid out on the pushing
// thread exactly as a packet table takes them: each packet's words, as they
// arrived (big-endian), zero-padded to the record size of the table that
// the packet would make. A card reader copies a packet while its words are
// still in cache, and releases the card blocks at once; the writer thread
// then hands whole runs of records to the packet table without touching
// their bytes.
//
// Records of one stream and class go into a chain of segments (RecordQueue).
// A segment is one allocation that holds records back to back; segments come
// from a pool and go back to it once written, so steady streaming allocates
// nothing. A stream's segments (64 KiB to 1 MiB) grow while the pushing side
// fills them faster than the writer takes them, and shrink towards what the
// writer finds in a pass, so that a quiet stream keeps little memory; the
// writer appends a segment's records in one call, and the packet table
// works best with large batches.

#include "streaming/packetDecoderInternals.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace diskStaging {

// Record size in words of a packet of `packet_words` words in the table of
// its class: the packet size for the data classes 1 and 13, otherwise at
// least 136 words (the table's rule, ImpHDFStreamingChannel).
unsigned record_words(unsigned packet_class, unsigned packet_words);

// The size field of the packet whose record starts at p.
inline unsigned packet_words_at(const unsigned char* p)
{
    return vrt_packet_header_t{load_be32(p)}.packet_size();
}

// Records back to back in one allocation; the bytes follow the object.
// [begin, end) holds `records` records not yet written or dropped.
struct Segment
{
    Segment* next = nullptr;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    unsigned records = 0;
    // The record size in words shared by every record in the segment; 0
    // once they differ.
    unsigned slot_words = 0;
    // Taken by the writer: no further record goes in.
    bool sealed = false;

    unsigned char* data() { return reinterpret_cast<unsigned char*>(this) + kHeaderBytes; }
    const unsigned char* front() { return data() + begin; }
    // Bytes of the record at `offset`.
    std::size_t record_bytes_at(std::size_t offset, unsigned packet_class);
    // Forgets the oldest `n` records.
    void pop_front(unsigned n, unsigned packet_class);
    // Forgets the oldest `n` records; reads no record when they share one
    // record size.
    void drop_front(unsigned n, unsigned packet_class);

    static constexpr std::size_t kHeaderBytes = 64;
};

// Free segments by size, kept for reuse up to a limit in bytes.
class Pool
{
public:
    static constexpr std::size_t kSmallest = std::size_t{64} << 10;
    static constexpr std::size_t kLargest = std::size_t{1} << 20;
    static constexpr std::size_t kSizes = 5;  // 64 KiB, 128, 256, 512, 1 MiB

    explicit Pool(std::size_t kept_limit) : limit(kept_limit) {}
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An empty segment of `capacity` bytes (one of the sizes above); null
    // when the memory cannot be had.
    Segment* take(std::size_t capacity) noexcept;
    // Keeps the segment for reuse, or frees it beyond the limit.
    void give(Segment* segment) noexcept;
    // Frees every kept segment.
    void trim() noexcept;
    std::size_t kept_bytes() const;

private:
    static std::size_t size_index(std::size_t capacity);

    mutable std::mutex mutex;
    Segment* free_lists[kSizes] = {};
    std::size_t kept = 0;
    const std::size_t limit;
};

// The records of one stream and class, oldest first. Not thread-safe: its
// owner serialises the pushing side (append, drop_oldest) with the writer
// (take, put_back).
class RecordQueue
{
public:
    RecordQueue(Pool& pool, unsigned packet_class) : pool(pool), packet_class(packet_class) {}
    ~RecordQueue() { clear(); }
    RecordQueue(const RecordQueue&) = delete;
    RecordQueue& operator=(const RecordQueue&) = delete;

    // Lays the packet at the end, zero-padded to its record size; false
    // (nothing queued) when no memory can be had for it.
    bool append(const PacketDescriptor& packet);
    // Drops the oldest record; its packet words, 0 when there is none.
    unsigned drop_oldest();
    // The oldest segment, taken out for writing and sealed; null when the
    // queue is empty. Taking a segment that was still being filled sizes
    // the next one by what it held.
    Segment* take();
    // A taken segment with records left goes back to the front.
    void put_back(Segment* segment);
    // Only a segment still being filled can be empty, and only when alone.
    bool empty() const { return head == nullptr || head->records == 0; }
    // The records queued.
    std::size_t size() const;
    // Gives every segment back to the pool.
    void clear();

private:
    Pool& pool;
    const unsigned packet_class;
    Segment* head = nullptr;
    Segment* tail = nullptr;
    // Capacity of the next segment: a new stream starts with the smallest,
    // so that many streams that trickle hold little beside their records;
    // one that fills its segment before the writer comes doubles it, up to
    // 1 MiB.
    std::size_t next_capacity = Pool::kSmallest;
};

} // namespace diskStaging
