#include "streaming/vrtPacket.h"

#include "streaming/streamExceptions.h"

namespace {

std::string cardPrefix(stream_id_t id, bool with_card)
{
    return with_card ? std::to_string(id.card_id()) + "!" : std::string();
}

} // namespace

VRTPacket::VRTPacket(boost::intrusive_ptr<PacketDescriptor> descriptor_,
                     std::uint16_t expected_packet_count_)
    : descriptor(std::move(descriptor_)),
      expected_packet_count(expected_packet_count_),
      integer_timestamp(descriptor->header.tsi() ? descriptor->integer_timestamp : 0),
      fractional_seconds(descriptor->header.tsf() == 2
                             ? static_cast<double>(pico_to_fraction(descriptor->fractional_timestamp))
                             : 0.0)
{
}

VRTPacket::~VRTPacket() = default;

unsigned VRTPacket::check_packet_offset(unsigned i) const
{
    const unsigned size = descriptor->packet_size();
    if (i >= size)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    return size;
}

std::string VRTPacket::channel_name(stream_id_t id, bool with_card)
{
    std::string name = cardPrefix(id, with_card);
    if (id.is_dio())
        return name + "DIO";
    name += "CH" + std::to_string(id.channel());
    if (id.byte3() != 0)
        name += "." + std::to_string(id.sub_channel());
    return name;
}

std::string VRTPacket::mfunc_streamid_to_string(stream_id_t id, bool with_card)
{
    const unsigned c = id.channel();
    std::string name = cardPrefix(id, with_card);
    if (c == 0)
        return name + "MfuncInfo";
    if (c < 10)
        return name + "DAC" + std::to_string(c);
    return name + "TACH" + std::to_string(c < 40 ? c - 10 : c - 40);
}

std::string VRTPacket::mfunc_streamid_to_trig_source(stream_id_t id, bool with_card)
{
    if (id.channel() != 0)
        return mfunc_streamid_to_string(id, with_card);
    return cardPrefix(id, with_card) + "EXT";
}

std::string VRTPacket::channel_name() const
{
    const unsigned packet_class = descriptor->packet_class();
    if (packet_class == VRT_CLASS_TACH_INFO || packet_class == VRT_CLASS_MFUNC_INFO)
        return mfunc_streamid_to_string(descriptor->stream_id, true);
    return channel_name(descriptor->stream_id, true);
}

jansson::json_t* VRTPacket::get_expected_packet_count_json() const
{
    const unsigned actual = descriptor->packet_count();
    if (expected_packet_count == actual)
        return nullptr;
    jansson::json_t* object = json_object();
    json_object_set_new(object, "Channel", json_string(channel_name().c_str()));
    json_object_set_new(object, "Packet Type", json_integer(descriptor->packet_type()));
    json_object_set_new(object, "Expected Packet Count", json_integer(expected_packet_count));
    json_object_set_new(object, "Actual Packet Count", json_integer(actual));
    return object;
}
