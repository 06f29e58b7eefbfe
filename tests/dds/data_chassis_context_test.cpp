// Chassis data context packets sorted between the elements and the context
// metadata: every packet of an element's stream goes into its array (IF
// ones first, each kind in array order); of a stream without element only
// the first packet shows, IF context streams before extension ones, each
// in stream id order, wherever the streams lie among the elements' and
// whatever the arrays' order.

#include "chassisDataUtil.h"

#include "dds/libDDSHandle.h"
#include "streaming/clientQueueInternals.h"

#include <gtest/gtest.h>

namespace {

using chassistest::ifContextPacket;
using chassistest::weightingPacket;

// Channel `channel` of card 103.
std::uint32_t ch(unsigned channel) { return sim::stream_id(1, 3, channel); }

sim::ChassisDataElement element(std::uint32_t stream, std::uint32_t word)
{
    sim::ChassisDataElement e;
    e.stream = stream;
    e.kind = DataTypeRawInt32;
    e.octets = sim::beOctets(std::vector<std::uint32_t>{word});
    return e;
}

// An IF context packet whose JSON is {"Sample Rate": hz.0}.
sim::ChassisContextPacket rate(std::uint32_t stream, std::int64_t hz)
{
    sim::VrtIfContext context;
    context.sample_rate = hz << 20;
    return ifContextPacket(stream, context);
}

TEST(ChassisContextPackets, GoWithTheirElementOrAloneInStreamOrder)
{
    struct Case
    {
        const char* name;
        sim::ChassisDataSample sample;
        std::string names;
        std::string data;
        std::string context;
    };
    const auto sample = [](std::vector<sim::ChassisDataElement> data,
                           std::vector<sim::ChassisContextPacket> ifContext,
                           std::vector<sim::ChassisContextPacket> extContext) {
        sim::ChassisDataSample s;
        s.data = std::move(data);
        s.ifContext = std::move(ifContext);
        s.extContext = std::move(extContext);
        return s;
    };
    const std::vector<Case> cases = {
        {"streams without element before, between and after the elements'",
         sample({element(ch(4), 4), element(ch(2), 2)},
                {rate(ch(5), 5), rate(ch(1), 1), rate(ch(3), 3), rate(ch(1), 7), rate(ch(2), 2),
                 rate(ch(2), 8)},
                {weightingPacket(ch(1)), weightingPacket(ch(4))}),
         "103!CH2,103!CH4",
         R"([[{"Sample Rate": 2.0}, {"Sample Rate": 8.0}, {}], [{"Weighting": "C"}, {}]])",
         R"([[{"Sample Rate": 1.0}], [{"Sample Rate": 3.0}], [{"Sample Rate": 5.0}], )"
         R"([{"Weighting": "C"}]])"},
        {"an element's IF packets before its extension ones, whatever the arrays hold first",
         sample({element(ch(3), 3), element(ch(3), 9)}, {rate(ch(6), 6), rate(ch(3), 3)},
                {weightingPacket(ch(3)), weightingPacket(ch(6)), weightingPacket(ch(6))}),
         "103!CH3",
         R"([[{"Sample Rate": 3.0}, {"Weighting": "C"}, {}]])",
         R"([[{"Sample Rate": 6.0}], [{"Weighting": "C"}]])"},
        {"no element at all: every stream's first packet, IF ones first",
         sample({}, {rate(ch(9), 9), rate(ch(8), 8), rate(ch(9), 1)}, {weightingPacket(ch(7))}),
         "",
         "",
         R"([[{"Sample Rate": 8.0}], [{"Sample Rate": 9.0}], [{"Weighting": "C"}]])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sample<wire::MultiSampleParameterDataArray> received;
        sim::toWire(c.sample, *received);
        DDSOctetHandle handle(*received);
        std::vector<double> samples(handle.sample_count());
        std::vector<double> seconds(handle.timestamp_count()), fractions(handle.timestamp_count());
        std::vector<std::string> names;
        jansson::Owned data(json_array()), context(json_array());
        DDSOctetHandle::MetadataText text;
        unsigned position = 0, timeIndex = 0;
        handle.unpack_data(samples.data(), position, names, seconds.data(), fractions.data(),
                           timeIndex, data.get(), context.get(), false);
        std::string joined;
        for (const std::string& n : names)
            appendName(joined, n);
        EXPECT_EQ(joined, c.names);
        EXPECT_EQ(serialize_json(data.get(), nullptr), c.data);
        EXPECT_EQ(serialize_json(nullptr, context.get()), c.context);
        // The text form sorts them alike.
        names.clear();
        position = timeIndex = 0;
        handle.unpack_data(samples.data(), position, names, seconds.data(), fractions.data(),
                           timeIndex, text, false);
        EXPECT_EQ(text.joined(), serialize_json(data.get(), context.get()));
    }
}

} // namespace
