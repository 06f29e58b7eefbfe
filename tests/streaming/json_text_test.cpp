// The metadata text the reads write straight from a packet's fields must be,
// byte for byte, the dump of the JSON the packet builds: over the decoding
// tables, over values that print in unusual forms (exponents, -0, the
// largest and smallest floats, NaN and infinities, names set twice) and
// over many pseudo-random packets of every class.
#include "streaming/streamExceptions.h"
#include "streaming/vrtPacket.h"
#include "values/jansson_utils.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace streamTest;
using DataPtr = boost::intrusive_ptr<VRTDataPacket>;
using ContextPtr = boost::intrusive_ptr<VRTContextPacket>;

// Gives the side the written text is compared with: the dump of a JSON tree that the packet has
// already built.
std::string tree(jansson::json_t* json)
{
    return jansson::json_to_string(json);
}

// The text is appended to a string that already holds "prefix", so a write that cleared or
// overwrote its target would show. The return value must be true exactly when something was
// appended. A packet with nothing to show appends nothing, and "{}" stands in for it here because
// that is how an empty object dumps.
std::string written(VRTContextPacket& c)
{
    std::string text = "prefix";
    const bool any = c.append_json_text(text);
    EXPECT_EQ(text.compare(0, 6, "prefix"), 0);
    text.erase(0, 6);
    EXPECT_EQ(any, !text.empty());
    return any ? text : "{}";
}

// Same checks as for a context packet, but an empty result stands for "[]", since a data packet's
// JSON is an array. Passing true for with_cjc pairs with get_json(), false with
// get_non_cjc_json().
std::string written(VRTDataPacket& d, bool with_cjc)
{
    std::string text = "prefix";
    const bool any = d.append_json_text(text, with_cjc);
    EXPECT_EQ(text.compare(0, 6, "prefix"), 0);
    text.erase(0, 6);
    EXPECT_EQ(any, !text.empty());
    return any ? text : "[]";
}

// Copies the bytes instead of casting, because a cast would convert the value: 0.1f would become
// 0, while its bit pattern is 0x3DCCCCCD.
std::uint32_t floatBits(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Context packets whose values print in the forms the dump has to get right.
std::vector<sim::VrtPacketFields> hardContexts()
{
    std::vector<sim::VrtPacketFields> cases;
    const float floats[] = {-0.0f,
                            0.1f,
                            1e-5f,
                            1e20f,
                            123456789.0f,
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::infinity()};
    // Each float gets a packet of its own with no other field set, so a failing index points at
    // one value.
    for (float f : floats) {
        sim::VrtMeasInfo m;
        m.cjc = f;
        cases.push_back(extContext(1, 3, card103(5), m.words()));
    }
    {
        // RPM values, two ids with one name (channels 15 and 45 are both
        // TACH5; so are two sub-channels of one channel) and DIO words.
        sim::VrtMfuncInfo f;
        std::vector<std::pair<std::uint32_t, float>> rpm;
        // The eleven floats land on channels 10 to 20, so channel 15 carries denorm_min. The 7.0
        // added below for channel 45 then meets it under the same name.
        for (unsigned k = 0; k < sizeof floats / sizeof floats[0]; ++k)
            rpm.push_back({card103(10 + k), floats[k]});
        rpm.push_back({card103(45), 7.0f});
        // Sub-channel 2 goes in before sub-channel 1, so a writer that sorted the ids instead of
        // keeping packet order could pick a different value for the shared name.
        rpm.push_back({card103(30, 2), 8.0f});
        rpm.push_back({card103(30, 1), 9.0f});
        f.rpm = std::move(rpm);
        f.dio = std::vector<std::pair<std::uint32_t, std::uint32_t>>{
            {card103(3), 0xFFFFFFFFu}, {card103(3, 1), 0}, {card103(2), 1}};
        f.trigger = sim::VrtMfuncInfo::Trigger{0xFFFFFFFFu, 1};
        f.trigger_source = card103(0);
        cases.push_back(extContext(8, 12, card103(0), f.words()));
        // The RPM and DIO lists stay in f from the packet above; only the trigger and its source
        // change. The new source, channel 45, is one of the two that share a name.
        f.trigger = sim::VrtMfuncInfo::Trigger{7, 999999999};
        f.trigger_source = card103(45);
        cases.push_back(extContext(8, 12, card103(0), f.words()));
    }
    {
        // Units: tiny and large scale words, the 2E- form, an empty list.
        for (const sim::VrtMeasInfo::Unit& unit :
             {sim::VrtMeasInfo::Unit{3, {1, 0xFFFFFFFFu, 0, 3, 1u << 24}},
              sim::VrtMeasInfo::Unit{3, {}}, sim::VrtMeasInfo::Unit{1, {0xFFFFFFFFu}},
              sim::VrtMeasInfo::Unit{1, {}}, sim::VrtMeasInfo::Unit{9, {}}}) {
            // Every unit, including those with an empty list, travels with the same trigger,
            // weighting and measurement, so the text around the unit is tested too.
            sim::VrtMeasInfo m;
            m.unit = unit;
            m.trigger = sim::VrtMeasInfo::Trigger{1, 1};
            m.weighting = 0xFF01;
            m.measurement = 0xFFFFFFFFu;
            cases.push_back(extContext(2, 3, card103(5, 3), m.words()));
        }
    }
    {
        // Holdoff and the widest fixed-point fields; the time stamps set a
        // second and third time by a dropped trigger and an overflow.
        sim::VrtTachInfo t;
        t.decimation = 0xFFFFFFFFu;
        t.holdoff = ~0ULL;
        cases.push_back(extContext(7, 11, card103(12), t.words()));
        t.holdoff = 1;
        cases.push_back(extContext(7, 11, card103(39), t.words()));

        sim::VrtIfContext f;
        f.bandwidth = ~0ULL;
        f.sample_rate = std::numeric_limits<std::int64_t>::min();
        f.reference_level = 0xFFFF;
        f.temperature = 1;
        f.over_range_count = 0xFFFFFFFFu;
        f.state_event = 0xFFFFFFFFu;
        // Gives four packets, two for each mode. push_back copies p, so the later change of its
        // time stamp leaves the packet already stored as it was.
        for (bool mode : {false, true}) {
            sim::VrtPacketFields p = makeContext(4, card103(31, 255), f.words());
            p.timestamp_mode = mode;
            p.tsi = 1;
            p.integer_timestamp = 0xFFFFFFFFu;
            p.tsf = 2;
            p.fractional_timestamp = 999999999999ULL;
            cases.push_back(p);
            p.tsf = 1;
            p.fractional_timestamp = ~0ULL;
            cases.push_back(p);
        }
        // Only these two fields become small; the reference level, temperature and counters keep
        // the values set above.
        f.sample_rate = 1;
        f.bandwidth = 3;
        cases.push_back(makeContext(4, card103(0, 0, true), f.words()));
    }
    return cases;
}

// The hard cases come first, then the table. RandomPackets draws its starting packets from this
// list by index, so adding or moving a case changes which packets the fixed seeds produce.
std::vector<sim::VrtPacketFields> allContexts()
{
    std::vector<sim::VrtPacketFields> all = hardContexts();
    for (const ContextCase& c : context_cases())
        all.push_back(c.fields);
    return all;
}

// The same packet twice: one writes its text, the other builds its JSON.
struct Twins
{
    PacketMaker maker{false};

    // Each call makes a new packet from the same words, so nothing one twin builds or stores in
    // its packet object reaches the other.
    ContextPtr context(const std::vector<std::uint32_t>& wire, std::uint16_t expected)
    {
        return new VRTContextPacket(maker.descriptor(wire), expected);
    }
};

// Two packets are needed because a packet that has built its object writes that object from then
// on. With one packet, the text path might never read the fields itself.
void expectSameContext(Twins& twins, const std::vector<std::uint32_t>& wire,
                       std::uint16_t expected)
{
    ContextPtr text = twins.context(wire, expected);
    ContextPtr json = twins.context(wire, expected);
    EXPECT_EQ(written(*text), tree(json->get_json(true)));
    // Compared after both reads, so it covers what writing the text and building the JSON each
    // leave in the flag.
    EXPECT_EQ(text->is_newer_revision(), json->is_newer_revision());
}

TEST(JsonText, ContextPacketsOfTheTablesAndHardValues)
{
    Twins twins;
    const std::vector<sim::VrtPacketFields> all = allContexts();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The trace shows the index into allContexts(), where the hard cases come before those of
        // the table.
        SCOPED_TRACE(i);
        for (std::uint16_t expected : {0, 1, 15})
            expectSameContext(twins, sim::encode_wire(all[i]), expected);
    }
}

TEST(JsonText, DataPacketsOfTheTableBothForms)
{
    PacketMaker maker(true);
    for (const DataCase& c : data_cases()) {
        SCOPED_TRACE(c.name);
        DataPtr text = maker.data(c), json = maker.data(c);
        EXPECT_EQ(written(*text, true), tree(json->get_json()));
        EXPECT_EQ(written(*text, false), tree(json->get_non_cjc_json()));
        // The table's own string is checked as well, since the two paths could agree on the same
        // wrong text. This write also follows one without the cold-junction value, which must not
        // have changed the packet.
        EXPECT_EQ(written(*text, true), c.json);
    }
}

// An object already built is what the text shows, even when its first
// request left out the cold-junction value.
TEST(JsonText, AnObjectBuiltBeforeIsWrittenAsItIs)
{
    Twins twins;
    sim::VrtMeasInfo m;
    m.cjc = 2.5f;
    m.weighting = 1;
    const std::vector<std::uint32_t> wire = sim::encode_wire(extContext(1, 3, card103(5), m.words()));
    ContextPtr first = twins.context(wire, 0);
    EXPECT_EQ(tree(first->get_json(false)), R"({"Weighting": "A"})");
    EXPECT_EQ(written(*first), R"({"Weighting": "A"})");
    // A new packet from the same words shows both values, so the one missing above was left out by
    // the kept object and not by the wire.
    ContextPtr fresh = twins.context(wire, 0);
    EXPECT_EQ(written(*fresh), R"({"Weighting": "A", "Reference Junction": 2.5})");
}

// Host threads write the text of packets whose JSON other threads (a DDS
// client, a tachometer client) build at the same time: every text is the
// same, and the newer-revision flag is found either way.
TEST(JsonTextThreads, WrittenWhileOtherThreadsBuildTheJson)
{
    PacketMaker maker(true);
    std::vector<DataCase> cases = data_cases();
    // Relies on the last entry of the table being a packet that sets the newer-revision flag,
    // which the end of each round expects. A case appended after it would break this test.
    ContextCase unknown = context_cases().back();
    for (int round = 0; round < 20; ++round) {
        const DataCase& c = cases[round % cases.size()];
        DataPtr packet = maker.data(c);
        ContextPtr other = maker.context(unknown);
        // Sized before the threads start: each thread writes only its own slot, so the strings
        // need no lock and the vector never reallocates.
        std::vector<std::string> texts(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Threads 1 and 3 build the JSON, threads 0 and 2 write the text, all on the same
                // two packets.
                if (t % 2) {
                    texts[t] = tree(packet->get_json());
                    // The result is dropped; the call is there to build the object while other
                    // threads write from the packet.
                    tree(other->get_json(true));
                } else {
                    texts[t] = written(*packet, true);
                    other->note_unknown_class();
                    written(*other);
                }
            });
        // The threads hold references to locals of this round, and the texts may be read only once
        // every thread has finished.
        for (std::thread& t : threads)
            t.join();
        for (const std::string& text : texts)
            EXPECT_EQ(text, c.json);
        EXPECT_TRUE(other->is_newer_revision());
    }
}

// Pseudo-random packets of every class: body words from a mix of random
// words, small numbers and the bit patterns of unusual floats, random
// indicator bits, time stamps, counts and trailers.
class RandomPackets
{
public:
    explicit RandomPackets(std::uint32_t seed) : rng(seed), bases(allContexts()) {}

    // Gives 0 to n - 1, both included. n must not be 0: n - 1 would wrap to 0xFFFFFFFF, and the
    // result would be useless as an index.
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }
    std::uint32_t anyWord()
    {
        static const std::uint32_t specials[] = {
            0, 1, 0xFFFFFFFFu, 0x80000000u, 0x7FC00000u, 0x7F800000u, 0xFF800000u,
            0x7F7FFFFFu, 0x00800000u, floatBits(0.1f), floatBits(-1e-7f), 1000000000u};
        // A quarter of the words are special patterns, a quarter are below 64 and half are fully
        // random.
        switch (below(4)) {
        case 0: return specials[below(sizeof specials / sizeof specials[0])];
        case 1: return below(64);
        default: return static_cast<std::uint32_t>(rng());
        }
    }

    sim::VrtPacketFields context()
    {
        // Starts from a copy of a known packet and never changes the body's length, so many
        // results still decode. Those whose indicators no longer suit the body may be refused,
        // which the tests allow for.
        sim::VrtPacketFields f = bases[below(static_cast<std::uint32_t>(bases.size()))];
        stamp(f);
        if (!f.body.empty() && below(3) == 0) {
            std::uint32_t indicators = 0;
            // Sets one to six of bits 16 to 31, as draws may repeat: 0, 0, 5, 15, 5, 0 give
            // 0x80210000. The low half stays zero unless the one-in-eight random word is taken
            // instead.
            for (unsigned k = 0; k < 6; ++k)
                indicators |= 1u << (16 + below(16));
            f.body[0] = below(8) == 0 ? anyWord() : indicators;
        }
        for (std::size_t k = 1; k < f.body.size(); ++k)
            if (below(2) == 0)
                f.body[k] = anyWord();
        return f;
    }

    sim::VrtPacketFields data(const std::vector<DataCase>& cases)
    {
        sim::VrtPacketFields f = cases[below(static_cast<std::uint32_t>(cases.size()))].data;
        stamp(f);
        switch (below(3)) {
        case 0: f.trailer.reset(); break;
        case 1: f.trailer = anyWord(); break;
        // Keeps bits 31 to 24 and 19 to 12 of the random word, clears the others, then sets bit 7
        // and a random value in the lowest two: 0xFFFFFFFF with a draw of 2 becomes 0xFF0FF082.
        default: f.trailer = (anyWord() & 0xFF0FF000u) | 0x80u | below(4);
        }
        return f;
    }

    std::mt19937 rng;

private:
    void stamp(sim::VrtPacketFields& f)
    {
        f.count = below(16);
        f.timestamp_mode = below(2) == 0;
        f.tsi = below(4);
        f.integer_timestamp = anyWord();
        f.tsf = below(4);
        // The high word is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        f.fractional_timestamp = (std::uint64_t(anyWord()) << 32) | anyWord();
        // Half of the packets with tsf 2 are brought down to at most 999999999999; the other half
        // keep whatever 64-bit value was drawn.
        if (f.tsf == 2 && below(2) == 0)
            f.fractional_timestamp %= 1000000000000ULL;
    }

    std::vector<sim::VrtPacketFields> bases;
};

TEST(JsonText, RandomContextPacketsAreWrittenAsTheirJson)
{
    Twins twins;
    RandomPackets random(2026);
    unsigned decoded = 0;
    for (unsigned n = 0; n < 20000; ++n) {
        const std::vector<std::uint32_t> wire = sim::encode_wire(random.context());
        const std::uint16_t expected = static_cast<std::uint16_t>(random.below(16));
        ContextPtr text, json;
        // A packet refused by the constructor has nothing to compare and is skipped. The count of
        // decoded packets keeps the test from passing when too many are refused.
        try {
            text = twins.context(wire, expected);
            json = twins.context(wire, expected);
        } catch (const LUMOStreamException&) {
            continue;
        }
        ++decoded;
        const std::string built = tree(json->get_json(true));
        ASSERT_EQ(written(*text), built) << "packet " << n;
        ASSERT_EQ(text->is_newer_revision(), json->is_newer_revision()) << "packet " << n;
    }
    // Most random packets decode: the comparison saw every class.
    EXPECT_GT(decoded, 10000u);
}

TEST(JsonText, RandomDataPacketsWithTheirContextsAreWrittenAsTheirJson)
{
    PacketMaker maker(false);
    RandomPackets random(49);
    const std::vector<DataCase> cases = data_cases();
    unsigned decoded = 0;
    for (unsigned n = 0; n < 10000; ++n) {
        // Each data packet gets its own context objects, made from the same words, so JSON built
        // through one list can't change what the other writes.
        context_packet_list forText, forJson;
        const unsigned contexts = random.below(4);
        for (unsigned k = 0; k < contexts; ++k) {
            const std::vector<std::uint32_t> wire = sim::encode_wire(random.context());
            const std::uint16_t expected = static_cast<std::uint16_t>(random.below(16));
            // A context that is refused throws before push_back runs, so it is simply absent, and
            // the lists may be shorter than the number drawn.
            try {
                forText.push_back(new VRTContextPacket(maker.descriptor(wire), expected));
                forJson.push_back(new VRTContextPacket(maker.descriptor(wire), expected));
            } catch (const LUMOStreamException&) {
            }
        }
        const std::vector<std::uint32_t> wire = sim::encode_wire(random.data(cases));
        const std::uint16_t expected = static_cast<std::uint16_t>(random.below(16));
        // Needs at least one decoded context. With none, the second draw is not made either, so
        // the random sequence depends on which contexts decoded.
        const bool contextOnly = !forText.empty() && random.below(4) == 0;
        DataPtr text, json;
        try {
            if (contextOnly) {
                text = new VRTDataPacket(maker.descriptor(wire), forText, expected);
                json = new VRTDataPacket(maker.descriptor(wire), forJson, expected);
            } else {
                text = new VRTDataPacket(maker.descriptor(wire), forText, expected, false);
                json = new VRTDataPacket(maker.descriptor(wire), forJson, expected, false);
            }
        } catch (const LUMOStreamException&) {
            continue;
        }
        ++decoded;
        // One form is drawn per packet, and both sides must use it: the flag passed to written()
        // and the getter chosen here go together.
        const bool withCjc = random.below(2) == 0;
        const std::string built = tree(withCjc ? json->get_json() : json->get_non_cjc_json());
        ASSERT_EQ(written(*text, withCjc), built) << "packet " << n;
    }
    EXPECT_GT(decoded, 5000u);
}

} // namespace
