#include "streaming/diskStaging.h"

#include "streaming/impHDFStreamingChannel.h"
#include "streaming/streamMemory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace diskStaging {

namespace {

// The packet's words as they lie (big-endian), `size` words in all.
void copy_packet(const PacketDescriptor& d, unsigned char* out)
{
    unsigned left = d.packet_size();
    if (!d.spans) {
        std::memcpy(out, d.words, std::size_t{4} * left);
        return;
    }
    for (const auto& span : *d.spans) {
        const unsigned n = std::min(span->count, left);
        std::memcpy(out, span->words, std::size_t{4} * n);
        out += std::size_t{4} * n;
        left -= n;
        if (left == 0)
            break;
    }
}

} // namespace

unsigned record_words(unsigned packet_class, unsigned packet_words)
{
    vrt_packet_header_t header;
    header.word = packet_words & 0xFFFFu;
    vrt_packet_metadata_t metadata;
    metadata.packet_class = static_cast<std::uint16_t>(packet_class);
    return ImpHDFStreamingChannel::estimate_packet_size(header, metadata);
}

// ---- segments ----------------------------------------------------------------------------

std::size_t Segment::record_bytes_at(std::size_t offset, unsigned packet_class)
{
    const unsigned words =
        slot_words != 0 ? slot_words : record_words(packet_class, packet_words_at(data() + offset));
    return std::size_t{4} * words;
}

void Segment::pop_front(unsigned n, unsigned packet_class)
{
    for (unsigned i = 0; i < n; ++i)
        begin += record_bytes_at(begin, packet_class);
    records -= n;
}

void Segment::drop_front(unsigned n, unsigned packet_class)
{
    if (slot_words == 0) {
        pop_front(n, packet_class);
        return;
    }
    begin += std::size_t{4} * slot_words * n;
    records -= n;
}

// ---- pool --------------------------------------------------------------------------------

Pool::~Pool()
{
    trim();
}

std::size_t Pool::size_index(std::size_t capacity)
{
    std::size_t i = 0;
    while (i + 1 < kSizes && (kSmallest << i) < capacity)
        ++i;
    return i;
}

Segment* Pool::take(std::size_t capacity) noexcept
{
    const std::size_t i = size_index(capacity);
    Segment* s = nullptr;
    {
        // A larger kept segment does rather than a new one.
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t j = i; j < kSizes && !s; ++j) {
            s = free_lists[j];
            if (s) {
                free_lists[j] = s->next;
                kept -= s->capacity;
            }
        }
    }
    if (!s) {
        const std::size_t bytes = kSmallest << i;
        void* memory = streamMemory::allocate_aligned(Segment::kHeaderBytes + bytes, 64);
        if (!memory)
            return nullptr;
        s = new (memory) Segment;
        s->capacity = bytes;
    }
    const std::size_t kept_capacity = s->capacity;
    *s = Segment{};
    s->capacity = kept_capacity;
    return s;
}

void Pool::give(Segment* s) noexcept
{
    if (!s)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (kept + s->capacity <= limit) {
            const std::size_t i = size_index(s->capacity);
            s->next = free_lists[i];
            free_lists[i] = s;
            kept += s->capacity;
            return;
        }
    }
    const std::size_t bytes = Segment::kHeaderBytes + s->capacity;
    s->~Segment();
    streamMemory::release_aligned(s, bytes);
}

void Pool::trim() noexcept
{
    Segment* lists[kSizes];
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::copy(std::begin(free_lists), std::end(free_lists), lists);
        std::fill(std::begin(free_lists), std::end(free_lists), nullptr);
        kept = 0;
    }
    for (Segment* s : lists)
        while (s) {
            Segment* next = s->next;
            const std::size_t bytes = Segment::kHeaderBytes + s->capacity;
            s->~Segment();
            streamMemory::release_aligned(s, bytes);
            s = next;
        }
}

std::size_t Pool::kept_bytes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

// ---- record queue ------------------------------------------------------------------------

bool RecordQueue::append(const PacketDescriptor& packet)
{
    const unsigned words = packet.packet_size();
    const unsigned slot = record_words(packet_class, words);
    const std::size_t bytes = std::size_t{4} * slot;
    Segment* s = tail;
    if (s && s->records == 0 && s->capacity - s->end < bytes) {
        // Emptied by drops and too small for this record: it must not stay
        // ahead of the records to come (the writer takes none behind an
        // empty segment). Only the segment being filled is ever empty, and
        // then it is the only one.
        pool.give(s);
        head = tail = s = nullptr;
    }
    if (!s || s->sealed || s->capacity - s->end < bytes) {
        if (s && !s->sealed) {
            // Full before the writer came: the stream outruns it.
            s->sealed = true;
            next_capacity = std::min(2 * s->capacity, Pool::kLargest);
        }
        std::size_t capacity = next_capacity;
        while (capacity < bytes)
            capacity *= 2;
        Segment* fresh = pool.take(capacity);
        if (!fresh)
            return false;
        if (s)
            s->next = fresh;
        else
            head = fresh;
        tail = fresh;
        s = fresh;
    }
    unsigned char* record = s->data() + s->end;
    copy_packet(packet, record);
    std::memset(record + std::size_t{4} * words, 0, bytes - std::size_t{4} * words);
    s->end += bytes;
    s->slot_words = s->records == 0 || s->slot_words == slot ? slot : 0;
    ++s->records;
    return true;
}

unsigned RecordQueue::drop_oldest()
{
    Segment* s = head;
    if (!s || s->records == 0)
        return 0;
    const unsigned words = packet_words_at(s->front());
    s->pop_front(1, packet_class);
    if (s->records == 0) {
        if (s == tail && !s->sealed) {
            // Still being filled: its room is used again.
            s->begin = s->end = 0;
        } else {
            head = s->next;
            if (!head)
                tail = nullptr;
            pool.give(s);
        }
    }
    return words;
}

Segment* RecordQueue::take()
{
    Segment* s = head;
    if (!s || s->records == 0)
        return nullptr;
    head = s->next;
    if (!head)
        tail = nullptr;
    s->next = nullptr;
    if (!s->sealed) {
        // The writer came before it filled: the next one holds about twice
        // what this one got between two passes, but shrinks by half at most,
        // so that a stream keeps its large batches through a quiet pass.
        s->sealed = true;
        std::size_t capacity = Pool::kSmallest;
        while (capacity < 2 * s->end && capacity < Pool::kLargest)
            capacity *= 2;
        next_capacity = std::max(capacity, std::max(s->capacity / 2, Pool::kSmallest));
    }
    return s;
}

void RecordQueue::put_back(Segment* s)
{
    if (s->records == 0) {
        pool.give(s);
        return;
    }
    if (head && head->records == 0) {
        // The segment being filled, emptied by drops while the writer held
        // this one: an empty segment may only be alone (append replaces it).
        pool.give(head);
        head = tail = nullptr;
    }
    s->next = head;
    head = s;
    if (!tail)
        tail = s;
}

std::size_t RecordQueue::size() const
{
    std::size_t n = 0;
    for (const Segment* s = head; s; s = s->next)
        n += s->records;
    return n;
}

void RecordQueue::clear()
{
    while (head) {
        Segment* next = head->next;
        pool.give(head);
        head = next;
    }
    tail = nullptr;
}

} // namespace diskStaging
