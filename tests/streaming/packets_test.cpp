// Data and context packet rules beyond the acceptance tables: payload
// geometry, the class check, the raw rule, the two JSON caches, context-only
// packets and what a malformed packet is refused with.
#include "streaming/packetDecoder.h"
#include "streaming/vrtPacket.h"
#include "values/jansson_utils.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace streamTest;
using DataPtr = boost::intrusive_ptr<VRTDataPacket>;
using ContextPtr = boost::intrusive_ptr<VRTContextPacket>;

// Builds packets from field sets, for tests that then look at one rule at a time. The helpers pass
// an expected count of 0 unless told otherwise, and raw as false.
struct Packets : ::testing::Test
{
    PacketMaker maker{false};

    DataPtr data(const sim::VrtPacketFields& f, const context_packet_list& contexts = {})
    {
        // An empty list selects the constructor without a list, which applies no raw rule. A test
        // that needs an empty list to reach the other constructor has to call that one itself, as
        // RawRule does.
        if (contexts.empty())
            return new VRTDataPacket(maker.descriptor(f), 0, false);
        return new VRTDataPacket(maker.descriptor(f), contexts, 0, false);
    }
    ContextPtr context(const sim::VrtPacketFields& f, std::uint16_t expected = 0)
    {
        return new VRTContextPacket(maker.descriptor(f), expected);
    }
    // Reads the JSON without releasing it. The tests pass in what get_json returns, which is the
    // packet's own cached object, so the packet must still be alive here.
    static std::string text(jansson::json_t* json) { return jansson::json_to_string(json); }
};

TEST_F(Packets, PayloadGeometry)
{
    // 92 payload words plus header, stream id, two class id words, one integer and two fractional
    // time stamp words and the trailer make the 100 checked below. Changing tsf from 2 to 1 keeps
    // the two fractional words, so the payload length must not move.
    sim::VrtPacketFields f = dataOf(1, card103(5), 1, 1, std::vector<std::uint32_t>(92, 1));
    f.tsi = 1;
    f.tsf = 2;
    f.trailer = 0;
    ASSERT_EQ(sim::encode(f).size(), 100u);
    EXPECT_EQ(data(f)->payload_length(), 92u);
    f.tsf = 1;
    EXPECT_EQ(data(f)->payload_length(), 92u);
    EXPECT_EQ(data(f)->payload_element_count(), 92u);

    // Elements of two words over a payload of 9 words: 9 / 2 gives 4 whole elements, and the odd
    // word at the end is not counted.
    sim::VrtPacketFields pairs = dataOf(3, card103(5), 7, 10, std::vector<std::uint32_t>(9, 1));
    EXPECT_EQ(data(pairs)->payload_element_size(), 2u);
    EXPECT_EQ(data(pairs)->payload_element_count(), 4u);
}

TEST_F(Packets, TrailerFlagClearMeansNoTrailer)
{
    // With no trailer set in the fields, the header flag is clear and the last word stays payload
    // whatever its bits look like. The length of 1 below shows that it was not taken off.
    sim::VrtPacketFields f = dataOf(1, card103(5), 1, 1, {0x880000FF});  // looks like a trailer
    DataPtr packet = data(f);
    EXPECT_EQ(packet->trailer, 0u);
    EXPECT_EQ(packet->unpack_data_trailer(), nullptr);
    EXPECT_EQ(packet->associated_context_packet_count(), 0u);
    EXPECT_EQ(packet->payload_length(), 1u);

    f.trailer = sim::VrtTrailer{0, 0, 3}.word();
    EXPECT_EQ(data(f)->associated_context_packet_count(), 3u);
}

// The payload length is the size less prologue and trailer: a size below
// both must not wrap it around, nor may the trailer be a class id word.
TEST_F(Packets, SizeBelowPrologueAndTrailerIsRefused)
{
    // Each size field is one word short. In the first case the header claims 2 words, while
    // header, stream id and trailer need 3; in unsigned arithmetic 2 - 2 - 1 would come out as
    // 4294967295. In the other two the prologue alone fills all 4 words, so the trailer would fall
    // on its last word.
    const struct
    {
        const char* name;
        std::vector<std::uint32_t> words;
    } cases[] = {
        {"header and stream id, trailer flag", {0x14000002, 1}},
        {"trailer on the class id", {0x1C000004, 1, 0x123456, 0x00010001}},
        {"trailer on the fractional time stamp", {0x14200004, 1, 0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorPtr d = maker.descriptor(sim::to_wire(c.words));
        EXPECT_EQ(failure_of([&] { VRTDataPacket p(d, 0, false); }), kSizeCorrupt);
        EXPECT_EQ(failure_of([&] { VRTDataPacket p(d, context_packet_list{}, 0, false); }),
                  kSizeCorrupt);
    }
}

TEST_F(Packets, ClassIdPairs)
{
    // Each row lists the information classes that may go with one packet class. The loop tries 0
    // to 10, and as neither end appears in any row, both ends must be refused for each packet
    // class.
    const struct
    {
        unsigned packetClass;
        std::vector<unsigned> accepted;
    } table[] = {
        {1, {1, 2}},  {2, {1, 2, 9}}, {3, {1, 2, 9}}, {4, {3, 4}}, {5, {3, 4}},
        {6, {3, 4}},  {7, {5}},       {8, {6}},       {9, {5, 6}}, {10, {7}},
        {11, {7}},    {12, {8}},      {13, {9}},
    };
    for (const auto& row : table) {
        for (unsigned info = 0; info <= 10; ++info) {
            sim::VrtPacketFields f = extContext(info, row.packetClass, card103(1), {0});
            bool accepted = std::find(row.accepted.begin(), row.accepted.end(), info) !=
                            row.accepted.end();
            EXPECT_EQ(check_class_id(*maker.descriptor(f)), accepted)
                << "class " << row.packetClass << " info " << info;
        }
    }
    // A known packet class with the wrong information class gives false, but an unknown packet
    // class throws. The values tried are the neighbours of the known range 1 to 13 and the largest
    // 16-bit number.
    const Failure unknown{code(0x8004400EU), "Unknown Packet Class"};
    for (unsigned packetClass : {0u, 14u, 0xFFFFu}) {
        DescriptorPtr d = maker.descriptor(extContext(8, packetClass, card103(1), {0}));
        EXPECT_EQ(failure_of([&] { check_class_id(*d); }), unknown) << packetClass;
    }
}

TEST_F(Packets, JsonFormsHaveTheirOwnCaches)
{
    sim::VrtMeasInfo cjc;
    cjc.cjc = 2.5f;
    sim::VrtMeasInfo weighting;
    weighting.weighting = 1;
    const sim::VrtPacketFields d = dataOf(1, card103(5), 1, 1, {1});
    const std::string cjcJson = R"({"Reference Junction": 2.5})";
    const std::string other = R"({"Weighting": "A"})";

    for (bool fullFirst : {false, true}) {
        SCOPED_TRACE(fullFirst ? "full form first" : "non-CJC form first");
        // Made anew in each round, so that both orders start with empty caches. One context holds
        // nothing but the reference junction, so the non-CJC form has to leave out that whole
        // entry and not show an empty object.
        context_packet_list contexts{context(extContext(1, 3, card103(5), cjc.words())),
                                     context(extContext(1, 3, card103(5), weighting.words()))};
        DataPtr packet = data(d, contexts);
        std::string full, nonCjc;
        if (fullFirst) {
            full = text(packet->get_json());
            nonCjc = text(packet->get_non_cjc_json());
        } else {
            nonCjc = text(packet->get_non_cjc_json());
            full = text(packet->get_json());
        }
        EXPECT_EQ(nonCjc, "[" + other + "]");
        EXPECT_EQ(full, "[" + cjcJson + ", " + other + "]");
        // Two different objects, each kept by the packet: neither call may hand out or overwrite
        // the other's form.
        EXPECT_NE(packet->get_json(), packet->get_non_cjc_json());
    }
}

TEST_F(Packets, ContextJsonFlagOfTheFirstCallDecides)
{
    sim::VrtMeasInfo f;
    f.cjc = 2.5f;
    ContextPtr c = context(extContext(1, 3, card103(5), f.words()));
    // A context packet keeps a single JSON object, unlike a data packet with its two. False leaves
    // the reference junction out, and the later call with true gets that same object back, still
    // empty. The second half shows the reverse order.
    jansson::json_t* first = c->get_json(false);
    EXPECT_EQ(text(first), "{}");
    EXPECT_EQ(c->get_json(true), first);

    ContextPtr d = context(extContext(1, 3, card103(5), f.words()));
    EXPECT_EQ(text(d->get_json(true)), R"({"Reference Junction": 2.5})");
    EXPECT_EQ(text(d->get_json(false)), R"({"Reference Junction": 2.5})");
}

TEST_F(Packets, ContextsWithoutKeysAreLeftOutOfTheDataJson)
{
    // An indicator word of 0 announces no fields, so this context's JSON has no keys. The data
    // packet's array must then be empty, not hold an empty object.
    ContextPtr empty = context(extContext(1, 3, card103(5), {0}));
    DataPtr packet = data(dataOf(1, card103(5), 1, 1, {1}), {empty});
    EXPECT_EQ(text(packet->get_json()), "[]");
}

TEST_F(Packets, RawRule)
{
    sim::VrtMeasInfo none;
    none.unit = sim::VrtMeasInfo::Unit{0, {}};
    sim::VrtMeasInfo volts;
    volts.unit = sim::VrtMeasInfo::Unit{1, {}};
    const sim::VrtPacketFields analog = dataOf(1, card103(5), 1, 1, {1});
    const sim::VrtPacketFields dio = dataOf(1, card103(5, 0, true), 1, 1, {1});
    ContextPtr noneCtx = context(extContext(1, 3, card103(5), none.words()));
    ContextPtr voltsCtx = context(extContext(1, 3, card103(5), volts.words()));

    // A true argument always leaves the packet raw here, and false can still be turned into raw:
    // by one context without units, even next to one with volts, or by a DIO stream id. The rule
    // runs only in the constructor that takes a list.
    const struct
    {
        const char* name;
        const sim::VrtPacketFields& fields;
        context_packet_list contexts;
        bool withList;
        bool rawArgument;
        bool raw;
    } cases[] = {
        {"analog, EU context", analog, {voltsCtx}, true, false, false},
        {"analog, EU context, raw argument", analog, {voltsCtx}, true, true, true},
        {"analog, one context without units", analog, {voltsCtx, noneCtx}, true, false, true},
        {"DIO with an empty list", dio, {}, true, false, true},
        // The constructor without a list takes its argument as it is.
        {"DIO without a list", dio, {}, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorPtr d = maker.descriptor(c.fields);
        DataPtr packet = c.withList ? new VRTDataPacket(d, c.contexts, 0, c.rawArgument)
                                    : new VRTDataPacket(d, 0, c.rawArgument);
        EXPECT_EQ(packet->raw, c.raw);
    }
    // A context-only packet follows the rule with raw false to start from.
    EXPECT_TRUE(DataPtr(new VRTDataPacket(noneCtx->descriptor, {noneCtx}, 0))->raw);
    EXPECT_FALSE(DataPtr(new VRTDataPacket(voltsCtx->descriptor, {voltsCtx}, 0))->raw);
}

TEST_F(Packets, ContextOnlyPackets)
{
    // A record count of 0 keeps a context-only packet queued, while a count of 1 does not. In the
    // list below one context of each kind is present, and the one with 0 is enough.
    sim::VrtMfuncInfo once;
    once.record_count = 1;
    sim::VrtMfuncInfo forever;
    forever.record_count = 0;
    sim::VrtPacketFields f = extContext(8, 12, card103(0), forever.words());
    f.count = 6;
    ContextPtr kept = context(f, 5);
    ContextPtr used = context(extContext(8, 12, card103(0), once.words()));

    DataPtr only(new VRTDataPacket(kept->descriptor, {used, kept}, 5));
    EXPECT_TRUE(only->context_only);
    EXPECT_EQ(only->payload_length(), 0u);
    EXPECT_TRUE(only->assembler_keep_queued());
    // The count warning is the context packet's own, not a wrapped one.
    EXPECT_EQ(text(only->get_json()),
              R"([{"WARNING": {"Channel": "103!MfuncInfo", "Packet Type": 5, )"
              R"("Expected Packet Count": 5, "Actual Packet Count": 6}}])");
    double out = -1;
    // With no payload nothing is written, so the pointer returned is the one passed in, not moved
    // on.
    EXPECT_EQ(unpack_samples(&out, 0, *only, 1.0, true), &out);
    EXPECT_EQ(unpack_data_packet(&out, 0, *only, 1.0), nullptr);  // a context packet type

    EXPECT_FALSE(DataPtr(new VRTDataPacket(used->descriptor, {used}, 0))->assembler_keep_queued());
    // The same context attached to a packet with a payload does not keep it queued: the rule holds
    // for context-only packets alone.
    EXPECT_FALSE(data(dataOf(1, card103(5), 1, 1, {1}), {kept})->assembler_keep_queued());
}

TEST_F(Packets, NewerRevisionOfAnyContext)
{
    sim::VrtTachInfo known;
    known.decimation = 1;
    sim::VrtTachInfo unknown = known;
    // Bit 3 stands for an indicator this context type does not know, which is what marks a newer
    // revision. One such context in the list is enough, and a packet without contexts is not
    // newer.
    unknown.other_indicators = bits({3});
    const sim::VrtPacketFields d = dataOf(1, card103(5), 1, 1, {1});
    ContextPtr plain = context(extContext(7, 11, card103(5), known.words()));
    ContextPtr newer = context(extContext(7, 11, card103(5), unknown.words()));
    EXPECT_FALSE(data(d, {plain})->is_newer_revision());
    EXPECT_TRUE(data(d, {plain, newer})->is_newer_revision());
    EXPECT_FALSE(data(d)->is_newer_revision());
}

// Fields that reach past the packet are refused, whatever the indicator
// word claims.
TEST_F(Packets, ContextFieldsBeyondThePacketAreRefused)
{
    // The first body word announces the fields, and the words after it fall short, except in the
    // last case. Skipped fields are checked too, since stepping over them also moves the offset.
    // For bit 26 the upper half of the third word is a count: 0x00020000 asks for two words and
    // finds one, while 0x00010000 finds its single word and ends exactly with the packet.
    const struct
    {
        const char* name;
        sim::VrtPacketFields fields;
        Failure failure;
    } cases[] = {
        {"no word after the prologue", makeContext(4, card103(5), {}), kNotEnoughBytes},
        {"no word after class id and time stamps",
         [] {
             sim::VrtPacketFields f = extContext(1, 3, card103(5), {});
             f.tsi = 1;
             f.tsf = 2;
             return f;
         }(),
         kNotEnoughBytes},
        {"bandwidth missing", makeContext(4, card103(5), {bits({29}), 1}), kNotEnoughBytes},
        {"skipped gain missing", makeContext(4, card103(5), {bits({23})}), kNotEnoughBytes},
        {"skipped device id half there", makeContext(4, card103(5), {bits({17}), 1}), kNotEnoughBytes},
        {"unit words missing", extContext(1, 3, card103(5), {bits({27}), 0x00030002, 1}),
         kNotEnoughBytes},
        {"bit 26 at the very end", extContext(1, 3, card103(5), {bits({26}), 1, 0}),
         kNotEnoughBytes},
        {"bit 26 words missing", extContext(1, 3, card103(5), {bits({26}), 1, 0x00020000, 1}),
         kNotEnoughBytes},
        {"trigger time half there", extContext(1, 3, card103(5), {bits({25}), 1, 2}),
         kNotEnoughBytes},
        {"RPM count beyond the packet",
         extContext(8, 12, card103(0), {bits({28}), 0xFFFFFFFF, card103(10), 0}), kNotEnoughBytes},
        {"DIO pair half there", extContext(8, 12, card103(0), {bits({27}), 1, card103(1)}),
         kNotEnoughBytes},
        {"holdoff missing", extContext(7, 11, card103(10), {bits({29}), 1}), kNotEnoughBytes},
        {"bit 26 followed by its one word", extContext(1, 3, card103(5), {bits({26}), 1, 0x00010000, 7}),
         kNoFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet is built and dropped inside the lambda: the refusal must come from the
        // constructor, before any getter is called.
        EXPECT_EQ(failure_of([&] { context(c.fields); }), c.failure);
    }
}

TEST(PacketThreads, JsonIsBuiltOnceWhateverThreadAsks)
{
    PacketMaker maker(true);
    DataCase c = data_cases()[0];
    // A new packet in each round lets the threads race to build its JSON again; once built, a
    // packet would only hand out its caches.
    for (int round = 0; round < 20; ++round) {
        DataPtr packet = maker.data(c);
        std::vector<jansson::json_t*> seen(4);
        std::vector<std::thread> threads;
        // Odd threads ask for the full form and even ones for the non-CJC form. Each writes its
        // own element of seen, so the vector needs no lock, and t is captured by value because the
        // loop goes on changing it.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                seen[t] = t % 2 ? packet->get_json() : packet->get_non_cjc_json();
                packet->is_newer_revision();
            });
        for (std::thread& t : threads)
            t.join();
        // Equal pointers within each pair show that both threads got one object. Reading seen is
        // sound only after the joins above.
        EXPECT_EQ(seen[1], seen[3]);
        EXPECT_EQ(seen[0], seen[2]);
        EXPECT_EQ(jansson::json_to_string(seen[1]), c.json);
    }
}

} // namespace
