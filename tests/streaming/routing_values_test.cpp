// What a host reads from well-formed streams of the kinds real cards send:
// time stamps of every kind and at their edges, samples of every kind,
// context fields and packet counts, through both read forms. The expected
// values and texts are worked out here from the wire words, not by the
// library's own conversions.
#include "routingTestUtil.h"

#include "streaming/clientQueueInternals.h"

#include "hostLocale.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace {

using namespace routingTest;

// Fills the output buffers before a read, so an element the read left alone still holds -7.0. No
// case expects this value as a sample or a stamp, so it cannot be mistaken for a result.
constexpr double kUnset = -7.0;
// Scaled samples count in steps of 2^-24: the word 1 << 24 reads as 1.0. Dividing a 32-bit word by
// a power of two is exact in a double, so the expected samples carry no rounding of their own.
constexpr double kTwo24 = 16777216.0;

// A real as the metadata text shows it: 17 significant digits, ".0" when
// the digits show neither a point nor an exponent, the exponent without
// '+' and leading zeros.
std::string real(double v)
{
    // Room enough: "%.17g" needs at most 24 characters, for a sign, 17 digits, a point and an
    // exponent such as e-308.
    char b[64];
    // Finite values only, and only under a locale that writes the decimal point as '.', since the
    // search below looks for that character. The case texts meet this because gtest builds the
    // parameter lists when tests are registered, before bothLocales runs.
    std::snprintf(b, sizeof b, "%.17g", v);
    std::string s = b;
    const auto e = s.find('e');
    if (e == std::string::npos) {
        // 1000 prints as "1000" and becomes "1000.0"; 0.25 already has its point and stays as it
        // is.
        if (s.find('.') == std::string::npos)
            s += ".0";
        return s;
    }
    // Example: 2^-20 prints as "9.5367431640625e-07" and comes out as "9.5367431640625e-7".
    std::string mantissa = s.substr(0, e), exponent = s.substr(e + 1);
    std::string sign;
    if (exponent[0] == '-' || exponent[0] == '+') {
        if (exponent[0] == '-')
            sign = "-";
        exponent.erase(0, 1);
    }
    // "%.17g" turns to an exponent only below -4 or from 17 up, so the digits are never all zeros
    // and a nonzero one is always found.
    exponent.erase(0, exponent.find_first_not_of('0'));
    return mantissa + "e" + sign + exponent;
}

std::uint64_t bitsOf(double v)
{
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// ---- packets of channel 1 --------------------------------------------------------

sim::VrtPacketFields context(unsigned count, sim::VrtIfContext c)
{
    // Type 4 is the VRT context packet, the number that the count warnings show as "Packet Type".
    // The count is the four-bit packet counter, so callers keep it within 0 to 15.
    sim::VrtPacketFields f;
    f.type = 4;
    f.stream_id = sid(1);
    f.count = count;
    f.body = c.words();
    return f;
}

// The rate is signed fixed point with 20 fraction bits: 1000LL << 20 reads as 1000.0 Hz, and -1 as
// -2^-20 Hz.
sim::VrtIfContext rate(std::int64_t raw)
{
    sim::VrtIfContext c;
    c.sample_rate = raw;
    return c;
}

// The metadata object that a context packet made with rate(1000LL << 20) gives. Both sides of that
// pair have to change together.
const std::string kRate1000 = R"({"Sample Rate": 1000.0})";

// Takes the raw words, not volts: {1 << 24} reads as 1.0 unless the context packet before it turns
// the engineering units off.
sim::VrtPacketFields ints(unsigned count, const std::vector<std::int32_t>& samples)
{
    return classed(1, sid(1), count, 1, 1, sim::int_samples(samples));
}

// Works on a copy, so one base packet can be stamped in many ways. In VRT terms tsi is 0 for no
// seconds, 1 UTC, 2 GPS and 3 other; tsf is 0 for no fraction, 1 sample count, 2 picoseconds and 3
// a free-running count.
sim::VrtPacketFields stamped(sim::VrtPacketFields f, unsigned tsi, std::uint32_t seconds,
                             unsigned tsf, std::uint64_t fraction)
{
    f.tsi = tsi;
    f.integer_timestamp = seconds;
    f.tsf = tsf;
    f.fractional_timestamp = fraction;
    return f;
}

// The picoseconds as the nearest double of seconds.
double pico(std::uint64_t ps)
{
    // A count below 10^12 and the divisor 10^12 are both exact doubles, so the division rounds
    // just once and gives the nearest double.
    return static_cast<double>(ps) / 1e12;
}

using Stamp = std::optional<double>;  // none: the read leaves the element as it was

// What to feed and what both read forms must return. The cases fill it by position, so a field
// added in the middle shifts the values behind it in each of them.
struct ValueCase
{
    const char* name;
    std::vector<sim::VrtPacketFields> packets;
    std::vector<double> samples;
    // One entry per data packet. If seconds is left empty, neither array is compared, which is how
    // cases about other things skip the stamps; to have the fractions checked, fill both.
    std::vector<Stamp> seconds, fractions;
    std::string metadata;  // the whole text
    // Expected from each of the two reads, not once for both: the error queue is drained after the
    // pointer read and again after the vector read.
    std::vector<Queued> warnings = {};
    unsigned names = 0;    // data packets read; all of channel 1
    unsigned records = 0;  // records read, when not one per data packet
};

// gtest prints the parameter with this when a test fails; without it the output would be a dump of
// the object's bytes.
std::ostream& operator<<(std::ostream& os, const ValueCase& c) { return os << c.name; }

// Builds the whole metadata text from one array per record: {"[a]", "[b]"} gives "[[a], [b]]",
// with the same ", " that the library writes between elements.
std::string joined(std::initializer_list<std::string> arrays)
{
    std::string s;
    for (const auto& a : arrays)
        s += (s.empty() ? "" : ", ") + a;
    return "[" + s + "]";
}

std::vector<ValueCase> timestampCases()
{
    const sim::VrtPacketFields ctx = context(0, rate(1000LL << 20));
    // One sample of 1.0, so the stamp cases differ in nothing but their time stamps.
    const sim::VrtPacketFields one = ints(0, {1 << 24});
    const std::string meta = joined({"[" + kRate1000 + "]"});
    // Arguments follow the wire: kind and value of the seconds, kind and value of the fraction,
    // then what the read must give for each.
    auto single = [&](const char* name, unsigned tsi, std::uint32_t s, unsigned tsf,
                      std::uint64_t f, Stamp es, Stamp ef) {
        return ValueCase{name, {ctx, stamped(one, tsi, s, tsf, f)}, {1.0}, {es}, {ef}, meta, {}, 1};
    };
    // Whether a stamp exists is decided by its kind, not by its value: GpsZero carries zeros under
    // tsi 2 and tsf 2 and must read as 0.0, while NoStamps has the same zeros under kind 0 and
    // must leave the elements alone. The three kinds of seconds read alike.
    std::vector<ValueCase> cases = {
        single("UtcAtTheirTop", 1, 0xFFFFFFFFu, 2, 999999999999ULL, 4294967295.0,
               pico(999999999999ULL)),
        single("GpsZero", 2, 0, 2, 0, 0.0, 0.0),
        single("OtherOnePicosecond", 3, 1, 2, 1, 1.0, pico(1)),
        single("PicosecondsKeepTheirDigits", 1, 12, 2, 123456789012ULL, 12.0,
               pico(123456789012ULL)),
        single("PicosecondsAtTheDoublesEdge", 1, 12, 2, 987654321987ULL, 12.0,
               pico(987654321987ULL)),
        // The long double product rounds to the double next to the
        // nearest one here.
        single("PicosecondsOneStepFromTheNearest", 1, 12, 2, 245430434066ULL, 12.0,
               pico(245430434066ULL)),
        single("FractionWithoutSeconds", 0, 0, 2, 500000000000ULL, std::nullopt, 0.5),
        // Only picoseconds become a fraction: sample counts and free-running
        // counts are left to the host.
        single("SampleCountFraction", 1, 7, 1, 123, 7.0, std::nullopt),
        single("FreeRunningFraction", 1, 7, 3, 123, 7.0, std::nullopt),
        single("NoStamps", 0, 0, 0, 0, std::nullopt, std::nullopt),
    };
    // Records whose packets carry different kinds: each element belongs to
    // its own packet, never to a neighbour's.
    cases.push_back(ValueCase{
        "KindsChangeFromRecordToRecord",
        {ctx, stamped(one, 1, 10, 2, 250000000000ULL), context(1, rate(1000LL << 20)),
         stamped(ints(1, {1 << 24}), 0, 0, 1, 5), context(2, rate(1000LL << 20)),
         stamped(ints(2, {1 << 24}), 2, 30, 0, 0), context(3, rate(1000LL << 20)),
         stamped(ints(3, {1 << 24}), 0, 0, 2, 750000000000ULL)},
        {1.0, 1.0, 1.0, 1.0},
        {10.0, std::nullopt, 30.0, std::nullopt},
        {0.25, std::nullopt, std::nullopt, 0.75},
        joined({"[" + kRate1000 + "]", "[" + kRate1000 + "]", "[" + kRate1000 + "]",
                "[" + kRate1000 + "]"}),
        {},
        4});
    return cases;
}

std::vector<ValueCase> sampleCases()
{
    const sim::VrtPacketFields ctx = context(0, rate(1000LL << 20));
    const std::string meta = joined({"[" + kRate1000 + "]"});
    std::vector<ValueCase> cases;
    // INT32_MIN / 2^24 is -128.0, and INT32_MAX stays one step below 128. The single nullopt is
    // not the same as an empty list: it demands that the stamp elements are left untouched.
    cases.push_back({"IntegerEdges",
                     {ctx, ints(0, {INT32_MIN, INT32_MAX, -1, 0, 1})},
                     {-128.0, 2147483647.0 / kTwo24, -1.0 / kTwo24, 0.0, 1.0 / kTwo24},
                     {std::nullopt},
                     {std::nullopt},
                     meta,
                     {},
                     1});
    // A payload shorter than one four-word group, so the sample comes entirely from the remainder.
    cases.push_back({"OneWord", {ctx, ints(0, {-(1 << 24)})}, {-1.0}, {}, {}, meta, {}, 1});
    {
        // Odd lengths on both sides of the four-word groups.
        std::vector<std::int32_t> words;
        std::vector<double> values;
        // Seven words are one group of four and three left over. Word k is (k - 3) * 3 / 16 when
        // scaled: the first is -9 * 2^20, which reads as -0.5625. Multiplying by 1 << 20 avoids
        // shifting a negative number.
        for (int k = 0; k < 7; ++k) {
            words.push_back((k - 3) * 3 * (1 << 20));
            values.push_back((k - 3) * 3 / 16.0);
        }
        cases.push_back({"OddLength", {ctx, ints(0, words)}, values, {}, {}, meta, {}, 1});
    }
    {
        // Float samples are widened, not divided by 2^24: -1.5f must read as -1.5. The infinities,
        // the smallest denormal and the negative zero have to come through unchanged too.
        const std::vector<float> floats = {std::numeric_limits<float>::quiet_NaN(),
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::denorm_min(),
                                           -0.0f,
                                           FLT_MAX,
                                           -1.5f};
        std::vector<double> values;
        for (float f : floats)
            values.push_back(static_cast<double>(f));
        cases.push_back({"Floats",
                         {ctx, classed(1, sid(1), 0, 9, 13, sim::float_samples(floats))},
                         values,
                         {},
                         {},
                         meta,
                         {},
                         1});
    }
    {
        // A context without engineering units: the words as they are.
        sim::VrtMeasInfo m;
        // Unit mode 0 carries no factors. It shows as "EU": "None" and switches the 2^-24 scaling
        // off, so INT32_MIN reads as -2147483648.0 here and not as -128.0.
        m.unit = sim::VrtMeasInfo::Unit{0, {}};
        cases.push_back({"RawWords",
                         {extContext(sid(1), 0, 1, 3, m.words()), ints(0, {INT32_MIN, -1, 5})},
                         {-2147483648.0, -1.0, 5.0},
                         {},
                         {},
                         joined({R"([{"EU": "None"}])"}),
                         {},
                         1});
    }
    {
        // The trailer follows the payload and is no sample.
        sim::VrtPacketFields data = ints(0, {1 << 24, 2 << 24, 3 << 24});
        sim::VrtTrailer t;
        // A trailer indicator is shown only when its enable bit is set. Calibrated time is enabled
        // and set, so true; sample loss is enabled and clear, so false. The trailer's object
        // follows the context's object in the same record.
        t.enables = 0x81;     // calibrated time, sample loss
        t.indicators = 0x80;  // calibrated time
        t.context_count = 1;
        data.trailer = t.word();
        cases.push_back({"TrailerIsNoSample",
                         {ctx, stamped(data, 1, 3, 2, 0)},
                         {1.0, 2.0, 3.0},
                         {3.0},
                         {0.0},
                         joined({"[" + kRate1000 + R"(, {"Calibrated Time": true, "Sample Loss": false}])"}),
                         {},
                         1});
    }
    {
        // Several context packets of both kinds before the data packet: all
        // of them describe it, in the order they came.
        sim::VrtMeasInfo m;
        // The extension packet has count 0 between the context counts 0 and 1. The expected text
        // holds no warning, so that count must not be taken for a gap in the other packets'
        // counts.
        m.weighting = 1;
        cases.push_back({"SeveralContextPacketsBeforeTheData",
                         {context(0, rate(1000LL << 20)), extContext(sid(1), 0, 1, 3, m.words()),
                          context(1, rate(2000LL << 20)), ints(0, {1 << 23})},
                         {0.5},
                         {},
                         {},
                         joined({"[" + kRate1000 + R"(, {"Weighting": "A"}, {"Sample Rate": 2000.0}])"}),
                         {},
                         1});
    }
    {
        // The largest packet, lying across many card blocks.
        std::vector<std::int32_t> words;
        std::vector<double> values;
        // The size field of a VRT header has 16 bits and counts words, so 65535 is the limit. The
        // 8 are header 1, stream id 1, class id 2, seconds 1, fraction 2 and trailer 1, leaving
        // 65527 samples, again no multiple of four.
        const unsigned payload = 65535 - 8;  // class id, both stamps, trailer
        for (unsigned k = 0; k < payload; ++k) {
            // The odd factor makes all words differ modulo 2^32, so a word lost, doubled or
            // swapped where two blocks meet shows up as a wrong sample.
            const std::int32_t w = static_cast<std::int32_t>(k * 2654435761u);
            words.push_back(w);
            values.push_back(w / kTwo24);
        }
        // The stamps and the trailer must all be present, or the packet falls short of the 65535
        // words reckoned above.
        sim::VrtPacketFields data = stamped(ints(0, words), 1, 9, 2, 1);
        // A trailer of zero is still a trailer: with nothing enabled it gives the empty object {}
        // after the context's object.
        data.trailer = 0;
        cases.push_back({"LargestPacket",
                         {ctx, data},
                         values,
                         {9.0},
                         {pico(1)},
                         joined({"[" + kRate1000 + ", {}]"}),
                         {},
                         1});
    }
    return cases;
}

std::vector<ValueCase> contextCases()
{
    const sim::VrtPacketFields one = ints(0, {1 << 24});
    // Pairs the context packet with one plain data packet, so the record's metadata is exactly the
    // object under test. The text passed in is that object without the record's brackets.
    auto with = [&](const char* name, sim::VrtPacketFields ctx, const std::string& object) {
        return ValueCase{name, {ctx, one}, {1.0}, {}, {}, joined({"[" + object + "]"}), {}, 1};
    };
    std::vector<ValueCase> cases;
    {
        sim::VrtIfContext c;
        // Several fields set here have no entry in the expected text: the reference point, the
        // reference frequency, the gain value, the adjustment, the calibration time and the device
        // identifier. They must still be stepped over at their right length, or the fields after
        // them would be read from the wrong words.
        c.reference_point = 0x12345678;
        c.bandwidth = (3ULL << 19) + 1;  // 1.5 Hz and the smallest step
        c.if_reference_frequency = 1;
        // 0xFFC0 is 65472, and 65472 / 64 gives the 1023.0 of the expected text; it is not read as
        // a negative 16-bit number.
        c.reference_level = 0x0000FFC0;
        c.gain = 0x00010002;
        c.over_range_count = 0xFFFFFFFFu;
        c.sample_rate = -(9LL << 18);  // -2.25 Hz
        c.timestamp_adjustment = 0xFFFFFFFFFFFFFFFFULL;
        c.timestamp_calibration = 77;
        // 800 / 32 gives the 25.0 expected. The upper half is all ones, so a reader that failed to
        // mask it off would show another value.
        c.temperature = 0xFFFF0320;  // 800 in bits 15-0
        c.device_identifier = 5;
        // Enabled: calibrated time (set), gain (manual), over-range (set),
        // sample loss (clear); resampled; associated stream enabled.
        c.state_event = 0x80000000u | 0x00080000u | 0x10000000u | 0x02000000u | 0x00002000u |
                        0x01000000u | 0x80u | 0x1u;
        // Each enable bit stands 12 bits above its indicator: 0x80000000 goes with 0x00080000, and
        // 0x02000000 with 0x00002000. "Gain" comes from these bits and not from the gain field.
        // Sample loss is enabled but clear and gets no entry, whereas a trailer shows it as false.
        cases.push_back(with("IfContextFields", context(0, c),
                             "{\"Bandwidth\": " + real(1.5 + std::ldexp(1.0, -20)) +
                                 ", \"Reference Level\": 1023.0, \"Over-Range Count\": 4294967295"
                                 ", \"Sample Rate\": -2.25, \"Temperature\": 25.0"
                                 ", \"Calibrated Time\": true, \"Gain\": \"Manual\""
                                 ", \"Over-Range\": true, \"Data Resampled\": true"
                                 ", \"Associated Data Stream Enabled\": true}"));
    }
    {
        sim::VrtIfContext c;
        // Both fields are all ones on the wire, but the bandwidth is unsigned and the rate signed.
        // The bandwidth, 2^64 - 1 steps of 2^-20, rounds to 2^44 as a double; the rate is one step
        // below zero.
        c.bandwidth = 0xFFFFFFFFFFFFFFFFULL;
        c.sample_rate = -1;
        cases.push_back(with("FixedPointExtremes", context(0, c),
                             "{\"Bandwidth\": " + real(std::ldexp(1.0, 44)) +
                                 ", \"Sample Rate\": " + real(-std::ldexp(1.0, -20)) + "}"));
    }
    {
        sim::VrtIfContext c;
        c.sample_rate = 1000LL << 20;
        // The stamps stand ahead of the fields; the seconds are a whole number without ".0", while
        // the fraction is a real.
        cases.push_back(with("ContextTimeStamps",
                             stamped(context(0, c), 1, 9, 2, 1),
                             "{\"timestamp_sec\": 9, \"timestamp_frac\": " + real(pico(1)) +
                                 ", \"Sample Rate\": 1000.0}"));
        sim::VrtPacketFields mode = stamped(context(0, c), 1, 9, 2, 1);
        // With the header's mode bit set, an ordinary context object drops its stamps. An event
        // still shows them, as the dropped trigger cases further down expect.
        mode.timestamp_mode = true;
        cases.push_back(with("ContextTimeStampModeHidesThem", mode, kRate1000));
    }
    {
        sim::VrtMeasInfo m;
        // The low byte 0x73 splits into filter 3 and prescaler 7, and 0xAB is the span, 171. The
        // second measurement word gets no entry.
        m.measurement = 0x00AB0073;
        m.measurement2 = 1;
        m.weighting = 3;
        // The factors are unsigned with 24 fraction bits: 0x01000000 is 1.0 and 0xFF800000 is
        // 255.5, not a negative number.
        m.unit = sim::VrtMeasInfo::Unit{3, {0x01000000u, 0xFF800000u}};
        m.trigger = sim::VrtMeasInfo::Trigger{5, 250000000000ULL};
        // JSON has no NaN, so the text has to say null.
        m.cjc = std::numeric_limits<float>::quiet_NaN();
        cases.push_back(with("MeasurementInfo", extContext(sid(1), 0, 1, 3, m.words()),
                             "{\"Filter\": 3, \"Prescaler\": 7, \"Span\": 171"
                             ", \"Weighting\": \"C\", \"EU\": [1.0, 255.5]"
                             ", \"Trigger Timestamp Seconds\": 5"
                             ", \"Trigger Timestamp Fraction\": 0.25"
                             ", \"Reference Junction\": null}"));
        sim::VrtMeasInfo s;
        // Unit mode 1 carries an exponent instead of factors, and 24 is shown as the string
        // "2E-24", not as a number.
        s.unit = sim::VrtMeasInfo::Unit{1, {24}};
        s.cjc = -0.5f;
        cases.push_back(with("MeasurementInfoScale", extContext(sid(1), 0, 2, 3, s.words()),
                             R"({"EU": "2E-24", "Reference Junction": -0.5})"));
    }
    {
        // Reals whose text needs an exponent, or none but the point.
        sim::VrtMeasInfo m;
        // The smallest factor, 2^-24, needs an exponent in the text; the largest stays just below
        // 256 and needs none.
        m.unit = sim::VrtMeasInfo::Unit{3, {1u, 0xFFFFFFFFu}};
        m.cjc = std::numeric_limits<float>::denorm_min();
        cases.push_back(with("MeasurementRealsAtTheirEdges", extContext(sid(1), 0, 9, 3, m.words()),
                             "{\"EU\": [" + real(std::ldexp(1.0, -24)) + ", " +
                                 real(4294967295.0 / kTwo24) + "], \"Reference Junction\": " +
                                 real(std::ldexp(1.0, -149)) + "}"));
        sim::VrtIfContext c;
        // -2^63 steps of 2^-20 are -2^43, which has 13 digits and so prints in full, with ".0" and
        // no exponent.
        c.sample_rate = INT64_MIN;
        cases.push_back(with("MostNegativeSampleRate", context(0, c),
                             "{\"Sample Rate\": " + real(-std::ldexp(1.0, 43)) + "}"));
    }
    {
        sim::VrtTachInfo t;
        t.decimation = 0xFFFFFFFFu;
        t.holdoff = (5ULL << 19) + 1;
        cases.push_back(with("TachometerInfo", extContext(sid(1), 0, 7, 11, t.words()),
                             "{\"Decimation\": 4294967295, \"Holdoff\": " +
                                 real(2.5 + std::ldexp(1.0, -20)) + "}"));
    }
    {
        sim::VrtIfContext c;
        c.sample_rate = 1000LL << 20;
        // A context stamp whose fraction is a sample count shows 0.0 beside its seconds instead of
        // leaving the entry out. For a data packet the same kind leaves the fraction unwritten.
        sim::VrtPacketFields counted = stamped(context(0, c), 1, 9, 1, 77);
        cases.push_back(with("ContextSampleCountFractionShowsZero", counted,
                             "{\"timestamp_sec\": 9, \"timestamp_frac\": 0.0"
                             ", \"Sample Rate\": 1000.0}"));
    }
    {
        // Fields of a newer revision: what is known is shown, and the read
        // warns once for the data packet.
        sim::VrtIfContext c;
        c.sample_rate = 1000LL << 20;
        // The sample rate has to be read correctly although an indicator bit unknown to the reader
        // is set beside it.
        c.other_indicators = 1u << 10;
        ValueCase v = with("NewerRevision", context(0, c), kRate1000);
        v.warnings = {{0x00044001, "A newer revision of the VRT Packet Format has been detected "
                                   "- it is advisable to upgrade this product"}};
        cases.push_back(v);
    }
    {
        // Multifunction info comes as a record of its own, without data.
        sim::VrtMfuncInfo m;
        // The trigger fraction is in nanoseconds here: 250000000 is 0.25 s. VrtMeasInfo::Trigger
        // above takes picoseconds for the same quarter second.
        m.trigger = sim::VrtMfuncInfo::Trigger{5, 250000000};
        m.trigger_source = sid(12);
        // The pairs go out with channel 41 before channel 10, yet the text lists TACH0 before
        // TACH1: the order of the names counts, not that of the wire.
        m.rpm = std::vector<std::pair<std::uint32_t, float>>{{sid(41), -2.0f}, {sid(10), 1.5f}};
        m.dio = std::vector<std::pair<std::uint32_t, std::uint32_t>>{{sid(3), 0xFFFFFFFFu}};
        m.record_count = 1;
        cases.push_back({"MultifunctionInfo",
                         {extContext(sid(1), 0, 8, 12, m.words())},
                         {},
                         {},
                         {},
                         R"([[{"Trigger Timestamp Seconds": 5, "Trigger Timestamp Fraction": 0.25, )"
                         R"("Trigger Source": "103!TACH2", "RPM": {"103!TACH0": 1.5, "103!TACH1": -2.0}, )"
                         R"("DIO": {"103!DAC3": 4294967295}}]])",
                         {},
                         0,
                         1});
    }
    {
        // A dropped trigger: an event record of its own; the time stamps
        // stand first, or just before the event when the header's mode bit
        // holds them back.
        sim::VrtIfContext c;
        // Bit 2 is the dropped trigger. The other two bits are the enable and the indicator of
        // calibrated time, which shows where the stamps stand relative to an ordinary field.
        c.state_event = 0x80000000u | 0x00080000u | 0x4u;
        for (bool mode : {false, true}) {
            sim::VrtPacketFields f = stamped(context(0, c), 1, 9, 2, 500000000000ULL);
            f.timestamp_mode = mode;
            // gtest needs a different name for each case of an instantiation, so the loop cannot
            // use one name for both modes.
            cases.push_back({mode ? "TriggerDroppedStampsWithTheEvent" : "TriggerDropped",
                             {f},
                             {},
                             {},
                             {},
                             mode ? R"([[{"Calibrated Time": true, "timestamp_sec": 9, )"
                                    R"("timestamp_frac": 0.5, "Trigger Dropped": "103!CH1"}]])"
                                  : R"([[{"timestamp_sec": 9, "timestamp_frac": 0.5, )"
                                    R"("Calibrated Time": true, "Trigger Dropped": "103!CH1"}]])",
                             {},
                             0,
                             1});
        }
    }
    // A field that changes between two data packets shows in the second
    // record only.
    cases.push_back({"ChangeShowsInTheLaterRecordOnly",
                     {context(0, rate(1000LL << 20)), ints(0, {1 << 24}),
                      context(1, rate((2000LL << 20) + 1)), ints(1, {2 << 24})},
                     {1.0, 2.0},
                     {},
                     {},
                     joined({"[" + kRate1000 + "]",
                             "[{\"Sample Rate\": " + real(2000.0 + std::ldexp(1.0, -20)) + "}]"}),
                     {},
                     2});
    return cases;
}

// ---- packet counts -------------------------------------------------------------

std::vector<ValueCase> countCases()
{
    std::vector<ValueCase> cases;
    {
        // 40 records: every count from 0 to 15 and round again, no warning.
        ValueCase c{"CountsWrapWithoutWarning", {}, {}, {}, {}, "", {}, 40};
        std::string meta;
        // The sample of record k reads as k, so a lost or swapped record shows in the values as
        // well. The shift stays in range: 39 << 24 is below 2^31.
        for (unsigned k = 0; k < 40; ++k) {
            c.packets.push_back(context(k % 16, rate(1000LL << 20)));
            c.packets.push_back(ints(k % 16, {static_cast<std::int32_t>(k) << 24}));
            c.samples.push_back(k);
            // The first record opens the outer array and the later ones add a comma; the closing
            // bracket comes after the loop.
            meta += (meta.empty() ? "[" : ", ") + ("[" + kRate1000 + "]");
        }
        c.metadata = meta + "]";
        cases.push_back(c);
    }
    {
        // Data counts 14, 15, 0 then 3: the gap is reported with the packet
        // after it, once; the count then goes on from there.
        ValueCase c{"GapAcrossTheWrapIsReportedOnce", {}, {}, {}, {}, "", {}, 5};
        const unsigned counts[] = {14, 15, 0, 3, 4};
        std::string meta;
        for (unsigned k = 0; k < 5; ++k) {
            // The context counts run on without a gap, 14, 15, 0, 1, 2, so the warning can only
            // come from the data counts.
            c.packets.push_back(context((14 + k) % 16, rate(1000LL << 20)));
            c.packets.push_back(ints(counts[k], {1 << 24}));
            c.samples.push_back(1.0);
            std::string record = "[" + kRate1000;
            // After count 0 the reader expects 1 and gets 3. The warning is an object of its own
            // behind the context's object, and the 4 that follows is in step again.
            if (k == 3)
                record += R"(, {"WARNING": {"Channel": "103!CH1", "Packet Type": 1, )"
                          R"("Expected Packet Count": 1, "Actual Packet Count": 3}})";
            meta += (meta.empty() ? "[" : ", ") + record + "]";
        }
        c.metadata = meta + "]";
        cases.push_back(c);
    }
    {
        // A context packet that skipped counts says so in its own object.
        ValueCase c{"ContextGapIsReportedInItsObject", {}, {1.0, 1.0}, {}, {}, "", {}, 2};
        // Context count 15 is followed by 2 where the wrap calls for 0. The data counts 15 and 0
        // are in step, so nothing is reported for them. The warning stands inside the context's
        // object, ahead of its fields.
        c.packets = {context(15, rate(1000LL << 20)), ints(15, {1 << 24}),
                     context(2, rate(1000LL << 20)), ints(0, {1 << 24})};
        c.metadata = "[[" + kRate1000 +
                     R"(], [{"WARNING": {"Channel": "103!CH1", "Packet Type": 4, )"
                     R"("Expected Packet Count": 0, "Actual Packet Count": 2}, )"
                     R"("Sample Rate": 1000.0}]])";
        cases.push_back(c);
    }
    return cases;
}

// ---- the reads -------------------------------------------------------------------

class StreamValues : public ::testing::TestWithParam<ValueCase>
{
protected:
    // Every sample as it was widened, NaN and the sign of zero included.
    static void expectSamples(const std::vector<double>& expected, const double* got,
                              const char* form)
    {
        // The pointer carries no length, so callers check the sample count first. ASSERT leaves
        // this helper at the first difference, which keeps a broken LargestPacket from printing
        // thousands of failures.
        for (std::size_t k = 0; k < expected.size(); ++k)
            ASSERT_EQ(bitsOf(expected[k]), bitsOf(got[k]))
                << form << " sample " << k << ": " << got[k] << " for " << expected[k];
    }
    // A fraction may stand one step of the double from the nearest one: the
    // picoseconds still come back from it whole.
    static void expectStamps(const std::vector<Stamp>& expected, const double* got,
                             double unwritten, const char* what, bool fraction)
    {
        for (std::size_t k = 0; k < expected.size(); ++k) {
            // A stamp the packet lacks must equal what the element held before: kUnset in the
            // pointer form, 0.0 in vectors that started empty.
            const double want = expected[k].value_or(unwritten);
            if (bitsOf(want) == bitsOf(got[k]))
                continue;
            // Fractions lie from 0 up to 1, so stepping towards 2.0 and towards -1.0 gives the
            // neighbours above and below. One step is at most about 1.1e-16, far less than half a
            // picosecond. Seconds and absent stamps get no such margin.
            EXPECT_TRUE(fraction && expected[k] && (got[k] == std::nextafter(want, 2.0) ||
                                        got[k] == std::nextafter(want, -1.0)))
                << what << " " << k << ": " << real(got[k]) << " for " << real(want);
        }
    }
};

// Comma-separated, without a comma at the end; for no data packets the text is empty.
std::string names(unsigned n)
{
    std::string s;
    for (unsigned k = 0; k < n; ++k)
        s += (k ? "," : "") + std::string("103!CH1");
    return s;
}

// Three clients on one stream each queue the same records, so the pointer read, the vector read
// and the packets' own JSON can be checked against one case without taking records from each
// other.
TEST_P(StreamValues, BothReadFormsGiveTheValuesOfTheWire)
{
    const ValueCase& c = GetParam();
    // The texts are the same whatever locale the host chose.
    hostLocale::bothLocales([&](const char* locale) {
        SCOPED_TRACE(locale);
        // Made anew for each locale: the second pass sends the same packet counts again, and after
        // the first pass they could look like gaps. The error queue starts empty this way too.
        Rig rig;
        // All three clients exist before the feed, so each receives the complete stream.
        Ptr<DigitizerClient> pointer = rig.client<DigitizerClient>({id(1)});
        Ptr<DigitizerClient> vector = rig.client<DigitizerClient>({id(1)});
        Ptr<DigitizerClient> tree = rig.client<DigitizerClient>({id(1)});
        std::vector<std::uint32_t> words;
        for (const auto& p : c.packets)
            sim::append_wire(words, p);
        rig.feed(words);
        const unsigned records = static_cast<unsigned>(vector->record_count());
        // A case that leaves records at 0 expects one record per data packet. Cases made only of
        // events or multifunction info have no data packet and must set it.
        ASSERT_EQ(c.records ? c.records : c.names, records);

        // Pointer form.
        std::vector<double> samples(c.samples.size() + 4, kUnset);
        // The spare elements catch writes past the end, and they keep the buffers from being empty
        // in cases without a data packet.
        std::vector<double> seconds(records + 2, kUnset), fractions(records + 2, kUnset);
        std::vector<char> nameText(16 * records + 16), metadata(c.metadata.size() + 64);
        // Each size goes in as the capacity and comes back as the amount filled, so each array
        // needs a variable of its own, set again before any further read.
        unsigned namesSize = static_cast<unsigned>(nameText.size());
        unsigned metadataSize = static_cast<unsigned>(metadata.size());
        unsigned samplesCount = static_cast<unsigned>(samples.size());
        unsigned secondsCount = static_cast<unsigned>(seconds.size());
        unsigned fractionsCount = secondsCount;
        // 64 is more than the 40 records of the longest case, so one call must return all that is
        // queued.
        EXPECT_EQ(static_cast<int>(records),
                  pointer->read_records(64, nameText.data(), namesSize, samples.data(),
                                        samplesCount, seconds.data(), secondsCount,
                                        fractions.data(), fractionsCount, metadata.data(),
                                        metadataSize));
        EXPECT_EQ(c.samples.size(), samplesCount);
        expectSamples(c.samples, samples.data(), "pointer");
        EXPECT_EQ(kUnset, samples[c.samples.size()]);
        // Stamps are counted per data packet, not per record: an event record adds to the return
        // value but to neither count.
        EXPECT_EQ(c.names, secondsCount);
        EXPECT_EQ(c.names, fractionsCount);
        if (!c.seconds.empty()) {
            expectStamps(c.seconds, seconds.data(), kUnset, "pointer seconds", false);
            expectStamps(c.fractions, fractions.data(), kUnset, "pointer fraction", true);
        }
        EXPECT_EQ(names(c.names), std::string(nameText.data()));
        EXPECT_EQ(c.metadata, std::string(metadata.data()));
        // The size returned is the length of the text without its terminating null.
        EXPECT_EQ(c.metadata.size(), metadataSize);
        // Draining here also empties the queue, so the check after the vector read sees only what
        // that read reported.
        EXPECT_EQ(c.warnings, drain(rig.errors));

        // Vector form, from empty vectors: an element no packet stamps is 0.
        std::string vnames, vmetadata;
        std::vector<double> vsamples, vseconds, vfractions;
        EXPECT_EQ(static_cast<int>(records),
                  vector->read_records(64, vnames, vsamples, vseconds, vfractions, vmetadata));
        // Has to come before the comparison, which indexes the vector's storage by the expected
        // length.
        ASSERT_EQ(c.samples.size(), vsamples.size());
        expectSamples(c.samples, vsamples.data(), "vector");
        ASSERT_EQ(c.names, vseconds.size());
        ASSERT_EQ(c.names, vfractions.size());
        if (!c.seconds.empty()) {
            expectStamps(c.seconds, vseconds.data(), 0.0, "vector seconds", false);
            expectStamps(c.fractions, vfractions.data(), 0.0, "vector fraction", true);
        }
        EXPECT_EQ(names(c.names), vnames);
        EXPECT_EQ(c.metadata, vmetadata);
        EXPECT_EQ(c.warnings, drain(rig.errors));

        // The packets' own JSON arrays give the same text.
        std::vector<record> held;
        // json_array_append takes a reference of its own to what it appends, so json_decref at the
        // end gives back only this array's share and the packets keep theirs.
        jansson::json_t* arrays = json_array();
        while (tree->record_count() > 0) {
            held.push_back(popRecord(*tree));
            for (const auto& packet : held.back())
                json_array_append(arrays, packet->get_json());
        }
        // EXPECT and not ASSERT: a failed ASSERT would leave the lambda before the array is
        // released.
        EXPECT_EQ(c.metadata, serialize_json(arrays, nullptr));
        json_decref(arrays);
    });
}

// gtest accepts only letters, digits and underscores here, so a ValueCase name cannot hold spaces
// or hyphens.
std::string caseName(const ::testing::TestParamInfo<ValueCase>& info)
{
    return info.param.name;
}

// The instantiation names become the prefix of the test names, as in TimeStamps/StreamValues, so
// one group can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(TimeStamps, StreamValues, ::testing::ValuesIn(timestampCases()), caseName);
INSTANTIATE_TEST_SUITE_P(Samples, StreamValues, ::testing::ValuesIn(sampleCases()), caseName);
INSTANTIATE_TEST_SUITE_P(ContextFields, StreamValues, ::testing::ValuesIn(contextCases()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(PacketCounts, StreamValues, ::testing::ValuesIn(countCases()), caseName);

} // namespace

namespace {

// Cold-junction values beside the data: the value as the card sent it, the
// seconds and picoseconds of its own context packet, in the order the
// context packets came.
struct CjcCase
{
    float value;
    unsigned tsi;
    std::uint32_t seconds;
    unsigned tsf;
    std::uint64_t picoseconds;
    // A stamp that is missing or not in picoseconds is expected as 0.0 in both read forms. That
    // differs from the data stamps, which the pointer form leaves unwritten.
    double expectSeconds, expectFraction;
};

TEST(StreamValuesCjc, ValuesAndStampsOfEachContextPacketInOrder)
{
    const std::vector<CjcCase> cases = {
        {21.5f, 1, 0xFFFFFFFFu, 2, 999999999999ULL, 4294967295.0, pico(999999999999ULL)},
        {-0.0f, 0, 0, 2, 1, 0.0, pico(1)},
        {std::numeric_limits<float>::quiet_NaN(), 2, 7, 1, 99, 7.0, 0.0},
        {std::numeric_limits<float>::denorm_min(), 0, 0, 0, 0, 0.0, 0.0},
        {-std::numeric_limits<float>::infinity(), 3, 1, 2, 500000000000ULL, 1.0, 0.5},
    };
    Rig rig;
    Ptr<DigitizerClient> pointer = rig.client<DigitizerClient>({id(1)});
    Ptr<DigitizerClient> vector = rig.client<DigitizerClient>({id(1)});
    std::vector<sim::VrtPacketFields> packets;
    unsigned count = 0;
    for (const CjcCase& c : cases) {
        sim::VrtMeasInfo m;
        // Only the junction value is set, so the context packet brings nothing else that could
        // reach the metadata.
        m.cjc = c.value;
        packets.push_back(stamped(extContext(sid(1), count++ % 16, 1, 3, m.words()), c.tsi,
                                  c.seconds, c.tsf, c.picoseconds));
    }
    // The data packet comes last because the context packets before it describe it: all five
    // belong to its single record.
    packets.push_back(ints(0, {1 << 24}));
    std::vector<std::uint32_t> words;
    for (const auto& p : packets)
        sim::append_wire(words, p);
    rig.feed(words);
    const std::size_t n = cases.size();

    std::vector<double> samples(4, kUnset), seconds(4, kUnset), fractions(4, kUnset);
    // One element more than there are context packets; the last must still hold kUnset after the
    // read.
    std::vector<double> values(n + 1, kUnset), cjcSeconds(n + 1, kUnset),
        cjcFractions(n + 1, kUnset);
    std::vector<char> names(64), metadata(64), cjcNames(128);
    unsigned namesSize = 64, metadataSize = 64, cjcNamesSize = 128, samplesCount = 4,
             secondsCount = 4, fractionsCount = 4, cjcCount = static_cast<unsigned>(n + 1),
             cjcSecondsCount = cjcCount, cjcFractionsCount = cjcCount;
    // One record yields five junction values: their arrays are counted per context packet, apart
    // from the record, sample and stamp counts.
    ASSERT_EQ(1, pointer->read_records_with_cjc(
                     4, names.data(), namesSize, samples.data(), samplesCount, seconds.data(),
                     secondsCount, fractions.data(), fractionsCount, metadata.data(),
                     metadataSize, cjcNames.data(), cjcNamesSize, values.data(), cjcCount,
                     cjcSeconds.data(), cjcSecondsCount, cjcFractions.data(), cjcFractionsCount));
    EXPECT_EQ(n, cjcCount);
    // Values handed out through the junction arrays are not repeated in the metadata, where a
    // plain read shows them as "Reference Junction".
    EXPECT_EQ(std::string(metadata.data()), "");
    EXPECT_EQ(samples[0], 1.0);

    std::string vnames, vmetadata, vcjcNames;
    std::vector<double> vsamples, vseconds, vfractions, vvalues, vcjcSeconds, vcjcFractions;
    ASSERT_EQ(1, vector->read_records_with_cjc(4, vnames, vsamples, vseconds, vfractions,
                                               vmetadata, vcjcNames, vvalues, vcjcSeconds,
                                               vcjcFractions));
    ASSERT_EQ(n, vvalues.size());
    ASSERT_EQ(n, vcjcSeconds.size());
    ASSERT_EQ(n, vcjcFractions.size());

    std::string expectNames;
    for (std::size_t k = 0; k < n; ++k) {
        SCOPED_TRACE("context packet " + std::to_string(k));
        expectNames += (k ? "," : "") + std::string("103!CH1");
        const double value = static_cast<double>(cases[k].value);
        // Compared by bits, because the cases include a NaN and a negative zero.
        EXPECT_EQ(bitsOf(value), bitsOf(values[k]));
        EXPECT_EQ(bitsOf(value), bitsOf(vvalues[k]));
        EXPECT_EQ(cases[k].expectSeconds, cjcSeconds[k]);
        EXPECT_EQ(cases[k].expectSeconds, vcjcSeconds[k]);
        // The margin covers one step of a double below 1, about 1.1e-16. The seconds are whole
        // numbers and must match exactly.
        EXPECT_NEAR(cases[k].expectFraction, cjcFractions[k], 2e-16);
        EXPECT_NEAR(cases[k].expectFraction, vcjcFractions[k], 2e-16);
    }
    EXPECT_EQ(kUnset, values[n]);
    EXPECT_EQ(expectNames, std::string(cjcNames.data()));
    EXPECT_EQ(expectNames, vcjcNames);
    EXPECT_EQ("", vmetadata);
}

} // namespace

namespace {

// A digital IO stream's words are levels, not volts: read as they are.
TEST(StreamValuesDio, WordsComeUnscaledInBothForms)
{
    Rig rig;
    Ptr<DioClient> pointer = rig.client<DioClient>({id(0, 0, true)});
    Ptr<DioClient> vector = rig.client<DioClient>({id(0, 0, true)});
    sim::VrtPacketFields ctx = ifContext(sid(0, 0, true), 0);
    // The last two arguments are the stamp: 4 s and a quarter second in picoseconds.
    sim::VrtPacketFields data = ifData(sid(0, 0, true), 0, {INT32_MIN, -1, INT32_MAX, 0, 1}, 4,
                                       250000000000ULL);
    rig.feed({ctx, data});
    const std::vector<double> expected = {-2147483648.0, -1.0, 2147483647.0, 0.0, 1.0};

    std::vector<double> samples(6, kUnset), seconds(2, kUnset), fractions(2, kUnset);
    std::vector<char> names(32), metadata(64);
    // The capacities are passed as plain numbers here, so no filled counts come back; the
    // untouched sixth sample shows where writing stopped.
    ASSERT_EQ(1, pointer->read_records(4, names.data(), 32, samples.data(), 6, seconds.data(), 2,
                                       fractions.data(), 2, metadata.data(), 64));
    EXPECT_EQ(std::vector<double>(samples.begin(), samples.begin() + 5), expected);
    EXPECT_EQ(kUnset, samples[5]);
    EXPECT_EQ(4.0, seconds[0]);
    EXPECT_EQ(0.25, fractions[0]);
    EXPECT_EQ("103!DIO", std::string(names.data()));
    EXPECT_EQ(R"([[{"Sample Rate": 1000.0}]])", std::string(metadata.data()));

    std::string vnames, vmetadata;
    std::vector<double> vsamples, vseconds, vfractions;
    ASSERT_EQ(1, vector->read_records(4, vnames, vsamples, vseconds, vfractions, vmetadata));
    // INT32_MIN gives -2147483648.0, where a digitizer channel with units would give -128.0.
    EXPECT_EQ(expected, vsamples);
    EXPECT_EQ(std::vector<double>{4.0}, vseconds);
    EXPECT_EQ(std::vector<double>{0.25}, vfractions);
    EXPECT_EQ("103!DIO", vnames);
}

// Tachometer pairs: the value as a signed word, the time in seconds from
// its nanoseconds.
TEST(StreamValuesTach, PairsGiveSignedValuesAndSecondsFromNanoseconds)
{
    Rig rig;
    Ptr<TachClient> client = rig.client<TachClient>({id(10)});
    const std::vector<std::pair<std::int32_t, std::uint32_t>> pairs = {
        {INT32_MIN, 0}, {INT32_MAX, 999999999}, {-1, 500000000}, {0, 1}};
    // Four pairs in one packet and one in the next: a single read has to go on across the packet
    // boundary.
    rig.feed({tachData(sid(10), 0, pairs), tachData(sid(10), 1, {{7, 123456789}})});
    std::vector<double> values, times;
    // Counts pairs, not packets; asking for more than are queued returns what is there.
    ASSERT_EQ(5, client->read_tach(100, values, times));
    ASSERT_EQ(5u, values.size());
    ASSERT_EQ(5u, times.size());
    const std::vector<double> expectValues = {-2147483648.0, 2147483647.0, -1.0, 0.0, 7.0};
    // The nanoseconds of both packets in the order sent; the expected time of each pair is this
    // number divided by 10^9.
    const std::vector<std::uint32_t> ns = {0, 999999999, 500000000, 1, 123456789};
    EXPECT_EQ(expectValues, values);
    for (std::size_t k = 0; k < ns.size(); ++k)
        EXPECT_NEAR(ns[k] / 1e9, times[k], 2e-16) << "pair " << k;
}

} // namespace
