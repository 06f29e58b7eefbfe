#include "dds/libDDSHandle.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "streaming/packetDecoder.h"
#include "streaming/vrtPacket.h"

namespace {

// The bounds of the IDL sequences. A sample from the network lies within
// them (the decoder refuses one that does not); one made in this process
// is read no further than them either.
constexpr unsigned kElements = 272;
constexpr unsigned kFourOctets = 4;
constexpr unsigned kOctetValues = 40000;
constexpr unsigned kOctetDataValues = 10000;
constexpr unsigned kFourByteValues = 10000;
constexpr unsigned kTwoByteValues = 20000;
constexpr unsigned kEightByteValues = 5000;

template <class Seq>
unsigned length_of(const Seq& seq, unsigned bound)
{
    return seq._buffer != nullptr ? std::min(seq._length, bound) : 0;
}

// The elements of an array that may be read.
template <class Seq>
unsigned elements_of(const Seq& seq)
{
    return length_of(seq, kElements);
}

// The length of the payload's sequence in its own elements; 0 for a single
// value and for a kind that is no label.
unsigned sequence_length(const wire::ParameterValues& payload)
{
    const auto& u = payload._u;
    switch (payload._d) {
    case DataTypeFourOctets:
    case DataTypeFourOctetsLittleEndian:
    case DataTypeFourOctetsBigEndian:
        return length_of(u.fourOctets, kFourOctets);
    case DataTypeFloatSeq:
        return length_of(u.floatValues, kFourByteValues);
    case DataTypeLongSeq:
        return length_of(u.longValues, kFourByteValues);
    case DataTypeShortSeq:
        return length_of(u.shortValues, kTwoByteValues);
    case DataTypeUnsignedLongSeq:
        return length_of(u.unsignedLongValues, kFourByteValues);
    case DataTypeUnsignedShortSeq:
        return length_of(u.unsignedShortValues, kTwoByteValues);
    case DataTypeOctetSeq:
        return length_of(u.octetValues, kOctetValues);
    case DataTypeFourOctetsSeq:
    case DataTypeFourOctetsLittleEndianSeq:
    case DataTypeFourOctetsBigEndianSeq:
        return length_of(u.fourOctetValues, kFourByteValues);
    case DataTypeBooleanSeq:
        return length_of(u.booleanValues, kFourByteValues);
    case DataTypeTimeSeq:
        return length_of(u.timeValues, kEightByteValues);
    case DataTypeUnsignedLongLongSeq:
        return length_of(u.unsignedLongLongValues, kEightByteValues);
    case DataTypeLongLongSeq:
        return length_of(u.longLongValues, kEightByteValues);
    case DataTypeDoubleSeq:
        return length_of(u.doubleValues, kEightByteValues);
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32:
        return length_of(u.octetDataValues, kOctetDataValues);
    default:
        return 0;
    }
}

// The octets that carry the element's samples (null when none).
const std::uint8_t* payload_octets(const wire::MultiSampleParameterDataQXV& element)
{
    const auto& u = element.payload._u;
    switch (element.payload._d) {
    case DataTypeOctetSeq:
        return u.octetValues._buffer;
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32:
        return u.octetDataValues._buffer;
    case DataTypeFourOctets:
        return u.fourOctets._buffer;
    default:
        return nullptr;
    }
}

// The JSON object of one context packet, null when it has no field to show.
// The words are the payload's, at most 128 octets: the packet is read no
// further than them, whatever its header claims.
jansson::json_t* context_json(const wire::TypedVrtContextDataPayload& payload)
{
    const unsigned words = length_of(payload, kContextPayloadOctets) / 4;
    boost::intrusive_ptr<PacketDescriptor> descriptor(
        new PacketDescriptor(reinterpret_cast<const int*>(payload._buffer), words));
    // Its own count as the one expected: a chassis sample carries no run of
    // packets to count against.
    boost::intrusive_ptr<VRTContextPacket> packet(
        new VRTContextPacket(descriptor, static_cast<std::uint16_t>(descriptor->packet_count())));
    jansson::json_t* obj = packet->get_json(true);
    if (json_object_size(obj) == 0)
        return nullptr;
    // The packet's own object outlives the packet through this reference.
    return json_incref(obj);
}

bool has_payload(const wire::TypedVrtContextDataPayload& payload)
{
    return length_of(payload, kContextPayloadOctets) > 0;
}

// The context elements with a payload, by stream id and, within a stream,
// in array order: each element's packets are found without walking the
// whole array for it.
template <class ContextArray>
std::vector<std::pair<std::uint32_t, unsigned>> by_stream(const ContextArray& contexts)
{
    std::vector<std::pair<std::uint32_t, unsigned>> index;
    const unsigned n = elements_of(contexts);
    for (unsigned i = 0; i < n; ++i)
        if (has_payload(contexts._buffer[i].payload))
            index.emplace_back(contexts._buffer[i].parameterID, i);
    std::sort(index.begin(), index.end());
    return index;
}

// Appends to `into` the JSON of every context element of `id` with a
// payload, in array order.
template <class ContextArray>
void append_context_json(jansson::json_t* into, const ContextArray& contexts,
                         const std::vector<std::pair<std::uint32_t, unsigned>>& index,
                         std::uint32_t id)
{
    auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(id, 0u));
    for (; it != index.end() && it->first == id; ++it)
        if (jansson::json_t* obj = context_json(contexts._buffer[it->second].payload))
            json_array_append_new(into, obj);
}

// Stream id -> position of the first context element of each stream that
// has a payload and no data element.
template <class ContextArray>
std::map<stream_id_t, unsigned> context_only_index(
    const ContextArray& contexts, const std::map<stream_id_t, unsigned>& data)
{
    std::map<stream_id_t, unsigned> index;
    const unsigned n = elements_of(contexts);
    for (unsigned i = 0; i < n; ++i) {
        const auto& context = contexts._buffer[i];
        const stream_id_t id(context.parameterID);
        if (has_payload(context.payload) && data.count(id) == 0)
            index.emplace(id, i);
    }
    return index;
}

template <class ContextArray>
void append_context_only(jansson::json_t* context_metadata, const ContextArray& contexts,
                         const std::map<stream_id_t, unsigned>& index)
{
    for (const auto& entry : index) {
        jansson::json_t* obj = context_json(contexts._buffer[entry.second].payload);
        if (obj == nullptr)
            continue;
        // An array of its own, as a context-only packet of a card stream
        // shows in the metadata.
        jansson::json_t* one = json_array();
        json_array_append_new(one, obj);
        json_array_append_new(context_metadata, one);
    }
}

} // namespace

DDSOctetHandle::DDSOctetHandle(wire::MultiSampleParameterDataArray& sample)
{
    std::swap(arrays->dataArray, sample.dataArray);
    std::swap(arrays->extContextArray, sample.extContextArray);
    std::swap(arrays->ifContextArray, sample.ifContextArray);
}

unsigned DDSOctetHandle::get_payload_size(const wire::MultiSampleParameterDataQXV& element)
{
    const auto& u = element.payload._u;
    switch (element.payload._d) {
    case DataTypeOctetSeq:
        return length_of(u.octetValues, kOctetValues);
    case DataTypeEUFixedInt32:
    case DataTypeEUReal32:
    case DataTypeRawInt32:
        return length_of(u.octetDataValues, kOctetDataValues);
    case DataTypeFourOctets:
        return length_of(u.fourOctets, kFourOctets);
    default:
        return 0;
    }
}

unsigned DDSOctetHandle::sample_count() const
{
    const auto& data = arrays->dataArray;
    const unsigned n = elements_of(data);
    std::uint64_t total = 0;
    for (unsigned i = 0; i < n; ++i)
        total += sequence_length(data._buffer[i].payload);
    return static_cast<unsigned>(total / 4);
}

unsigned DDSOctetHandle::timestamp_count() const
{
    return elements_of(arrays->dataArray);
}

const std::set<stream_id_t>& DDSOctetHandle::stream_ids()
{
    std::lock_guard<std::mutex> lock(ids_mutex);
    const auto& data = arrays->dataArray;
    const unsigned n = elements_of(data);
    if (ids.empty())
        for (unsigned i = 0; i < n; ++i)
            ids.insert(stream_id_t(data._buffer[i].parameterID));
    return ids;
}

int DDSOctetHandle::unpack_data(double* samples, unsigned int& position,
                                std::vector<std::string>& names, double* seconds,
                                double* fractions, unsigned int& time_index,
                                jansson::json_t* data_metadata,
                                jansson::json_t* context_metadata, bool raw)
{
    const auto& data = arrays->dataArray;
    const auto& ext = arrays->extContextArray;
    const auto& ifc = arrays->ifContextArray;

    // Stream id order; the first element of a stream id counts.
    std::map<stream_id_t, unsigned> data_index;
    const unsigned elements = elements_of(data);
    for (unsigned i = 0; i < elements; ++i)
        data_index.emplace(stream_id_t(data._buffer[i].parameterID), i);
    const std::map<stream_id_t, unsigned> if_only = context_only_index(ifc, data_index);
    const std::map<stream_id_t, unsigned> ext_only = context_only_index(ext, data_index);
    const auto if_by_stream = by_stream(ifc);
    const auto ext_by_stream = by_stream(ext);

    const double scale = raw ? 1.0 : kSampleScale;
    int result = 0;
    for (const auto& entry : data_index) {
        const stream_id_t id = entry.first;
        const wire::MultiSampleParameterDataQXV& element = data._buffer[entry.second];
        const unsigned n = get_payload_size(element) / 4;
        if (n > 0) {
            const int* begin = reinterpret_cast<const int*>(payload_octets(element));
            const int* end = begin + n;
            double* out = samples + position;
            const DataType kind = element.payload._d;
            if (id.is_dio() || kind == DataTypeRawInt32)
                unpack_subpacket(out, begin, end, 1.0);
            else if (kind == DataTypeEUFixedInt32 || kind == DataTypeOctetSeq)
                unpack_subpacket(out, begin, end, scale);
            else if (kind == DataTypeEUReal32)
                unpack_subpacket_floating_point(out, begin, end);
            result += static_cast<int>(n);
            position += n;
            names.push_back(VRTPacket::channel_name(id, true));
            seconds[time_index] = static_cast<double>(element.time.seconds);
            fractions[time_index] = element.time.nanoseconds * 1e-9;
            ++time_index;
        }

        jansson::Owned described(json_array());
        append_context_json(described.get(), ifc, if_by_stream, id.value);
        append_context_json(described.get(), ext, ext_by_stream, id.value);
        // The count the trailer announces is the count received: a chassis
        // sample holds every context packet of the element there is.
        json_array_append_new(described.get(),
                              get_trailer_json(element.vrtTrailer, element.vrtTrailer & 0x7Fu));
        json_array_append_new(data_metadata, described.release());
    }

    append_context_only(context_metadata, ifc, if_only);
    append_context_only(context_metadata, ext, ext_only);
    return result;
}
