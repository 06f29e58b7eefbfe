// Where a sample's context packets lie in its arrays changes nothing it
// decodes to: each element takes the packets of its own stream, whether
// the IF context array holds one packet per element at the element's own
// position or any other layout. Every layout is checked against the same
// sample with its context packets in descending stream id order (those of
// one stream kept in their order, which their element's metadata follows).

#include "chassisDataUtil.h"

#include "dds/libDDSHandle.h"
#include "streaming/clientQueueInternals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace chassistest;

DDSOctetHandlePtr handleOf(const sim::ChassisDataSample& sample)
{
    Sample<wire::MultiSampleParameterDataArray> received;
    sim::toWire(sample, *received);
    return DDSOctetHandlePtr(new DDSOctetHandle(*received));
}

struct Unpacked
{
    explicit Unpacked(const sim::ChassisDataSample& sample) : handle(handleOf(sample))
    {
        std::vector<double> seconds(handle->timestamp_count()),
            fractions(handle->timestamp_count());
        samples.resize(handle->sample_count());
        unsigned position = 0, timeIndex = 0;
        handle->unpack_data(samples.data(), position, names, seconds.data(), fractions.data(),
                            timeIndex, data.get(), context.get(), false);
        samples.resize(position);
    }

    std::string elementText(std::size_t i) const
    {
        return jansson::json_to_string(json_array_get(data.get(), i));
    }

    DDSOctetHandlePtr handle;
    std::vector<double> samples;
    std::vector<std::string> names;
    jansson::Owned data{json_array()};
    jansson::Owned context{json_array()};
};

std::uint32_t streamOf(unsigned s) { return sim::stream_id(2, 4, 1 + s); }

// An IF context packet whose sample rate, 1000 + rate Hz, makes its
// content its own.
sim::ChassisContextPacket ifPacket(std::uint32_t stream, unsigned rate)
{
    sim::VrtIfContext fields;
    fields.sample_rate = static_cast<std::int64_t>(1000 + rate) << 20;
    fields.bandwidth = std::uint64_t{400} << 20;
    fields.if_reference_frequency = std::uint64_t{10} << 20;
    return ifContextPacket(stream, fields);
}


// Four streams in stream id order, each with its IF context packet at its
// own position.
sim::ChassisDataSample linedUp()
{
    sim::ChassisDataSample sample;
    sample.parameterID = sim::chassisParameterId("10.0.0.52");
    for (unsigned s = 0; s < 4; ++s) {
        sim::ChassisDataElement e;
        e.stream = streamOf(s);
        e.kind = DataTypeEUFixedInt32;
        e.octets = sim::beOctets(std::vector<std::uint32_t>{s, s << 24, ~s});
        e.seconds = 1700000100u + s;
        sample.data.push_back(e);
        sample.ifContext.push_back(ifPacket(e.stream, s));
    }
    return sample;
}

} // namespace

TEST(ChassisContextLayout, EachElementTakesItsOwnStreamsPackets)
{
    struct Case
    {
        const char* name;
        std::function<void(sim::ChassisDataSample&)> change;
    };
    const std::vector<Case> cases = {
        {"one IF packet per element at its position", [](sim::ChassisDataSample&) {}},
        {"two IF packets swapped",
         [](sim::ChassisDataSample& s) { std::swap(s.ifContext[1], s.ifContext[2]); }},
        {"an IF packet of a stream of another element at its position",
         [](sim::ChassisDataSample& s) { s.ifContext[2] = ifPacket(streamOf(1), 7); }},
        {"one more IF packet, of a stream without element",
         [](sim::ChassisDataSample& s) { s.ifContext.push_back(ifPacket(streamOf(9), 9)); }},
        {"one IF packet short",
         [](sim::ChassisDataSample& s) { s.ifContext.pop_back(); }},
        {"an IF packet without octets",
         [](sim::ChassisDataSample& s) { s.ifContext[1].octets.clear(); }},
        {"an extension context packet of an element's stream",
         [](sim::ChassisDataSample& s) { s.extContext.push_back(weightingPacket(streamOf(2))); }},
        {"an extension context entry without octets",
         [](sim::ChassisDataSample& s) { s.extContext.push_back({streamOf(2), {}}); }},
        {"an element's stream repeated ahead of it",
         [](sim::ChassisDataSample& s) {
             sim::ChassisDataElement again = s.data[2];
             again.octets = sim::beOctets(std::vector<std::uint32_t>{77});
             again.trailer = 0x00010001u;
             s.data.insert(s.data.begin(), again);
         }},
        {"the elements out of stream id order",
         [](sim::ChassisDataSample& s) { std::reverse(s.data.begin(), s.data.end()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ChassisDataSample sample = linedUp();
        c.change(sample);
        sim::ChassisDataSample descending = sample;
        for (auto* packets : {&descending.ifContext, &descending.extContext})
            std::stable_sort(packets->begin(), packets->end(),
                             [](const sim::ChassisContextPacket& a,
                                const sim::ChassisContextPacket& b) {
                                 return stream_id_t(b.stream) < stream_id_t(a.stream);
                             });
        const Unpacked got(sample), expected(descending);

        EXPECT_EQ(got.samples, expected.samples);
        EXPECT_EQ(got.names, expected.names);
        EXPECT_EQ(serialize_json(got.data.get(), got.context.get()),
                  serialize_json(expected.data.get(), expected.context.get()));
        // The same content is the very same array.
        ASSERT_EQ(json_array_size(got.data.get()), json_array_size(expected.data.get()));
        for (std::size_t i = 0; i < json_array_size(got.data.get()); ++i)
            EXPECT_EQ(json_array_get(got.data.get(), i), json_array_get(expected.data.get(), i))
                << i;
    }

    // The reference itself: each element shows its own stream's rate.
    const Unpacked plain(linedUp());
    ASSERT_EQ(json_array_size(plain.data.get()), 4u);
    for (unsigned s = 0; s < 4; ++s)
        EXPECT_NE(plain.elementText(s).find("\"Sample Rate\": " + std::to_string(1000 + s) +
                                            ".0"),
                  std::string::npos)
            << plain.elementText(s);
}

TEST(ChassisMetadataContent, OneOctetAnywhereInAPacketMakesANewArray)
{
    // Each case changes one thing of stream 1's element and is decoded
    // right after the sample it was changed from, so that the element's
    // content is compared with its stream's last one first; the changes
    // keep the packet well-formed. The packet is 36 octets; its count (the
    // low half of octet 1) is no content.
    const sim::ChassisDataSample base = linedUp();
    ASSERT_EQ(base.ifContext[1].octets.size(), 36u);
    struct Case
    {
        const char* name;
        std::function<void(sim::ChassisDataSample&)> change;
        bool shared;
    };
    const auto flip = [](std::size_t octet, std::uint8_t bits) {
        return [=](sim::ChassisDataSample& s) { s.ifContext[1].octets[octet] ^= bits; };
    };
    const std::vector<Case> cases = {
        {"the packet count", flip(1, 0x05), true},
        {"octet 0", flip(0, 0x40), false},
        {"octet 1 above the count", flip(1, 0x40), false},
        {"octet 1's top bit", flip(1, 0x80), false},
        {"octet 4", flip(4, 0x01), false},
        {"octet 7", flip(7, 0x01), false},
        {"octet 12", flip(12, 0x01), false},
        {"octet 15", flip(15, 0x01), false},
        {"octet 16", flip(16, 0x80), false},
        {"octet 17", flip(17, 0x01), false},
        {"octet 18", flip(18, 0x01), false},
        {"octet 23", flip(23, 0x01), false},
        {"octet 24", flip(24, 0x01), false},
        {"octet 33", flip(33, 0x01), false},
        {"the last octet", flip(35, 0x01), false},
        {"the trailer", [](sim::ChassisDataSample& s) { s.data[1].trailer = 0x00400040u; },
         false},
        {"one word more",
         [](sim::ChassisDataSample& s) {
             auto& octets = s.ifContext[1].octets;
             octets.insert(octets.end(), {0, 0, 0, 0});
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ChassisDataSample changed = base;
        c.change(changed);
        const Unpacked before(base);
        const Unpacked after(changed);
        const Unpacked again(base);
        ASSERT_EQ(json_array_size(after.data.get()), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            // The base sample again: its very arrays, whatever came between.
            EXPECT_EQ(json_array_get(again.data.get(), i), json_array_get(before.data.get(), i));
            if (i != 1 || c.shared)
                EXPECT_EQ(json_array_get(after.data.get(), i),
                          json_array_get(before.data.get(), i));
            else
                EXPECT_NE(json_array_get(after.data.get(), i),
                          json_array_get(before.data.get(), i));
        }
    }
}
