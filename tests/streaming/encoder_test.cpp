// The test encoder against packets written out by hand: the decoder tests
// rest on it, so its bit placement is pinned here independently.
#include "sim/vrtEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

TEST(VrtEncoder, PacketsMatchHandWrittenWords)
{
    sim::VrtPacketFields data;
    data.type = 1;
    data.stream_id = sim::stream_id(1, 3, 5, 2);
    data.count = 9;
    data.class_id = sim::VrtClassId{0xABCDEF, 1, 1};
    data.tsi = 1;
    data.integer_timestamp = 100;
    data.tsf = 2;
    data.fractional_timestamp = 0x0000000500000006ULL;
    data.body = sim::int_samples({-1, 2});
    data.trailer = sim::VrtTrailer{0x88, 0x80, 2}.word();
    // 0x1C69 is type 1, the class id and trailer flags, TSI 1, TSF 2 and count 9. The size is 2 +
    // 2 + 1 + 2 + 2 + 1 = 10 words. In the trailer 0x80 lands at bit 19, and the count 2 is stored
    // with bit 7 set, as 0x82.
    EXPECT_EQ(sim::encode(data),
              (Words{0x1C690000u | 10, 0x02010305, 0x00ABCDEF, 0x00010001, 100, 5, 6, 0xFFFFFFFF,
                     2, 0x88080082}));

    sim::VrtPacketFields context;
    context.type = 4;
    context.stream_id = sim::stream_id(0, 2, 1, 0, true);
    context.timestamp_mode = true;
    sim::VrtIfContext fields;
    fields.bandwidth = 0x0000000100000002ULL;
    fields.sample_rate = -1;
    fields.state_event = 0x0C;
    context.body = fields.words();
    // Type 4 with the timestamp mode in bit 24. The eight words are header, stream id, indicator
    // word, two each for bandwidth and sample rate, and the state word.
    EXPECT_EQ(sim::encode(context), (Words{0x41000008, 0x80000201, 0x20210000, 1, 2, 0xFFFFFFFF,
                                           0xFFFFFFFF, 0x0C}));

    // An explicit size replaces the computed one in the header, which lets a test build a packet
    // whose header disagrees with its length.
    sim::VrtPacketFields lying = context;
    lying.size = 3;
    EXPECT_EQ(sim::encode(lying)[0], 0x41000003u);
}

TEST(VrtEncoder, ExtensionContextFieldSets)
{
    sim::VrtMeasInfo meas;
    meas.measurement = 0x00120034;
    meas.unit = sim::VrtMeasInfo::Unit{3, {7, 8}};
    meas.extension = sim::VrtMeasInfo::Extension{11, 0x0022, {13}};
    meas.trigger = sim::VrtMeasInfo::Trigger{5, 0x0000000200000003ULL};
    meas.cjc = 1.0f;
    meas.other_indicators = 0x1;
    // Five optional fields set five indicator bits, 0x4F, and other_indicators adds the lowest.
    // The unit word holds 3 above its count of 2, whereas the extension has its count in the upper
    // half.
    EXPECT_EQ(meas.words(), (Words{0x4F000001, 0x00120034, 0x00030002, 7, 8, 11, 0x00010022, 13, 5,
                                   2, 3, 0x3F800000}));

    sim::VrtMfuncInfo mfunc;
    mfunc.trigger = sim::VrtMfuncInfo::Trigger{9, 10};
    mfunc.rpm = std::vector<std::pair<std::uint32_t, float>>{{0x0A, 2.0f}};
    // An empty list is still present: it sets its indicator bit and writes a count of 0, unlike a
    // field left unset.
    mfunc.dio = std::vector<std::pair<std::uint32_t, std::uint32_t>>{};
    mfunc.record_count = 3;
    EXPECT_EQ(mfunc.words(), (Words{0x5C000000, 9, 10, 1, 0x0A, 0x40000000, 0, 3}));

    sim::VrtTachInfo tach;
    tach.holdoff = 0x0000000700000008ULL;
    EXPECT_EQ(tach.words(), (Words{0x20000000, 7, 8}));

    EXPECT_EQ(sim::float_samples({-2.0f}), Words{0xC0000000});
    EXPECT_EQ(sim::timestamp_pairs({{-1, 5}}), (Words{0xFFFFFFFF, 5}));
}

TEST(VrtEncoder, WireWordsAreBigEndian)
{
    Words wire = sim::to_wire({0x01020304});
    unsigned char bytes[4];
    // Copying the bytes out shows the order in memory, whatever the byte order of the host.
    std::memcpy(bytes, wire.data(), 4);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
}

} // namespace
