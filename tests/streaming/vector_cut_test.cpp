// A packet cut into two card blocks anywhere, each part lying at the very
// end of its own block, converts on every path, plain and streamed, to the
// plain loop's bits for every form of scale and for floats, and nothing is
// read past a part or written outside the output (both sit at the end of
// their memory, so that a sanitized build sees any access past them).
#include "streaming/packetDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using sampleConversion::Path;

// The words before the samples (header, stream id, class id, time stamps).
constexpr unsigned kPrologue = 7;

// Words to cut: shorter parts than a step, steps and turns on either side,
// turns and a rest in both.
constexpr unsigned kSamples = 77;

// Random words, some of them the edges of the ranges (integer extremes,
// signed zeros, NaNs, infinities, denormals).
std::vector<std::uint32_t> packetWords()
{
    static const std::uint32_t special[] = {0x00000000, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF,
                                            0x7FC00000, 0x7F800001, 0xFF800000, 0x00000001,
                                            0x807FFFFF, 0x3F800000};
    std::mt19937 rng(29);
    std::vector<std::uint32_t> words(kPrologue + kSamples);
    for (std::uint32_t& w : words)
        w = rng() % 3 == 0 ? special[rng() % std::size(special)] : static_cast<std::uint32_t>(rng());
    return words;
}

// One part of a packet at the end of a block of its own, `lead` words
// after the block's start (each part at its own input alignment).
class Part
{
public:
    Part(const std::uint32_t* words, unsigned count, unsigned lead)
        : pool_(lead + count, 1), block_(pool_.take_block())
    {
        std::memcpy(block_->data + lead, words, count * 4);
        span_ = new SubPacket(block_, block_->data + lead, count);
    }
    boost::intrusive_ptr<SubPacket> span() const { return span_; }

private:
    CardBuffer pool_;
    boost::intrusive_ptr<BlockHandle> block_;
    boost::intrusive_ptr<SubPacket> span_;
};

struct Scale
{
    const char* name;
    double value;
};

// Runs `check(path, converters)` for each vector path this processor
// runs; false when it runs none.
template <typename Check>
bool forEachVectorPath(Check check)
{
    bool any = false;
    for (Path path : {Path::sse2, Path::avx2, Path::avx512}) {
        if (!sampleConversion::supported(path))
            continue;
        check(path, sampleConversion::converters(path));
        any = true;
    }
    return any;
}

TEST(VectorConversion, SpanConvertersEqualScalarAtEveryCutOfAPacket)
{
    // Powers of two (converted without a multiply on some paths), a power
    // of two past that form's bounds, and scales that take the multiply.
    const Scale scales[] = {
        {"2^-24", kSampleScale}, {"1", 1.0},       {"2^-15", 1.0 / 32768.0}, {"2^40", 0x1p40},
        {"2^-1010", 0x1p-1010},  {"0.1", 0.1},     {"-3", -3.0},             {"-2^-24", -kSampleScale},
        {"1/3", 1.0 / 3.0},
    };
    const std::vector<std::uint32_t> words = packetWords();
    const int* const samples = reinterpret_cast<const int*>(words.data()) + kPrologue;
    const auto& scalar = sampleConversion::converters(Path::scalar);

    const bool compared = forEachVectorPath([&](Path path, const auto& convert) {
        // The first cut leaves the first block the header word only; the
        // last, the second block the last sample only.
        for (unsigned cut = 1; cut < words.size(); ++cut) {
            for (unsigned lead = 0; lead < 4; ++lead) {
                const Part first(words.data(), cut, lead);
                const Part second(words.data() + cut, static_cast<unsigned>(words.size()) - cut,
                                  (lead * 3 + 1) % 8);
                span_list spans;
                spans.push_back(first.span());
                spans.push_back(second.span());
                for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                    for (bool streamed : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << "path " << static_cast<int>(path) << ", cut at word "
                                     << cut << ", lead " << lead << ", out +" << outOffset
                                     << (streamed ? ", streamed" : ""));
                        // The output ends where its memory does; the doubles
                        // before it hold a guard no conversion makes.
                        std::vector<double> want(kSamples);
                        std::vector<double> got(outOffset + kSamples);
                        double* const out = got.data() + outOffset;
                        const auto expectScalarBits = [&](double* stop, const char* form) {
                            if (streamed)
                                sampleConversion::order_streamed_stores();
                            ASSERT_EQ(stop, out + kSamples) << form;
                            EXPECT_EQ(std::memcmp(out, want.data(), kSamples * sizeof(double)), 0)
                                << form;
                            for (unsigned k = 0; k < outOffset; ++k)
                                ASSERT_EQ(got[k], -7.0) << form << ": double " << k;
                        };
                        for (const Scale& scale : scales) {
                            std::fill(got.begin(), got.end(), -7.0);
                            scalar.integers(want.data(), samples, samples + kSamples, scale.value);
                            const auto ints = streamed ? convert.integer_spans_streamed
                                                       : convert.integer_spans;
                            expectScalarBits(ints(out, spans, kPrologue, kSamples, scale.value),
                                             scale.name);
                        }
                        std::fill(got.begin(), got.end(), -7.0);
                        scalar.floats(want.data(), samples, samples + kSamples);
                        const auto floats = streamed ? convert.float_spans_streamed
                                                     : convert.float_spans;
                        expectScalarBits(floats(out, spans, kPrologue, kSamples), "floats");
                    }
                }
            }
        }
    });
    if (!compared)
        GTEST_SKIP() << "no vector path on this processor";
}

// The same words in one piece, every length up to the packet's, and every
// output alignment: the run converters, plain and streamed, for the same
// scales as across blocks.
TEST(VectorConversion, RunConvertersEqualScalarAtEveryLength)
{
    const double scales[] = {kSampleScale, 1.0, 0x1p40, 0.1, -3.0};
    const std::vector<std::uint32_t> words = packetWords();
    const auto& scalar = sampleConversion::converters(Path::scalar);
    const bool compared = forEachVectorPath([&](Path path, const auto& convert) {
        for (unsigned count = 1; count <= kSamples; ++count) {
            // The input ends where its memory does.
            const std::vector<std::uint32_t> in(words.end() - count, words.end());
            const int* const begin = reinterpret_cast<const int*>(in.data());
            const int* const end = begin + count;
            for (unsigned outOffset = 0; outOffset < 8; ++outOffset) {
                SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << ", "
                                                << count << " words, out +" << outOffset);
                std::vector<double> want(outOffset + count, -7.0);
                std::vector<double> got(outOffset + count, -7.0);
                double* const out = got.data() + outOffset;
                for (bool streamed : {false, true}) {
                    for (double scale : scales) {
                        scalar.integers(want.data() + outOffset, begin, end, scale);
                        const auto ints = streamed ? convert.integers_streamed : convert.integers;
                        ASSERT_EQ(ints(out, begin, end, scale), out + count);
                        sampleConversion::order_streamed_stores();
                        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 8), 0)
                            << "scale " << scale << (streamed ? ", streamed" : "");
                    }
                    scalar.floats(want.data() + outOffset, begin, end);
                    const auto floats = streamed ? convert.floats_streamed : convert.floats;
                    ASSERT_EQ(floats(out, begin, end), out + count);
                    sampleConversion::order_streamed_stores();
                    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 8), 0)
                        << "floats" << (streamed ? ", streamed" : "");
                }
            }
        }
    });
    if (!compared)
        GTEST_SKIP() << "no vector path on this processor";
}

} // namespace
