// Many varied chassis samples against what each decodes to on its own:
// streams in any order, repeated or without element, context packets of
// streams with and without element, kinds with and without samples. Each
// element's array and each context-only array must read byte for byte as
// one built anew from the sample alone, whatever the metadata cache kept
// from earlier samples of the same streams (other context packets,
// trailers, packet counts); samples, names and time stamps must be the
// sample's own, in stream order.

#include "chassisDataUtil.h"

#include "dds/libDDSHandle.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/vrtPacket.h"
#include "values/jansson_utils.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

using namespace chassistest;

// The JSON object of one context packet built from its octets alone; null
// when it shows nothing.
jansson::json_t* freshContext(const std::vector<std::uint8_t>& octets)
{
    // Only whole words are taken, and their octets are copied in the order received. The vector is
    // declared first, so it is destroyed after the descriptor and the packet built on its memory.
    std::vector<int> words(octets.size() / 4);
    if (!words.empty())
        std::memcpy(words.data(), octets.data(), words.size() * 4);
    boost::intrusive_ptr<PacketDescriptor> descriptor(
        new PacketDescriptor(words.data(), static_cast<unsigned>(words.size())));
    boost::intrusive_ptr<VRTContextPacket> packet(
        new VRTContextPacket(descriptor, static_cast<std::uint16_t>(descriptor->packet_count())));
    // The packet keeps its own reference to this object, so the function adds one before returning
    // it. The caller's json_array_append_new then takes that reference over. An empty object is
    // turned into null, and the callers append nothing for it.
    jansson::json_t* obj = packet->get_json(true);
    if (json_object_size(obj) == 0)
        return nullptr;
    return json_incref(obj);
}

// The metadata text of one sample, every array built anew.
std::string freshMetadata(const sim::ChassisDataSample& sample)
{
    // The map gives stream id order, and emplace leaves an existing key alone, so a repeated
    // stream is described by its first element.
    std::map<stream_id_t, const sim::ChassisDataElement*> elements;
    for (const auto& e : sample.data)
        elements.emplace(stream_id_t(e.stream), &e);
    std::vector<std::string> arrays;
    for (const auto& [id, e] : elements) {
        jansson::Owned array(json_array());
        // Inside an element's array the IF packets come first and the extension packets follow,
        // each in the order of its list. Packets without octets are skipped.
        for (const auto* list : {&sample.ifContext, &sample.extContext})
            for (const auto& packet : *list)
                if (packet.stream == e->stream && !packet.octets.empty())
                    if (jansson::json_t* obj = freshContext(packet.octets))
                        json_array_append_new(array.get(), obj);
        // The trailer's object closes the array of every element, even when it is empty. The low 7
        // bits are its context count: 0xC0C00082 gives 2.
        json_array_append_new(array.get(), get_trailer_json(e->trailer, e->trailer & 0x7Fu));
        arrays.push_back(jansson::json_to_string(array.get()));
    }
    // Streams without an element follow after all elements, first those of the IF list, then those
    // of the extension list. The map is new for each list, so a stream found in both gets two
    // arrays. Within a list only its first packet with octets counts.
    for (const auto* list : {&sample.ifContext, &sample.extContext}) {
        std::map<stream_id_t, const sim::ChassisContextPacket*> only;
        for (const auto& packet : *list)
            if (!packet.octets.empty() && elements.count(stream_id_t(packet.stream)) == 0)
                only.emplace(stream_id_t(packet.stream), &packet);
        for (const auto& [id, packet] : only) {
            jansson::Owned array(json_array());
            if (jansson::json_t* obj = freshContext(packet->octets))
                json_array_append_new(array.get(), obj);
            // There is no trailer here to fill the array, so a packet that shows nothing leaves no
            // trace in the text.
            if (json_array_size(array.get()) != 0)
                arrays.push_back(jansson::json_to_string(array.get()));
        }
    }
    // Without arrays the text stays empty. Otherwise it is one flat list such as "[a, b]", with
    // element and context-only arrays side by side, which is the form both decoders must give.
    std::string text;
    for (const std::string& a : arrays)
        text += (text.empty() ? "[" : ", ") + a;
    return text.empty() ? text : text + "]";
}

// Fields are left out at random and take few values, bandwidth for example 1 to 4, so the same
// content returns in later rounds and nearly equal content meets the cache too. Adding or moving a
// call to rng changes all samples that follow.
sim::ChassisContextPacket randomIf(std::uint32_t stream, std::mt19937& rng)
{
    sim::VrtIfContext fields;
    if (rng() % 2)
        fields.bandwidth = static_cast<std::uint64_t>(rng() % 4 + 1) << 20;
    if (rng() % 2)
        fields.sample_rate = static_cast<std::int64_t>(rng() % 3 + 1) << 20;
    if (rng() % 2)
        fields.temperature = static_cast<std::uint32_t>(rng() % 4 << 5);
    if (rng() % 3 == 0)
        fields.reference_level = static_cast<std::uint32_t>(rng() % 3 << 6);
    sim::VrtPacketFields packet;
    packet.type = 4;
    packet.stream_id = stream;
    // The count varies independently of the fields, so packets often differ in nothing else.
    packet.count = static_cast<unsigned>(rng() % 16);
    // About a third of the packets carry a time stamp, from three possible seconds. This is what
    // can bring "timestamp_sec" into the text.
    if (rng() % 3 == 0) {
        packet.tsi = 1;
        packet.integer_timestamp = static_cast<std::uint32_t>(1700000000u + rng() % 3);
    }
    packet.body = fields.words();
    return {stream, sim::beOctets(sim::encode(packet))};
}

sim::ChassisContextPacket randomExt(std::uint32_t stream, std::mt19937& rng)
{
    sim::VrtMeasInfo info;
    const std::uint32_t weightings[] = {0, 1, 3, 7};
    // With so few weightings, packets of one stream often agree in all but their count.
    info.weighting = weightings[rng() % 4];
    sim::VrtPacketFields packet;
    packet.type = 5;
    packet.stream_id = stream;
    packet.count = static_cast<unsigned>(rng() % 16);
    packet.class_id = sim::VrtClassId{0x00123456, 1, 3};
    packet.body = info.words();
    return {stream, sim::beOctets(sim::encode(packet))};
}

TEST(ChassisMetadata, EveryArrayReadsAsOneBuiltAnew)
{
    const std::uint32_t streams[] = {sim::stream_id(1, 3, 1), sim::stream_id(1, 3, 2),
                                     sim::stream_id(1, 3, 3) | 0x01000000u,
                                     sim::stream_id(1, 3, 0) | 0x80000000u,
                                     sim::stream_id(2, 5, 1), sim::stream_id(2, 5, 9)};
    const std::uint32_t trailers[] = {0, 0x40000000u, 0x40400000u, 0x80000081u, 0xC0C00082u};
    // The fixed seed gives the same rounds on each run, so a round number in a failure message can
    // be reproduced.
    std::mt19937 rng(20261217);
    // What the samples showed, so that a fixture gone quiet is noticed.
    std::set<std::string> shown;
    for (int round = 0; round < 4000; ++round) {
        sim::ChassisDataSample sample;
        // Zero to four elements are drawn from six streams, so samples without elements and
        // samples with a repeated stream both occur.
        const unsigned elements = rng() % 5;
        for (unsigned i = 0; i < elements; ++i) {
            sim::ChassisDataElement e;
            e.stream = streams[rng() % 6];
            const std::int32_t kinds[] = {19, 28, 29, 30, 6, 14};
            e.kind = kinds[rng() % 6];
            // Lengths need not be multiples of 4: up to 4 octets for kind 6 and up to 18 for the
            // others, so payloads that are empty or end in part of a word are covered.
            e.octets.resize(e.kind == 6 ? rng() % 5 : rng() % 19);
            for (auto& octet : e.octets)
                octet = static_cast<std::uint8_t>(rng());
            e.seconds = static_cast<std::uint32_t>(rng());
            e.nanoseconds = static_cast<std::uint32_t>(rng() % 1000000000u);
            e.trailer = trailers[rng() % 5];
            sample.data.push_back(e);
        }
        const unsigned ifs = rng() % 5, exts = rng() % 3;
        for (unsigned i = 0; i < ifs; ++i)
            sample.ifContext.push_back(randomIf(streams[rng() % 6], rng));
        for (unsigned i = 0; i < exts; ++i)
            sample.extContext.push_back(randomExt(streams[rng() % 6], rng));

        const std::string expected = freshMetadata(sample);
        const bool raw = rng() % 2 == 0;
        constexpr double kUnset = -7.0;
        Decoded decoded;
        // The helper puts the same kUnset at passed-over positions as the buffers below are filled
        // with, so these compare equal too.
        decoded.add(sample, raw, kUnset);
        for (const char* key : {"Bandwidth", "Weighting", "timestamp_sec"})
            if (expected.find(key) != std::string::npos)
                shown.insert(key);
        // The sample goes to the wire anew for each form because a handle takes its arrays away.
        // Form 0 collects the metadata as text, form 1 as JSON arrays that are serialized
        // afterwards, and both must match the same expectation.
        for (int form = 0; form < 2; ++form) {
            Sample<wire::MultiSampleParameterDataArray> received;
            sim::toWire(sample, *received);
            DDSOctetHandlePtr handle(new DDSOctetHandle(*received));
            std::vector<double> samples(handle->sample_count(), kUnset),
                seconds(handle->timestamp_count()), fractions(handle->timestamp_count());
            std::vector<std::string> names;
            unsigned position = 0, timeIndex = 0;
            std::string text;
            if (form == 0) {
                DDSOctetHandle::MetadataText metadata;
                handle->unpack_data(samples.data(), position, names, seconds.data(),
                                    fractions.data(), timeIndex, metadata, raw);
                text = metadata.joined();
            } else {
                jansson::Owned data(json_array()), context(json_array());
                handle->unpack_data(samples.data(), position, names, seconds.data(),
                                    fractions.data(), timeIndex, data.get(), context.get(), raw);
                text = serialize_json(data.get(), context.get());
            }
            ASSERT_EQ(text, expected) << "round " << round << " form " << form;
            samples.resize(position);
            seconds.resize(timeIndex);
            fractions.resize(timeIndex);
            // Floats may be NaN: compared by their bits.
            ASSERT_EQ(samples.size(), decoded.samples.size()) << "round " << round;
            // The test for empty comes first because data() of an empty vector may be null, which
            // memcmp must not be given.
            ASSERT_TRUE(samples.empty() ||
                        std::memcmp(samples.data(), decoded.samples.data(),
                                    samples.size() * sizeof(double)) == 0)
                << "round " << round;
            ASSERT_EQ(names, decoded.names) << "round " << round;
            ASSERT_EQ(seconds, decoded.seconds) << "round " << round;
            ASSERT_EQ(fractions, decoded.fractions) << "round " << round;
        }
    }
    // All three keys must have appeared in some expected text. Otherwise the rounds could agree
    // without having shown a bandwidth, a weighting or a time stamp.
    EXPECT_EQ(shown.size(), 3u);
}

} // namespace
