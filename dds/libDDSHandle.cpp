#include "dds/libDDSHandle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "streaming/packetDecoder.h"
#include "streaming/vrtPacket.h"

// The metadata arrays are shared between threads through jansson's own
// reference counts, which must then be atomic.
#if !(JSON_HAVE_ATOMIC_BUILTINS || JSON_HAVE_SYNC_BUILTINS)
#error "jansson without atomic reference counts"
#endif

namespace {

// The bounds of the IDL sequences. A sample from the network lies within
// them (the decoder refuses one that does not); one made in this process
// is read no further than them either.
constexpr unsigned kElements = ElementBound;
constexpr unsigned kFourOctets = FourOctetBound;
constexpr unsigned kOctetValues = OctetValueBound;
constexpr unsigned kOctetDataValues = OctetDataValueBound;
constexpr unsigned kFourByteValues = FourByteValueBound;
constexpr unsigned kTwoByteValues = TwoByteValueBound;
constexpr unsigned kEightByteValues = EightByteValueBound;

template <class Seq>
unsigned length_of(const Seq& seq, unsigned bound)
{
    return seq._buffer != nullptr ? std::min(seq._length, bound) : 0;
}

// The elements of an array that may be read.
template <class Seq>
unsigned elements_of(const Seq& seq)
{
    return length_of(seq, kElements);
}

// The length of the payload's sequence in its own elements; 0 for a single
// value and for a kind that is no label.
unsigned sequence_length(const wire::ParameterValues& payload)
{
    const auto& u = payload._u;
    switch (payload._d) {
    case DataTypeFourOctets:
    case DataTypeFourOctetsLittleEndian:
    case DataTypeFourOctetsBigEndian:
        return length_of(u.fourOctets, kFourOctets);
    case DataTypeFloatSeq:
        return length_of(u.floatValues, kFourByteValues);
    case DataTypeLongSeq:
        return length_of(u.longValues, kFourByteValues);
    case DataTypeShortSeq:
        return length_of(u.shortValues, kTwoByteValues);
    case DataTypeUnsignedLongSeq:
        return length_of(u.unsignedLongValues, kFourByteValues);
    case DataTypeUnsignedShortSeq:
        return length_of(u.unsignedShortValues, kTwoByteValues);
    case DataTypeOctetSeq:
        return length_of(u.octetValues, kOctetValues);
    case DataTypeFourOctetsSeq:
    case DataTypeFourOctetsLittleEndianSeq:
    case DataTypeFourOctetsBigEndianSeq:
        return length_of(u.fourOctetValues, kFourByteValues);
    case DataTypeBooleanSeq:
        return length_of(u.booleanValues, kFourByteValues);
    case DataTypeTimeSeq:
        return length_of(u.timeValues, kEightByteValues);
    case DataTypeUnsignedLongLongSeq:
        return length_of(u.unsignedLongLongValues, kEightByteValues);
    case DataTypeLongLongSeq:
        return length_of(u.longLongValues, kEightByteValues);
    case DataTypeDoubleSeq:
        return length_of(u.doubleValues, kEightByteValues);
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32:
        return length_of(u.octetDataValues, kOctetDataValues);
    default:
        return 0;
    }
}

// The octets that carry the element's samples and their count (the
// sequence's length within its bound; none for the other kinds).
struct Payload
{
    const std::uint8_t* begin;
    unsigned octets;
};

inline Payload payload_of(const wire::MultiSampleParameterDataQXV& element)
{
    const auto& u = element.payload._u;
    switch (element.payload._d) {
    case DataTypeOctetSeq:
        return {u.octetValues._buffer, length_of(u.octetValues, kOctetValues)};
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32:
        return {u.octetDataValues._buffer, length_of(u.octetDataValues, kOctetDataValues)};
    case DataTypeFourOctets:
        return {u.fourOctets._buffer, length_of(u.fourOctets, kFourOctets)};
    default:
        return {nullptr, 0};
    }
}

// The JSON object of one context packet, null when it has no field to show.
// The words are the payload's, at most 128 octets: the packet is read no
// further than them, whatever its header claims.
jansson::json_t* context_json(const wire::TypedVrtContextDataPayload& payload)
{
    const unsigned words = length_of(payload, kContextPayloadOctets) / 4;
    boost::intrusive_ptr<PacketDescriptor> descriptor(
        new PacketDescriptor(reinterpret_cast<const int*>(payload._buffer), words));
    // Its own count as the one expected: a chassis sample carries no run of
    // packets to count against.
    boost::intrusive_ptr<VRTContextPacket> packet(
        new VRTContextPacket(descriptor, static_cast<std::uint16_t>(descriptor->packet_count())));
    jansson::json_t* obj = packet->get_json(true);
    if (json_object_size(obj) == 0)
        return nullptr;
    // The packet's own object outlives the packet through this reference.
    return json_incref(obj);
}

bool has_payload(const wire::TypedVrtContextDataPayload& payload)
{
    return length_of(payload, kContextPayloadOctets) > 0;
}

// ---- stream id order -------------------------------------------------------------------

// The stream id as a number that orders as stream_id_t's operator< does:
// chassis, slot, DIO flag, channel, then the whole byte 3. Every id has
// its own number.
// Taken from the word in place: chassis and slot (bits 23-8) move up to
// 32-17, the DIO flag (bit 31) down to 16, the channel (7-0) to 15-8, and
// byte 3 to 7-0.
inline std::uint64_t order_of(std::uint32_t value)
{
    const std::uint64_t v = value;
    return (v & 0xFFFF00u) << 9 | (v >> 15 & 0x10000u) | (v & 0xFFu) << 8 | v >> 24;
}

// Positions of an array in stream id order, those of one stream in array
// order: each entry is the stream's order number above the position. On
// the stack: an array holds at most kElements elements.
struct StreamOrder
{
    static constexpr unsigned kPositionBits = 16;
    static_assert(kElements < (1u << kPositionBits), "positions fit below the order number");

    void add(std::uint32_t id, unsigned position)
    {
        entries[size++] = order_of(id) << kPositionBits | position;
    }
    void sort()
    {
        // Samples mostly come with their streams in order already.
        if (!std::is_sorted(entries, entries + size))
            std::sort(entries, entries + size);
    }
    static std::uint64_t stream(std::uint64_t entry) { return entry >> kPositionBits; }
    static unsigned position(std::uint64_t entry)
    {
        return static_cast<unsigned>(entry & ((1u << kPositionBits) - 1));
    }

    unsigned size = 0;
    std::uint64_t entries[kElements];
};

// The context elements with a payload, in stream id order.
template <class ContextArray>
void order_contexts(const ContextArray& contexts, StreamOrder& order)
{
    const unsigned n = elements_of(contexts);
    for (unsigned i = 0; i < n; ++i)
        if (has_payload(contexts._buffer[i].payload))
            order.add(contexts._buffer[i].parameterID, i);
    order.sort();
}

// A list of context packets walked in stream id order alongside the data
// elements: each element takes the run of its stream, and the streams
// passed over on the way (and those left at the end) have no element,
// their first packet noted as a context-only one.
template <class ContextArray>
struct ContextWalk
{
    ContextWalk(const StreamOrder& order_, const ContextArray& array_)
        : order(order_), array(array_)
    {
    }

    const StreamOrder& order;
    const ContextArray& array;
    unsigned at = 0;
    unsigned only[kElements];
    unsigned only_count = 0;

    // Passes over the streams before `stream`.
    __attribute__((always_inline)) void pass_before(std::uint64_t stream)
    {
        for (; at < order.size && StreamOrder::stream(order.entries[at]) < stream; ++at)
            if (at == 0 ||
                StreamOrder::stream(order.entries[at]) != StreamOrder::stream(order.entries[at - 1]))
                only[only_count++] = StreamOrder::position(order.entries[at]);
    }

    // Appends the packets of `stream` to `packets`.
    __attribute__((always_inline)) void take(std::uint64_t stream,
                                             const wire::TypedVrtContextDataPayload** packets,
                                             unsigned& gathered)
    {
        pass_before(stream);
        for (; at < order.size && StreamOrder::stream(order.entries[at]) == stream; ++at)
            packets[gathered++] = &array._buffer[StreamOrder::position(order.entries[at])].payload;
    }

    void finish() { pass_before(~std::uint64_t{0}); }
};

// ---- channel names ------------------------------------------------------------------

// The decimal texts of 0 to 999, as written and padded to three digits:
// a name is put together by whole four-octet copies.
struct Decimals
{
    struct Text
    {
        char digits[4];
        unsigned length;
    };

    Decimals()
    {
        for (unsigned v = 0; v < 1000; ++v) {
            const char d[3] = {static_cast<char>('0' + v / 100),
                               static_cast<char>('0' + v / 10 % 10),
                               static_cast<char>('0' + v % 10)};
            const unsigned length = v >= 100 ? 3 : v >= 10 ? 2 : 1;
            plain[v] = Text{{d[3 - length], length > 1 ? d[4 - length] : '\0',
                             length > 2 ? d[2] : '\0', '\0'},
                            length};
            padded[v] = Text{{d[0], d[1], d[2], '\0'}, 3};
        }
    }

    static const Decimals& table()
    {
        static const Decimals decimals;
        return decimals;
    }

    Text plain[1000];
    Text padded[1000];
};

char* put_text(char* out, const Decimals::Text& text)
{
    std::memcpy(out, text.digits, sizeof text.digits);
    return out + text.length;
}

// VRTPacket::channel_name(id, true): at most 15 characters
// ("25755!CH255.127"), put together in a buffer of 16 by whole four-octet
// copies; returns its length.
unsigned channel_name(char (&text)[16], stream_id_t id)
{
    const Decimals& decimals = Decimals::table();
    const unsigned card = static_cast<unsigned>(id.card_id());
    char* out = card < 1000 ? put_text(text, decimals.plain[card])
                            : put_text(put_text(text, decimals.plain[card / 1000]),
                                       decimals.padded[card % 1000]);
    if (id.is_dio()) {
        std::memcpy(out, "!DIO", 4);
        out += 4;
    } else {
        std::memcpy(out, "!CH", 3);
        out = put_text(out + 3, decimals.plain[id.channel()]);
        if (id.byte3() != 0) {
            *out = '.';
            out = put_text(out + 1, decimals.plain[id.sub_channel()]);
        }
    }
    return static_cast<unsigned>(out - text);
}

// The names of the streams a thread decoded last, by stream id: a stream's
// name is made once and afterwards copied, a copy the string keeps in its
// own buffer (no name is longer than it holds in place).
class ChannelNames
{
public:
    void append(std::vector<std::string>& names, std::uint32_t id)
    {
        Slot& slot = slots[((id * 0x9E3779B1u) >> (32 - kSlotBits))];
        if (!slot.made || slot.id != id) {
            slot.length = static_cast<std::uint8_t>(channel_name(slot.text, stream_id_t(id)));
            slot.id = id;
            slot.made = true;
        }
        names.emplace_back(slot.text, slot.length);
    }

private:
    static constexpr unsigned kSlotBits = 8;
    struct Slot
    {
        std::uint32_t id = 0;
        bool made = false;
        std::uint8_t length = 0;
        char text[16] = {};
    };
    Slot slots[1u << kSlotBits];
};

ChannelNames& thread_channel_names()
{
    static thread_local ChannelNames names;
    return names;
}

// ---- metadata built once per content -------------------------------------------------------

// Whether n octets at a and b are the same; a context packet is a few
// dozen octets, compared here a word at a time, the last word overlapping.
inline bool same_octets(const char* a, const char* b, std::size_t n)
{
#ifdef __SSE2__
    // Sixteen at a time where the vector unit is there for it.
    if (n >= 16) {
        __m128i differ = _mm_setzero_si128();
        for (std::size_t i = 0; i + 16 <= n; i += 16)
            differ = _mm_or_si128(
                differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
        differ = _mm_or_si128(
            differ, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n - 16)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n - 16))));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(differ, _mm_setzero_si128())) == 0xFFFF;
    }
#endif
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return false;
        return true;
    }
    std::uint64_t differ = 0;
    std::uint64_t x, y;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        differ |= x ^ y;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return (differ | (x ^ y)) == 0;
}

// Whether the n octets of a packet are those of a key (its packet count,
// the low half of its second octet, left out of both): the first eight
// at once, the rest as same_octets compares them.
inline bool same_packet(const char* key, const char* octets, std::size_t n)
{
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i)
            if (key[i] != (i == 1 ? static_cast<char>(octets[i] & 0xF0) : octets[i]))
                return false;
        return true;
    }
    static constexpr unsigned char kNoCount[8] = {0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::uint64_t x, y, mask;
    std::memcpy(&x, key, 8);
    std::memcpy(&y, octets, 8);
    std::memcpy(&mask, kNoCount, 8);
    return ((x ^ y) & mask) == 0 && same_octets(key + 8, octets + 8, n - 8);
}

// What a metadata array is built from, as the octets of its cache key: a
// tag ('E' for an element's array, 'C' for a context-only packet's), the
// element's trailer word, then each context packet: its length and its
// octets with the packet count (header bits 19-16) left out. The metadata
// of a chassis sample never shows the count (each packet is its own
// expected count), while a stream's context packets often differ in
// nothing else from one to the next. The JSON of a context packet depends
// on its octets alone, so equal keys describe equal arrays.
struct Content
{
    char tag;
    std::uint32_t trailer;
    // The context packets, IF ones first.
    const wire::TypedVrtContextDataPayload* const* packets;
    unsigned packet_count;

    // Calls put(octets, n) for the key's octets, in order, in pieces.
    template <class Put>
    void octets(Put&& put) const
    {
        char head[5];
        head[0] = tag;
        std::memcpy(head + 1, &trailer, sizeof trailer);
        if (!put(head, tag == 'E' ? 5u : 1u))
            return;
        for (unsigned i = 0; i < packet_count; ++i) {
            const wire::TypedVrtContextDataPayload& payload = *packets[i];
            const unsigned n = length_of(payload, kContextPayloadOctets);
            const char* octets = reinterpret_cast<const char*>(payload._buffer);
            char start[3] = {static_cast<char>(n), n > 0 ? octets[0] : '\0',
                             n > 1 ? static_cast<char>(octets[1] & 0xF0) : '\0'};
            if (!put(start, n < 2 ? n + 1 : 3u))
                return;
            if (n > 2 && !put(octets + 2, n - 2))
                return;
        }
    }

    void write(std::string& key) const
    {
        key.clear();
        octets([&](const char* p, unsigned n) {
            key.append(p, n);
            return true;
        });
    }

    // Whether `key` is this content's, compared in place. Mostly an
    // element with one context packet of a few words, compared here where
    // the lookup calls it: the key's first eight octets (tag, trailer,
    // length and the packet's first two octets) are put together in a
    // register and compared with one load of the key, then the packet's
    // rest. Any other content takes matches_any.
    __attribute__((always_inline)) bool matches(const char* key, std::size_t size) const
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (tag == 'E' && packet_count == 1) {
            const unsigned n = length_of(*packets[0], kContextPayloadOctets);
            if (n >= 2) {
                if (size != 6 + std::size_t{n})
                    return false;
                const char* octets = reinterpret_cast<const char*>(packets[0]->_buffer);
                std::uint16_t start;
                std::memcpy(&start, octets, sizeof start);
                // The count (low half of the second octet) left out.
                const std::uint64_t head = std::uint64_t{static_cast<unsigned char>(tag)} |
                                           std::uint64_t{trailer} << 8 |
                                           std::uint64_t{n} << 40 |
                                           std::uint64_t{start & 0xF0FFu} << 48;
                std::uint64_t kept;
                std::memcpy(&kept, key, sizeof kept);
                return kept == head && same_octets(key + 8, octets + 2, n - 2);
            }
        }
#endif
        return matches_any(key, size);
    }

    __attribute__((noinline)) bool matches_any(const char* key, std::size_t size) const
    {
        const std::size_t head = tag == 'E' ? 5 : 1;
        if (size < head || key[0] != tag ||
            (tag == 'E' && std::memcmp(key + 1, &trailer, sizeof trailer) != 0))
            return false;
        const char* at = key + head;
        const char* const end = key + size;
        for (unsigned i = 0; i < packet_count; ++i) {
            const wire::TypedVrtContextDataPayload& payload = *packets[i];
            const unsigned n = length_of(payload, kContextPayloadOctets);
            const char* octets = reinterpret_cast<const char*>(payload._buffer);
            if (static_cast<std::size_t>(end - at) < n + 1 || at[0] != static_cast<char>(n) ||
                !same_packet(at + 1, octets, n))
                return false;
            at += n + 1;
        }
        return at == end;
    }
};

// Eight octets at a time, each word mixed in by a multiplication.
struct KeyHash
{
    std::size_t operator()(const std::string& key) const noexcept
    {
        const char* p = key.data();
        std::size_t n = key.size();
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        for (; n >= 8; p += 8, n -= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, sizeof w);
            h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
            h ^= h >> 31;
        }
        std::uint64_t tail = 0;
        for (unsigned i = 0; i < n; ++i)
            tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
        h = (h ^ tail) * 0x94D049BB133111EBull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The metadata arrays unpack_data appends, kept by the content they were
// built from (Content): the same content gives the very same array, built
// once, whatever handle and thread it comes from. The arrays are never
// changed once built; the callers' metadata arrays hold references to
// them.
//
// Bounded: arrays are kept in two generations of at most kGeneration
// each; one found in the older generation moves to the current one, and
// when the current one is full the older one is let go. An array let go
// while a caller still holds it is kept aside until that caller has
// released it: the cache always releases its arrays last, under its own
// lock, so that no two threads free the same array unordered.
//
// A stream's content mostly repeats from one sample to the next: each
// stream has a hint, the array it had last, whose key is compared with
// the content in place before the key is built and looked up.
//
// Each reference handed out would otherwise be an atomic increment of the
// array's count; the cache takes them kCredits at a time instead and
// counts down what it has left of them.
class MetadataCache
{
public:
    static constexpr std::size_t kGeneration = DDSOctetHandle::kKeptMetadata / 2;
    static constexpr std::size_t kCredits = 4096;

    static MetadataCache& instance()
    {
        static MetadataCache cache;
        return cache;
    }

    ~MetadataCache()
    {
        for (jansson::json_t* array : held)
            json_decref(array);
    }

    // Taken for the whole metadata part of an unpack_data call.
    std::mutex mutex;

    class Entry;

    // The hint of a stream's arrays of one kind (a Content tag), by the
    // stream's order number: worked out once for the calls below.
    static std::size_t hint_slot(std::uint64_t stream, char tag)
    {
        return static_cast<std::size_t>(((stream << 1 | (tag == 'C')) * 0x9E3779B97F4A7C15ull) >>
                                        (64 - kHintBits));
    }

    // Under the mutex: the entry of `content` (hinted by the hint_slot of
    // its stream and tag); build() makes its array (a new reference) when
    // none is kept. The entry stays until the next get().
    template <class Build>
    Entry& get(std::size_t slot, const Content& content, Build&& build)
    {
        Hint& hint = hints[slot];
        if (hint.kept != nullptr &&
            (hint.size != Hint::kNoCopy ? content.matches(hint.key, hint.size)
                                        : content.matches(hint.kept->first.data(),
                                                          hint.kept->first.size())))
            return hint.kept->second;
        content.write(key);
        auto it = current.find(key);
        if (it == current.end()) {
            auto old = previous.find(key);
            if (old != previous.end()) {
                auto node = previous.extract(old);
                make_room();
                it = current.insert(std::move(node)).position;
            } else {
                Entry built(build());
                make_room();
                it = current.emplace(key, std::move(built)).first;
            }
        }
        hint.set(&*it);
        return it->second;
    }

    // Asks for the hint of the stream's arrays ahead of its get(); no lock
    // is needed for a prefetch, which reads nothing.
    void prefetch(std::size_t slot) const
    {
        const Hint* hint = &hints[slot];
        __builtin_prefetch(hint);
        __builtin_prefetch(reinterpret_cast<const char*>(hint) + 64);
    }

    // Under the mutex: asks for the entry the stream's hint names.
    void prefetch_entry(std::size_t slot) const
    {
        if (const Kept* kept = hints[slot].kept)
            __builtin_prefetch(&kept->second);
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return current.size() + previous.size() + held.size();
    }

    // One kept array with the references the cache holds on it (its own
    // and the credits not handed out yet) and its text, made on first use.
    class Entry
    {
    public:
        explicit Entry(jansson::json_t* built) : array(built) {}
        Entry(Entry&& other) noexcept
            : array(std::exchange(other.array, nullptr)),
              credits(std::exchange(other.credits, 0)),
              dumped(std::move(other.dumped)),
              has_text(other.has_text)
        {
        }
        Entry& operator=(Entry&&) = delete;
        ~Entry() { drop(); }

        jansson::json_t* get() const { return array; }

        bool empty() const { return json_array_size(array) == 0; }

        // The array as json_dump_callback writes it with JSON_PRESERVE_ORDER,
        // as serialize_json writes each array it is given.
        const std::string& text()
        {
            if (!has_text) {
                json_dump_callback(
                    array,
                    [](const char* buffer, std::size_t size, void* out) {
                        static_cast<std::string*>(out)->append(buffer, size);
                        return 0;
                    },
                    &dumped, JSON_PRESERVE_ORDER);
                has_text = true;
            }
            return dumped;
        }

        // A new reference.
        jansson::json_t* take()
        {
            // The caller reads the array and releases it soon.
            __builtin_prefetch(array, 1);
            if (credits == 0) {
                __atomic_add_fetch(&array->refcount, kCredits, __ATOMIC_ACQUIRE);
                credits = kCredits;
            }
            --credits;
            return array;
        }

        // Lets the array go: freed when no caller holds it, else handed
        // back with the cache's own reference alone.
        jansson::json_t* let_go()
        {
            jansson::json_t* array_ = std::exchange(array, nullptr);
            const std::size_t unused = std::exchange(credits, 0);
            if (unused != 0)
                __atomic_sub_fetch(&array_->refcount, unused, __ATOMIC_RELEASE);
            return release_kept_array(array_) ? nullptr : array_;
        }

        void drop()
        {
            if (array == nullptr)
                return;
            if (credits != 0)
                __atomic_sub_fetch(&array->refcount, credits, __ATOMIC_RELEASE);
            json_decref(std::exchange(array, nullptr));
            credits = 0;
        }

    private:
        jansson::json_t* array;
        std::size_t credits = 0;
        std::string dumped;
        bool has_text = false;
    };

private:
    using Generation = std::unordered_map<std::string, Entry, KeyHash>;
    using Kept = Generation::value_type;
    static constexpr unsigned kHintBits = 10;

    // A stream's last array with a copy of its key, when short enough:
    // the content is compared with the hint alone, without reaching for
    // the kept array's own key.
    struct Hint
    {
        static constexpr std::uint16_t kNoCopy = 0xFFFF;

        void set(Kept* entry)
        {
            kept = entry;
            const std::string& full = kept->first;
            size = full.size() <= sizeof key ? static_cast<std::uint16_t>(full.size()) : kNoCopy;
            if (size != kNoCopy)
                std::memcpy(key, full.data(), size);
        }

        Kept* kept;
        std::uint16_t size;
        char key[118];
    };

    MetadataCache() = default;

    void make_room()
    {
        if (current.size() < kGeneration)
            return;
        // Arrays let go before and released by their callers since.
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [](jansson::json_t* array) { return release_kept_array(array); }),
                   held.end());
        for (auto& kept : previous)
            if (jansson::json_t* still_held = kept.second.let_go())
                held.push_back(still_held);
        previous.clear();
        previous.swap(current);
        // Hints only ever point into the current generation.
        for (Hint& hint : hints)
            hint.kept = nullptr;
    }

    // Frees the array when the cache's is its last reference. The callers
    // release theirs on any thread; the acquiring read orders their last
    // use of the array before the free. Their releases are jansson's, out
    // of ThreadSanitizer's sight: its suppressions name this function,
    // which therefore frees through a call of its own.
    __attribute__((noinline)) static bool release_kept_array(jansson::json_t* array)
    {
        if (__atomic_load_n(&array->refcount, __ATOMIC_ACQUIRE) != 1)
            return false;
        free_array(array);
        return true;
    }

    __attribute__((noinline)) static void free_array(jansson::json_t* array)
    {
        json_decref(array);
    }

    Generation current;
    Generation previous;
    std::vector<jansson::json_t*> held;
    Hint hints[1u << kHintBits] = {};
    // The key looked for.
    std::string key;
};

} // namespace

DDSOctetHandle::DDSOctetHandle(wire::MultiSampleParameterDataArray& sample)
{
    std::swap(arrays->dataArray, sample.dataArray);
    std::swap(arrays->extContextArray, sample.extContextArray);
    std::swap(arrays->ifContextArray, sample.ifContextArray);
}

unsigned DDSOctetHandle::get_payload_size(const wire::MultiSampleParameterDataQXV& element)
{
    return payload_of(element).octets;
}

unsigned DDSOctetHandle::sample_count() const
{
    const auto& data = arrays->dataArray;
    const unsigned n = elements_of(data);
    std::uint64_t total = 0;
    for (unsigned i = 0; i < n; ++i)
        total += sequence_length(data._buffer[i].payload);
    return static_cast<unsigned>(total / 4);
}

unsigned DDSOctetHandle::timestamp_count() const
{
    return elements_of(arrays->dataArray);
}

const std::set<stream_id_t>& DDSOctetHandle::stream_ids()
{
    std::lock_guard<std::mutex> lock(ids_mutex);
    const auto& data = arrays->dataArray;
    const unsigned n = elements_of(data);
    if (ids.empty())
        for (unsigned i = 0; i < n; ++i)
            ids.insert(stream_id_t(data._buffer[i].parameterID));
    return ids;
}

namespace {

// Where the metadata of unpack_data goes: references to the kept arrays
// appended to the caller's JSON arrays...
struct JsonMetadata
{
    jansson::json_t* data;
    jansson::json_t* context;

    void element(MetadataCache::Entry& kept) { json_array_append_new(data, kept.take()); }
    void context_only(MetadataCache::Entry& kept)
    {
        if (!kept.empty())
            json_array_append_new(context, kept.take());
    }
};

// ... or their kept texts, as serialize_json would write them.
struct TextMetadata
{
    DDSOctetHandle::MetadataText& text;

    static void append(std::string& to, const std::string& array)
    {
        if (!to.empty())
            to += ", ";
        to += array;
    }
    void element(MetadataCache::Entry& kept) { append(text.data, kept.text()); }
    void context_only(MetadataCache::Entry& kept)
    {
        if (!kept.empty())
            append(text.context, kept.text());
    }
};

} // namespace

int DDSOctetHandle::unpack_data(double* samples, unsigned int& position,
                                std::vector<std::string>& names, double* seconds,
                                double* fractions, unsigned int& time_index,
                                jansson::json_t* data_metadata,
                                jansson::json_t* context_metadata, bool raw)
{
    JsonMetadata metadata{data_metadata, context_metadata};
    return unpack(samples, position, names, seconds, fractions, time_index, metadata, raw);
}

int DDSOctetHandle::unpack_data(double* samples, unsigned int& position,
                                std::vector<std::string>& names, double* seconds,
                                double* fractions, unsigned int& time_index,
                                MetadataText& metadata, bool raw)
{
    TextMetadata text{metadata};
    return unpack(samples, position, names, seconds, fractions, time_index, text, raw);
}

std::string DDSOctetHandle::MetadataText::joined() const
{
    if (data.empty() && context.empty())
        return std::string();
    std::string text;
    text.reserve(data.size() + context.size() + 4);
    text += '[';
    text += data;
    if (!data.empty() && !context.empty())
        text += ", ";
    text += context;
    text += ']';
    return text;
}

template <class Metadata>
int DDSOctetHandle::unpack(double* samples, unsigned int& position,
                           std::vector<std::string>& names, double* seconds, double* fractions,
                           unsigned int& time_index, Metadata& metadata, bool raw)
{
    const auto& data = arrays->dataArray;
    const auto& ext = arrays->extContextArray;
    const auto& ifc = arrays->ifContextArray;

    // Stream id order; the first element of a stream id counts. Samples
    // mostly come with each stream once, in order: the order is then the
    // array's, found in one pass; else the elements are sorted.
    const unsigned elements = elements_of(data);
    unsigned first[kElements];
    std::uint64_t first_stream[kElements];
    unsigned streams = 0;
    for (; streams < elements; ++streams) {
        const std::uint64_t stream = order_of(data._buffer[streams].parameterID);
        if (streams != 0 && stream <= first_stream[streams - 1])
            break;
        first_stream[streams] = stream;
        first[streams] = streams;
    }
    if (streams != elements) {
        StreamOrder order;
        for (unsigned i = 0; i < elements; ++i)
            order.add(data._buffer[i].parameterID, i);
        order.sort();
        streams = 0;
        for (unsigned k = 0; k < order.size; ++k)
            if (k == 0 || StreamOrder::stream(order.entries[k]) !=
                              StreamOrder::stream(order.entries[k - 1])) {
                first_stream[streams] = StreamOrder::stream(order.entries[k]);
                first[streams++] = StreamOrder::position(order.entries[k]);
            }
    }

    // The samples, names and time stamps of every element first, then the
    // metadata, under the cache's lock once.
    const double scale = raw ? 1.0 : kSampleScale;
    ChannelNames& channel_names = thread_channel_names();
    // Taken once: a call converts a short run for each of many elements.
    const sampleConversion::Converters& convert = sampleConversion::fastest_converters();
    // Room for a name per stream at once, growing as push_back would when
    // calls for several handles add to the same names.
    if (names.capacity() - names.size() < streams)
        names.reserve(std::max<std::size_t>(names.size() + streams, 2 * names.capacity()));
    int result = 0;
    for (unsigned k = 0; k < streams; ++k) {
        const wire::MultiSampleParameterDataQXV& element = data._buffer[first[k]];
        const stream_id_t id(element.parameterID);
        const Payload payload = payload_of(element);
        const unsigned n = payload.octets / 4;
        if (n == 0)
            continue;
        const int* begin = reinterpret_cast<const int*>(payload.begin);
        const int* end = begin + n;
        double* out = samples + position;
        const DataType kind = element.payload._d;
        if (id.is_dio() || kind == DataTypeRawInt32)
            convert.integers(out, begin, end, 1.0);
        else if (kind == DataTypeEUFixedInt32 || kind == DataTypeOctetSeq)
            convert.integers(out, begin, end, scale);
        else if (kind == DataTypeEUReal32)
            convert.floats(out, begin, end);
        result += static_cast<int>(n);
        position += n;
        channel_names.append(names, element.parameterID);
        seconds[time_index] = static_cast<double>(element.time.seconds);
        fractions[time_index] = element.time.nanoseconds * 1e-9;
        ++time_index;
    }

    MetadataCache& cache = MetadataCache::instance();

    // Each element's context packets, IF ones first, gathered before the
    // cache's lock; the memory its lookup reads (the stream's hint, the
    // packets' octets) is asked for on the way, so that the lookups wait for
    // it together rather than one after the other.
    const wire::TypedVrtContextDataPayload* packets[2 * kElements];
    unsigned packets_of[kElements + 1];
    std::size_t hint_of[kElements];
    unsigned gathered = 0;
    StreamOrder if_order, ext_order;
    ContextWalk<wire::TypedIfContextArray> if_walk{if_order, ifc};
    ContextWalk<wire::TypedExtContextArray> ext_walk{ext_order, ext};

    // A chassis mostly sends one IF context packet per stream, at the
    // position of the stream in stream id order, and no extension context
    // packet: each stream then takes the packet at its own position and no
    // stream has packets without an element, as the walk would find after
    // sorting every context packet. Anything else takes the walk.
    bool lined_up = elements_of(ifc) == streams;
    for (unsigned k = 0; lined_up && k < streams; ++k)
        lined_up = ifc._buffer[k].parameterID == data._buffer[first[k]].parameterID &&
                   has_payload(ifc._buffer[k].payload);
    const unsigned ext_elements = elements_of(ext);
    for (unsigned i = 0; lined_up && i < ext_elements; ++i)
        lined_up = !has_payload(ext._buffer[i].payload);

    if (lined_up) {
        for (unsigned k = 0; k < streams; ++k) {
            packets_of[k] = k;
            packets[k] = &ifc._buffer[k].payload;
            hint_of[k] = MetadataCache::hint_slot(first_stream[k], 'E');
            cache.prefetch(hint_of[k]);
            __builtin_prefetch(packets[k]->_buffer);
        }
        gathered = streams;
    } else {
        order_contexts(ifc, if_order);
        order_contexts(ext, ext_order);
        for (unsigned k = 0; k < streams; ++k) {
            packets_of[k] = gathered;
            const std::uint64_t stream = first_stream[k];
            hint_of[k] = MetadataCache::hint_slot(stream, 'E');
            cache.prefetch(hint_of[k]);
            if_walk.take(stream, packets, gathered);
            ext_walk.take(stream, packets, gathered);
            for (unsigned i = packets_of[k]; i < gathered; ++i)
                __builtin_prefetch(packets[i]->_buffer);
        }
        if_walk.finish();
        ext_walk.finish();
    }
    packets_of[streams] = gathered;

    std::lock_guard<std::mutex> lock(cache.mutex);
    // Each element's array: the JSON of its IF, then extension context
    // packets, then of its trailer.
    for (unsigned k = 0; k < streams; ++k) {
        if (k + 1 < streams)
            cache.prefetch_entry(hint_of[k + 1]);
        const wire::MultiSampleParameterDataQXV& element = data._buffer[first[k]];
        const wire::TypedVrtContextDataPayload* const* own = packets + packets_of[k];
        const unsigned count = packets_of[k + 1] - packets_of[k];
        const Content content{'E', element.vrtTrailer, own, count};
        metadata.element(cache.get(hint_of[k], content, [&] {
            jansson::Owned built(json_array());
            for (unsigned i = 0; i < count; ++i)
                if (jansson::json_t* obj = context_json(*own[i]))
                    json_array_append_new(built.get(), obj);
            // The count the trailer announces is the count received: a
            // chassis sample holds every context packet of the element
            // there is.
            json_array_append_new(built.get(), get_trailer_json(element.vrtTrailer,
                                                                element.vrtTrailer & 0x7Fu));
            return built.release();
        }));
    }

    // A context packet of a stream without element: the first one of its
    // stream, in an array of its own, as a context-only packet of a card
    // stream shows in the metadata; IF context streams first.
    const auto context_only = [&](const auto& walk) {
        for (unsigned i = 0; i < walk.only_count; ++i) {
            const unsigned position = walk.only[i];
            packets[0] = &walk.array._buffer[position].payload;
            const Content content{'C', 0, packets, 1};
            const std::size_t hint = MetadataCache::hint_slot(
                order_of(walk.array._buffer[position].parameterID), 'C');
            metadata.context_only(
                cache.get(hint, content, [&] {
                    jansson::Owned built(json_array());
                    if (jansson::json_t* obj = context_json(*packets[0]))
                        json_array_append_new(built.get(), obj);
                    return built.release();
                }));
        }
    };
    context_only(if_walk);
    context_only(ext_walk);
    return result;
}

std::size_t DDSOctetHandle::kept_metadata_count()
{
    return MetadataCache::instance().size();
}
