#pragma once

// What the chassis data tests share: the outputs a chassis data sample
// must decode to, worked out here from the sample's own description (its
// octets read as big-endian words, names from the stream id fields), and a
// local writer of chassis data samples.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dds/libDDS.h"
#include "dds/libDDSChassis.h"
#include "sim/chassisData.h"
#include "sim/vrtEncoder.h"
#include "streaming/streamId.h"

namespace chassistest {

inline std::int32_t beWord(const std::vector<std::uint8_t>& octets, std::size_t word)
{
    const std::size_t i = 4 * word;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(octets[i]) << 24 |
                                     static_cast<std::uint32_t>(octets[i + 1]) << 16 |
                                     static_cast<std::uint32_t>(octets[i + 2]) << 8 |
                                     octets[i + 3]);
}

inline double beFloat(const std::vector<std::uint8_t>& octets, std::size_t word)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(beWord(octets, word));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// An IF context packet (type 4) of `stream` holding `fields`.
inline sim::ChassisContextPacket ifContextPacket(std::uint32_t stream,
                                                 const sim::VrtIfContext& fields)
{
    sim::VrtPacketFields packet;
    packet.type = 4;
    packet.stream_id = stream;
    packet.body = fields.words();
    return {stream, sim::beOctets(sim::encode(packet))};
}

// An extension context packet (type 5) of `stream` whose JSON is
// {"Weighting": "C"}.
inline sim::ChassisContextPacket weightingPacket(std::uint32_t stream)
{
    sim::VrtMeasInfo info;
    info.weighting = 3;
    sim::VrtPacketFields packet;
    packet.type = 5;
    packet.stream_id = stream;
    packet.class_id = sim::VrtClassId{0x00123456, 1, 3};
    packet.body = info.words();
    return {stream, sim::beOctets(sim::encode(packet))};
}

// The name a stream's samples carry.
inline std::string nameOf(std::uint32_t stream)
{
    const unsigned chassis = (stream >> 16) & 0xFF, slot = (stream >> 8) & 0xFF;
    const unsigned channel = stream & 0xFF, sub = (stream >> 24) & 0x7F;
    std::string name = std::to_string(chassis * 100 + slot) + "!";
    if (stream & 0x80000000u)
        return name + "DIO";
    name += "CH" + std::to_string(channel);
    if (sub != 0)
        name += "." + std::to_string(sub);
    return name;
}

// The decoded form of one or more samples, read one after the other. A
// position the decoding passes over holds `unset`.
struct Decoded
{
    std::vector<double> samples;
    std::vector<std::string> names;
    std::vector<double> seconds;
    std::vector<double> fractions;

    void add(const sim::ChassisDataSample& sample, bool raw = false, double unset = 0.0)
    {
        // Stream id order, the first element of a stream only.
        std::map<stream_id_t, const sim::ChassisDataElement*> streams;
        for (const sim::ChassisDataElement& e : sample.data)
            streams.emplace(stream_id_t(e.stream), &e);
        for (const auto& entry : streams) {
            const sim::ChassisDataElement& e = *entry.second;
            const bool dio = (e.stream & 0x80000000u) != 0;
            const bool carries = e.kind == 19 || (e.kind >= 28 && e.kind <= 30) ||
                                 (e.kind == 6 && e.octets.size() <= 4);
            const std::size_t n = carries ? e.octets.size() / 4 : 0;
            if (n == 0)
                continue;
            for (std::size_t j = 0; j < n; ++j) {
                if (dio || e.kind == 30)
                    samples.push_back(beWord(e.octets, j));
                else if (e.kind == 28 || e.kind == 19)
                    samples.push_back(beWord(e.octets, j) * (raw ? 1.0 : 1.0 / 16777216.0));
                else if (e.kind == 29)
                    samples.push_back(beFloat(e.octets, j));
                else
                    samples.push_back(unset);
            }
            names.push_back(nameOf(e.stream));
            seconds.push_back(e.seconds);
            fractions.push_back(e.nanoseconds * 1e-9);
        }
    }

    std::string joinedNames() const
    {
        std::string out;
        for (const std::string& n : names)
            out += (out.empty() ? "" : ",") + n;
        return out;
    }
};

// The metadata arrays of the elements of sample number `index` of a
// simulated chassis (sim::chassisDataSample), in stream id order, without
// enclosing brackets: c/1 CH1, CH2, CH3.1, DIO; c/2 CH1, DIO.
inline std::string simulatedDataMetadata(unsigned index)
{
    const std::string none = "[{}]";
    const std::string ext = R"([{"Weighting": "A"}, {}])";
    const std::string fixed = R"([{"timestamp_sec": )" + std::to_string(1700000000u + index) +
                              R"(, "Sample Rate": 1000.0, "Temperature": 25.0}, )"
                              R"({"Calibrated Time": false, "Valid Data": true}])";
    return ext + ", " + none + ", " + none + ", " + none + ", " + fixed + ", " + none;
}

// The metadata of its context-only stream, c/2 CH9.
const std::string kSimulatedContextMetadata = R"([{"Bandwidth": 500.0}])";

// The metadata text of a read of these samples: every element's array,
// then every context-only array.
inline std::string simulatedMetadataText(const std::vector<unsigned>& indices)
{
    std::string text;
    for (unsigned i : indices)
        text += (text.empty() ? "" : ", ") + simulatedDataMetadata(i);
    for (std::size_t k = 0; k < indices.size(); ++k)
        text += ", " + kSimulatedContextMetadata;
    return text.empty() ? "" : "[" + text + "]";
}

using sim::ChassisDataWriter;

} // namespace chassistest
