#pragma once

// Chassis data samples as a simulated chassis controller publishes them on
// "MultiSampleParameterDataArray": one stream element per card stream
// (samples as big-endian words in the octets of the payload, a time and a
// VITA-49 trailer word) and the raw VITA-49 context packets of the streams,
// made by the shared encoder (sim/vrtEncoder.h).
//
// The controller program and the tests build the same sample from the
// chassis address and the sample number, so a test knows what every
// published sample holds.

#include <cstdint>
#include <string>
#include <vector>

#include "dds/libDDS.h"
#include "dds/libDDSTypes.h"

namespace sim {

struct ChassisDataElement
{
    std::uint32_t stream = 0;
    // The payload kind (DataType); the octets go into its branch: the octet
    // sequence of kind 19, the octet data of 28 to 30, the four octets of
    // 6, 12 and 13, and for kind 14 one float per 4 octets. Any other kind
    // travels as its discriminator alone.
    std::int32_t kind = DataTypeEUFixedInt32;
    std::vector<std::uint8_t> octets;
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint32_t trailer = 0;
};

struct ChassisContextPacket
{
    std::uint32_t stream = 0;
    std::vector<std::uint8_t> octets; // one packet, big-endian words
};

struct ChassisDataSample
{
    std::uint32_t parameterID = 0;
    std::vector<ChassisDataElement> data;
    std::vector<ChassisContextPacket> extContext;
    std::vector<ChassisContextPacket> ifContext;
};

// The parameterID of a chassis: its dotted IPv4 address as one number,
// first octet most significant; 0 for a text that is no IPv4 address.
std::uint32_t chassisParameterId(const std::string& address);

// Host-order words as the big-endian octets they travel as.
std::vector<std::uint8_t> beOctets(const std::vector<std::uint32_t>& words);
std::vector<std::uint8_t> beOctets(const std::vector<float>& values);

// Sample number `index` of the chassis at `address`. Its streams, on the
// chassis number c (the address's last octet), in this order in the array:
//  - c/2 channel 1, kind 28: 8 words (index * 8 + j - 20) << 20, a trailer
//    announcing 1 context packet, and an IF context packet (sample rate
//    1000, temperature 25, integer time stamp);
//  - c/1 channel 1, kind 19: 6 words (index + 1)(j + 1) 2^16, negative for
//    odd j, and an extension context packet (measurement info, weighting);
//  - c/1 channel 2, kind 29: 5 floats index + j / 4 - 1.5;
//  - c/1 channel 3 sub-channel 1, kind 30: 4 words index * 10 + j - 20;
//  - c/1 DIO, kind 6: the word 0xA5A5 ^ index;
//  - c/2 DIO, kind 28: the words 0x100 + index and -(index + 1);
//  - c/2 channel 9 has an IF context packet (bandwidth 500) and no element.
// Every element has the time 1700000000 + index s and
// (index % 4) × 250 ms + the element's position µs.
ChassisDataSample chassisDataSample(const std::string& address, unsigned index);

// The sample as its wire struct, which must be in its default state (a
// fresh Sample<>); the sequences it fills own their buffers.
void toWire(const ChassisDataSample& sample, wire::MultiSampleParameterDataArray& out);

// The chassis data topic of a participant with one writer: reliable and
// keeping every sample until its readers have it, so that a fast run loses
// nothing on the way (a reader of the same participant has each sample
// when write returns).
class ChassisDataWriter : public DDSTypedTopic<wire::MultiSampleParameterDataArray>
{
public:
    explicit ChassisDataWriter(dds_entity_t participant);

    bool ready() const { return topic && writer; }
    // Readers that have met the writer.
    std::uint32_t readers() const;

    void write(const ChassisDataSample& sample) const;
    // Sample number `index` of the chassis at `address`.
    void write(const std::string& address, unsigned index) const;
    // A dispose notice for the chassis's instance.
    void dispose(std::uint32_t parameterID) const;

    cyclone::DDSWriter<wire::MultiSampleParameterDataArray> writer;
};

} // namespace sim
