#include "streaming/packetDecoderInternals.h"

#include "streaming/streamExceptions.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

long double pico_to_fraction(unsigned upper, unsigned lower)
{
    std::uint64_t picoseconds = static_cast<std::uint64_t>(upper) << 32 | lower;
    return static_cast<long double>(picoseconds) * 1e-12L;
}

long double pico_to_fraction(timestamp_fraction_t fraction)
{
    return pico_to_fraction(fraction.upper, fraction.lower);
}

SubPacket::SubPacket(boost::intrusive_ptr<BlockHandle> block_, int* words_, unsigned count_)
    : block(std::move(block_)), words(words_), count(count_)
{
    block->counts.fetch_add(BlockHandle::kInUse, std::memory_order_relaxed);
}

SubPacket::SubPacket(BlockHolds& holds, BlockHandle* block_, int* words_, unsigned count_)
    : block(block_, false), words(words_), count(count_)
{
    holds.take();
}

SubPacket::~SubPacket()
{
    // The in-use mark and the reference go together.
    release_span_hold(block.detach());
}

span_list_ptr make_span_list()
{
    return std::allocate_shared<span_list>(streamMemory::Allocator<span_list>());
}

PacketDescriptor::PacketDescriptor(span_list_ptr const& spans_)
{
    spans.shared = spans_;
    spans.list = spans.shared.get();
    parse();
}

PacketDescriptor::PacketDescriptor(span_list_ptr&& spans_)
{
    spans.shared = std::move(spans_);
    spans.list = spans.shared.get();
    try {
        parse();
    } catch (...) {
        spans_ = std::move(spans.shared);
        throw;
    }
}

PacketDescriptor::PacketDescriptor(span_list&& spans_)
{
    // The spans move, not the list: moving a list whose spans lie on the
    // heap would take its storage and leave the caller's list with no room
    // at all (not even its own inline room), so that every later packet's
    // list would allocate as it grows. The caller's list keeps its room
    // for the next packet.
    if (spans_.size() <= spans.owned.capacity()) {
        // Within the list's own room (the common case): one move per span,
        // nothing allocated, nothing raises.
        for (auto& span : spans_)
            spans.owned.emplace_back(std::move(span));
    } else {
        spans.owned.assign(std::make_move_iterator(spans_.begin()),
                           std::make_move_iterator(spans_.end()));
    }
    spans_.clear();
    spans.list = &spans.owned;
    try {
        parse();
    } catch (...) {
        // Back into the room they came from: nothing is allocated.
        spans_.assign(std::make_move_iterator(spans.owned.begin()),
                      std::make_move_iterator(spans.owned.end()));
        spans.owned.clear();
        throw;
    }
}

PacketDescriptor::PacketDescriptor(BlockHolds& holds, BlockHandle* block, int* words_,
                                   unsigned count)
{
    spans.list = &spans.owned;
    word_count = count;
    parse_front(words_, count);
    // The list holds the span without a count: the descriptor's own count
    // stands for it (see intrusive_ptr_add_ref(SubPacket*)). The list has
    // room for it: nothing raises past the parse.
    ::new (static_cast<void*>(&inline_span.span)) SubPacket(holds, block, words_, count);
    inline_span.span.owner = this;
    has_inline_span = true;
    spans.owned.emplace_back(&inline_span.span, false);
}

PacketDescriptor::~PacketDescriptor()
{
    if (has_inline_span) {
        // Out of the list uncounted, as it went in; then the span lets its
        // block go.
        spans.owned.front().detach();
        inline_span.span.~SubPacket();
    }
}

PacketDescriptor::PacketDescriptor(const int* words_, unsigned word_count_)
    : words(words_), word_count(word_count_)
{
    if (word_count == 0)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    parse();
}

void PacketDescriptor::parse()
{
    // The prologue nearly always lies in the first span (or the buffer):
    // where that is, and how many words it holds there, is looked up once
    // for all the prologue's words.
    const int* front = words;
    unsigned front_count = word_count;
    if (spans) {
        unsigned present = 0;
        for (const auto& span : *spans)
            present += span->count;
        word_count = present;
        front_count = 0;
        if (!spans->empty()) {
            const SubPacket& first = *spans->front();
            front = first.words;
            front_count = first.count;
        }
    }
    parse_front(front, front_count);
}

void PacketDescriptor::parse_front(const int* front, unsigned front_count)
{
    // Only indexes below the packet size are asked for (word 0 aside),
    // which operator[] would not refuse either.
    const auto word = [&](unsigned i) {
        return i < front_count ? load_be32(front + i) : (*this)[i];
    };
    header.word = word(0);
    const unsigned size = header.packet_size();
    if (size < 2)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    // The words present must cover the size the header claims: no field
    // read, however the header lies, then reaches past the packet's words.
    if (size > word_count)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
    stream_id = stream_id_t(word(1));
    unsigned next = 2;
    if (header.has_class_id()) {
        if (size < 4)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        class_oui = word(2);
        class_codes = word(3);
        next = 4;
    }
    if (header.tsi()) {
        if (size < next + 1)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        integer_timestamp = word(next);
        next += 1;
    }
    if (header.tsf()) {
        if (size < next + 2)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        fractional_timestamp.upper = word(next);
        fractional_timestamp.lower = word(next + 1);
    }
}

std::uint32_t PacketDescriptor::operator[](unsigned i) const
{
    // Word 0 is read before the size is known.
    const bool inside = i == 0 || i < header.packet_size();
    if (spans) {
        if (inside) {
            unsigned before = 0;
            for (const auto& span : *spans) {
                if (i < before + span->count)
                    return load_be32(span->words + (i - before));
                before += span->count;
            }
        }
    } else if (inside && i < word_count) {
        return load_be32(words + i);
    }
    throw LUMOStreamException(streamCodes::kInternalError, streamCodes::kIndexOutOfRange);
}

vrt_packet_metadata_t PacketDescriptor::metadata() const
{
    vrt_packet_metadata_t m;
    m.stream_id = stream_id;
    m.class_oui = class_oui;
    m.packet_class = static_cast<std::uint16_t>(packet_class());
    m.information_class = static_cast<std::uint16_t>(information_class());
    return m;
}

// ---- sample conversion ----------------------------------------------------------------

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAMBER_X86_VECTORS 1
#endif

namespace sampleConversion {

namespace {

double* intScalar(double* out, const int* begin, const int* end, double scale)
{
    for (; begin < end; ++begin)
        *out++ = static_cast<double>(static_cast<std::int32_t>(load_be32(begin))) * scale;
    return out;
}

double* floatScalar(double* out, const int* begin, const int* end)
{
    for (; begin < end; ++begin)
        *out++ = static_cast<double>(float_from_bits(load_be32(begin)));
    return out;
}

// The payload's words span by span: `run(out, begin, end)` converts one
// span's part and returns the position after it.
template <class Run>
__attribute__((always_inline)) inline double* eachSpan(double* out, const span_list& spans,
                                                       unsigned skip, unsigned length, Run run)
{
    if (length == 0)
        return out;
    for (const auto& span : spans) {
        const unsigned count = span->count;
        if (skip >= count) {
            skip -= count;
            continue;
        }
        const unsigned n = std::min(count - skip, length);
        const int* const begin = span->words + skip;
        out = run(out, begin, begin + n);
        length -= n;
        if (length == 0)
            return out;
        skip = 0;
    }
    return nullptr;
}

double* intSpansScalar(double* out, const span_list& spans, unsigned skip, unsigned length,
                       double scale)
{
    return eachSpan(out, spans, skip, length, [scale](double* o, const int* b, const int* e) {
        return intScalar(o, b, e, scale);
    });
}

double* floatSpansScalar(double* out, const span_list& spans, unsigned skip, unsigned length)
{
    return eachSpan(out, spans, skip, length, floatScalar);
}

#ifdef TAMBER_X86_VECTORS

// The vector forms are one loop (convertRun) over a width and an operation.
// A width holds what differs between the instruction sets: how many words
// a turn converts, the output alignment its stores want, and its turn over
// both operations; the operations are integers times a scale and floats
// widened. The loop is stated once and inlined into one small entry point
// per width and operation, compiled for that width's instructions (an
// instruction set cannot be a template argument); only pointers and scalars
// pass between the loop and a width, so neither compiler sees a vector
// value outside code built for it.
//
// The loop is bound by its stores (two doubles per word read), so a turn
// converts sixteen words on the wide sets, and its stores are aligned to
// the vector: stores that cross a cache line cost twice. Packets are
// converted span by span where they lie in the card blocks, and spans
// begin and end anywhere, so the words before the first boundary and after
// the last turn are what costs most per span:
// - a width with masks (AVX-512) converts them, and a run shorter than a
//   turn, with masked loads and stores: no word outside [begin, end) is
//   read, no double outside the output written;
// - the others convert the first turn unaligned and go on from the first
//   boundary, and convert the last turn over the end of the one before
//   (same words, same bits); a run shorter than that goes to the narrower
//   form.

struct Integers
{
    double scale;
};

struct Floats
{
};

// Integers times a power of two, 2^k: the same products made without the
// widening and the multiply, whose conversion costs the AVX2 loop more
// than its stores. The double whose high half is that of `bits` and whose
// low half is the word with its sign bit flipped is 2^(52+k) + (word +
// 2^31) * 2^k, exactly; the double of `bits` itself is 2^(52+k) + 2^31 *
// 2^k, so their difference is word * 2^k. That difference is a normal
// double for every word (k within the bounds below), so the subtraction
// gives it exactly: the bits of the plain loop's product. Only when the
// processor rounds to nearest: rounding down, x - x is -0 where 0 * 2^k
// is +0.
struct PowerOfTwo
{
    double scale;
    std::uint64_t bits;
};

// The power-of-two form of a scale, when it has one.
inline bool powerOfTwo(double scale, PowerOfTwo& op)
{
    std::uint64_t bits;
    std::memcpy(&bits, &scale, sizeof bits);
    // 2^k is a positive double with no fraction bits; -1000 <= k <= 900
    // keeps 2^(52+k) and every product of a 32-bit word normal.
    const std::int64_t k = static_cast<std::int64_t>(bits >> 52) - 1023;
    if ((bits & ((std::uint64_t{1} << 52) - 1)) != 0 || k < -1000 || k > 900)
        return false;
    // Rounding control (MXCSR bits 13-14): 0 is to nearest.
    if ((_mm_getcsr() & 0x6000u) != 0)
        return false;
    op.scale = scale;
    op.bits = static_cast<std::uint64_t>(k + 52 + 1023) << 52 | 0x80000000u;
    return true;
}

double* narrowest(double* out, const int* begin, const int* end, Integers op)
{
    return intScalar(out, begin, end, op.scale);
}

double* narrowest(double* out, const int* begin, const int* end, PowerOfTwo op)
{
    return intScalar(out, begin, end, op.scale);
}

double* narrowest(double* out, const int* begin, const int* end, Floats)
{
    return floatScalar(out, begin, end);
}

// The cache line that streamed stores fill whole.
constexpr std::uintptr_t kStreamedLine = 64;

// Doubles before `out` reaches an `alignment`-byte boundary.
inline std::ptrdiff_t headTo(const double* out, std::uintptr_t alignment)
{
    const std::uintptr_t misaligned = reinterpret_cast<std::uintptr_t>(out) & (alignment - 1);
    return misaligned ? static_cast<std::ptrdiff_t>((alignment - misaligned) / sizeof(double)) : 0;
}

// Stores leave the processor in program order, streamed ones too: a line
// stored in part through the caches that must first be read from memory
// holds back every streamed store behind it until it arrives. A streamed
// read meets one such line where each run's output ends and the next one's
// begins: between packets, and on the widths without masks between spans.
// Fetched when the run starts, the line is in the cache by the time the
// run's last words are stored there.
inline void fetchPartLine(const double* end)
{
    if (reinterpret_cast<std::uintptr_t>(end) % kStreamedLine != 0)
        _mm_prefetch(reinterpret_cast<const char*>(end - 1), _MM_HINT_T0);
}

template <class Width, class Op, bool Stream = false>
__attribute__((always_inline)) inline double* convertRun(double* out, const int* begin,
                                                         const int* end, Op op)
{
    constexpr std::ptrdiff_t turn = Width::kWords;
    if constexpr (Stream)
        fetchPartLine(out + (end - begin));
    if constexpr (Width::kMasked) {
        const std::ptrdiff_t head = std::min(headTo(out, Width::kAlign), end - begin);
        if (head != 0) {
            Width::part(out, begin, head, op);
            begin += head;
            out += head;
        }
        for (; end - begin >= turn; begin += turn, out += turn)
            Width::template turn<Stream>(out, begin, op);
        if (begin != end) {
            Width::part(out, begin, end - begin, op);
            out += end - begin;
        }
        return out;
    } else if constexpr (Stream) {
        // Streamed stores go from a cache line's start, and a turn fills
        // whole lines (kStreamedLine): the lines before and after, written
        // in part, go through the caches by the narrower form and are never
        // written both ways.
        static_assert(turn * sizeof(double) % kStreamedLine == 0, "a turn fills whole lines");
        const std::ptrdiff_t head = headTo(out, kStreamedLine);
        if (end - begin < head + turn)
            return Width::narrower(out, begin, end, op);
        if (head != 0) {
            out = Width::narrower(out, begin, begin + head, op);
            begin += head;
        }
        for (; end - begin >= turn; begin += turn, out += turn)
            Width::template turn<true>(out, begin, op);
        return begin != end ? Width::narrower(out, begin, end, op) : out;
    } else {
        const std::ptrdiff_t head = headTo(out, Width::kAlign);
        if (end - begin < head + turn)
            return Width::narrower(out, begin, end, op);
        double* const stop = out + (end - begin);
        if (head != 0) {
            Width::turn(out, begin, op);
            begin += head;
            out += head;
        }
        for (; end - begin >= turn; begin += turn, out += turn)
            Width::turn(out, begin, op);
        if (begin != end)
            Width::turn(stop - turn, end - turn, op);
        return stop;
    }
}

#define TAMBER_SSE2 __attribute__((target("sse2")))
#define TAMBER_AVX2 __attribute__((target("avx2")))
#define TAMBER_AVX512 __attribute__((target("avx512f,avx512bw")))

// Four words a turn; SSE2 has no byte shuffle: swap the bytes of each
// 16-bit half, then the halves of each 32-bit word.
struct Sse2
{
    static constexpr std::ptrdiff_t kWords = 4;
    static constexpr std::uintptr_t kAlign = 16;
    static constexpr bool kMasked = false;

    TAMBER_SSE2 static __m128i load(const int* in)
    {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
        return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    }
    // No streaming form: the widths that have one are taken wherever this
    // one is.
    template <bool Stream = false>
    TAMBER_SSE2 static void turn(double* out, const int* in, Integers op)
    {
        const __m128d factor = _mm_set1_pd(op.scale);
        const __m128i v = load(in);
        _mm_storeu_pd(out, _mm_mul_pd(_mm_cvtepi32_pd(v), factor));
        _mm_storeu_pd(out + 2,
                      _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))),
                                 factor));
    }
    // The plain product: this width has no byte shuffle to spread the
    // words with, and it converts only runs shorter than the wider turn.
    template <bool Stream = false>
    TAMBER_SSE2 static void turn(double* out, const int* in, PowerOfTwo op)
    {
        turn(out, in, Integers{op.scale});
    }
    template <bool Stream = false>
    TAMBER_SSE2 static void turn(double* out, const int* in, Floats)
    {
        const __m128 v = _mm_castsi128_ps(load(in));
        _mm_storeu_pd(out, _mm_cvtps_pd(v));
        _mm_storeu_pd(out + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    template <class Op>
    static double* narrower(double* out, const int* begin, const int* end, Op op)
    {
        return narrowest(out, begin, end, op);
    }
};

// Sixteen words a turn, in two vectors of eight.
struct Avx2
{
    static constexpr std::ptrdiff_t kWords = 16;
    static constexpr std::uintptr_t kAlign = 32;
    static constexpr bool kMasked = false;

    TAMBER_AVX2 static __m256i load(const int* in)
    {
        const __m256i mask = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                              3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
        return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), mask);
    }
    TAMBER_AVX2 static __m256d widen(__m128i words, __m256d factor)
    {
        return _mm256_mul_pd(_mm256_cvtepi32_pd(words), factor);
    }
    TAMBER_AVX2 static __m256d widen(__m128i words, Floats)
    {
        return _mm256_cvtps_pd(_mm_castsi128_ps(words));
    }
    // A streamed store goes past the caches (`out` aligned to the vector).
    template <bool Stream>
    TAMBER_AVX2 static void store(double* out, __m256d v)
    {
        if constexpr (Stream)
            _mm256_stream_pd(out, v);
        else
            _mm256_storeu_pd(out, v);
    }
    template <bool Stream, class Factor>
    TAMBER_AVX2 static void eight(double* out, const int* in, Factor factor)
    {
        const __m256i v = load(in);
        store<Stream>(out, widen(_mm256_castsi256_si128(v), factor));
        store<Stream>(out + 4, widen(_mm256_extracti128_si256(v, 1), factor));
    }
    template <bool Stream = false>
    TAMBER_AVX2 static void turn(double* out, const int* in, Integers op)
    {
        const __m256d factor = _mm256_set1_pd(op.scale);
        eight<Stream>(out, in, factor);
        eight<Stream>(out + 8, in + 8, factor);
    }
    template <bool Stream = false>
    TAMBER_AVX2 static void turn(double* out, const int* in, Floats op)
    {
        eight<Stream>(out, in, op);
        eight<Stream>(out + 8, in + 8, op);
    }
    // Four words in both halves of a vector; the shuffle swaps the bytes of
    // the first two into the low halves of the low half's 64-bit lanes and
    // of the last two into the high half's, the high halves zero.
    template <bool Stream>
    TAMBER_AVX2 static void four(double* out, const int* in, __m256i bits, __m256d bias)
    {
        const __m256i spread = _mm256_setr_epi8(
            3, 2, 1, 0, -128, -128, -128, -128, 7, 6, 5, 4, -128, -128, -128, -128,
            11, 10, 9, 8, -128, -128, -128, -128, 15, 14, 13, 12, -128, -128, -128, -128);
        const __m256i words = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        const __m256i biased = _mm256_xor_si256(_mm256_shuffle_epi8(words, spread), bits);
        store<Stream>(out, _mm256_sub_pd(_mm256_castsi256_pd(biased), bias));
    }
    template <bool Stream = false>
    TAMBER_AVX2 static void turn(double* out, const int* in, PowerOfTwo op)
    {
        const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(op.bits));
        const __m256d bias = _mm256_castsi256_pd(bits);
        four<Stream>(out, in, bits, bias);
        four<Stream>(out + 4, in + 4, bits, bias);
        four<Stream>(out + 8, in + 8, bits, bias);
        four<Stream>(out + 12, in + 12, bits, bias);
    }
    template <class Op>
    TAMBER_AVX2 static double* narrower(double* out, const int* begin, const int* end, Op op)
    {
        return convertRun<Sse2>(out, begin, end, op);
    }
};

// Sixteen words a turn in one vector, and masked parts of a turn. The
// zero-masked forms of the widening and the extractions: the plain ones (and
// the cast to the low half) start from an undefined register, which GCC 12
// reports as uninitialized.
struct Avx512
{
    static constexpr std::ptrdiff_t kWords = 16;
    static constexpr std::uintptr_t kAlign = 64;
    static constexpr bool kMasked = true;

    TAMBER_AVX512 static __m512i swap(__m512i v)
    {
        const __m512i mask = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
        return _mm512_shuffle_epi8(v, mask);
    }
    TAMBER_AVX512 static __m256i half(__m512i v, int which)
    {
        return which == 0 ? _mm512_maskz_extracti64x4_epi64(0xF, v, 0)
                          : _mm512_maskz_extracti64x4_epi64(0xF, v, 1);
    }
    TAMBER_AVX512 static __m512d widen(__m256i words, __m512d factor)
    {
        return _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, words), factor);
    }
    TAMBER_AVX512 static __m512d widen(__m256i words, Floats)
    {
        return _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(words));
    }
    // What each turn's widening takes: the scale in every lane, or nothing.
    TAMBER_AVX512 static __m512d factorOf(Integers op) { return _mm512_set1_pd(op.scale); }
    static Floats factorOf(Floats op) { return op; }
    // A streamed store goes past the caches (`out` aligned to the vector).
    template <bool Stream>
    TAMBER_AVX512 static void store(double* out, __m512d v)
    {
        if constexpr (Stream)
            _mm512_stream_pd(out, v);
        else
            _mm512_storeu_pd(out, v);
    }
    // Sixteen words (as read, not yet swapped) to sixteen doubles.
    template <bool Stream, class Factor>
    TAMBER_AVX512 static void turnWords(double* out, __m512i words, Factor factor)
    {
        const __m512i v = swap(words);
        store<Stream>(out, widen(half(v, 0), factor));
        store<Stream>(out + 8, widen(half(v, 1), factor));
    }
    template <bool Stream = false, class Op>
    TAMBER_AVX512 static void turn(double* out, const int* in, Op op)
    {
        turnWords<Stream>(out, _mm512_loadu_si512(in), factorOf(op));
    }
    // The first `count` (below sixteen) words of `words`: one mask bit per
    // word, the low eight for the first store, the high eight for the second.
    template <class Factor>
    TAMBER_AVX512 static void partWords(double* out, __m512i words, std::ptrdiff_t count,
                                        Factor factor)
    {
        const unsigned bits = (1u << count) - 1u;
        const __m512i v = swap(words);
        _mm512_mask_storeu_pd(out, static_cast<__mmask8>(bits), widen(half(v, 0), factor));
        _mm512_mask_storeu_pd(out + 8, static_cast<__mmask8>(bits >> 8), widen(half(v, 1), factor));
    }
    // The first `count` (below sixteen) words at `in`; nothing past them read.
    template <class Op>
    TAMBER_AVX512 static void part(double* out, const int* in, std::ptrdiff_t count, Op op)
    {
        const unsigned bits = (1u << count) - 1u;
        partWords(out, _mm512_maskz_loadu_epi32(static_cast<__mmask16>(bits), in), count,
                  factorOf(op));
    }

    // A packet's payload across its spans. Converted span by span, each
    // span would begin and end with stores of part of a vector; instead the
    // words after a span's last whole turn are carried in a register into
    // the next span's first turn, so that the output is aligned once and
    // only the packet's first and last output lines are stored in part.
    //
    // Streamed, every whole output line goes past the caches and the lines
    // stored in part (the packet's first and last, which the packets before
    // and after it share) through them: a streamed store to part of a line
    // costs the memory a read of the line, and a line written twice, once
    // each way, is pulled back from memory. So the first and last words
    // take the masked path, never a turn over the words before or after.
    template <bool Stream = false, class Op>
    TAMBER_AVX512 static double* spans(double* out, const span_list& list, unsigned skip,
                                       unsigned length, Op op)
    {
        if (length == 0)
            return out;
        if (Stream)
            fetchPartLine(out + length);
        const auto factor = factorOf(op);
        const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        // The words gathered for the next store, in its first `carried`
        // lanes; the next store takes `want` words: up to the first vector
        // boundary of the output, then whole turns.
        __m512i carry = _mm512_setzero_si512();
        std::ptrdiff_t carried = 0;
        std::ptrdiff_t want = headTo(out, kAlign);
        if (want == 0)
            want = kWords;
        for (const auto& span : list) {
            const unsigned count = span->count;
            if (skip >= count) {
                skip -= count;
                continue;
            }
            const unsigned n = std::min(count - skip, length);
            const int* begin = span->words + skip;
            const int* const first = begin;
            const int* const end = begin + n;
            length -= n;
            skip = 0;
            // The packet's first words, a turn or more in one span: one
            // unaligned turn, then on from the first boundary.
            if (!Stream && carried == 0 && want != kWords && end - begin >= kWords) {
                turn(out, begin, op);
                begin += want;
                out += want;
                want = kWords;
            }
            while (begin != end) {
                if (carried == 0 && want == kWords) {
                    for (; end - begin >= kWords; begin += kWords, out += kWords)
                        turn<Stream>(out, begin, op);
                    if (begin == end)
                        break;
                    // The packet's last words, after a turn or more of
                    // this span: the last turn again over its end.
                    if (!Stream && length == 0 && end - first >= kWords) {
                        const std::ptrdiff_t rest = end - begin;
                        turn(out + rest - kWords, end - kWords, op);
                        return out + rest;
                    }
                }
                const std::ptrdiff_t take = std::min(want - carried, end - begin);
                const unsigned bits = (1u << take) - 1u;
                const __m512i words = _mm512_maskz_loadu_epi32(static_cast<__mmask16>(bits), begin);
                // Lane i of `words` goes to lane carried + i.
                carry = carried == 0 ? words
                                     : _mm512_mask_permutexvar_epi32(
                                           carry, static_cast<__mmask16>(bits << carried),
                                           _mm512_sub_epi32(lanes, _mm512_set1_epi32(
                                                                       static_cast<int>(carried))),
                                           words);
                carried += take;
                begin += take;
                if (carried == want) {
                    if (want == kWords)
                        turnWords<Stream>(out, carry, factor);
                    else
                        partWords(out, carry, want, factor);
                    out += want;
                    carried = 0;
                    want = kWords;
                }
            }
            if (length == 0) {
                if (carried != 0) {
                    partWords(out, carry, carried, factor);
                    out += carried;
                }
                return out;
            }
        }
        return nullptr;
    }
};

// An output larger than the caches hold (kStreamedBytes) is written past
// them (streaming stores): written through the caches, each of its lines
// would be read in first and would push out what the caller keeps there. A
// conversion that alone writes that much streams here and ends with its
// fence; the packets of a read are converted one by one, and a read that
// has written that much streams the rest through the streaming forms below
// with one fence at its end (a fence after each packet waits for every
// stream to reach memory, which costs more than the stores save).

// Whether the output from `out` for the words [begin, end) goes past the
// caches. The streaming stores want the vector's alignment, which the loop
// reaches from any double's.
inline bool streamable(const double* out);
inline bool streamed(const double* out, const int* begin, const int* end)
{
    return static_cast<std::size_t>(end - begin) * sizeof(double) > kStreamedBytes &&
           streamable(out);
}

// Streaming stores are ordered by nothing but a fence: every conversion
// that made them ends with one, so that the caller's hand-over of the
// output (a lock, an atomic) orders them as it orders plain stores.
template <class Width, class Op>
__attribute__((always_inline)) inline double* convertMaybeStreamed(double* out, const int* begin,
                                                                   const int* end, Op op)
{
    if (!streamed(out, begin, end))
        return convertRun<Width, Op, false>(out, begin, end, op);
    double* const stop = convertRun<Width, Op, true>(out, begin, end, op);
    _mm_sfence();
    return stop;
}

// The entry points: one per width and operation.
TAMBER_SSE2 double* intSse2(double* out, const int* begin, const int* end, double scale)
{
    return convertRun<Sse2>(out, begin, end, Integers{scale});
}

TAMBER_SSE2 double* floatSse2(double* out, const int* begin, const int* end)
{
    return convertRun<Sse2>(out, begin, end, Floats{});
}

TAMBER_AVX2 double* intAvx2(double* out, const int* begin, const int* end, double scale)
{
    PowerOfTwo exact;
    if (powerOfTwo(scale, exact))
        return convertMaybeStreamed<Avx2>(out, begin, end, exact);
    return convertMaybeStreamed<Avx2>(out, begin, end, Integers{scale});
}

TAMBER_AVX2 double* floatAvx2(double* out, const int* begin, const int* end)
{
    return convertMaybeStreamed<Avx2>(out, begin, end, Floats{});
}

TAMBER_AVX512 double* intAvx512(double* out, const int* begin, const int* end, double scale)
{
    return convertMaybeStreamed<Avx512>(out, begin, end, Integers{scale});
}

TAMBER_AVX512 double* floatAvx512(double* out, const int* begin, const int* end)
{
    return convertMaybeStreamed<Avx512>(out, begin, end, Floats{});
}

TAMBER_SSE2 double* intSpansSse2(double* out, const span_list& spans, unsigned skip,
                                 unsigned length, double scale)
{
    return eachSpan(out, spans, skip, length, [scale](double* o, const int* b, const int* e) {
        return convertRun<Sse2>(o, b, e, Integers{scale});
    });
}

TAMBER_SSE2 double* floatSpansSse2(double* out, const span_list& spans, unsigned skip,
                                   unsigned length)
{
    return eachSpan(out, spans, skip, length, [](double* o, const int* b, const int* e) {
        return convertRun<Sse2>(o, b, e, Floats{});
    });
}

TAMBER_AVX2 double* intSpansAvx2(double* out, const span_list& spans, unsigned skip,
                                 unsigned length, double scale)
{
    PowerOfTwo exact;
    if (powerOfTwo(scale, exact))
        return eachSpan(out, spans, skip, length, [exact](double* o, const int* b, const int* e) TAMBER_AVX2 {
            return convertRun<Avx2>(o, b, e, exact);
        });
    return eachSpan(out, spans, skip, length, [scale](double* o, const int* b, const int* e) TAMBER_AVX2 {
        return convertRun<Avx2>(o, b, e, Integers{scale});
    });
}

TAMBER_AVX2 double* floatSpansAvx2(double* out, const span_list& spans, unsigned skip,
                                   unsigned length)
{
    return eachSpan(out, spans, skip, length, [](double* o, const int* b, const int* e) TAMBER_AVX2 {
        return convertRun<Avx2>(o, b, e, Floats{});
    });
}

TAMBER_AVX512 double* intSpansAvx512(double* out, const span_list& spans, unsigned skip,
                                     unsigned length, double scale)
{
    return Avx512::spans(out, spans, skip, length, Integers{scale});
}

TAMBER_AVX512 double* floatSpansAvx512(double* out, const span_list& spans, unsigned skip,
                                       unsigned length)
{
    return Avx512::spans(out, spans, skip, length, Floats{});
}

// The streaming forms that a read of many packets takes once its output
// outweighs the caches: no fence of their own (the read ends with one), so
// that packet after packet streams on. A double not 8-byte aligned never
// reaches the vector's alignment, which the streamed stores want: such an
// output goes through the caches.
inline bool streamable(const double* out)
{
    return reinterpret_cast<std::uintptr_t>(out) % alignof(double) == 0;
}

TAMBER_AVX2 double* intStreamAvx2(double* out, const int* begin, const int* end, double scale)
{
    PowerOfTwo exact;
    if (powerOfTwo(scale, exact))
        return streamable(out) ? convertRun<Avx2, PowerOfTwo, true>(out, begin, end, exact)
                               : convertRun<Avx2>(out, begin, end, exact);
    return streamable(out) ? convertRun<Avx2, Integers, true>(out, begin, end, Integers{scale})
                           : convertRun<Avx2>(out, begin, end, Integers{scale});
}

TAMBER_AVX2 double* floatStreamAvx2(double* out, const int* begin, const int* end)
{
    return streamable(out) ? convertRun<Avx2, Floats, true>(out, begin, end, Floats{})
                           : convertRun<Avx2>(out, begin, end, Floats{});
}

TAMBER_AVX512 double* intStreamAvx512(double* out, const int* begin, const int* end,
                                      double scale)
{
    return streamable(out) ? convertRun<Avx512, Integers, true>(out, begin, end, Integers{scale})
                           : convertRun<Avx512>(out, begin, end, Integers{scale});
}

TAMBER_AVX512 double* floatStreamAvx512(double* out, const int* begin, const int* end)
{
    return streamable(out) ? convertRun<Avx512, Floats, true>(out, begin, end, Floats{})
                           : convertRun<Avx512>(out, begin, end, Floats{});
}

TAMBER_AVX2 double* intSpansStreamAvx2(double* out, const span_list& spans, unsigned skip,
                                       unsigned length, double scale)
{
    if (!streamable(out))
        return intSpansAvx2(out, spans, skip, length, scale);
    PowerOfTwo exact;
    if (powerOfTwo(scale, exact))
        return eachSpan(out, spans, skip, length, [exact](double* o, const int* b, const int* e) TAMBER_AVX2 {
            return convertRun<Avx2, PowerOfTwo, true>(o, b, e, exact);
        });
    return eachSpan(out, spans, skip, length, [scale](double* o, const int* b, const int* e) TAMBER_AVX2 {
        return convertRun<Avx2, Integers, true>(o, b, e, Integers{scale});
    });
}

TAMBER_AVX2 double* floatSpansStreamAvx2(double* out, const span_list& spans, unsigned skip,
                                         unsigned length)
{
    if (!streamable(out))
        return floatSpansAvx2(out, spans, skip, length);
    return eachSpan(out, spans, skip, length, [](double* o, const int* b, const int* e) TAMBER_AVX2 {
        return convertRun<Avx2, Floats, true>(o, b, e, Floats{});
    });
}

TAMBER_AVX512 double* intSpansStreamAvx512(double* out, const span_list& spans, unsigned skip,
                                           unsigned length, double scale)
{
    return streamable(out) ? Avx512::spans<true>(out, spans, skip, length, Integers{scale})
                           : Avx512::spans(out, spans, skip, length, Integers{scale});
}

TAMBER_AVX512 double* floatSpansStreamAvx512(double* out, const span_list& spans, unsigned skip,
                                             unsigned length)
{
    return streamable(out) ? Avx512::spans<true>(out, spans, skip, length, Floats{})
                           : Avx512::spans(out, spans, skip, length, Floats{});
}

#undef TAMBER_SSE2
#undef TAMBER_AVX2
#undef TAMBER_AVX512

#endif // TAMBER_X86_VECTORS

} // namespace

bool supported(Path path)
{
    switch (path) {
    case Path::scalar:
        return true;
#ifdef TAMBER_X86_VECTORS
    case Path::sse2:
        return __builtin_cpu_supports("sse2");
    case Path::avx2:
        return __builtin_cpu_supports("avx2");
    case Path::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
    default:
        return false;
#endif
    }
    return false;
}

Path fastest()
{
    static const Path best = supported(Path::avx512) ? Path::avx512
                             : supported(Path::avx2) ? Path::avx2
                             : supported(Path::sse2) ? Path::sse2
                                                     : Path::scalar;
    return best;
}

namespace {

Converters convertersOf(Path path)
{
    if (supported(path)) {
        switch (path) {
#ifdef TAMBER_X86_VECTORS
        case Path::avx512:
            return {intAvx512,       floatAvx512,       intSpansAvx512,       floatSpansAvx512,
                    intStreamAvx512, floatStreamAvx512, intSpansStreamAvx512, floatSpansStreamAvx512};
        case Path::avx2:
            return {intAvx2,       floatAvx2,       intSpansAvx2,       floatSpansAvx2,
                    intStreamAvx2, floatStreamAvx2, intSpansStreamAvx2, floatSpansStreamAvx2};
        case Path::sse2:
            return {intSse2, floatSse2, intSpansSse2, floatSpansSse2,
                    intSse2, floatSse2, intSpansSse2, floatSpansSse2};
#endif
        default:
            break;
        }
    }
    return {intScalar, floatScalar, intSpansScalar, floatSpansScalar,
            intScalar, floatScalar, intSpansScalar, floatSpansScalar};
}

} // namespace

const Converters& converters(Path path)
{
    // In the order of Path.
    static const Converters table[] = {convertersOf(Path::scalar), convertersOf(Path::sse2),
                                       convertersOf(Path::avx2), convertersOf(Path::avx512)};
    const auto row = static_cast<std::size_t>(path);
    return row < std::size(table) ? table[row] : table[0];
}

void order_streamed_stores()
{
#ifdef TAMBER_X86_VECTORS
    _mm_sfence();
#endif
}

const Converters& fastest_converters()
{
    // A copy: callers then read the row itself, not a pointer to it first.
    static const Converters settled = converters(fastest());
    return settled;
}

} // namespace sampleConversion
