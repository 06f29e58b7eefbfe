// Integer samples times a power of two take a form of their own on the
// vector paths (no multiply): its products are the plain loop's bits for
// the words at the ends of the 32-bit range, for powers of two at and past
// the bounds of that form, and in every rounding mode.
#include "streaming/packetDecoder.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using sampleConversion::Path;

// The words whose products are most easily got wrong (the ends of the
// range, zero, the neighbours of powers of two), each big-endian as on the
// wire, then a run of others: 40 words, two whole turns and a tail.
std::vector<std::uint32_t> edgeWords()
{
    const std::uint32_t host[] = {0x80000000, 0x80000001, 0xFFFFFFFF, 0x00000000, 0x00000001,
                                  0x7FFFFFFF, 0x7FFFFFFE, 0x00FFFFFF, 0x01000000, 0xFF000000,
                                  0xFEFFFFFF, 0x40000000, 0xC0000000, 0x00000002, 0xFFFFFFFE};
    std::vector<std::uint32_t> words;
    for (std::uint32_t w : host)
        words.push_back(__builtin_bswap32(w));
    for (std::uint32_t k = 0; words.size() < 40; ++k)
        words.push_back(__builtin_bswap32(k * 0x9E3779B9u));
    return words;
}

// Every supported vector path, plain, streamed and over spans, gives the
// plain loop's bits for `scale`.
void expectScalarBits(double scale)
{
    const std::vector<std::uint32_t> words = edgeWords();
    const int* begin = reinterpret_cast<const int*>(words.data());
    const int* end = begin + words.size();
    std::vector<double> want(words.size());
    sampleConversion::converters(Path::scalar).integers(want.data(), begin, end, scale);

    CardBuffer pool(64, 1);
    const boost::intrusive_ptr<BlockHandle> block = pool.take_block();
    std::memcpy(block->data, words.data(), words.size() * 4);
    span_list spans;
    spans.push_back(new SubPacket(block, block->data, 19));
    spans.push_back(new SubPacket(block, block->data + 19, 21));

    for (Path path : {Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto& convert = sampleConversion::converters(path);
        for (unsigned offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", out +"
                                            << offset);
            std::vector<double> got(words.size() + 4);
            double* const out = got.data() + offset;
            convert.integers(out, begin, end, scale);
            EXPECT_EQ(std::memcmp(out, want.data(), want.size() * 8), 0) << "plain";
            convert.integers_streamed(out, begin, end, scale);
            sampleConversion::order_streamed_stores();
            EXPECT_EQ(std::memcmp(out, want.data(), want.size() * 8), 0) << "streamed";
            convert.integer_spans(out, spans, 0, static_cast<unsigned>(words.size()), scale);
            EXPECT_EQ(std::memcmp(out, want.data(), want.size() * 8), 0) << "spans";
        }
    }
}

TEST(VectorConversion, PowerOfTwoScalesEqualScalarAtTheirBounds)
{
    // Inside, at and just past the exponents the form takes, and scales it
    // must leave to the multiply (negative, subnormal, not a power of two).
    const int exponents[] = {-24, 0, -31, 31, -1000, -1001, 900, 901, -1022, 971, 972};
    for (int k : exponents) {
        SCOPED_TRACE(testing::Message() << "2^" << k);
        expectScalarBits(std::ldexp(1.0, k));
    }
    for (double scale : {-kSampleScale, std::ldexp(1.0, -1074), 3.0 * kSampleScale}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        expectScalarBits(scale);
    }
}

TEST(VectorConversion, PowerOfTwoScalesEqualScalarInEveryRoundingMode)
{
    // Rounding down, a difference of equal values is -0 where the product
    // of a zero word is +0.
    for (int mode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        expectScalarBits(kSampleScale);
        expectScalarBits(1.0);
    }
    std::fesetround(FE_TONEAREST);
}

} // namespace
