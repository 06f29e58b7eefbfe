/*
 * Builds chassis samples that depend on nothing but address and index, converts them to the DDS
 * wire struct and publishes them. chassisDataSample collects elements and context packets in plain
 * vectors, the toWire overloads copy these into the wire sequences, and ChassisDataWriter sends
 * the result. Payloads stay big-endian octets up to toWire, where the float kind alone is turned
 * back into host numbers.
 */
#include "sim/chassisData.h"

#include <arpa/inet.h>

#include <cstring>

#include "sim/vrtEncoder.h"

namespace sim {

namespace {

// Shared by the element times and the time stamp of the first IF context packet, so both name the
// same second for one index.
constexpr std::uint32_t kFirstSecond = 1700000000u;

ChassisContextPacket contextPacket(const VrtPacketFields& fields)
{
    return ChassisContextPacket{fields.stream_id, beOctets(encode(fields))};
}

// Copies raw bytes, so Elem must be trivially copyable and match the element type of the sequence.
// An empty vector may have a null data(), hence the test before memcpy.
template <class Seq, class Elem>
void fill(Seq& seq, const std::vector<Elem>& values)
{
    Elem* out = wire_sequence<Elem>(seq, static_cast<std::uint32_t>(values.size()));
    if (!values.empty())
        std::memcpy(out, values.data(), values.size() * sizeof(Elem));
}

// The discriminator and the filled union branch must agree, because a reader picks the branch by
// _d. A new kind with a payload needs its own case here, or it travels without its octets.
void toWire(const ChassisDataElement& element, wire::MultiSampleParameterDataQXV& out)
{
    out.parameterID = element.stream;
    out.time.seconds = element.seconds;
    out.time.nanoseconds = element.nanoseconds;
    out.vrtTrailer = element.trailer;
    out.samplingType = SamplingTypeUniform;
    out.quality = ValueQualityGood;
    wire::ParameterValues& payload = out.payload;
    payload._d = element.kind;
    switch (element.kind) {
    case DataTypeOctetSeq:
        fill(payload._u.octetValues, element.octets);
        break;
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32:
        fill(payload._u.octetDataValues, element.octets);
        break;
    case DataTypeFourOctets:
    case DataTypeFourOctetsLittleEndian:
    case DataTypeFourOctetsBigEndian:
        fill(payload._u.fourOctets, element.octets);
        break;
    case DataTypeFloatSeq: {
        // One float per four octets; one to three octets left at the end are dropped.
        std::vector<float> values(element.octets.size() / 4);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // This branch carries host floats, so the octets are joined most significant first and
            // the bits copied unchanged: 3F 80 00 00 becomes 0x3F800000, which is 1.0.
            const std::uint32_t bits = static_cast<std::uint32_t>(element.octets[4 * i]) << 24 |
                                       static_cast<std::uint32_t>(element.octets[4 * i + 1]) << 16 |
                                       static_cast<std::uint32_t>(element.octets[4 * i + 2]) << 8 |
                                       element.octets[4 * i + 3];
            std::memcpy(&values[i], &bits, sizeof bits);
        }
        fill(payload._u.floatValues, values);
        break;
    }
    default:
        // A single value (zero), or a kind that is no label: the
        // discriminator alone.
        break;
    }
}

// Elem appears in no parameter and can't be deduced, so callers name both template arguments.
template <class ContextArray, class Elem>
void toWire(const std::vector<ChassisContextPacket>& packets, ContextArray& out)
{
    Elem* elements = wire_sequence<Elem>(out, static_cast<std::uint32_t>(packets.size()));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        elements[i].parameterID = packets[i].stream;
        fill(elements[i].payload, packets[i].octets);
    }
}

} // namespace

std::uint32_t chassisParameterId(const std::string& address)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return 0;
    return ntohl(parsed.s_addr);
}

std::vector<std::uint8_t> beOctets(const std::vector<std::uint32_t>& words)
{
    std::vector<std::uint8_t> out;
    out.reserve(4 * words.size());
    // Shifting from 24 down to 0 gives the same octets on any host: 0x01020304 becomes 01 02 03
    // 04.
    for (std::uint32_t w : words)
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(w >> shift));
    return out;
}

std::vector<std::uint8_t> beOctets(const std::vector<float>& values)
{
    std::vector<std::uint32_t> words(values.size());
    // Takes the bit pattern of each float, not its rounded value, so 1.0 leaves as 3F 80 00 00.
    std::memcpy(words.data(), values.data(), values.size() * sizeof(float));
    return beOctets(words);
}

ChassisDataSample chassisDataSample(const std::string& address, unsigned index)
{
    ChassisDataSample sample;
    sample.parameterID = chassisParameterId(address);
    const unsigned c = sample.parameterID & 0xFFu;

    // Appends an element and returns a pointer to it. The next call may reallocate the vector, so
    // the pointer is good just until then.
    auto element = [&](std::uint32_t stream, std::int32_t kind, std::vector<std::uint8_t> octets) {
        ChassisDataElement e;
        e.stream = stream;
        e.kind = kind;
        e.octets = std::move(octets);
        e.seconds = kFirstSecond + index;
        // The size is read before the push and so is the element's position. For index 5 and
        // position 2 this gives 250000000 + 2000 ns, at second 1700000005. The quarter seconds end
        // at 750 ms, which keeps the sum below one second.
        e.nanoseconds = (index % 4) * 250000000u + static_cast<std::uint32_t>(sample.data.size()) * 1000u;
        sample.data.push_back(std::move(e));
        return &sample.data.back();
    };

    // Index 0 and j 0 give 0 - 20, which wraps and, shifted by 20, becomes 0xFEC00000, that is -20
    // × 2^20 in two's complement.
    std::vector<std::uint32_t> fixed;
    // Sample values wrap at 2^32.
    for (std::uint32_t j = 0; j < 8; ++j)
        fixed.push_back((index * 8u + j - 20u) << 20);
    VrtTrailer trailer;
    trailer.enables = 0xC0;     // calibrated time, valid data
    trailer.indicators = 0x40;  // valid data
    trailer.context_count = 1;
    element(stream_id(c, 2, 1), DataTypeEUFixedInt32, beOctets(fixed))->trailer = trailer.word();

    std::vector<std::uint32_t> octetSeq;
    for (std::uint32_t j = 0; j < 6; ++j) {
        const std::uint32_t v = (index + 1) * (j + 1) * 65536u;
        // Negating as unsigned avoids signed overflow. For index 0 and j 1, v is 0x20000 and
        // 0xFFFE0000 is stored.
        octetSeq.push_back(j % 2 ? 0u - v : v);
    }
    element(stream_id(c, 1, 1), DataTypeOctetSeq, beOctets(octetSeq));

    std::vector<float> reals;
    for (int j = 0; j < 5; ++j)
        reals.push_back(static_cast<float>(index) + j * 0.25f - 1.5f);
    element(stream_id(c, 1, 2), DataTypeEUReal32, beOctets(reals));

    // Unscaled integers: index 0 gives -20 to -17 as wrapped words, and index 2 is the first to
    // start at 0.
    std::vector<std::uint32_t> rawWords;
    for (std::int32_t j = 0; j < 4; ++j)
        rawWords.push_back(index * 10u + static_cast<std::uint32_t>(j) - 20u);
    element(stream_id(c, 1, 3, 1), DataTypeRawInt32, beOctets(rawWords));

    element(stream_id(c, 1, 0, 0, true), DataTypeFourOctets, beOctets(std::vector<std::uint32_t>{0xA5A5u ^ index}));
    element(stream_id(c, 2, 0, 0, true), DataTypeEUFixedInt32,
            beOctets(std::vector<std::uint32_t>{0x100u + index, 0u - (index + 1)}));

    VrtIfContext rate;
    rate.sample_rate = 1000LL << 20;
    rate.temperature = 800;
    VrtPacketFields ifFields;
    ifFields.type = 4;
    ifFields.stream_id = stream_id(c, 2, 1);
    // The packet count of a VITA-49 header has four bits, so it goes back to 0 at index 16.
    ifFields.count = index % 16;
    ifFields.tsi = 1;
    ifFields.integer_timestamp = kFirstSecond + index;
    ifFields.body = rate.words();
    sample.ifContext.push_back(contextPacket(ifFields));

    VrtMeasInfo weighting;
    weighting.weighting = 1;
    VrtPacketFields extFields;
    extFields.type = 5;
    extFields.stream_id = stream_id(c, 1, 1);
    extFields.count = index % 16;
    extFields.class_id = VrtClassId{0x00123456, 1, 3};
    extFields.body = weighting.words();
    sample.extContext.push_back(contextPacket(extFields));

    VrtIfContext band;
    band.bandwidth = 500ULL << 20;
    VrtPacketFields onlyFields;
    onlyFields.type = 4;
    onlyFields.stream_id = stream_id(c, 2, 9);
    onlyFields.count = index % 16;
    onlyFields.body = band.words();
    sample.ifContext.push_back(contextPacket(onlyFields));
    return sample;
}

void toWire(const ChassisDataSample& sample, wire::MultiSampleParameterDataArray& out)
{
    out.parameterID = sample.parameterID;
    out.quality = ValueQualityGood;
    out.valueInstance = 0;
    wire::MultiSampleParameterDataQXV* elements = wire_sequence<wire::MultiSampleParameterDataQXV>(
        out.dataArray, static_cast<std::uint32_t>(sample.data.size()));
    for (std::size_t i = 0; i < sample.data.size(); ++i)
        toWire(sample.data[i], elements[i]);
    toWire<wire::TypedExtContextArray, wire::VrtExtContextData>(sample.extContext,
                                                                out.extContextArray);
    toWire<wire::TypedIfContextArray, wire::VrtIfContextData>(sample.ifContext,
                                                              out.ifContextArray);
}

ChassisDataWriter::ChassisDataWriter(dds_entity_t domainParticipant)
{
    // The topic has to exist before init_dw makes a writer on it. With KEEP_ALL the history depth
    // of 0 has no effect, and the one second given for reliability is how long a single write may
    // block.
    create(domainParticipant, ddsNames::kChassisDataTopic);
    cyclone::Qos qos;
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_latency_budget(qos.get(), 0);
    writer = cyclone::DDSWriter<wire::MultiSampleParameterDataArray>(init_dw(qos.get()));
}

std::uint32_t ChassisDataWriter::readers() const
{
    // A failed status query counts as no reader, so a caller waiting for a match just goes on
    // waiting.
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(writer.get(), &status) < 0)
        return 0;
    return status.current_count;
}

// Converts once and sends the same wire struct on each attempt. With up to one second of blocking
// per attempt, 60 timeouts hold the caller for about a minute. Any result other than a timeout
// ends the loop.
void ChassisDataWriter::write(const ChassisDataSample& sample) const
{
    Sample<wire::MultiSampleParameterDataArray> wireSample;
    toWire(sample, *wireSample);
    // A write waits at most the reliability's blocking time for room in
    // the writer's history, which frees only as the readers acknowledge:
    // a reader slowed down (a busy machine, a sanitizer) can take longer,
    // and the sample would then never be sent. It is tried again until it
    // goes, within a bound.
    for (int attempt = 0; attempt < 60; ++attempt)
        if (writer.write(*wireSample) != DDS_RETCODE_TIMEOUT)
            break;
}

void ChassisDataWriter::write(const std::string& address, unsigned index) const
{
    write(chassisDataSample(address, index));
}

void ChassisDataWriter::dispose(std::uint32_t parameterID) const
{
    Sample<wire::MultiSampleParameterDataArray> key;
    // The key identifies the instance, so the other fields can keep their defaults.
    key->parameterID = parameterID;
    dds_dispose(writer.get(), key.get());
}

} // namespace sim
