/*
 * Builds packets of known content with the simulator's encoder and pairs them with the values,
 * flags and JSON that decoding must give back. context_cases() makes the table of context packets;
 * data_cases() makes the data packets and takes some of their contexts out of the first table by
 * index, so the order of that table matters to both. PacketMaker turns an entry into a decoded
 * packet: it encodes the fields to wire words, puts a descriptor over them, and passes that to the
 * packet class with the expected count. The maker owns the memory it lays the words in, so keep it
 * alive for as long as its packets are used.
 */
#pragma once

// The packets of the decoding tests: every class the cards send, with and
// without class id, time stamps and trailer, each with what it decodes to.
// The acceptance tables check the decoded values; the truncation and vector
// tests run the same packets through every cut and every block split.

#include "sim/vrtEncoder.h"
#include "streaming/vrtPacket.h"

#include "streaming/streamTestUtil.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <string>
#include <vector>

namespace streamTest {

// Bit 0 is the lowest: bits({30, 2, 3}) gives 0x4000000C. Positions must stay below 32, since a
// wider shift is undefined; a repeated position changes nothing and an empty list gives 0.
constexpr std::uint32_t bits(std::initializer_list<unsigned> positions)
{
    std::uint32_t w = 0;
    for (unsigned p : positions)
        w |= 1u << p;
    return w;
}

// The ids made here decode to names that start with "103!", but the rest depends on where the id
// stands. Channel 0 reads as EXT for a trigger source and as MfuncInfo for the multifunction
// packet itself, and as DIO with the dio flag set.
inline std::uint32_t card103(unsigned channel, unsigned sub = 0, bool dio = false)
{
    return sim::stream_id(1, 3, channel, sub, dio);
}

// Class id, time stamps, count and trailer keep the encoder's defaults; a case that needs them
// sets them on the returned fields.
inline sim::VrtPacketFields makeContext(unsigned type, std::uint32_t stream,
                                    std::vector<std::uint32_t> body)
{
    sim::VrtPacketFields f;
    f.type = type;
    f.stream_id = stream;
    f.body = std::move(body);
    return f;
}

// Extension contexts are told apart by the pair of information and packet class, so the same body
// under another pair decodes differently or not at all.
inline sim::VrtPacketFields extContext(unsigned info, unsigned packetClass, std::uint32_t stream,
                                       std::vector<std::uint32_t> body)
{
    sim::VrtPacketFields f = makeContext(5, stream, std::move(body));
    f.class_id = sim::VrtClassId{0x00ABCDEF, info, packetClass};
    return f;
}

// One context packet with what its decoder must report. The JSON covers the text form, the check
// the members that the JSON leaves out or shows differently.
struct ContextCase
{
    const char* name;
    sim::VrtPacketFields fields;
    // Handed to the packet's constructor and compared with the count in the fields. If they
    // differ, the JSON gains a WARNING entry; the cases that leave both at 0 get none.
    std::uint16_t expectedCount;
    // get_json(true) as the first request.
    std::string json;
    // May be empty, as in the infinite RPM case, so test it before the call: calling an empty
    // std::function throws.
    std::function<void(const VRTContextPacket&)> check;
};

// data_cases() uses entries 0 (every IF field), 3 (skipped count) and 6 (every measurement field)
// by position. Add new cases after those, or adjust the indices there.
inline std::vector<ContextCase> context_cases()
{
    std::vector<ContextCase> cases;

    {
        sim::VrtIfContext f;
        f.reference_point = 1;
        // Bandwidth and sample rate carry 20 fraction bits, so 1000 << 20 decodes to 1000.0, and
        // the -(1 << 20) below to -1.0.
        f.bandwidth = 1000ULL << 20;
        f.if_reference_frequency = 1;
        f.rf_reference_frequency = 2;
        f.rf_reference_offset = 3;
        f.if_band_offset = 4;
        // The upper half is filler that must not reach the result. The lower half, 0xFFC0 or
        // 65472, divided by 64 is 1023.0; read as a signed number it would be -64 and give -1.0.
        f.reference_level = 0xABCDFFC0;  // bits 15-0: 1023 × 64
        f.gain = 7;
        f.over_range_count = 12;
        f.sample_rate = -(1LL << 20);
        f.timestamp_adjustment = 5;
        f.timestamp_calibration = 6;
        // 32 steps make one unit, so 800 decodes to 25.0.
        f.temperature = 800;
        f.device_identifier = 9;
        // An indicator takes two bits: one at 31 and below says that it is present, and the one 12
        // places lower holds its value. The pairs 31/19, 28/16 and 25/13 thus show calibrated
        // time, automatic gain and over-range as true. Bits 7 and 0 have no such partner.
        f.state_event = bits({31, 19, 28, 16, 25, 13, 7, 0});
        sim::VrtPacketFields p = makeContext(4, card103(5), f.words());
        p.class_id = sim::VrtClassId{0x00ABCDEF, 1, 2};
        p.tsi = 1;
        p.integer_timestamp = 1000;
        p.tsf = 2;
        // The fraction counts picoseconds when tsf is 2: 500000000000 / 10^12 = 0.5.
        p.fractional_timestamp = 500000000000ULL;
        cases.push_back(
            {"IF context, every field", p, 0,
             R"({"timestamp_sec": 1000, "timestamp_frac": 0.5, "Bandwidth": 1000.0, )"
             R"("Reference Level": 1023.0, "Over-Range Count": 12, "Sample Rate": -1.0, )"
             R"("Temperature": 25.0, "Calibrated Time": true, "Gain": "Automatic", )"
             R"("Over-Range": true, "Data Resampled": true, "Associated Data Stream Enabled": true})",
             [](const VRTContextPacket& c) {
                 // Exact comparison works because the chosen inputs are whole multiples of powers
                 // of two, which a double holds without rounding.
                 EXPECT_EQ(c.bandwidth, 1000.0);
                 EXPECT_EQ(c.sample_rate, -1.0);
                 EXPECT_EQ(c.reference_level, 1023.0);
                 EXPECT_EQ(c.temperature, 25.0);
                 EXPECT_EQ(c.over_range_count, 12u);
                 EXPECT_FALSE(c.trigger_dropped || c.fifo_overflow || c.newer_revision || c.empty);
             }});
    }
    {
        // The bandwidth is unsigned, the sample rate signed.
        sim::VrtIfContext f;
        // The same 64 bits go into both fields. Divided by 2^20 they are 2^44 - 1 = 17592186044415
        // as an unsigned number, and -1 as a signed one. The top value still fits a double
        // exactly.
        f.bandwidth = 0xFFFFFFFFFFF00000ULL;
        f.sample_rate = static_cast<std::int64_t>(0xFFFFFFFFFFF00000ULL);
        cases.push_back({"IF context, bandwidth and sample rate of all ones",
                         makeContext(4, card103(5), f.words()), 0,
                         R"({"Bandwidth": 17592186044415.0, "Sample Rate": -1.0})",
                         [](const VRTContextPacket& c) {
                             EXPECT_EQ(c.bandwidth, 17592186044415.0);
                             EXPECT_EQ(c.sample_rate, -1.0);
                         }});
    }
    {
        // Trigger dropped and FIFO overflow bring the time stamps even with
        // the time-stamp mode bit set.
        sim::VrtIfContext f;
        // Bit 30 announces the valid-data indicator while its value bit 18 stays clear, so the
        // JSON shows it as false instead of leaving it out.
        f.state_event = bits({30, 2, 3});
        sim::VrtPacketFields p = makeContext(4, card103(5, 2), f.words());
        p.timestamp_mode = true;
        p.tsi = 2;
        p.integer_timestamp = 7;
        p.tsf = 2;
        p.fractional_timestamp = 250000000000ULL;
        cases.push_back({"IF context, trigger dropped and FIFO overflow", p, 0,
                         R"({"Valid Data": false, "timestamp_sec": 7, "timestamp_frac": 0.25, )"
                         R"("Trigger Dropped": "103!CH5.2", "Fifo Overflow": "103!CH5.2"})",
                         [](const VRTContextPacket& c) {
                             EXPECT_TRUE(c.trigger_dropped);
                             EXPECT_TRUE(c.is_fifo_overflow());
                         }});
    }
    {
        sim::VrtIfContext f;
        f.sample_rate = 2LL << 20;
        // An indicator the decoder does not know marks the packet as a newer revision, yet the
        // known sample rate must still come through.
        f.other_indicators = bits({10});
        sim::VrtPacketFields p = makeContext(4, card103(5), f.words());
        // The case expects 2, so the warning names 2 as expected and 3 as actual. The warning
        // stands before the decoded fields in the JSON.
        p.count = 3;
        cases.push_back({"IF context, unknown indicator and a skipped count", p, 2,
                         R"({"WARNING": {"Channel": "103!CH5", "Packet Type": 4, )"
                         R"("Expected Packet Count": 2, "Actual Packet Count": 3}, "Sample Rate": 2.0})",
                         [](const VRTContextPacket& c) {
                             EXPECT_TRUE(c.is_newer_revision());
                             EXPECT_EQ(c.sample_rate, 2.0);
                         }});
    }
    {
        sim::VrtIfContext f;
        f.temperature = 0xFFFF0320;  // bits 15-0: 800
        // All indicators are known here; the surplus word alone must raise the newer-revision
        // mark.
        f.trailing_words = {0xDEAD};
        cases.push_back({"IF context, a word more than its fields",
                         makeContext(4, card103(5), f.words()), 0, R"({"Temperature": 25.0})",
                         [](const VRTContextPacket& c) { EXPECT_TRUE(c.is_newer_revision()); }});
    }
    {
        // No indicator bit is set, so the packet counts as empty but not as a newer revision. Only
        // tsi is set, which is why the JSON has the seconds and no fraction.
        sim::VrtPacketFields p = extContext(1, 3, card103(5), sim::indicator_only(0));
        p.tsi = 1;
        p.integer_timestamp = 5;
        cases.push_back({"empty indicator word", p, 0, R"({"timestamp_sec": 5})",
                         [](const VRTContextPacket& c) {
                             EXPECT_TRUE(c.empty);
                             EXPECT_FALSE(c.is_newer_revision());
                         }});
    }
    {
        sim::VrtMeasInfo f;
        // Three values share this word: the upper half 0x0012 is the span of 18, and in the low
        // byte 0x34 the 3 is the prescaler and the 4 the filter.
        f.measurement = 0x00120034;
        f.measurement2 = 1;
        f.weighting = 3;
        // Unit type 3 carries scale factors with 24 fraction bits: 1 << 24 is 1.0 and 1 << 23 is
        // 0.5, and the JSON lists them in the order sent.
        f.unit = sim::VrtMeasInfo::Unit{3, {1u << 24, 1u << 23}};
        // The 1 and the 2 share one word, a half each, and come back as 0x00010002 in
        // extension_words[1].
        f.extension = sim::VrtMeasInfo::Extension{1, 2, {9}};
        f.trigger = sim::VrtMeasInfo::Trigger{11, 750000000000ULL};
        f.cjc = 21.5f;
        sim::VrtPacketFields p = extContext(1, 3, card103(5), f.words());
        p.tsi = 1;
        p.integer_timestamp = 100;
        p.tsf = 2;
        p.fractional_timestamp = 125000000000ULL;
        cases.push_back(
            {"measurement info, every field", p, 0,
             R"({"timestamp_sec": 100, "timestamp_frac": 0.125, "Filter": 4, "Prescaler": 3, )"
             R"("Span": 18, "Weighting": "C", "EU": [1.0, 0.5], "Trigger Timestamp Seconds": 11, )"
             R"("Trigger Timestamp Fraction": 0.75, "Reference Junction": 21.5})",
             [](const VRTContextPacket& c) {
                 EXPECT_TRUE(c.is_cjc());
                 EXPECT_FALSE(c.is_eu_none());
                 EXPECT_FALSE(c.is_newer_revision());
                 EXPECT_EQ(c.measurement_info2, 1u);
                 EXPECT_EQ(c.extension_words[0], 1u);
                 EXPECT_EQ(c.extension_words[1], 0x00010002u);
                 // unpack_cjc fills the time from the packet's own stamp, 100 s and 0.125, not
                 // from the trigger time of 11 s and 0.75 that the same packet carries.
                 double value = 0, seconds = 0, fraction = 0;
                 c.unpack_cjc(value, seconds, fraction);
                 EXPECT_EQ(value, 21.5);
                 EXPECT_EQ(seconds, 100.0);
                 EXPECT_EQ(fraction, 0.125);
             }});
    }
    // The JSON text and is_eu_none() are checked apart because they differ: unit type 2 also
    // prints "None", but is_eu_none() is true just for type 0. Weighting 0x103 reads as "C", like
    // 3, so its bit 8 has no part in the choice; 2 and 7 are "Unknown".
    const struct
    {
        const char* name;
        unsigned type;
        std::vector<std::uint32_t> words;
        std::uint32_t weighting;
        const char* json;
        bool euNone;
    } units[] = {
        {"measurement info, unit scale 2E-24", 1, {24}, 1, R"({"Weighting": "A", "EU": "2E-24"})",
         false},
        {"measurement info, no units", 0, {}, 0, R"({"Weighting": "None", "EU": "None"})", true},
        {"measurement info, unit scale", 1, {}, 7, R"({"Weighting": "Unknown", "EU": "Unit Scale"})",
         false},
        {"measurement info, unit type 2", 2, {5}, 0x103, R"({"Weighting": "C", "EU": "None"})", false},
        {"measurement info, unit type 1 with two words", 1, {1, 2}, 2,
         R"({"Weighting": "Unknown", "EU": "Unknown"})", false},
        {"measurement info, unit type 5", 5, {}, 0, R"({"Weighting": "None", "EU": "Unknown"})",
         false},
        {"measurement info, unit type 3 without words", 3, {}, 0,
         R"({"Weighting": "None", "EU": []})", false},
    };
    for (const auto& u : units) {
        sim::VrtMeasInfo f;
        f.weighting = u.weighting;
        f.unit = sim::VrtMeasInfo::Unit{u.type, u.words};
        // Copied so that the lambda holds the value itself. The units array is local and gone by
        // the time a test runs the check, so capturing u by reference would dangle.
        const bool euNone = u.euNone;
        cases.push_back({u.name, extContext(2, 3, card103(6), f.words()), 0, u.json,
                         [euNone](const VRTContextPacket& c) { EXPECT_EQ(c.is_eu_none(), euNone); }});
    }
    {
        sim::VrtMeasInfo f;
        // Measurement info with a zero trigger time still shows both keys as zeros, while
        // no_trigger_timestamp is set. Multifunction info leaves the keys out in that situation.
        f.trigger = sim::VrtMeasInfo::Trigger{0, 0};
        // JSON has no NaN either, so the key stays and its value becomes null.
        f.cjc = std::numeric_limits<float>::quiet_NaN();
        cases.push_back({"measurement info, zero trigger and NaN junction",
                         extContext(9, 3, card103(5), f.words()), 0,
                         R"({"Trigger Timestamp Seconds": 0, "Trigger Timestamp Fraction": 0.0, )"
                         R"("Reference Junction": null})",
                         [](const VRTContextPacket& c) { EXPECT_TRUE(c.no_trigger_timestamp); }});
    }
    // Bit 31 announces no field, so nothing is left undecoded and the packet is no newer revision.
    // The same class with a field, in the next case, is.
    cases.push_back({"frequency info, change indicator only",
                     extContext(3, 6, card103(5), sim::indicator_only(bits({31}))), 0, "{}",
                     [](const VRTContextPacket& c) { EXPECT_FALSE(c.is_newer_revision()); }});
    // The fields of this class are not decoded: the JSON stays empty and the newer-revision mark
    // is what tells the client that something was there.
    cases.push_back({"frequency info with fields", extContext(4, 6, card103(5), sim::indicator_only(bits({29}), {1, 2})),
                     0, "{}", [](const VRTContextPacket& c) { EXPECT_TRUE(c.is_newer_revision()); }});
    cases.push_back({"octave info with a field", extContext(5, 9, card103(5), sim::indicator_only(bits({5}), {1})),
                     0, "{}", [](const VRTContextPacket& c) { EXPECT_TRUE(c.is_newer_revision()); }});
    {
        sim::VrtTachInfo f;
        f.decimation = 4;
        // The holdoff has 20 fraction bits as well: 2^19 / 2^20 = 0.5.
        f.holdoff = 1ULL << 19;
        cases.push_back({"tachometer info", extContext(7, 11, card103(12), f.words()), 0,
                         R"({"Decimation": 4, "Holdoff": 0.5})",
                         [](const VRTContextPacket& c) {
                             EXPECT_EQ(c.decimation, 4u);
                             EXPECT_EQ(c.holdoff, 0.5);
                             EXPECT_EQ(c.channel_name(), "103!TACH2");
                         }});
    }
    {
        sim::VrtMfuncInfo f;
        // The fraction counts billionths here, 500000000 for 0.5, whereas the trigger of
        // measurement info counts picoseconds.
        f.trigger = sim::VrtMfuncInfo::Trigger{3, 500000000};
        f.trigger_source = card103(12);
        // Channel 41 decodes to TACH1 and channel 10 to TACH0. Channel 41 comes twice and the
        // later value wins, 4.0 over 3.5, which leaves two entries. The JSON orders them by
        // channel name, not as sent.
        f.rpm = std::vector<std::pair<std::uint32_t, float>>{
            {card103(41), 3.5f}, {card103(10), 1500.0f}, {card103(41), 4.0f}};
        f.dio = std::vector<std::pair<std::uint32_t, std::uint32_t>>{{card103(1), 5}};
        f.record_count = 3;
        cases.push_back({"multifunction info, every field", extContext(8, 12, card103(0), f.words()), 0,
                         R"({"Trigger Timestamp Seconds": 3, "Trigger Timestamp Fraction": 0.5, )"
                         R"("Trigger Source": "103!TACH2", "RPM": {"103!TACH0": 1500.0, )"
                         R"("103!TACH1": 4.0}, "DIO": {"103!DAC1": 5}})",
                         [](const VRTContextPacket& c) {
                             EXPECT_EQ(c.record_count, 3u);
                             EXPECT_EQ(c.rpm.size(), 2u);
                             EXPECT_EQ(c.channel_name(), "103!MfuncInfo");
                         }});
    }
    {
        sim::VrtMfuncInfo f;
        f.trigger = sim::VrtMfuncInfo::Trigger{0, 0};
        f.trigger_source = card103(0);
        // A list that is present but empty keeps its key, as "RPM": {}. A list that was not sent,
        // such as the DIO one here, has no key.
        f.rpm = std::vector<std::pair<std::uint32_t, float>>{};
        f.record_count = 0;
        cases.push_back({"multifunction info, no trigger time and an empty list",
                         extContext(8, 12, card103(0), f.words()), 0,
                         R"({"Trigger Source": "103!EXT", "RPM": {}})",
                         [](const VRTContextPacket& c) {
                             EXPECT_TRUE(c.no_trigger_timestamp);
                             EXPECT_EQ(c.record_count, 0u);
                         }});
    }
    {
        // JSON has no infinity: the value shows as null instead of losing its key.
        sim::VrtMfuncInfo f;
        // The check is left empty because the JSON says all that this case is about.
        f.rpm = std::vector<std::pair<std::uint32_t, float>>{
            {card103(10), std::numeric_limits<float>::infinity()}};
        cases.push_back({"multifunction info, an infinite RPM",
                         extContext(8, 12, card103(0), f.words()), 0,
                         R"({"RPM": {"103!TACH0": null}})", nullptr});
    }
    // This pair of information and packet class has no decoder, so the field that follows is
    // reported just by the newer-revision mark.
    cases.push_back({"extension context of another class",
                     extContext(1, 2, card103(5), sim::indicator_only(bits({30}), {1})), 0, "{}",
                     [](const VRTContextPacket& c) { EXPECT_TRUE(c.is_newer_revision()); }});
    return cases;
}

// One data packet together with the contexts that came before it. rawArgument is what the caller
// asks for and raw what the packet must answer: it can be true without being asked for, for a DIO
// stream or a context that says there are no units.
struct DataCase
{
    enum Decoding { kSamples, kCarried, kFormat };

    const char* name;
    std::vector<ContextCase> contexts;
    sim::VrtPacketFields data;
    bool rawArgument;
    std::uint16_t expectedCount;
    bool raw;
    // unpack_data_packet at the scale the clients choose: the samples, no
    // value written (a carried class), or the 0x44001 format warning.
    Decoding decoding;
    std::vector<double> samples;
    // The result is 3 with seconds and fraction, 1 with seconds alone and 0 with neither. An
    // output that is not written keeps its -1, which is how seconds and fraction below show it.
    int timestamps;  // unpack_data_timestamps' result, outputs starting at -1
    double seconds, fraction;
    std::string json;
};

inline sim::VrtPacketFields dataOf(unsigned type, std::uint32_t stream, unsigned info,
                                   unsigned packetClass, std::vector<std::uint32_t> payload)
{
    sim::VrtPacketFields f;
    f.type = type;
    f.stream_id = stream;
    f.class_id = sim::VrtClassId{0x00ABCDEF, info, packetClass};
    f.body = std::move(payload);
    return f;
}

// 2^-24, the weight of the lowest bit of a scaled integer sample. As a power of two it multiplies
// without rounding, so the samples can be compared exactly.
constexpr double kTiny = 1.0 / 16777216.0;

inline std::vector<DataCase> data_cases()
{
    std::vector<DataCase> cases;
    const std::vector<ContextCase> contexts = context_cases();

    {
        // Scaled by 2^-24, 1 << 24 becomes 1.0 and -(1 << 25) becomes -2.0; the largest integer
        // and -1 test the two ends of the range.
        sim::VrtPacketFields d =
            dataOf(1, card103(5), 1, 1, sim::int_samples({0x7FFFFFFF, -1, 1 << 24, 0, -(1 << 25)}));
        d.tsi = 1;
        d.integer_timestamp = 42;
        d.tsf = 2;
        d.fractional_timestamp = 500000000000ULL;
        // 0x88 marks calibrated time and signal detected as present, and the value byte 0 makes
        // both false. The count of 1 agrees with the one context given, so no warning follows.
        d.trailer = sim::VrtTrailer{0x88, 0x00, 1}.word();
        // The expected JSON is an array: the contexts' objects first, in their order, then one
        // object for the data packet.
        cases.push_back({"IF data, integers, every prologue field and a trailer",
                         {contexts[0]}, d, false, 0, false, DataCase::kSamples,
                         {2147483647.0 * kTiny, -kTiny, 1.0, 0.0, -2.0}, 3, 42.0, 0.5,
                         "[" + contexts[0].json +
                             R"(, {"Calibrated Time": false, "Signal Detected": false}])"});
    }
    {
        sim::VrtPacketFields d = dataOf(1, card103(5), 9, 13, sim::float_samples({1.0f, -0.5f, 3.25f}));
        d.tsf = 1;  // a sample count: two words, no seconds
        d.fractional_timestamp = 77;
        // 0xFF marks all eight indicators as present, and 0xA5, binary 10100101, gives their
        // values from calibrated time down to sample loss. The trailer announces two contexts but
        // one is supplied, hence the nested warning.
        d.trailer = sim::VrtTrailer{0xFF, 0xA5, 2}.word();
        cases.push_back(
            {"IF data, floats, sample count and a trailer announcing two contexts", {contexts[6]},
             d, false, 0, false, DataCase::kSamples, {1.0, -0.5, 3.25}, 0, -1.0, -1.0,
             "[" + contexts[6].json +
                 R"(, {"Calibrated Time": true, "Valid Data": false, "Reference Lock": true, )"
                 R"("Gain": "Manual", "Signal Detected": false, "Spectrum Inverted": true, )"
                 R"("Over-Range": false, "Sample Loss": true, "WARNING": {"WARNING": )"
                 R"("Missing or unexpected associated context packets", )"
                 R"("Expected Associated Context Packet Count": 2, )"
                 R"("Received Associated Context Packet Count": 1}}])"});
    }
    {
        // The dio flag alone makes the packet raw, though rawArgument is false: 3 and -4 come out
        // unscaled. Its own count warning, 4 against 5, comes in addition to the one that
        // contexts[3] already carries.
        sim::VrtPacketFields d = dataOf(1, card103(0, 0, true), 1, 1, sim::int_samples({3, -4}));
        d.count = 5;
        cases.push_back({"DIO data with context: raw, and a skipped count",
                         {contexts[3]}, d, false, 4, true, DataCase::kSamples, {3.0, -4.0}, 0,
                         -1.0, -1.0,
                         "[" + contexts[3].json +
                             R"(, {"WARNING": {"Channel": "103!DIO", "Packet Type": 1, )"
                             R"("Expected Packet Count": 4, "Actual Packet Count": 5}}])"});
    }
    {
        // A context that declares unit type 0 switches the scaling off. 1 << 24 therefore stays
        // 16777216.0, where the first case turns the same integer into 1.0.
        sim::VrtMeasInfo units;
        units.unit = sim::VrtMeasInfo::Unit{0, {}};
        ContextCase none{"no units", extContext(1, 3, card103(5), units.words()), 0,
                         R"({"EU": "None"})", nullptr};
        sim::VrtPacketFields d = dataOf(1, card103(5), 2, 1, sim::int_samples({1 << 24}));
        cases.push_back({"IF data whose context has no units: raw", {none}, d, false, 0, true,
                         DataCase::kSamples, {16777216.0}, 0, -1.0, -1.0, R"([{"EU": "None"}])"});
    }
    {
        // Time-stamp pairs are no samples, so unpack_data_packet answers with the format warning.
        // With tsi alone the time result is 1 and the fraction keeps its -1.
        sim::VrtPacketFields d = dataOf(3, card103(5), 7, 10,
                                        sim::timestamp_pairs({{5, 500000000}, {-3, 250000000}}));
        d.tsi = 1;
        d.integer_timestamp = 9;
        cases.push_back({"extension data, timestamp pairs, raw argument", {}, d, true, 0, true,
                         DataCase::kFormat, {}, 1, 9.0, -1.0, "[]"});
    }
    {
        sim::VrtPacketFields d = dataOf(3, card103(5), 3, 4, {1, 2, 3, 4});
        // A trailer without any indicator still adds an object, so the JSON is [{}]; the next case
        // has no trailer and gives [].
        d.trailer = sim::VrtTrailer{0, 0, 0}.word();
        cases.push_back({"extension data, complex frequency data", {}, d, false, 0, false,
                         DataCase::kCarried, {}, 0, -1.0, -1.0, "[{}]"});
    }
    {
        sim::VrtPacketFields d = dataOf(3, card103(5), 6, 8, {1, 2});
        cases.push_back({"extension data, third-octave data", {}, d, false, 0, false,
                         DataCase::kCarried, {}, 0, -1.0, -1.0, "[]"});
    }
    return cases;
}

// Decoded packets from encoded fields: over one buffer, or laid into card
// blocks of a few words so that they cross block boundaries.
class PacketMaker
{
public:
    // Blocks of 5 words are shorter than most packets here with a few fields, which forces the
    // splits. Without inBlocks the pool stays unused.
    explicit PacketMaker(bool inBlocks, unsigned blockWords = 5)
        : inBlocks_(inBlocks), pool_(blockWords, 4)
    {
    }

    DescriptorPtr descriptor(const sim::VrtPacketFields& fields)
    {
        return descriptor(sim::encode_wire(fields));
    }
    DescriptorPtr descriptor(const std::vector<std::uint32_t>& wire)
    {
        if (inBlocks_) {
            // One encoded packet must be found as exactly one descriptor. The expectation does not
            // stop the test, so an empty result is returned as null rather than read.
            std::vector<DescriptorPtr> laid = lay_out(pool_, wire);
            EXPECT_EQ(laid.size(), 1u);
            return laid.empty() ? nullptr : laid.front();
        }
        // The words are copied so that the caller's vector may go. A list keeps earlier entries in
        // place when more are added, so the pointers given to earlier descriptors stay good.
        buffers_.push_back(wire);
        return new PacketDescriptor(as_words(buffers_.back()),
                                    static_cast<unsigned>(buffers_.back().size()));
    }

    boost::intrusive_ptr<VRTContextPacket> context(const ContextCase& c)
    {
        // The raw pointer goes straight into the intrusive_ptr, which releases the packet with its
        // last reference.
        return new VRTContextPacket(descriptor(c.fields), c.expectedCount);
    }

    boost::intrusive_ptr<VRTDataPacket> data(const DataCase& c)
    {
        // The contexts are laid out before the data packet, the order in which they would arrive;
        // in block mode they take their space in the pool first.
        context_packet_list contexts;
        for (const ContextCase& cc : c.contexts)
            contexts.push_back(context(cc));
        DescriptorPtr d = descriptor(c.data);
        // Without contexts the constructor that takes no list is used, so the table runs both
        // constructors.
        if (contexts.empty())
            return new VRTDataPacket(d, c.expectedCount, c.rawArgument);
        return new VRTDataPacket(d, contexts, c.expectedCount, c.rawArgument);
    }

private:
    bool inBlocks_;
    CardBuffer pool_;
    std::list<std::vector<std::uint32_t>> buffers_;
};

} // namespace streamTest
