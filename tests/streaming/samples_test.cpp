/*
 * Checks the conversion of card packets into doubles at three levels: bare word ranges, sample
 * payloads and whole data packets, with their timestamps. Field sets made by dataOf become
 * descriptors laid into blocks, and a VRTDataPacket over such a descriptor is what the unpack
 * functions receive. Outputs start with a sentinel such as -1 or -9, so a test can tell a value
 * that was written from one left alone.
 */
#include "streaming/packetDecoder.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace streamTest;
using DataPtr = boost::intrusive_ptr<VRTDataPacket>;

// Failures compare by code and message. failure_of puts "decode: " before the message of a
// LUMOPacketDecodeException only, so these also pin the exception type.
const Failure kFormat{0x44001, "decode: VRT Packet Format"};
const Failure kUnpack{code(0x8004400EU), "decode: Failed to unpack data"};

TEST(SpanConverters, WordEdgeCases)
{
    const std::vector<std::uint32_t> wire =
        sim::to_wire({0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0x3F800000, 0x00000001});
    const int* w = as_words(wire);
    double out[5] = {-9, -9, -9, -9, -9};

    // An empty range returns the output position unchanged and writes nothing.
    EXPECT_EQ(unpack_subpacket(out, w, w, kSampleScale), out);
    EXPECT_EQ(unpack_subpacket_floating_point(out, w, w), out);
    EXPECT_EQ(out[0], -9);

    // The end is exclusive: three words fill out[0] to out[2] and out[3] keeps its -9. Words are
    // signed, so 0xFFFFFFFF is -1, and 0x80000000 is -2^31, which times 2^-24 gives -128.
    EXPECT_EQ(unpack_subpacket(out, w, w + 3, kSampleScale), out + 3);
    EXPECT_EQ(out[0], -kSampleScale);
    EXPECT_EQ(out[1], -128.0);
    EXPECT_EQ(out[2], 2147483647.0 * kSampleScale);
    EXPECT_EQ(out[3], -9);

    EXPECT_EQ(unpack_subpacket_floating_point(out, w + 3, w + 5), out + 2);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(out[1], static_cast<double>(1.4e-45f));  // a denormal widens exactly
}

struct Samples : ::testing::Test
{
    // Blocks of four words, so a packet longer than that is split across several.
    PacketMaker maker{true, 4};

    DataPtr packet(const sim::VrtPacketFields& f, bool raw = false)
    {
        return new VRTDataPacket(maker.descriptor(f), 0, raw);
    }
};

TEST_F(Samples, OnlyThePayloadIsConvertedWhereverItLies)
{
    // TSF 1: two fractional words that are no samples; a trailer after.
    sim::VrtPacketFields f = dataOf(1, card103(5), 1, 1, sim::int_samples({1, 2, 3, 4, 5, 6, 7}));
    f.tsf = 1;
    f.fractional_timestamp = 0x1111111122222222ULL;
    f.trailer = 0x12345678;
    const std::vector<double> expected{1, 2, 3, 4, 5, 6, 7};
    // Seven samples cannot fit in a block of 3, 4 or 5 words, so the conversion must carry on from
    // one block to the next. With scale 1.0 the doubles equal the integers sent.
    for (unsigned blockWords : {3u, 4u, 5u, 16u}) {
        PacketMaker inBlocks(true, blockWords);
        DataPtr p(new VRTDataPacket(inBlocks.descriptor(f), 0, true));
        std::vector<double> out(7);
        EXPECT_EQ(unpack_samples(out.data(), 7, *p, 1.0, true), out.data() + 7);
        EXPECT_EQ(out, expected) << blockWords;
    }
}

TEST_F(Samples, TooSmallACapacityWritesNothing)
{
    DataPtr p = packet(dataOf(1, card103(5), 1, 1, sim::int_samples({1, 2, 3})));
    std::vector<double> out(3, -1.0);
    // Capacity 2 for three samples gives null, not a partial result: the size must be checked
    // before the first write, or out[0] would no longer be -1.
    EXPECT_EQ(unpack_samples(out.data(), 2, *p, 1.0, true), nullptr);
    EXPECT_EQ(unpack_data_packet(out.data(), 2, *p, 1.0), nullptr);
    EXPECT_EQ(out, std::vector<double>(3, -1.0));
}

TEST_F(Samples, DataPacketRouting)
{
    const struct
    {
        const char* name;
        sim::VrtPacketFields fields;
        Failure failure;
        // Tells accepted packets that yield samples from accepted ones that yield none.
        bool writesSamples;
    } cases[] = {
        {"IF data, class 1", dataOf(1, card103(5), 1, 1, {1}), kNoFailure, true},
        {"IF data, class 13", dataOf(1, card103(5), 9, 13, sim::float_samples({1.0f})), kNoFailure,
         true},
        {"IF data, class 2", dataOf(1, card103(5), 1, 2, {1}), kFormat, false},
        {"IF data, class 10", dataOf(1, card103(5), 7, 10, {1, 1}), kFormat, false},
        {"IF data without class id",
         [] {
             // Starts from the accepted class 1 packet, so the missing class id is the only
             // difference.
             sim::VrtPacketFields f = dataOf(1, card103(5), 1, 1, {1});
             f.class_id.reset();
             return f;
         }(),
         kFormat, false},
        {"extension data, class 4", dataOf(3, card103(5), 3, 4, {1}), kNoFailure, false},
        {"extension data, class 5", dataOf(3, card103(5), 3, 5, {1}), kNoFailure, false},
        {"extension data, class 7", dataOf(3, card103(5), 5, 7, {1}), kNoFailure, false},
        {"extension data, class 8", dataOf(3, card103(5), 6, 8, {1}), kNoFailure, false},
        {"extension data, class 10", dataOf(3, card103(5), 7, 10, {1, 1}), kFormat, false},
        {"extension data, class 1", dataOf(3, card103(5), 1, 1, {1}), kFormat, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataPtr p = packet(c.fields);
        double out[2] = {-1, -1};
        double* end = nullptr;
        EXPECT_EQ(failure_of([&] { end = unpack_data_packet(out, 2, *p, 1.0); }), c.failure);
        if (c.failure == kNoFailure) {
            // An accepted packet without samples returns out itself, not null; null is kept for
            // other packet types and for too small a capacity.
            EXPECT_EQ(end, c.writesSamples ? out + p->payload_length() : out);
            EXPECT_EQ(out[0] == 1.0, c.writesSamples);
        }
    }
    // Packets of another type: nothing decoded, no position.
    sim::VrtPacketFields other = dataOf(2, card103(5), 1, 1, {1});
    // Class 1 is converted under type 1 and refused under type 3, yet under type 2 it gives null
    // without an exception: the type decides before the class does.
    double out = 0;
    EXPECT_EQ(unpack_data_packet(&out, 1, *packet(other), 1.0), nullptr);
}

TEST_F(Samples, TimestampPairs)
{
    const struct
    {
        const char* name;
        sim::VrtPacketFields fields;
        Failure failure;
        // Two words make a pair, so six words give 3. An odd count or an empty payload is a
        // failure, while IF data is passed over with 0 pairs even when its class is 10.
        int pairs;
    } cases[] = {
        {"six words", dataOf(3, card103(5), 7, 10, sim::timestamp_pairs({{1, 1}, {2, 2}, {3, 3}})),
         kNoFailure, 3},
        {"five words", dataOf(3, card103(5), 7, 10, {1, 1, 2, 2, 3}), kUnpack, 0},
        {"no words", dataOf(3, card103(5), 7, 10, {}), kUnpack, 0},
        {"another class", dataOf(3, card103(5), 3, 4, {1, 1}), kFormat, 0},
        {"IF data", dataOf(1, card103(5), 7, 10, {1, 1}), kNoFailure, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataPtr p = packet(c.fields);
        std::vector<double> values, times;
        // Starts at -1 so that a returned 0 differs from no return at all.
        int pairs = -1;
        EXPECT_EQ(failure_of([&] { pairs = unpack_timestamp_data_packet(values, times, *p); }),
                  c.failure);
        if (c.failure == kNoFailure) {
            EXPECT_EQ(pairs, c.pairs);
            EXPECT_EQ(values.size(), static_cast<std::size_t>(c.pairs));
            EXPECT_EQ(times.size(), static_cast<std::size_t>(c.pairs));
        } else {
            // The five-word packet holds two whole pairs, but neither may be left in the vectors
            // after the failure.
            EXPECT_TRUE(values.empty() && times.empty());
        }
    }
}

TEST_F(Samples, PacketTimeStamps)
{
    const struct
    {
        unsigned tsi, tsf;
        // A bit mask of what was stored: 1 for seconds, 2 for fraction, 3 for both. An output
        // whose bit is clear keeps its -1.
        int written;
        double seconds, fraction;
    } cases[] = {
        {0, 0, 0, -1, -1}, {1, 0, 1, 12, -1}, {0, 2, 2, -1, 0.5},
        {3, 2, 3, 12, 0.5}, {2, 1, 1, 12, -1}, {0, 3, 0, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "TSI " << c.tsi << " TSF " << c.tsf);
        sim::VrtPacketFields f = dataOf(1, card103(5), 1, 1, {1});
        f.tsi = c.tsi;
        f.integer_timestamp = 12;
        f.tsf = c.tsf;
        // With TSF 2 the count is in picoseconds: 500000000000 / 10^12 = 0.5 s. TSF 1 and 3 leave
        // the fraction unwritten.
        f.fractional_timestamp = 500000000000ULL;
        double seconds = -1, fraction = -1;
        EXPECT_EQ(unpack_data_timestamps(*packet(f), seconds, fraction), c.written);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(fraction, c.fraction);
    }
}

} // namespace
