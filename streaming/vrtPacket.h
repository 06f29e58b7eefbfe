#pragma once

// Decoded VITA-49 packets and the names of streams. Clients, metadata texts
// and stream files name a stream by text built from its id alone.

#include "streaming/packetDecoderInternals.h"
#include "streaming/streamMemory.h"
#include "values/jansson_utils.h"

#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

// Base of the decoded packet classes. Reference-counted; the objects come
// from the card's packet pool on a reader thread, else from the scalable
// allocator.
class VRTPacket : public streamMemory::Pooled, public streamMemory::Counted<VRTPacket>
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

// ---- context packets ----------------------------------------------------------------

// One context packet, decoded completely when built (on the reader thread);
// afterwards only its JSON cache changes. An IF context packet (type 4)
// carries standard context fields; an extension context packet (type 5)
// the field set of its packet class. Fields and trailing words this decoder
// does not know are no error: they mark the packet as a newer revision.
class VRTContextPacket : public VRTPacket
{
public:
    // Raises 0x8004400e "Not enough bytes given" for a packet without words
    // after its prologue or a field that reaches past the packet.
    VRTContextPacket(boost::intrusive_ptr<PacketDescriptor> descriptor,
                     std::uint16_t expected_packet_count);
    ~VRTContextPacket() override;

    // Words after the prologue (indicator word and fields).
    unsigned context_word_count() const;

    // Each decodes its field set from word i on and returns the next word
    // index, or the packet size when the packet holds more than it knows.
    unsigned unpack_if_packet(unsigned i);
    unsigned unpack_ext_packet(unsigned i);
    unsigned unpack_ext_meas_info(unsigned i);
    unsigned unpack_freq_info(unsigned i);
    unsigned unpack_octave_info(unsigned i);
    unsigned unpack_tach_info(unsigned i);
    unsigned unpack_mfunc_info(unsigned i);

    bool is_fifo_overflow() const { return fifo_overflow; }
    // Extension measurement info with a cold-junction value (bit 24).
    bool is_cjc() const;
    // Extension measurement info whose unit type is 0: samples without
    // engineering units.
    bool is_eu_none() const;
    bool is_newer_revision() const { return newer_revision.load(std::memory_order_acquire); }
    // The cold-junction value and the packet's time stamp.
    void unpack_cjc(double& value, double& seconds, double& fraction) const;

    // The packet's JSON object, built on the first call (whose flag decides
    // whether a cold-junction value is shown) and owned by the packet: a
    // caller that keeps it takes a reference of its own.
    jansson::json_t* get_json(bool with_reference_junction);
    // Appends the text the JSON dump gives for get_json(true)'s object,
    // written straight from the fields (an object already built is dumped
    // as it is); false, with nothing appended, when the object has no keys.
    bool append_json_text(std::string& text);
    // What building the object finds besides its text: an extension class
    // whose fields it does not show marks the packet as a newer revision.
    void note_unknown_class();

    // Each adds its keys to obj.
    void get_timestamp_json(jansson::json_t* obj) const;
    void get_json_if_packet(jansson::json_t* obj) const;
    void get_event_json(jansson::json_t* obj) const;
    void get_json_meas_info(jansson::json_t* obj, bool with_reference_junction) const;
    void get_json_freq_info(jansson::json_t* obj) const;
    void get_json_octave_info(jansson::json_t* obj) const;
    void get_json_tach_info(jansson::json_t* obj) const;
    void get_json_mfunc_info(jansson::json_t* obj) const;

    bool trigger_dropped = false;
    bool fifo_overflow = false;
    // Set while decoding, and by the JSON builder for an extension class it
    // does not know; read by client threads.
    std::atomic<bool> newer_revision{false};
    bool no_trigger_timestamp = false;
    bool empty = false;
    std::uint32_t record_count = 1;

    std::uint32_t indicators = 0;
    std::uint32_t state_event = 0;
    double bandwidth = 0;
    double reference_level = 0;
    std::uint32_t over_range_count = 0;
    double sample_rate = 0;
    double temperature = 0;
    // Extension measurement info: the words of bits 30, 29 and 28 and the
    // unit word of bit 27 (with its index), the two words of bit 26 (with the
    // index of the word after them).
    std::uint32_t measurement_info = 0;
    std::uint32_t measurement_info2 = 0;
    std::uint32_t weighting = 0;
    std::uint32_t unit = 0;
    unsigned unit_index = 0;
    std::uint32_t extension_words[2] = {0, 0};
    unsigned extension_index = 0;
    double cjc = 0;
    std::uint32_t trigger_seconds = 0;
    double trigger_fraction = 0;
    stream_id_t trigger_source;
    std::map<stream_id_t, double> rpm;
    std::map<stream_id_t, std::uint32_t> dio;
    std::uint32_t decimation = 0;
    double holdoff = 0;

private:
    // Word i after check_packet_offset.
    std::uint32_t word(unsigned i) const;
    // The field of `words` words at i must lie inside the packet; the index
    // after it.
    unsigned skip(unsigned i, unsigned words) const;
    // The packet size (and newer_revision) when words remain or an unknown
    // indicator bit is set, else next.
    unsigned finish(unsigned next, std::uint32_t unknown_bits);

    std::mutex json_mutex;
    jansson::json_t* json = nullptr;
};

// The context packets of one data packet, in arrival order. A data packet
// mostly has one or two: they are held inside the list itself, more come
// from the card's packet pool, like the packets they hold.
using context_packet_list =
    boost::container::small_vector<boost::intrusive_ptr<VRTContextPacket>, 2,
                                   streamMemory::Allocator<boost::intrusive_ptr<VRTContextPacket>>>;

// ---- data packets ---------------------------------------------------------------------

// The data trailer word: enable bits 31-24 with indicator bits 19-12
// (calibrated time, valid data, reference lock, automatic gain, signal
// detected, spectrum inverted, over-range, sample loss); bit 7 enables the
// associated context packet count in bits 6-0.
using vrt_packet_trailer_t = std::uint32_t;

// A new object of the enabled trailer indicators, with a nested "WARNING"
// when the announced context packet count differs from `received`.
jansson::json_t* get_trailer_json(vrt_packet_trailer_t trailer, unsigned received);

// Whether the information class is accepted for the packet class; packet
// classes 0 and above 13 raise 0x8004400e "Unknown Packet Class".
bool check_class_id(const PacketDescriptor& descriptor);

// One data packet with the context packets that describe it: the element of
// every record a client reads. Fixed after construction except for its two
// JSON caches.
class VRTDataPacket : public VRTPacket
{
public:
    // A data packet without context packets; raw as given.
    VRTDataPacket(boost::intrusive_ptr<PacketDescriptor> descriptor,
                  std::uint16_t expected_packet_count, bool raw);
    // A data packet with its context packets (a list passed as an rvalue is
    // taken over, not copied); raw as given, or because the stream is a DIO
    // stream or a context packet says the samples have no engineering
    // units.
    VRTDataPacket(boost::intrusive_ptr<PacketDescriptor> descriptor,
                  context_packet_list context_packets, std::uint16_t expected_packet_count,
                  bool raw);
    // What the next constructor is told by: it takes the packets of a list
    // that stays its caller's.
    struct TakePackets
    {
    };
    // The same as the one above, with the packets of `pending` taken over
    // one by one: the list is left empty with its room (its storage stays),
    // as a list that collects the packets of the next data packet wants.
    // Nothing is taken when room for the packets cannot be had.
    VRTDataPacket(TakePackets, boost::intrusive_ptr<PacketDescriptor> descriptor,
                  context_packet_list& pending, std::uint16_t expected_packet_count, bool raw);
    // A context-only packet: the descriptor is the last context packet's,
    // there is no payload and no trailer.
    VRTDataPacket(boost::intrusive_ptr<PacketDescriptor> descriptor,
                  context_packet_list context_packets, std::uint16_t expected_packet_count);
    ~VRTDataPacket() override;

    unsigned payload_length() const;
    // 2 words per element for timestamp data (value, nanoseconds), else 1.
    unsigned payload_element_size() const;
    unsigned payload_element_count() const;
    // The count the trailer announces (0 without one).
    unsigned associated_context_packet_count() const;
    // A new object, or null when the packet has no trailer.
    jansson::json_t* unpack_data_trailer() const;

    bool is_newer_revision() const;
    // A context-only packet whose context packets include one with a record
    // count of 0 stays queued in the assembler after each use.
    bool assembler_keep_queued() const;

    // The packet's JSON array, built once and owned by the packet: the
    // context packets' objects, the trailer and the count warning. The second
    // form leaves out the context packets that carry a cold-junction value.
    jansson::json_t* get_json();
    jansson::json_t* get_non_cjc_json();
    // Appends the text the JSON dump gives for get_json() (with_cjc) or
    // get_non_cjc_json(), byte for byte, without building either array;
    // false, with nothing appended, when the array is empty.
    bool append_json_text(std::string& text, bool with_cjc);
    // note_unknown_class for each context packet: what building the array
    // finds, without building it.
    void note_unknown_classes();

    context_packet_list context_packets;
    bool raw;
    bool context_only;
    vrt_packet_trailer_t trailer = 0;

private:
    void read_trailer();
    void apply_raw_rule();
    jansson::json_t* build_json(bool with_cjc);

    std::mutex json_mutex;
    jansson::json_t* json = nullptr;
    jansson::json_t* non_cjc_json = nullptr;
};

// ---- accessors read for every packet ----------------------------------------------------
//
// Inline: the handler, the assembler and the client queues ask them of every
// packet, and each is a few loads.

inline unsigned VRTContextPacket::context_word_count() const
{
    const unsigned size = descriptor->packet_size();
    const unsigned prologue = descriptor->prologue_words();
    return size > prologue ? size - prologue : 0;
}

// Only an extension context packet carries the measurement info fields: an
// IF context packet whose class id names that class has IF fields under the
// same indicator bits (a reference level, an RF reference frequency), and no
// unit word or cold-junction value was decoded from it.
inline bool VRTContextPacket::is_cjc() const
{
    return descriptor->packet_type() == VRT_EXT_CONTEXT &&
           descriptor->packet_class() == VRT_CLASS_EXT_MEAS_INFO && ((indicators >> 24) & 1u);
}

inline bool VRTContextPacket::is_eu_none() const
{
    return descriptor->packet_type() == VRT_EXT_CONTEXT &&
           descriptor->packet_class() == VRT_CLASS_EXT_MEAS_INFO && ((indicators >> 27) & 1u) &&
           ((unit >> 16) & 0xFFu) == 0;
}

inline unsigned VRTDataPacket::payload_length() const
{
    if (context_only)
        return 0;
    const vrt_packet_header_t& h = descriptor->header;
    return h.packet_size() - h.prologue_words() - (h.has_trailer() ? 1u : 0u);
}

inline unsigned VRTDataPacket::payload_element_size() const
{
    return descriptor->packet_class() == VRT_CLASS_TIMESTAMP_DATA ? 2 : 1;
}

inline unsigned VRTDataPacket::payload_element_count() const
{
    return payload_length() / payload_element_size();
}

inline bool VRTDataPacket::is_newer_revision() const
{
    for (const auto& context : context_packets)
        if (context->is_newer_revision())
            return true;
    return false;
}

inline bool VRTDataPacket::assembler_keep_queued() const
{
    if (!context_only)
        return false;
    for (const auto& context : context_packets)
        if (context->record_count == 0)
            return true;
    return false;
}
