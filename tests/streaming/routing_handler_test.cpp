// The packet handler: packet counts, pending context packets, context-only
// events, the raw-data flag, clearing.
#include "routingTestUtil.h"

#include "streaming/packetHandler.h"

#include <gtest/gtest.h>

namespace {

using namespace routingTest;

struct Handler : ::testing::Test
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});

    // The packets the client received, one per record.
    std::vector<DataPacketPtr> received()
    {
        std::vector<DataPacketPtr> out;
        while (client->record_count() > 0)
            out.push_back(popRecord(*client).at(0));
        return out;
    }
};

TEST_F(Handler, ExpectedCountsPerPacketType)
{
    // Counts of IF data and extension data run apart; the first packet of a
    // type is never out of sequence, counts wrap after 15.
    rig.feed({freqData(sid(1), 7, {1}), ifContext(sid(1), 3), ifData(sid(1), 3, {1}),
              ifContext(sid(1), 5), ifData(sid(1), 4, {1}), freqData(sid(1), 8, {1}),
              ifContext(sid(1), 6), ifData(sid(1), 15, {1}), ifContext(sid(1), 7),
              ifData(sid(1), 0, {1})});
    std::vector<DataPacketPtr> packets = received();
    ASSERT_EQ(packets.size(), 6u);
    const unsigned expected[] = {7, 3, 4, 8, 5, 0};
    const unsigned actual[] = {7, 3, 4, 8, 15, 0};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[i]->expected_packet_count, expected[i]) << i;
        EXPECT_EQ(packets[i]->descriptor->packet_count(), actual[i]) << i;
    }
    // Out of sequence shows in the metadata: the context packet that jumped
    // from 3 to 5, the data packet that jumped from 4 to 15.
    EXPECT_EQ(jansson::json_to_string(packets[2]->get_json()),
              R"([{"WARNING": {"Channel": "103!CH1", "Packet Type": 4, "Expected Packet Count": 4, )"
              R"("Actual Packet Count": 5}, "Sample Rate": 1000.0}])");
    EXPECT_EQ(jansson::json_to_string(packets[4]->get_json()),
              R"([{"Sample Rate": 1000.0}, {"WARNING": {"Channel": "103!CH1", "Packet Type": 1, )"
              R"("Expected Packet Count": 5, "Actual Packet Count": 15}}])");
}

TEST_F(Handler, ContextPacketsGoWithTheNextDataPacketOnly)
{
    rig.feed({ifContext(sid(1), 0, 1000), cjcContext(sid(1), 0, 21.5f), ifData(sid(1), 0, {1}),
              ifData(sid(1), 1, {2}), freqData(sid(1), 0, {3}), ifContext(sid(1), 1, 2000),
              freqData(sid(1), 1, {4})});
    std::vector<DataPacketPtr> packets = received();
    // The second IF data packet had no context packets: dropped.
    ASSERT_EQ(packets.size(), 3u);
    ASSERT_EQ(packets[0]->context_packets.size(), 2u);
    EXPECT_EQ(packets[0]->context_packets.front()->sample_rate, 1000.0);
    EXPECT_TRUE(packets[0]->context_packets.back()->is_cjc());
    EXPECT_TRUE(packets[1]->context_packets.empty());
    EXPECT_EQ(packets[1]->descriptor->packet_type(), 3u);
    ASSERT_EQ(packets[2]->context_packets.size(), 1u);
    EXPECT_EQ(packets[2]->context_packets.front()->sample_rate, 2000.0);
    for (const DataPacketPtr& p : packets)
        EXPECT_FALSE(p->context_only);
}

TEST_F(Handler, EventsBecomeContextOnlyPackets)
{
    struct Case
    {
        const char* name;
        sim::VrtPacketFields context;
        std::size_t pushes;
        bool kept;
    } cases[] = {
        {"trigger dropped", ifContext(sid(1), 0, 1000, 1u << 2), 1, false},
        {"FIFO overflow", ifContext(sid(1), 0, 1000, 1u << 3), 1, false},
        {"multifunction info, 3 records", mfuncContext(sid(1), 0, 3), 3, false},
        {"a plain context packet", ifContext(sid(1), 0, 1000, 0), 0, false},
        // Multifunction fields in another information class are no event.
        {"multifunction class, information class 7",
         extContext(sid(1), 0, 7, 12, mfuncContext(sid(1), 0, 3).body), 0, false},
        // Last: the assembler keeps this one queued for every later record.
        {"multifunction info, 0 records", mfuncContext(sid(1), 0, 0), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.packetizer.clear_packet_handlers();
        // A context packet before the event goes with it.
        rig.feed({ifContext(sid(1), 0, 500), c.context});
        std::vector<DataPacketPtr> packets = received();
        ASSERT_EQ(packets.size(), c.pushes);
        for (const DataPacketPtr& p : packets) {
            EXPECT_EQ(p, packets.front());
            EXPECT_TRUE(p->context_only);
            EXPECT_EQ(p->context_packets.size(), 2u);
            EXPECT_EQ(p->payload_length(), 0u);
            EXPECT_EQ(p->assembler_keep_queued(), c.kept);
        }
    }
}

TEST_F(Handler, ARecordCountFromTheWireIsCappedWithOneWarning)
{
    rig.feed({mfuncContext(sid(1), 0, 0xFFFFFFFFu), mfuncContext(sid(1), 1, 5000)});
    EXPECT_EQ(client->record_count(), 2 * kRecordCountLimit);
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{0x00044011, "A context packet of stream 103!CH1 asked for "
                                                "4294967295 records; it has been delivered to 4096."}}));
    EXPECT_FALSE(errorWaiting(rig.errors));
    // The stream goes on.
    client->clear();
    rig.feed({freqData(sid(1), 0, {1})});
    EXPECT_EQ(client->record_count(), 1u);
}

// A stream whose card sends context packets and never a data packet (an
// idle channel, a card that sends its data under another stream id) must
// not pile them up: each pending context packet holds the card's block it
// lies in, and a card streams for days. Only the newest are kept for the
// data packet that may still come.
TEST_F(Handler, ContextPacketsWithoutDataKeepOnlyTheNewestPending)
{
    constexpr unsigned kSent = 20000;
    for (unsigned i = 0; i < kSent;) {
        std::vector<std::uint32_t> words;
        for (const unsigned end = i + 1000; i < end; ++i)
            sim::append_wire(words, ifContext(sid(1), i % 16, 1000 + i));
        rig.feed(words);
    }
    unsigned held = 0;
    for (unsigned i = 0; i < rig.pool.block_count(); ++i)
        held += rig.pool.block(i)->in_use() > 0;
    EXPECT_LE(held, kPendingContextLimit) << "blocks held by pending context packets";

    rig.feed({ifData(sid(1), 0, {1})});
    std::vector<DataPacketPtr> packets = received();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_FALSE(packets[0]->context_packets.empty());
    EXPECT_EQ(packets[0]->context_packets.size(), kPendingContextLimit);
    EXPECT_EQ(packets[0]->context_packets.back()->sample_rate, 1000.0 + kSent - 1);
    // Nothing pending stays behind the data packet.
    rig.feed({ifData(sid(1), 1, {2})});
    EXPECT_TRUE(received().empty());
}

TEST_F(Handler, ContextWithoutUnitsMakesEveryLaterPacketOfEveryStreamRaw)
{
    Ptr<DigitizerClient> other = rig.client<DigitizerClient>({id(2)});
    rig.feed({ifContext(sid(2), 0), ifData(sid(2), 0, {1}), freqData(sid(1), 0, {1})});
    EXPECT_FALSE(rig.streams.raw_data_flag);

    sim::VrtMeasInfo none;
    none.unit = sim::VrtMeasInfo::Unit{0, {}};
    rig.feed({extContext(sid(1), 1, 1, 3, none.words()), ifData(sid(1), 0, {1}),
              ifContext(sid(2), 1), ifData(sid(2), 1, {1}), freqData(sid(1), 1, {1})});
    EXPECT_TRUE(rig.streams.raw_data_flag);
    std::vector<bool> raw;
    for (BaseClient* c : {static_cast<BaseClient*>(client.get()), static_cast<BaseClient*>(other.get())})
        while (c->count() > 0)
            raw.push_back(popRecord(*c).at(0)->raw);
    EXPECT_EQ(raw, (std::vector<bool>{false, true, true, false, true}));
}

TEST_F(Handler, ClearDropsPendingContextSoTheIfDataIsDropped)
{
    rig.feed({ifContext(sid(1), 0)});
    rig.packetizer.clear_packet_handler(id(2));  // another stream's: no effect
    rig.packetizer.clear_packet_handler(id(99)); // no handler: nothing
    rig.packetizer.clear_packet_handler(id(1));
    rig.feed({ifData(sid(1), 0, {1}), freqData(sid(1), 0, {1})});
    std::vector<DataPacketPtr> packets = received();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0]->context_packets.empty());
    // Counts survive the clear: the next IF context expects count 1.
    rig.feed({ifContext(sid(1), 3), ifData(sid(1), 1, {1})});
    packets = received();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->context_packets.front()->expected_packet_count, 1u);
}

TEST_F(Handler, AContextPacketThatFailsIsNotKept)
{
    sim::VrtPacketFields broken = ifContext(sid(1), 0);
    broken.body.clear();  // no indicator word
    EXPECT_EQ(failure_of([&] { rig.feed({broken}); }), kNotEnoughBytes);
    rig.packetizer.reset();
    rig.feed({freqData(sid(1), 0, {1})});
    std::vector<DataPacketPtr> packets = received();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0]->context_packets.empty());
}

TEST(PacketHandler, PacketsOfOtherTypesOnlyCount)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    sim::VrtPacketFields other = freqData(sid(1), 4, {1});
    other.type = 2;
    rig.feed({other, ifContext(sid(1), 0), ifData(sid(1), 0, {1})});
    EXPECT_EQ(client->record_count(), 1u);
}

} // namespace
