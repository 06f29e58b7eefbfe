#pragma once

// The types every streaming stage rests on: the stream id, the VITA-49 header
// word, and the located packet (PacketDescriptor) that keeps a packet's words
// where they arrived -- as spans inside the card blocks of the reader, or
// over one contiguous buffer -- so that no packet word is copied on its way
// to the clients and the disk writer.
//
// Packet words stay big-endian where they lie and are byte-swapped one word
// at a time when read.

#include "streaming/cardIOManager.h"
#include "streaming/streamId.h"
#include "streaming/streamMemory.h"

#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>

// ---- header, class id, time stamps ------------------------------------------------

enum VrtPacketType : unsigned {
    VRT_IF_DATA = 1,
    VRT_EXT_DATA = 3,
    VRT_IF_CONTEXT = 4,
    VRT_EXT_CONTEXT = 5,
};

enum VrtPacketClass : unsigned {
    VRT_CLASS_IF_MEAS_DATA = 1,
    VRT_CLASS_IF_MEAS_INFO = 2,
    VRT_CLASS_EXT_MEAS_INFO = 3,
    VRT_CLASS_FREQ_COMPLEX_DATA = 4,
    VRT_CLASS_FREQ_REAL_DATA = 5,
    VRT_CLASS_FREQ_INFO = 6,
    VRT_CLASS_OCTAVE_WHOLE_DATA = 7,
    VRT_CLASS_OCTAVE_THIRD_DATA = 8,
    VRT_CLASS_OCTAVE_INFO = 9,
    VRT_CLASS_TIMESTAMP_DATA = 10,
    VRT_CLASS_TACH_INFO = 11,
    VRT_CLASS_MFUNC_INFO = 12,
    VRT_CLASS_IF_MEAS_FLOAT_DATA = 13,
};

// The first word of a packet, host order.
struct vrt_packet_header_t
{
    std::uint32_t word = 0;

    constexpr unsigned packet_type() const { return word >> 28; }
    constexpr bool has_class_id() const { return (word >> 27) & 1u; }
    constexpr bool has_trailer() const { return (word >> 26) & 1u; }
    constexpr unsigned tsi() const { return (word >> 22) & 3u; }
    constexpr unsigned tsf() const { return (word >> 20) & 3u; }
    constexpr unsigned packet_count() const { return (word >> 16) & 0xFu; }
    constexpr unsigned packet_size() const { return word & 0xFFFFu; }
    // Header, stream id, class id, integer and fractional time stamps.
    constexpr unsigned prologue_words() const
    {
        return 2 + (has_class_id() ? 2 : 0) + (tsi() ? 1 : 0) + (tsf() ? 2 : 0);
    }
};

struct timestamp_fraction_t
{
    std::uint32_t upper = 0;
    std::uint32_t lower = 0;
};

// (upper << 32 + lower) picoseconds, in seconds.
long double pico_to_fraction(unsigned upper, unsigned lower);
long double pico_to_fraction(timestamp_fraction_t fraction);

// The host-order value of the big-endian word at p (any alignment).
inline std::uint32_t load_be32(const void* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap32(v);
#endif
}

// The single-precision value whose bits these are.
inline float float_from_bits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// ---- spans and descriptors ----------------------------------------------------------

class PacketDescriptor;

// Words of one packet inside one card block. Holding a SubPacket keeps the
// block from being refilled (its in-use count) and its memory alive.
class SubPacket : public streamMemory::Pooled, public streamMemory::Counted<SubPacket>
{
public:
    SubPacket(boost::intrusive_ptr<BlockHandle> block, int* words, unsigned count);
    // The same taking over one of `holds`' holds (one must be reserved).
    SubPacket(BlockHolds& holds, BlockHandle* block, int* words, unsigned count);
    ~SubPacket();
    SubPacket(const SubPacket&) = delete;
    SubPacket& operator=(const SubPacket&) = delete;

    boost::intrusive_ptr<BlockHandle> block;
    int* words;
    unsigned count;

private:
    friend class PacketDescriptor;
    // A span made inside its descriptor (the one of a packet that lies in
    // one block) has no count of its own: a reference to it is one to the
    // descriptor, which it lives and dies with.
    friend void intrusive_ptr_add_ref(SubPacket* span) noexcept;
    friend void intrusive_ptr_release(SubPacket* span) noexcept;

    PacketDescriptor* owner = nullptr;
};

// The spans of one packet in stream order. Most packets lie in one to
// four blocks: their spans are held in the list itself.
using span_list = boost::container::small_vector<boost::intrusive_ptr<SubPacket>, 4,
                                                 streamMemory::Allocator<boost::intrusive_ptr<SubPacket>>>;
// A list that its builder shares with the descriptor made from it.
using span_list_ptr = std::shared_ptr<span_list>;
span_list_ptr make_span_list();

// The spans of a span-form descriptor: either a list of its own, into which
// the packetizer moves a complete packet's spans (no object and no count
// beside the spans themselves), or a share of a list that its builder may
// keep. Reads like a pointer to the list: null in the contiguous form.
class DescriptorSpans
{
public:
    DescriptorSpans() = default;
    DescriptorSpans(const DescriptorSpans&) = delete;
    DescriptorSpans& operator=(const DescriptorSpans&) = delete;

    explicit operator bool() const noexcept { return list != nullptr; }
    const span_list& operator*() const noexcept { return *list; }
    const span_list* operator->() const noexcept { return list; }

private:
    friend class PacketDescriptor;

    const span_list* list = nullptr;
    span_list owned;
    span_list_ptr shared;
};

// A number no other descriptor of this process gets, 0 never. Each thread
// takes numbers in runs of its own, so that reader threads share no counter.
inline std::uint64_t next_descriptor_serial()
{
    static std::atomic<std::uint64_t> runs{1};
    constexpr unsigned kRunBits = 20;
    // One thread-local object, not two: code built position-independent
    // looks each one's address up on every call.
    struct Run
    {
        std::uint64_t next = 0;
        std::uint64_t end = 0;
    };
    thread_local Run run;
    Run& r = run;
    if (r.next == r.end) {
        r.next = runs.fetch_add(1, std::memory_order_relaxed) << kRunBits;
        r.end = r.next + (std::uint64_t{1} << kRunBits);
    }
    return r.next++;
}

// One located packet whose header, stream id, class id and time stamps have
// been read. Built on a reader thread, afterwards only read; only the
// reference count changes.
class PacketDescriptor
    : public streamMemory::Pooled,
      public streamMemory::Counted<PacketDescriptor>
{
public:
    // Span form: the packet lies in the spans, in order.
    explicit PacketDescriptor(span_list_ptr const& spans);
    // The same taking the caller's reference over (no count changes); when
    // it raises, `spans` keeps what it held.
    explicit PacketDescriptor(span_list_ptr&& spans);
    // The same moving the spans of the list over (the list keeps its
    // room): the list is left empty, or as it was when this raises.
    explicit PacketDescriptor(span_list&& spans);
    // A packet that lies whole in one card block (nearly every packet): its
    // one span is made inside the descriptor, not as an object of its own,
    // taking over one of `holds`' holds (one must be reserved) once the
    // prologue was read; when this raises, no hold was taken.
    PacketDescriptor(BlockHolds& holds, BlockHandle* block, int* words, unsigned count);
    ~PacketDescriptor();
    PacketDescriptor(const PacketDescriptor&) = delete;
    PacketDescriptor& operator=(const PacketDescriptor&) = delete;
    // Contiguous form over `word_count` big-endian words (any alignment) that
    // the caller keeps alive for the descriptor's life.
    PacketDescriptor(const int* words, unsigned word_count);
    // Both forms raise 0x8004400e: "Not enough bytes given" for a size field
    // below 2 (or no word at all), "Packet size is corrupted or invalid" when
    // the time stamps or class id do not fit the size or the header claims
    // more words than the spans or the buffer hold.

    // Host-order packet word i; 0x80044000 "Packet Index out of Range" at or
    // past the packet size or the words present.
    std::uint32_t operator[](unsigned i) const;
    // The same, read in place when the word lies in the first span (or the
    // buffer), as a packet's front words nearly always do: no walk over the
    // spans.
    std::uint32_t front_word(unsigned i) const;

    const vrt_packet_header_t& header_fields() const { return header; }
    unsigned packet_type() const { return header.packet_type(); }
    unsigned packet_size() const { return header.packet_size(); }
    unsigned packet_count() const { return header.packet_count(); }
    unsigned packet_class() const { return class_codes & 0xFFFFu; }
    unsigned information_class() const { return class_codes >> 16; }
    unsigned prologue_words() const { return header.prologue_words(); }
    vrt_packet_metadata_t metadata() const;

    DescriptorSpans spans;
    const int* words = nullptr;
    unsigned word_count = 0;  // words in the buffer, or in the spans when built
    vrt_packet_header_t header;
    stream_id_t stream_id;
    std::uint32_t class_oui = 0;
    std::uint32_t class_codes = 0;
    std::uint32_t integer_timestamp = 0;
    timestamp_fraction_t fractional_timestamp;
    // Tells this packet from one made later where it lay in memory, without
    // keeping it (and its card blocks) alive.
    const std::uint64_t serial = next_descriptor_serial();

private:
    // The span of the one-block form, made only by that constructor.
    union InlineSpan
    {
        InlineSpan() noexcept {}
        ~InlineSpan() {}
        SubPacket span;
    };

    void parse();
    // parse() past the look-up of the prologue's words: `front_count`
    // words from `front` on, the first of the packet, lie in one run.
    void parse_front(const int* front, unsigned front_count);

    bool has_inline_span = false;
    InlineSpan inline_span;
};

inline void intrusive_ptr_add_ref(SubPacket* span) noexcept
{
    if (span->owner)
        intrusive_ptr_add_ref(static_cast<const streamMemory::Counted<PacketDescriptor>*>(span->owner));
    else
        intrusive_ptr_add_ref(static_cast<const streamMemory::Counted<SubPacket>*>(span));
}

inline void intrusive_ptr_release(SubPacket* span) noexcept
{
    if (span->owner)
        intrusive_ptr_release(static_cast<const streamMemory::Counted<PacketDescriptor>*>(span->owner));
    else
        intrusive_ptr_release(static_cast<const streamMemory::Counted<SubPacket>*>(span));
}

inline std::uint32_t PacketDescriptor::front_word(unsigned i) const
{
    if (spans) {
        if (!spans->empty()) {
            const SubPacket& first = *spans->front();
            if (i < first.count)
                return load_be32(first.words + i);
        }
    } else if (i < word_count) {
        return load_be32(words + i);
    }
    return (*this)[i];
}

// ---- sample conversion ----------------------------------------------------------------

// Big-endian words to doubles: signed 32-bit integers times a scale, or IEEE
// single-precision values widened. Every sample of every packet goes
// through here, so besides the plain loop there are vector forms; which one
// runs is settled once, from what the processor offers (SSE2 is part of
// every x86-64 processor, AVX2 and AVX-512 are not). Every form gives the
// same bits as the plain loop: one exact widening and, for integers, one
// rounded multiply.
// Input and output need no particular alignment.
namespace sampleConversion {

enum class Path { scalar, sse2, avx2, avx512 };

// Output bytes past which a conversion writes past the caches.
constexpr std::size_t kStreamedBytes = std::size_t(4) << 20;

using IntConverter = double* (*)(double* out, const int* begin, const int* end, double scale);
using FloatConverter = double* (*)(double* out, const int* begin, const int* end);

// A packet's payload where it lies in its spans: `length` words from word
// `skip` of the spans on, converted into one run of output (no copy gathers
// the spans); the position after the last value. Null, and nothing read
// past the spans, should the spans hold fewer words.
using IntSpanConverter = double* (*)(double* out, const span_list& spans, unsigned skip,
                                     unsigned length, double scale);
using FloatSpanConverter = double* (*)(double* out, const span_list& spans, unsigned skip,
                                       unsigned length);

// Whether this processor (and this build) can run the path.
bool supported(Path path);
// The fastest supported path.
Path fastest();
// The converters of one path.
struct Converters
{
    IntConverter integers;
    FloatConverter floats;
    IntSpanConverter integer_spans;
    FloatSpanConverter float_spans;
    // Their streaming forms, for a read of many packets whose output
    // outweighs the caches: the streaming stores fill whole output lines
    // only, and no line is written both past the caches and through them;
    // the lines written in part, which a packet (a span, where spans are
    // converted one by one) shares with those before and after it, go
    // through the caches, as may the few lines after the last whole turn of
    // a run. They order nothing: whoever calls one calls
    // order_streamed_stores() before the output is handed on (a lock or an
    // atomic orders streamed stores only after it). A path without
    // streaming stores has its plain converters here.
    IntConverter integers_streamed;
    FloatConverter floats_streamed;
    IntSpanConverter integer_spans_streamed;
    FloatSpanConverter float_spans_streamed;
};

// The converters of a path (the scalar ones for a path not supported).
const Converters& converters(Path path);
void order_streamed_stores();

// The converters of the fastest path this processor offers, settled on first
// use: what every conversion of samples runs.
const Converters& fastest_converters();

} // namespace sampleConversion
