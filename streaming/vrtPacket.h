#pragma once

// Decoded VITA-49 packets and the names of streams. Clients, metadata texts
// and stream files name a stream by text built from its id alone.

#include "streaming/packetDecoderInternals.h"
#include "streaming/streamMemory.h"
#include "values/jansson_utils.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <string>

// Base of the decoded packet classes. Reference-counted; the objects come
// from the scalable allocator.
class VRTPacket : public streamMemory::Pooled,
                  public boost::intrusive_ref_counter<VRTPacket, boost::thread_safe_counter>
{
public:
    VRTPacket(boost::intrusive_ptr<PacketDescriptor> descriptor,
              std::uint16_t expected_packet_count);
    virtual ~VRTPacket();
    VRTPacket(const VRTPacket&) = delete;
    VRTPacket& operator=(const VRTPacket&) = delete;

    // The packet size when i lies below it; otherwise 0x8004400e "Not enough
    // bytes given".
    unsigned check_packet_offset(unsigned i) const;

    // With the card prefix ("<chassis × 100 + slot>!"): "DIO" for a stream
    // with the DIO flag, else "CH<channel>" and ".<sub-channel>" when that is
    // not 0.
    static std::string channel_name(stream_id_t id, bool with_card);
    // Multifunction streams: "MfuncInfo" (channel 0), "DAC<c>" (1-9),
    // "TACH<c-10>" (10-39), "TACH<c-40>" (40 and above).
    static std::string mfunc_streamid_to_string(stream_id_t id, bool with_card);
    // A trigger source: "EXT" for channel 0, else the multifunction name.
    static std::string mfunc_streamid_to_trig_source(stream_id_t id, bool with_card);

    // The packet's own stream, with the card prefix; multifunction names for
    // tachometer and multifunction info packets.
    std::string channel_name() const;

    // Null when the packet carries the expected count; otherwise a new object
    // {"Channel", "Packet Type", "Expected Packet Count", "Actual Packet
    // Count"} that the caller owns.
    jansson::json_t* get_expected_packet_count_json() const;

    boost::intrusive_ptr<PacketDescriptor> descriptor;
    std::uint16_t expected_packet_count;
    std::uint32_t integer_timestamp;
    // Real-time picoseconds (TSF 2) in seconds, else 0.
    double fractional_seconds;
};
