#pragma once

// VITA-49 packets as the cards send them, built from a table of fields: the
// simulated stream sources, the streaming tests and the benchmarks share
// this one encoder. It knows the wire format only -- nothing of the
// library's decoder -- so the decoder is checked against an independent
// writer.
//
// Words are built in host order (`encode`) and put on the wire as
// big-endian 32-bit words (`to_wire`), the order in which the cards send
// them and in which they lie in a card block.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim {

struct VrtClassId
{
    std::uint32_t oui = 0x00123456;  // bits 23-0 of the first class word
    unsigned information_class = 0;
    unsigned packet_class = 0;
};

// One packet. Data packets carry their payload in `body`; context packets
// their indicator word and fields (see the context builders below).
struct VrtPacketFields
{
    unsigned type = 1;  // 1 IF data, 3 extension data, 4 IF context, 5 extension context
    std::uint32_t stream_id = 0;
    unsigned count = 0;  // packet count, modulo 16
    std::optional<VrtClassId> class_id;
    unsigned tsi = 0;  // integer time stamp present when nonzero
    std::uint32_t integer_timestamp = 0;
    unsigned tsf = 0;  // fractional time stamp present when nonzero; 2: picoseconds
    std::uint64_t fractional_timestamp = 0;
    bool timestamp_mode = false;  // header bit 24
    std::vector<std::uint32_t> body;
    std::optional<std::uint32_t> trailer;
    // The header's size field when it must differ from the words written.
    std::optional<unsigned> size;
};

// Host-order words of the packet, header first.
std::vector<std::uint32_t> encode(const VrtPacketFields& packet);
// The same words in big-endian memory order.
std::vector<std::uint32_t> to_wire(const std::vector<std::uint32_t>& words);
std::vector<std::uint32_t> encode_wire(const VrtPacketFields& packet);
// Appends the packet's wire words to a stream of packets.
void append_wire(std::vector<std::uint32_t>& stream, const VrtPacketFields& packet);

// ---- data payloads -------------------------------------------------------------

std::vector<std::uint32_t> int_samples(const std::vector<std::int32_t>& samples);
std::vector<std::uint32_t> float_samples(const std::vector<float>& samples);
// Timestamp data: (value, nanoseconds) pairs.
std::vector<std::uint32_t> timestamp_pairs(
    const std::vector<std::pair<std::int32_t, std::uint32_t>>& pairs);

// Data trailer: enable bits 31-24 with indicator bits 19-12, and the
// associated context packet count (bit 7 enables bits 6-0).
struct VrtTrailer
{
    std::uint8_t enables = 0;     // bit 7: calibrated time ... bit 0: sample loss
    std::uint8_t indicators = 0;  // same order
    std::optional<unsigned> context_count;
    std::uint32_t word() const;
};

// ---- context fields (indicator word, then the fields from bit 30 down) ------------

// IF context (packet type 4). 64-bit fields are written upper word first.
struct VrtIfContext
{
    std::optional<std::uint32_t> reference_point;          // bit 30
    std::optional<std::uint64_t> bandwidth;                // bit 29, Hz × 2^20
    std::optional<std::uint64_t> if_reference_frequency;   // bit 28
    std::optional<std::uint64_t> rf_reference_frequency;   // bit 27
    std::optional<std::uint64_t> rf_reference_offset;      // bit 26
    std::optional<std::uint64_t> if_band_offset;           // bit 25
    std::optional<std::uint32_t> reference_level;          // bit 24, 2^-6 units in bits 15-0
    std::optional<std::uint32_t> gain;                     // bit 23
    std::optional<std::uint32_t> over_range_count;         // bit 22
    std::optional<std::int64_t> sample_rate;               // bit 21, Hz × 2^20
    std::optional<std::uint64_t> timestamp_adjustment;     // bit 20
    std::optional<std::uint32_t> timestamp_calibration;    // bit 19
    std::optional<std::uint32_t> temperature;              // bit 18, 2^-5 units in bits 15-0
    std::optional<std::uint64_t> device_identifier;        // bit 17
    std::optional<std::uint32_t> state_event;              // bit 16
    std::uint32_t other_indicators = 0;  // further indicator bits, set as given
    std::vector<std::uint32_t> trailing_words;
    std::vector<std::uint32_t> words() const;
};

// Extension measurement info (packet type 5, class 3).
struct VrtMeasInfo
{
    struct Unit
    {
        unsigned type = 0;                 // bits 23-16 of the unit word
        std::vector<std::uint32_t> words;  // n further words, n in bits 7-0
    };
    struct Extension
    {
        std::uint32_t first = 0;
        std::uint16_t second_low = 0;      // bits 15-0 of the second word
        std::vector<std::uint32_t> words;  // m further words, m in bits 31-16
    };
    struct Trigger
    {
        std::uint32_t seconds = 0;
        std::uint64_t picoseconds = 0;
    };
    std::optional<std::uint32_t> measurement;   // bit 30: filter, prescaler, span
    std::optional<std::uint32_t> measurement2;  // bit 29
    std::optional<std::uint32_t> weighting;     // bit 28
    std::optional<Unit> unit;                   // bit 27
    std::optional<Extension> extension;         // bit 26
    std::optional<Trigger> trigger;             // bit 25
    std::optional<float> cjc;                   // bit 24
    std::uint32_t other_indicators = 0;
    std::vector<std::uint32_t> trailing_words;
    std::vector<std::uint32_t> words() const;
};

// Tachometer info (packet type 5, class 11).
struct VrtTachInfo
{
    std::optional<std::uint32_t> decimation;  // bit 30
    std::optional<std::uint64_t> holdoff;     // bit 29, × 2^-20
    std::uint32_t other_indicators = 0;
    std::vector<std::uint32_t> trailing_words;
    std::vector<std::uint32_t> words() const;
};

// Multifunction info (packet type 5, class 12).
struct VrtMfuncInfo
{
    struct Trigger
    {
        std::uint32_t seconds = 0;
        std::uint32_t nanoseconds = 0;
    };
    std::optional<Trigger> trigger;                                          // bit 30
    std::optional<std::uint32_t> trigger_source;                             // bit 29
    std::optional<std::vector<std::pair<std::uint32_t, float>>> rpm;         // bit 28
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> dio;  // bit 27
    std::optional<std::uint32_t> record_count;                               // bit 26
    std::uint32_t other_indicators = 0;
    std::vector<std::uint32_t> trailing_words;
    std::vector<std::uint32_t> words() const;
};

// Frequency and octave info carry only an indicator word of their own
// choosing (and whatever words follow it).
std::vector<std::uint32_t> indicator_only(std::uint32_t indicators,
                                          std::vector<std::uint32_t> following = {});

// The stream id word: channel, slot, chassis, sub-channel, DIO flag.
std::uint32_t stream_id(unsigned chassis, unsigned slot, unsigned channel,
                        unsigned sub_channel = 0, bool dio = false);

} // namespace sim
