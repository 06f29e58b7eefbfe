// The vector forms of the sample conversion give the plain loop's bits, for
// any words, any alignment of input and output, and any cut of a packet
// into card blocks.
#include "streaming/packetDecoder.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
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

// What fills the output around the samples: a NaN no conversion makes.
double guardValue()
{
    const std::uint64_t bits = 0x7FF4DEADBEEF0001ULL;
    double guard;
    std::memcpy(&guard, &bits, sizeof guard);
    return guard;
}

const double kGuard = guardValue();

// Every double of `got` outside the `count` from `from` on still the guard.
testing::AssertionResult guardedOutside(const std::vector<double>& got, std::size_t from,
                                        std::size_t count)
{
    for (std::size_t k = 0; k < got.size(); ++k) {
        if ((k < from || k >= from + count) && !sameBits(&got[k], &kGuard, 1))
            return testing::AssertionFailure() << "double " << k;
    }
    return testing::AssertionSuccess();
}

// One card block to lay spans in: span k holds the next `lengths[k]` of the
// words, after a gap of (k + phase) % 5 words, so that each span starts at
// its own alignment. Each lay() writes over the block from its start.
class SpansInABlock
{
public:
    span_list lay(const std::vector<std::uint32_t>& words, const std::vector<unsigned>& lengths,
                  unsigned phase)
    {
        span_list spans;
        unsigned at = 0, used = 0;
        for (std::size_t k = 0; k < lengths.size(); ++k) {
            at += static_cast<unsigned>((k + phase) % 5);
            std::memcpy(block_->data + at, words.data() + used, lengths[k] * 4);
            spans.push_back(new SubPacket(block_, block_->data + at, lengths[k]));
            at += lengths[k];
            used += lengths[k];
        }
        return spans;
    }

private:
    CardBuffer pool_{8192, 1};
    const boost::intrusive_ptr<BlockHandle> block_ = pool_.take_block();
};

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
    const auto scalarInt = sampleConversion::converters(Path::scalar).integers;
    const auto scalarFloat = sampleConversion::converters(Path::scalar).floats;
    const double scales[] = {kSampleScale, 1.0, 0.1, -3.0e300};
    int compared = 0;
    for (Path path : {Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto vectorInt = sampleConversion::converters(path).integers;
        const auto vectorFloat = sampleConversion::converters(path).floats;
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
    const auto scalarInt = sampleConversion::converters(Path::scalar).integers;
    const auto scalarFloat = sampleConversion::converters(Path::scalar).floats;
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
    const auto scalarInt = sampleConversion::converters(Path::scalar).integers;
    const auto scalarFloat = sampleConversion::converters(Path::scalar).floats;
    // Shorter than a turn of sixteen words, one turn, turns and a rest.
    const unsigned lengths[] = {5, 16, 37, 70};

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
                    std::vector<double> got(total + 16, kGuard);
                    double* at = got.data() + outOffset;
                    for (const auto& p : packets) {
                        at = unpack_data_packet(at, p->payload_length(), *p, kSampleScale);
                        ASSERT_NE(at, nullptr);
                    }
                    ASSERT_EQ(at, got.data() + outOffset + total);
                    ASSERT_TRUE(sameBits(got.data() + outOffset, want.data(), total));
                    ASSERT_TRUE(guardedOutside(got, outOffset, total));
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
    SpansInABlock block;
    int compared = 0;
    for (Path path : {Path::scalar, Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto ints = sampleConversion::converters(path).integer_spans;
        const auto floats = sampleConversion::converters(path).float_spans;
        for (const Case& c : cases) {
            const unsigned total = std::accumulate(c.spans.begin(), c.spans.end(), 0u);
            const std::vector<std::uint32_t> words = randomWords(total, total);
            const span_list spans = block.lay(words, c.spans, 0);
            for (unsigned skip : {0u, 1u, 7u, 17u}) {
                if (skip >= total)
                    continue;
                const unsigned length = total - skip - (skip % 3);
                const int* begin = reinterpret_cast<const int*>(words.data()) + skip;
                for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                    SCOPED_TRACE(testing::Message()
                                 << "path " << static_cast<int>(path) << ", " << c.name
                                 << ", skip " << skip << ", out +" << outOffset);
                    std::vector<double> want(length + 1), got(length + 24, kGuard);
                    double* const out = got.data() + outOffset;
                    for (bool integer : {true, false}) {
                        if (integer) {
                            sampleConversion::converters(Path::scalar)
                                .integers(want.data(), begin, begin + length, kSampleScale);
                            ASSERT_EQ(ints(out, spans, skip, length, kSampleScale), out + length);
                        } else {
                            sampleConversion::converters(Path::scalar)
                                .floats(want.data(), begin, begin + length);
                            ASSERT_EQ(floats(out, spans, skip, length), out + length);
                        }
                        ASSERT_TRUE(sameBits(out, want.data(), length)) << "integer " << integer;
                        ASSERT_TRUE(guardedOutside(got, outOffset, length))
                            << "integer " << integer;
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
    const auto scalarInt = sampleConversion::converters(Path::scalar).integers;
    const auto scalarFloat = sampleConversion::converters(Path::scalar).floats;
    std::vector<double> want(kWords + 16), wantFloat(kWords + 16);
    std::vector<double> got(kWords + 16), gotFloat(kWords + 16);
    int compared = 0;
    for (Path path : {Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto vectorInt = sampleConversion::converters(path).integers;
        const auto vectorFloat = sampleConversion::converters(path).floats;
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

namespace {

// The streaming forms of every path give the plain loop's bits over spans
// of odd lengths at any input alignment, with the output at any alignment,
// and write nothing outside the output: the lines a packet writes in part
// go through the caches, the whole ones past them, and neither may spill.
TEST(VectorConversion, StreamersEqualScalarForAnySpans)
{
    const std::vector<std::vector<unsigned>> layouts = {
        {1},
        {15},
        {53},
        {3, 5, 7, 2, 9, 1, 6, 4, 15},
        {15, 1, 16, 17, 31, 33, 16},
        {505, 512, 15},
        {129, 1, 1, 77, 200},
    };
    const auto scalarInt = sampleConversion::converters(Path::scalar).integers;
    const auto scalarFloat = sampleConversion::converters(Path::scalar).floats;
    SpansInABlock block;
    int compared = 0;
    for (Path path : {Path::scalar, Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        const auto ints = sampleConversion::converters(path).integer_spans_streamed;
        const auto floats = sampleConversion::converters(path).float_spans_streamed;
        const auto intRun = sampleConversion::converters(path).integers_streamed;
        const auto floatRun = sampleConversion::converters(path).floats_streamed;
        for (const std::vector<unsigned>& layout : layouts) {
            const unsigned total = std::accumulate(layout.begin(), layout.end(), 0u);
            const std::vector<std::uint32_t> words = randomWords(total, total + 3);
            const span_list spans = block.lay(words, layout, 2);
            for (unsigned skip : {0u, 3u}) {
                if (skip >= total)
                    continue;
                const unsigned length = total - skip;
                const int* begin = reinterpret_cast<const int*>(words.data()) + skip;
                std::vector<double> wantInt(length), wantFloat(length);
                scalarInt(wantInt.data(), begin, begin + length, kSampleScale);
                scalarFloat(wantFloat.data(), begin, begin + length);
                for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", "
                                                    << total << " words in " << layout.size()
                                                    << " spans, skip " << skip << ", out +"
                                                    << outOffset);
                    // Spans and, for the words in one piece, the run converters.
                    for (int form = 0; form < 4; ++form) {
                        std::vector<double> got(length + 24, kGuard);
                        double* const out = got.data() + outOffset;
                        double* stop = nullptr;
                        switch (form) {
                        case 0: stop = ints(out, spans, skip, length, kSampleScale); break;
                        case 1: stop = floats(out, spans, skip, length); break;
                        case 2: stop = intRun(out, begin, begin + length, kSampleScale); break;
                        default: stop = floatRun(out, begin, begin + length); break;
                        }
                        sampleConversion::order_streamed_stores();
                        ASSERT_EQ(stop, out + length) << "form " << form;
                        const std::vector<double>& want = form % 2 == 0 ? wantInt : wantFloat;
                        ASSERT_TRUE(sameBits(out, want.data(), length)) << "form " << form;
                        ASSERT_TRUE(guardedOutside(got, outOffset, length)) << "form " << form;
                    }
                    ++compared;
                }
            }
            // More words asked for than the spans hold: null.
            std::vector<double> out(total + 1);
            EXPECT_EQ(ints(out.data(), spans, 0, total + 1, 1.0), nullptr);
            EXPECT_EQ(floats(out.data(), spans, 0, total + 1), nullptr);
        }
    }
    EXPECT_GT(compared, 0);
}

// A read whose output outweighs the caches goes on past them packet after
// packet, from where it has written that much or, when it expects to write
// that much, from its first packet: integer and float packets of odd
// lengths across card blocks, a packet that is carried (nothing written)
// among them, at any output alignment, give exactly what
// unpack_data_packet gives them one by one; nothing outside the samples is
// written, and a packet that does not fit after streaming has begun writes
// nothing.
TEST(VectorConversion, LargeReadsEqualPacketByPacketConversion)
{
    std::vector<std::uint32_t> wire;
    std::size_t total = 0;
    const std::size_t wanted = sampleConversion::kStreamedBytes / sizeof(double) * 3 / 2;
    for (unsigned k = 0; total < wanted; ++k) {
        const unsigned length = 700 + (k * 37) % 613;  // odd and even lengths
        const bool floats = k % 3 == 1;
        const bool carried = k % 97 == 50;  // frequency data: nothing decoded
        sim::VrtPacketFields f =
            carried ? dataOf(3, card103(5), 1, VRT_CLASS_FREQ_REAL_DATA, randomWords(length, k))
                    : dataOf(1, card103(5), floats ? 9 : 1, floats ? 13 : 1, randomWords(length, k));
        f.tsi = 1;
        f.tsf = 2;
        if (k % 2 == 0)
            f.trailer = 0;
        const std::vector<std::uint32_t> one = sim::encode_wire(f);
        wire.insert(wire.end(), one.begin(), one.end());
        if (!carried)
            total += length;
    }
    CardBuffer pool(509, 4);
    std::vector<boost::intrusive_ptr<VRTDataPacket>> packets;
    for (const DescriptorPtr& d : lay_out(pool, wire, 3))
        packets.emplace_back(new VRTDataPacket(d, 0, false));

    std::vector<double> want(total);
    double* at = want.data();
    for (const auto& p : packets)
        at = unpack_data_packet(at, p->payload_length(), *p, kSampleScale);
    ASSERT_EQ(at, want.data() + total);

    for (const bool expected : {false, true}) {
        for (unsigned outOffset : {0u, 1u, 5u}) {
            SCOPED_TRACE(testing::Message()
                         << "out +" << outOffset << (expected ? ", expected" : ""));
            std::vector<double> got(total + 16, kGuard);
            at = got.data() + outOffset;
            ReadConversion read;
            if (expected)
                read.expect(total * sizeof(double));
            for (const auto& p : packets) {
                at = read.unpack_data_packet(at, p->payload_length(), *p, kSampleScale);
                ASSERT_NE(at, nullptr);
            }
            // Too little room: null, nothing written.
            EXPECT_EQ(read.unpack_data_packet(at, packets[0]->payload_length() - 1, *packets[0],
                                              kSampleScale),
                      nullptr);
            read.finish();
            ASSERT_EQ(at, got.data() + outOffset + total);
            ASSERT_TRUE(sameBits(got.data() + outOffset, want.data(), total));
            ASSERT_TRUE(guardedOutside(got, outOffset, total));
        }
    }
}

} // namespace
