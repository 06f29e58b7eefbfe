#include "streaming/packetDecoderInternals.h"

#include "streaming/streamExceptions.h"

#include <algorithm>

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
    : block(std::move(block_)), words(words_), count(count_), region(block->region)
{
    block->in_use.fetch_add(1, std::memory_order_relaxed);
}

SubPacket::~SubPacket()
{
    // The reader refills the block once this reaches 0: every read of the
    // block's words happens before.
    block->in_use.fetch_sub(1, std::memory_order_release);
}

span_list_ptr make_span_list()
{
    return std::allocate_shared<span_list>(streamMemory::Allocator<span_list>());
}

PacketDescriptor::PacketDescriptor(span_list_ptr const& spans_) : spans(spans_)
{
    parse();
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
    header.word = (*this)[0];
    const unsigned size = header.packet_size();
    if (size < 2)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    // The words present must cover the size the header claims: no field
    // read, however the header lies, then reaches past the packet's words.
    if (spans) {
        unsigned present = 0;
        for (const auto& span : *spans)
            present += span->count;
        word_count = present;
    }
    if (size > word_count)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
    stream_id = stream_id_t((*this)[1]);
    unsigned next = 2;
    if (header.has_class_id()) {
        if (size < 4)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        class_oui = (*this)[2];
        class_codes = (*this)[3];
        next = 4;
    }
    if (header.tsi()) {
        if (size < next + 1)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        integer_timestamp = (*this)[next];
        next += 1;
    }
    if (header.tsf()) {
        if (size < next + 2)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        fractional_timestamp.upper = (*this)[next];
        fractional_timestamp.lower = (*this)[next + 1];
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

float toFloat(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double* floatScalar(double* out, const int* begin, const int* end)
{
    for (; begin < end; ++begin)
        *out++ = static_cast<double>(toFloat(load_be32(begin)));
    return out;
}

#ifdef TAMBER_X86_VECTORS

// SSE2 has no byte shuffle: swap the bytes of each 16-bit half, then the
// halves of each 32-bit word.
__attribute__((target("sse2"))) inline __m128i swapWords(__m128i v)
{
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

__attribute__((target("sse2"))) double* intSse2(double* out, const int* begin, const int* end,
                                                 double scale)
{
    const __m128d factor = _mm_set1_pd(scale);
    for (; end - begin >= 4; begin += 4, out += 4) {
        __m128i v = swapWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin)));
        __m128d lo = _mm_mul_pd(_mm_cvtepi32_pd(v), factor);
        __m128d hi = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2))),
                                factor);
        _mm_storeu_pd(out, lo);
        _mm_storeu_pd(out + 2, hi);
    }
    return intScalar(out, begin, end, scale);
}

__attribute__((target("sse2"))) double* floatSse2(double* out, const int* begin, const int* end)
{
    for (; end - begin >= 4; begin += 4, out += 4) {
        __m128 v = _mm_castsi128_ps(
            swapWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin))));
        _mm_storeu_pd(out, _mm_cvtps_pd(v));
        _mm_storeu_pd(out + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
    }
    return floatScalar(out, begin, end);
}

__attribute__((target("avx2"))) inline __m256i swapWords256(__m256i v)
{
    const __m256i mask = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(v, mask);
}

// The wide forms convert sixteen words a turn: the loop is bound by its
// stores (two doubles per word read), so the fewer turns the better, and
// stores that cross a cache line cost twice, so the loop's stores are
// aligned to the vector. Packets are converted span by span and their
// spans begin and end anywhere in a card block, so the words before the
// first boundary and after the last turn are what costs most per span:
// - AVX2 converts the first sixteen words unaligned and then goes on from
//   the first boundary, converting a few words twice (same words, same
//   bits); the last sixteen words likewise. A span shorter than that goes
//   through the SSE2 form.
// - AVX-512 converts the words before the boundary, the rest after the last
//   turn and a span shorter than a turn with masked loads and stores: no
//   word outside [begin, end) is read, no double outside the output written.
// Each form spells the loop out, so that the block converter inlines into
// code compiled for its instructions.

// Doubles before `out` reaches an `alignment`-byte boundary.
inline std::ptrdiff_t headTo(const double* out, std::uintptr_t alignment)
{
    const std::uintptr_t misaligned = reinterpret_cast<std::uintptr_t>(out) & (alignment - 1);
    return misaligned ? static_cast<std::ptrdiff_t>((alignment - misaligned) / sizeof(double)) : 0;
}

__attribute__((target("avx2"))) inline void intBlockAvx2(double* out, const int* in, __m256d factor)
{
    __m256i v = swapWords256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    __m256i w = swapWords256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8)));
    _mm256_storeu_pd(out, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), factor));
    _mm256_storeu_pd(out + 4,
                     _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), factor));
    _mm256_storeu_pd(out + 8, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(w)), factor));
    _mm256_storeu_pd(out + 12,
                     _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(w, 1)), factor));
}

__attribute__((target("avx2"))) inline void floatBlockAvx2(double* out, const int* in)
{
    __m256i v = swapWords256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
    __m256i w = swapWords256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8)));
    _mm256_storeu_pd(out, _mm256_cvtps_pd(_mm_castsi128_ps(_mm256_castsi256_si128(v))));
    _mm256_storeu_pd(out + 4, _mm256_cvtps_pd(_mm_castsi128_ps(_mm256_extracti128_si256(v, 1))));
    _mm256_storeu_pd(out + 8, _mm256_cvtps_pd(_mm_castsi128_ps(_mm256_castsi256_si128(w))));
    _mm256_storeu_pd(out + 12, _mm256_cvtps_pd(_mm_castsi128_ps(_mm256_extracti128_si256(w, 1))));
}

__attribute__((target("avx2"))) double* intAvx2(double* out, const int* begin, const int* end,
                                                 double scale)
{
    const std::ptrdiff_t head = headTo(out, 32);
    if (end - begin < head + 16)
        return intSse2(out, begin, end, scale);
    const __m256d factor = _mm256_set1_pd(scale);
    double* const stop = out + (end - begin);
    intBlockAvx2(out, begin, factor);
    begin += head;
    out += head;
    for (; end - begin >= 16; begin += 16, out += 16)
        intBlockAvx2(out, begin, factor);
    if (begin != end)
        intBlockAvx2(stop - 16, end - 16, factor);
    return stop;
}

__attribute__((target("avx2"))) double* floatAvx2(double* out, const int* begin, const int* end)
{
    const std::ptrdiff_t head = headTo(out, 32);
    if (end - begin < head + 16)
        return floatSse2(out, begin, end);
    double* const stop = out + (end - begin);
    floatBlockAvx2(out, begin);
    begin += head;
    out += head;
    for (; end - begin >= 16; begin += 16, out += 16)
        floatBlockAvx2(out, begin);
    if (begin != end)
        floatBlockAvx2(stop - 16, end - 16);
    return stop;
}

// The zero-masked forms of the widening and the extractions: the plain ones
// (and the cast to the low half) start from an undefined register, which
// GCC 12 reports as uninitialized.
__attribute__((target("avx512f,avx512bw"))) inline __m512i swapWords512(__m512i v)
{
    const __m512i mask = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    return _mm512_shuffle_epi8(v, mask);
}

__attribute__((target("avx512f,avx512bw"))) inline __m256i half(__m512i v, int which)
{
    return which == 0 ? _mm512_maskz_extracti64x4_epi64(0xF, v, 0)
                      : _mm512_maskz_extracti64x4_epi64(0xF, v, 1);
}

// The first `count` (below 16) words of the turn at `in`: a mask of one bit
// per word, the low eight for the first store, the high eight for the second.
inline unsigned firstWords(std::ptrdiff_t count)
{
    return (1u << count) - 1u;
}

__attribute__((target("avx512f,avx512bw"))) inline void intBlockAvx512(double* out, const int* in,
                                                                        __m512d factor)
{
    __m512i v = swapWords512(_mm512_loadu_si512(in));
    _mm512_storeu_pd(out, _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, half(v, 0)), factor));
    _mm512_storeu_pd(out + 8, _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, half(v, 1)), factor));
}

__attribute__((target("avx512f,avx512bw"))) inline void intPartAvx512(double* out, const int* in,
                                                                       unsigned words,
                                                                       __m512d factor)
{
    __m512i v = swapWords512(_mm512_maskz_loadu_epi32(static_cast<__mmask16>(words), in));
    _mm512_mask_storeu_pd(out, static_cast<__mmask8>(words),
                          _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, half(v, 0)), factor));
    _mm512_mask_storeu_pd(out + 8, static_cast<__mmask8>(words >> 8),
                          _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(0xFF, half(v, 1)), factor));
}

__attribute__((target("avx512f,avx512bw"))) inline void floatBlockAvx512(double* out, const int* in)
{
    __m512i v = swapWords512(_mm512_loadu_si512(in));
    _mm512_storeu_pd(out, _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(half(v, 0))));
    _mm512_storeu_pd(out + 8, _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(half(v, 1))));
}

__attribute__((target("avx512f,avx512bw"))) inline void floatPartAvx512(double* out, const int* in,
                                                                         unsigned words)
{
    __m512i v = swapWords512(_mm512_maskz_loadu_epi32(static_cast<__mmask16>(words), in));
    _mm512_mask_storeu_pd(out, static_cast<__mmask8>(words),
                          _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(half(v, 0))));
    _mm512_mask_storeu_pd(out + 8, static_cast<__mmask8>(words >> 8),
                          _mm512_maskz_cvtps_pd(0xFF, _mm256_castsi256_ps(half(v, 1))));
}

__attribute__((target("avx512f,avx512bw"))) double* intAvx512(double* out, const int* begin,
                                                               const int* end, double scale)
{
    const __m512d factor = _mm512_set1_pd(scale);
    const std::ptrdiff_t head = std::min(headTo(out, 64), end - begin);
    if (head != 0) {
        intPartAvx512(out, begin, firstWords(head), factor);
        begin += head;
        out += head;
    }
    for (; end - begin >= 16; begin += 16, out += 16)
        intBlockAvx512(out, begin, factor);
    if (begin != end) {
        intPartAvx512(out, begin, firstWords(end - begin), factor);
        out += end - begin;
    }
    return out;
}

__attribute__((target("avx512f,avx512bw"))) double* floatAvx512(double* out, const int* begin,
                                                                 const int* end)
{
    const std::ptrdiff_t head = std::min(headTo(out, 64), end - begin);
    if (head != 0) {
        floatPartAvx512(out, begin, firstWords(head));
        begin += head;
        out += head;
    }
    for (; end - begin >= 16; begin += 16, out += 16)
        floatBlockAvx512(out, begin);
    if (begin != end) {
        floatPartAvx512(out, begin, firstWords(end - begin));
        out += end - begin;
    }
    return out;
}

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

struct Converters
{
    IntConverter integers;
    FloatConverter floats;
};

Converters convertersOf(Path path)
{
    if (supported(path)) {
        switch (path) {
#ifdef TAMBER_X86_VECTORS
        case Path::avx512:
            return {intAvx512, floatAvx512};
        case Path::avx2:
            return {intAvx2, floatAvx2};
        case Path::sse2:
            return {intSse2, floatSse2};
#endif
        default:
            break;
        }
    }
    return {intScalar, floatScalar};
}

} // namespace

IntConverter int_converter(Path path)
{
    return convertersOf(path).integers;
}

FloatConverter float_converter(Path path)
{
    return convertersOf(path).floats;
}

} // namespace sampleConversion
