// The acceptance tables: every packet class the cards send, encoded by the
// simulator's encoder, decodes to the specified fields, samples, time stamps
// and JSON texts, over one buffer and across card blocks alike.
#include "streaming/packetDecoder.h"
#include "streaming/vrtPacket.h"
#include "values/jansson_utils.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace streamTest;

class BothForms : public ::testing::TestWithParam<bool>
{
protected:
    // The test parameter picks the form: false builds packets in one buffer, true across blocks,
    // so each TEST_P below runs once for either.
    PacketMaker maker{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Decoding, BothForms, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InBlocks" : "InOneBuffer";
                         });

TEST_P(BothForms, ContextPacketsDecodeToTheirFieldsAndJson)
{
    for (const ContextCase& c : context_cases()) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<VRTContextPacket> packet = maker.context(c);
        jansson::json_t* json = packet->get_json(true);
        EXPECT_EQ(jansson::json_to_string(json), c.json);
        EXPECT_EQ(packet->get_json(true), json);  // built once
        if (c.check)
            c.check(*packet);
    }
}

TEST_P(BothForms, DataPacketsDecodeToSamplesTimeStampsAndJson)
{
    for (const DataCase& c : data_cases()) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<VRTDataPacket> packet = maker.data(c);
        EXPECT_EQ(packet->raw, c.raw);

        const unsigned length = packet->payload_length();
        // One element more than the payload length, all preset to -7.0: a decoder that writes past
        // its limit changes the last one.
        std::vector<double> out(length + 1, -7.0);
        const double scale = packet->raw ? 1.0 : kSampleScale;
        switch (c.decoding) {
        case DataCase::kSamples: {
            double* end = unpack_data_packet(out.data(), length, *packet, scale);
            // The returned pointer is one past the last sample written. This has to be an ASSERT,
            // since the next line builds a vector from that range.
            ASSERT_EQ(end, out.data() + c.samples.size());
            EXPECT_EQ(std::vector<double>(out.data(), end), c.samples);
            EXPECT_EQ(out[length], -7.0);
            break;
        }
        case DataCase::kCarried:
            // No samples come out here: the start pointer is returned and the whole buffer keeps
            // its -7.0.
            EXPECT_EQ(unpack_data_packet(out.data(), length, *packet, scale), out.data());
            EXPECT_EQ(out, std::vector<double>(length + 1, -7.0));
            break;
        case DataCase::kFormat:
            EXPECT_EQ(failure_of([&] { unpack_data_packet(out.data(), length, *packet, scale); }),
                      (Failure{0x44001, "decode: VRT Packet Format"}));
            break;
        }

        double seconds = -1.0, fraction = -1.0;
        // Both outputs are compared whatever the call returns, so a table entry must also state
        // them for a packet without time stamps.
        EXPECT_EQ(unpack_data_timestamps(*packet, seconds, fraction), c.timestamps);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(fraction, c.fraction);

        jansson::json_t* json = packet->get_json();
        EXPECT_EQ(jansson::json_to_string(json), c.json);
        EXPECT_EQ(packet->get_json(), json);
    }
}

TEST_P(BothForms, TimestampDataGivesValueAndTimePairs)
{
    // Picked by position: an entry inserted ahead of it in the table would hand this test another
    // packet.
    DataCase pairs = data_cases()[4];
    boost::intrusive_ptr<VRTDataPacket> packet = maker.data(pairs);
    std::vector<double> values{100.0}, times{200.0};
    // Pairs are appended and the result counts only the new ones: 100.0 and 200.0 stay in front,
    // then 5.0 at 0.5 and -3.0 at 0.25 follow, giving 2 although each vector now holds 3.
    EXPECT_EQ(unpack_timestamp_data_packet(values, times, *packet), 2);
    EXPECT_EQ(values, (std::vector<double>{100.0, 5.0, -3.0}));
    EXPECT_EQ(times, (std::vector<double>{200.0, 0.5, 0.25}));
}

} // namespace
