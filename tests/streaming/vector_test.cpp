// The vector forms of the sample conversion give the plain loop's bits, for
// any words, any alignment of input and output, and any cut of a packet
// into card blocks.
#include "streaming/packetDecoder.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace streamTest;
using sampleConversion::Path;

// Random words with the interesting ones mixed in: extremes, signed zeros,
// NaNs (quiet and signalling), infinities, denormals.
std::vector<std::uint32_t> randomWords(std::size_t n, unsigned seed)
{
    static const std::uint32_t special[] = {0x00000000, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF,
                                            0x7FC00000, 0x7F800001, 0xFFC00001, 0x7F800000,
                                            0xFF800000, 0x00000001, 0x807FFFFF, 0x3F800000};
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> words(n);
    for (std::uint32_t& w : words)
        w = rng() % 4 == 0 ? special[rng() % std::size(special)] : static_cast<std::uint32_t>(rng());
    return words;
}

bool sameBits(const double* a, const double* b, std::size_t n)
{
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

TEST(VectorConversion, FastestPathIsSupported)
{
    EXPECT_TRUE(sampleConversion::supported(Path::scalar));
    EXPECT_TRUE(sampleConversion::supported(sampleConversion::fastest()));
#if defined(__x86_64__)
    EXPECT_TRUE(sampleConversion::supported(Path::sse2));
    EXPECT_NE(sampleConversion::fastest(), Path::scalar);
#endif
}

TEST(VectorConversion, EqualsScalarAtEveryAlignment)
{
    const auto scalarInt = sampleConversion::int_converter(Path::scalar);
    const auto scalarFloat = sampleConversion::float_converter(Path::scalar);
    const double scales[] = {kSampleScale, 1.0, 0.1, -3.0e300};
    int compared = 0;
    for (Path path : {Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto vectorInt = sampleConversion::int_converter(path);
        const auto vectorFloat = sampleConversion::float_converter(path);
        for (std::size_t count = 0; count <= 48; ++count) {
            const std::vector<std::uint32_t> words = randomWords(count + 8, static_cast<unsigned>(count));
            // Input at every byte offset within 16 bytes, output at every
            // double offset within 64 bytes (every head before a vector boundary).
            std::vector<unsigned char> in(words.size() * 4 + 16);
            for (unsigned inOffset = 0; inOffset < 16; ++inOffset) {
                std::memcpy(in.data() + inOffset, words.data(), words.size() * 4);
                const int* begin = reinterpret_cast<const int*>(in.data() + inOffset);
                for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", "
                                                    << count << " words, in +" << inOffset
                                                    << ", out +" << outOffset);
                    std::vector<double> want(count + 8, -1.0), got(count + 8, -1.0);
                    for (double scale : scales) {
                        ASSERT_EQ(vectorInt(got.data() + outOffset, begin, begin + count, scale),
                                  got.data() + outOffset + count);
                        scalarInt(want.data() + outOffset, begin, begin + count, scale);
                        ASSERT_TRUE(sameBits(got.data(), want.data(), got.size()));
                    }
                    ASSERT_EQ(vectorFloat(got.data() + outOffset, begin, begin + count),
                              got.data() + outOffset + count);
                    scalarFloat(want.data() + outOffset, begin, begin + count);
                    ASSERT_TRUE(sameBits(got.data(), want.data(), got.size()));
                    ++compared;
                }
            }
        }
    }
    if (compared == 0)
        GTEST_SKIP() << "no vector path on this processor";
}

// A packet of random samples, cut into blocks of every size at every offset,
// converts to the same bits as the plain loop over its words in one piece.
TEST(VectorConversion, EqualsScalarAtEveryBlockSplit)
{
    const auto scalarInt = sampleConversion::int_converter(Path::scalar);
    const auto scalarFloat = sampleConversion::float_converter(Path::scalar);
    for (unsigned packetClass : {1u, 13u}) {
        sim::VrtPacketFields f = dataOf(1, card103(5), packetClass == 1 ? 1 : 9, packetClass,
                                        randomWords(61, packetClass));
        f.tsi = 1;
        f.tsf = 2;
        f.trailer = 0;
        const std::vector<std::uint32_t> wire = sim::encode_wire(f);
        const int* payload = as_words(wire) + 7;
        std::vector<double> want(61);
        if (packetClass == 1)
            scalarInt(want.data(), payload, payload + 61, kSampleScale);
        else
            scalarFloat(want.data(), payload, payload + 61);

        for (unsigned blockWords = 1; blockWords <= 24; ++blockWords) {
            for (unsigned offset = 0; offset < blockWords; ++offset) {
                SCOPED_TRACE(testing::Message() << "class " << packetClass << ", " << blockWords
                                                << " words per block, offset " << offset);
                CardBuffer pool(blockWords, 2);
                std::vector<DescriptorPtr> laid = lay_out(pool, wire, offset);
                ASSERT_EQ(laid.size(), 1u);
                VRTDataPacket p(laid[0], 0, false);
                std::vector<double> got(62, -1.0);
                ASSERT_EQ(unpack_data_packet(got.data(), 61, p, kSampleScale), got.data() + 61);
                ASSERT_TRUE(sameBits(got.data(), want.data(), 61));
                ASSERT_EQ(got[61], -1.0);
            }
        }
    }
}

// Packets back to back in card blocks, decoded one after the other into one
// buffer as a client reads them: wherever a block boundary cuts a packet
// (before, inside or after a vector turn, with the output at any alignment)
// and wherever a packet starts inside a block, every sample has the plain
// loop's bits and no double outside the samples is written.
TEST(VectorConversion, EqualsScalarWhereverSpansAndPacketsMeet)
{
    const auto scalarInt = sampleConversion::int_converter(Path::scalar);
    const auto scalarFloat = sampleConversion::float_converter(Path::scalar);
    // Shorter than a turn of sixteen words, one turn, turns and a rest.
    const unsigned lengths[] = {5, 16, 37, 70};
    const std::uint64_t guardBits = 0x7FF4DEADBEEF0001ULL;  // a NaN no conversion makes
    double guard;
    std::memcpy(&guard, &guardBits, sizeof guard);

    for (unsigned packetClass : {1u, 13u}) {
        std::vector<std::uint32_t> wire;
        std::vector<double> want;
        for (unsigned n : lengths) {
            sim::VrtPacketFields f = dataOf(1, card103(5), packetClass == 1 ? 1 : 9, packetClass,
                                            randomWords(n, n * packetClass));
            f.tsi = 1;
            f.tsf = 2;
            if (n % 2 == 1)
                f.trailer = 0;
            const std::vector<std::uint32_t> one = sim::encode_wire(f);
            const int* payload = as_words(one) + 7;
            want.resize(want.size() + n);
            double* at = want.data() + want.size() - n;
            if (packetClass == 1)
                scalarInt(at, payload, payload + n, kSampleScale);
            else
                scalarFloat(at, payload, payload + n);
            wire.insert(wire.end(), one.begin(), one.end());
        }
        const std::size_t total = want.size();

        for (unsigned blockWords = 1; blockWords <= 40; ++blockWords) {
            for (unsigned offset = 0; offset < blockWords; ++offset) {
                CardBuffer pool(blockWords, 2);
                std::vector<boost::intrusive_ptr<VRTDataPacket>> packets;
                for (const DescriptorPtr& d : lay_out(pool, wire, offset))
                    packets.emplace_back(new VRTDataPacket(d, 0, false));
                ASSERT_EQ(packets.size(), std::size(lengths));
                for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                    SCOPED_TRACE(testing::Message()
                                 << "class " << packetClass << ", " << blockWords
                                 << " words per block, offset " << offset << ", out +"
                                 << outOffset);
                    std::vector<double> got(total + 16, guard);
                    double* at = got.data() + outOffset;
                    for (const auto& p : packets) {
                        at = unpack_data_packet(at, p->payload_length(), *p, kSampleScale);
                        ASSERT_NE(at, nullptr);
                    }
                    ASSERT_EQ(at, got.data() + outOffset + total);
                    ASSERT_TRUE(sameBits(got.data() + outOffset, want.data(), total));
                    for (std::size_t k = 0; k < got.size(); ++k) {
                        if (k < outOffset || k >= outOffset + total) {
                            ASSERT_TRUE(sameBits(&got[k], &guard, 1)) << "double " << k;
                        }
                    }
                }
            }
        }
    }
}

// The span converters of every path, over spans of any length at any input
// alignment, with the payload starting anywhere in the spans and the output
// at any alignment: the plain loop's bits over the same words in one piece,
// nothing written outside the output. Short spans in a row (a vector's
// words gathered from several), spans that end inside, at and past a turn.
TEST(VectorConversion, SpanConvertersEqualScalarForAnySpans)
{
    struct Case
    {
        const char* name;
        std::vector<unsigned> spans;  // words in each span, in order
    };
    const Case cases[] = {
        {"one span", {53}},
        {"single words", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"short spans filling turns", {3, 5, 7, 2, 9, 1, 6, 4, 15}},
        {"turn edges", {15, 1, 16, 17, 31, 33, 16}},
        {"long and short", {70, 2, 45, 1, 1, 64, 3}},
        {"the bench's cut", {505, 512, 15}},
    };
    const std::uint64_t guardBits = 0x7FF4DEADBEEF0001ULL;  // a NaN no conversion makes
    double guard;
    std::memcpy(&guard, &guardBits, sizeof guard);
    CardBuffer pool(8192, 1);
    const boost::intrusive_ptr<BlockHandle> block = pool.take_block();
    int compared = 0;
    for (Path path : {Path::scalar, Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto ints = sampleConversion::int_span_converter(path);
        const auto floats = sampleConversion::float_span_converter(path);
        for (const Case& c : cases) {
            unsigned total = 0;
            for (unsigned n : c.spans)
                total += n;
            const std::vector<std::uint32_t> words = randomWords(total, total);
            // Each span at its own input alignment: a gap of 0-4 words
            // before it.
            span_list spans;
            unsigned at = 0, used = 0;
            for (std::size_t k = 0; k < c.spans.size(); ++k) {
                at += static_cast<unsigned>(k % 5);
                std::memcpy(block->data + at, words.data() + used, c.spans[k] * 4);
                spans.push_back(new SubPacket(block, block->data + at, c.spans[k]));
                at += c.spans[k];
                used += c.spans[k];
            }
            for (unsigned skip : {0u, 1u, 7u, 17u}) {
                if (skip >= total)
                    continue;
                const unsigned length = total - skip - (skip % 3);
                const int* begin = reinterpret_cast<const int*>(words.data()) + skip;
                for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                    SCOPED_TRACE(testing::Message()
                                 << "path " << static_cast<int>(path) << ", " << c.name
                                 << ", skip " << skip << ", out +" << outOffset);
                    std::vector<double> want(length + 1), got(length + 24, guard);
                    double* const out = got.data() + outOffset;
                    for (bool integer : {true, false}) {
                        if (integer) {
                            sampleConversion::int_converter(Path::scalar)(want.data(), begin,
                                                                          begin + length, kSampleScale);
                            ASSERT_EQ(ints(out, spans, skip, length, kSampleScale), out + length);
                        } else {
                            sampleConversion::float_converter(Path::scalar)(want.data(), begin,
                                                                            begin + length);
                            ASSERT_EQ(floats(out, spans, skip, length), out + length);
                        }
                        ASSERT_TRUE(sameBits(out, want.data(), length)) << "integer " << integer;
                        for (std::size_t k = 0; k < got.size(); ++k) {
                            if (k < outOffset || k >= outOffset + length) {
                                ASSERT_TRUE(sameBits(&got[k], &guard, 1)) << "double " << k;
                            }
                        }
                    }
                    ++compared;
                }
            }
            // More words asked for than the spans hold: null.
            std::vector<double> out(total + 1);
            EXPECT_EQ(ints(out.data(), spans, 0, total + 1, 1.0), nullptr);
            EXPECT_EQ(floats(out.data(), spans, 0, total + 1), nullptr);
            // No words: the output as given.
            EXPECT_EQ(ints(out.data(), spans, 0, 0, 1.0), out.data());
        }
    }
    EXPECT_GT(compared, 0);
}

} // namespace

// Output larger than the caches, in one conversion, is written past them:
// the bits are the plain loop's, and nothing outside the output is written,
// wherever the output begins.
TEST(VectorConversion, OutputsLargerThanTheCachesEqualScalar)
{
    constexpr std::size_t kWords = (std::size_t(5) << 20) / sizeof(double);
    const std::vector<std::uint32_t> words = randomWords(kWords, 11);
    const int* begin = reinterpret_cast<const int*>(words.data());
    const int* end = begin + kWords;
    const auto scalarInt = sampleConversion::int_converter(Path::scalar);
    const auto scalarFloat = sampleConversion::float_converter(Path::scalar);
    std::vector<double> want(kWords + 16), wantFloat(kWords + 16);
    std::vector<double> got(kWords + 16), gotFloat(kWords + 16);
    int compared = 0;
    for (Path path : {Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto vectorInt = sampleConversion::int_converter(path);
        const auto vectorFloat = sampleConversion::float_converter(path);
        for (unsigned outOffset : {0u, 1u, 3u, 7u}) {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", out +"
                                            << outOffset);
            for (auto* v : {&want, &wantFloat, &got, &gotFloat})
                std::fill(v->begin(), v->end(), -1.0);
            scalarInt(want.data() + outOffset, begin, end, kSampleScale);
            scalarFloat(wantFloat.data() + outOffset, begin, end);
            EXPECT_EQ(vectorInt(got.data() + outOffset, begin, end, kSampleScale),
                      got.data() + outOffset + kWords);
            EXPECT_EQ(vectorFloat(gotFloat.data() + outOffset, begin, end),
                      gotFloat.data() + outOffset + kWords);
            EXPECT_TRUE(sameBits(got.data(), want.data(), got.size()));
            EXPECT_TRUE(sameBits(gotFloat.data(), wantFloat.data(), gotFloat.size()));
            ++compared;
        }
    }
    if (compared == 0)
        GTEST_SKIP() << "no vector path on this processor";
}
