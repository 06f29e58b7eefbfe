// The packet assembler and its manager: records from the streams a client
// requires, optional streams, stream set changes, clearing, queue bounds
// and the life of clients.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace routingTest;

// Extension data of channel c carrying one tag word.
sim::VrtPacketFields tagged(unsigned channel, std::uint32_t tag)
{
    // The second argument wraps at 16, so tag 21 passes 5 there, while the payload word keeps the
    // whole tag for tagOf to read back.
    return freqData(sid(channel), tag % 16, {tag});
}

// A context-only packet gives 0, so a 0 in an expected record stands for such a packet. Tests must
// therefore use tags from 1 up, or the two could not be told apart.
std::uint32_t tagOf(const DataPacketPtr& p)
{
    return p->context_only ? 0 : (*p->descriptor)[4];
}

// Each record as its packets' tags.
std::vector<std::vector<std::uint32_t>> records(BaseClient& client)
{
    // Reading is destructive: the records are popped from the client, so a second call without new
    // packets gives an empty list.
    std::vector<std::vector<std::uint32_t>> out;
    while (client.count() > 0) {
        std::vector<std::uint32_t> tags;
        for (const auto& p : popRecord(client))
            tags.push_back(tagOf(p));
        out.push_back(tags);
    }
    return out;
}

using Records = std::vector<std::vector<std::uint32_t>>;

struct Assembler : ::testing::Test
{
    // The rig must be declared before the client, because the client's initializer calls it and
    // members are built in order of declaration.
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1), id(2)});
};

TEST_F(Assembler, OneRecordOnceEveryRequiredStreamHasAPacket)
{
    // Stream 2 has nothing yet, so 11 and 12 both wait. Packets pair oldest first: 21 completes a
    // record with 11, and 22 later completes one with 12.
    rig.feed({tagged(1, 11), tagged(1, 12)});
    EXPECT_EQ(client->packets_per_streamid(), (std::map<stream_id_t, int>{{id(1), 2}, {id(2), 0}}));
    rig.feed({tagged(2, 21)});
    EXPECT_EQ(records(*client), (Records{{11, 21}}));
    rig.feed({tagged(2, 22)});
    EXPECT_EQ(records(*client), (Records{{12, 22}}));
    EXPECT_EQ(client->packets_per_streamid(), (std::map<stream_id_t, int>{{id(1), 0}, {id(2), 0}}));
}

TEST_F(Assembler, OptionalStreamsJoinWhenTheyHaveAPacket)
{
    client->set_optional_stream_ids({id(2)});
    std::vector<int> filter;
    client->get_packet_filter(filter);
    EXPECT_EQ(filter, (std::vector<int>{id(1).as_int(), id(2).as_int()}));
    // Packet by packet: 11 finds stream 2 empty and goes out alone, 21 waits, 12 takes 21, 22 and
    // 23 wait, 13 takes 22. Tag 23 is the one packet left over.
    rig.feed({tagged(1, 11), tagged(2, 21), tagged(1, 12), tagged(2, 22), tagged(2, 23),
              tagged(1, 13)});
    // Every packet of the required stream makes a record at once, with the
    // optional stream's oldest packet when one waits.
    EXPECT_EQ(records(*client), (Records{{11}, {12, 21}, {13, 22}}));
    EXPECT_EQ(client->packets_per_streamid().at(id(2)), 1);
}

TEST_F(Assembler, OtherClientsAndStreamsOutsideTheFilter)
{
    Ptr<DigitizerClient> three = rig.client<DigitizerClient>({id(3)});
    Ptr<DioClient> none = rig.client<DioClient>();  // no filter: no records
    rig.feed({tagged(3, 31), tagged(1, 11), tagged(2, 21), tagged(3, 32)});
    EXPECT_EQ(records(*client), (Records{{11, 21}}));
    EXPECT_EQ(records(*three), (Records{{31}, {32}}));
    EXPECT_EQ(none->record_count(), 0u);
    EXPECT_TRUE(none->packets_per_streamid().empty());
}

TEST_F(Assembler, AnyChangeOfTheStreamSetsEmptiesTheQueues)
{
    // Each change sets what is already in force, so the test shows that the call itself empties
    // the queues, whether or not the sets differ afterwards.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"packet filter", [&] { client->set_packet_filter({id(1), id(2)}); }},
        {"optional streams", [&] { client->set_optional_stream_ids(std::set<stream_id_t>{}); }},
        {"enabled streams",
         [&] { rig.assemblers.set_enabled_stream_ids(rig.assemblers.get_enabled_stream_ids()); }},
        {"optional streams of every client",
         [&] { rig.assemblers.set_optional_stream_ids(std::set<stream_id_t>{}); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // Tag 11 is waiting when the change comes. Had it survived, 21 would complete a record
        // with it at once; instead 21 waits until 12 arrives. Both queues end empty, ready for the
        // next change.
        rig.feed({tagged(1, 11)});
        change();
        rig.feed({tagged(2, 21)});
        EXPECT_TRUE(records(*client).empty());
        rig.feed({tagged(1, 12)});
        EXPECT_EQ(records(*client), (Records{{12, 21}}));
    }
}

TEST_F(Assembler, EnabledSetBoundsTheActiveStreams)
{
    // Stream 2 stays in the client's filter but is no longer active: it has no entry in the packet
    // counts, and 11 makes a record without waiting for it.
    rig.assemblers.set_enabled_stream_ids({id(1)});
    EXPECT_EQ(client->packets_per_streamid(), (std::map<stream_id_t, int>{{id(1), 0}}));
    rig.feed({tagged(1, 11), tagged(2, 21)});
    EXPECT_EQ(records(*client), (Records{{11}}));
    // A new client starts from the enabled set, not from the optional one.
    rig.assemblers.set_optional_stream_ids({id(1)});
    Ptr<DigitizerClient> late = rig.client<DigitizerClient>({id(1), id(2)});
    std::vector<int> optional;
    late->get_optional_stream_ids(optional);
    EXPECT_TRUE(optional.empty());
    std::vector<int> filter;
    // The filter is read twice on purpose: the getter appends to the vector and does not clear it,
    // so both ids appear twice. It also reports stream 2, which is not enabled.
    late->get_packet_filter(filter);
    late->get_packet_filter(filter);
    EXPECT_EQ(filter, (std::vector<int>{id(1).as_int(), id(2).as_int(), id(1).as_int(),
                                        id(2).as_int()}));
}

TEST_F(Assembler, ContextOnlyPacketWithRecordCountZeroJoinsEveryLaterRecord)
{
    rig.feed({mfuncContext(sid(2), 0, 0), tagged(1, 11), tagged(1, 12)});
    EXPECT_EQ(records(*client), (Records{{11, 0}, {12, 0}}));
    // Stream 2's queue starts as the kept packet, then 21. Tag 13 takes the kept packet, which
    // moves behind 21; 14 takes 21, which is used up; 15 then meets the kept packet again.
    rig.feed({tagged(2, 21), tagged(1, 13), tagged(1, 14)});
    // The kept packet goes back to the tail after each use.
    EXPECT_EQ(records(*client), (Records{{13, 0}, {14, 21}}));
    rig.feed({tagged(1, 15)});
    EXPECT_EQ(records(*client), (Records{{15, 0}}));
}

TEST_F(Assembler, ClearQueueEmptiesTheClientsThatListenToTheStream)
{
    Ptr<DigitizerClient> three = rig.client<DigitizerClient>({id(3)});
    // Tags 11 and 21 form a finished record and 12 is left waiting. Clearing stream 2 must drop
    // both, even though 12 belongs to stream 1, because this client listens to stream 2.
    rig.feed({tagged(1, 11), tagged(2, 21), tagged(1, 12), tagged(3, 31), tagged(3, 32)});
    rig.assemblers.clear_queue(id(2));
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_EQ(client->packets_per_streamid(), (std::map<stream_id_t, int>{{id(1), 0}, {id(2), 0}}));
    EXPECT_EQ(three->record_count(), 2u);

    rig.feed({tagged(1, 13)});
    rig.assemblers.clear_queues();
    EXPECT_EQ(three->record_count(), 0u);
    EXPECT_EQ(client->packets_per_streamid().at(id(1)), 0);
}

TEST_F(Assembler, CreatingTwiceKeepsTheFirstAssembler)
{
    rig.feed({tagged(1, 11)});
    // Tag 11 is waiting at this point. A replacement assembler would start with empty queues, and
    // 21 would then find no partner.
    rig.assemblers.create_assembler(client.get());
    EXPECT_EQ(rig.assemblers.assembler_count(), 1u);
    rig.feed({tagged(2, 21)});
    EXPECT_EQ(records(*client), (Records{{11, 21}}));
}

TEST_F(Assembler, AStreamThatNeverDeliversCannotQueueWithoutEnd)
{
    std::vector<std::uint32_t> words;
    sim::append_wire(words, mfuncContext(sid(1), 0, 0));
    // With the context-only packet, 4107 packets arrive for 4096 places, so 11 must go. The kept
    // packet is passed over, so these are tags 1 to 11, and 12 is the oldest data packet left.
    for (std::uint32_t tag = 1; tag <= kStreamQueueLimit + 10; ++tag)
        sim::append_wire(words, tagged(1, tag));
    rig.feed(words);
    EXPECT_EQ(client->packets_per_streamid().at(id(1)), static_cast<int>(kStreamQueueLimit));
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{0x00044010,
                                    "Packets of stream 103!CH1 have been dropped: more than 4096 "
                                    "packets were waiting for a record that another required "
                                    "stream has not completed."}}));
    EXPECT_FALSE(errorWaiting(rig.errors));
    // The oldest went (the kept context-only packet counts, but stays).
    rig.feed({tagged(2, 21), tagged(2, 22)});
    // The kept packet came first on the wire but is in neither record, so it no longer stands at
    // the head of the queue. It is still counted below.
    EXPECT_EQ(records(*client), (Records{{12, 21}, {13, 22}}));
    EXPECT_EQ(client->packets_per_streamid().at(id(1)), static_cast<int>(kStreamQueueLimit) - 2);
}

// A queue that overflows, drains and overflows again drops packets twice:
// each time is reported, once, however long it lasts.
TEST_F(Assembler, EachOverflowAfterTheQueueDrainedIsReportedAgain)
{
    const std::vector<Queued> once{{0x00044010,
                                    "Packets of stream 103!CH1 have been dropped: more than 4096 "
                                    "packets were waiting for a record that another required "
                                    "stream has not completed."}};
    // The tags run on through all rounds, and with them the number modulo 16 that each packet
    // carries, so no burst starts over.
    std::uint32_t next1 = 1, next2 = 1;
    const auto feedStream = [&](int stream, std::uint32_t& next, std::size_t count) {
        std::vector<std::uint32_t> words;
        for (std::size_t i = 0; i < count; ++i)
            sim::append_wire(words, tagged(stream, next++));
        rig.feed(words);
    };
    // The second round's report shows that draining by records lets a new overflow be reported;
    // the burst after the loop shows the same for a discard.
    for (const char* how : {"records", "discard"}) {
        feedStream(1, next1, kStreamQueueLimit + 10);
        feedStream(1, next1, 10);  // still over: no second report
        EXPECT_EQ(drain(rig.errors), once) << how;
        if (std::string(how) == "records") {
            // Exactly as many packets as stream 1 has waiting, so every one of them finds a
            // partner and both queues end empty.
            feedStream(2, next2, kStreamQueueLimit);  // the other stream catches up
            while (client->record_count() > 0)
                popRecord(*client);
        } else {
            rig.assemblers.clear_queues();
        }
        EXPECT_EQ(client->packets_per_streamid().at(id(1)), 0) << how;
        EXPECT_FALSE(errorWaiting(rig.errors)) << how;
    }
    // One packet over the limit is enough for a report.
    feedStream(1, next1, kStreamQueueLimit + 1);
    EXPECT_EQ(drain(rig.errors), once);
}

// Multifunction events for every later record (record count 0) each pin
// their card block: they are bounded like every other packet, the oldest
// going first, so the newest stays available.
TEST_F(Assembler, ContextOnlyPacketsKeptForEveryRecordAreBoundedToo)
{
    const auto keptEvent = [](std::uint32_t tag) {
        sim::VrtMfuncInfo m;
        // The tag travels as the trigger's seconds, which tagOfEvent reads back from the packet's
        // last context packet.
        m.trigger = sim::VrtMfuncInfo::Trigger{tag, 0};
        m.record_count = 0;
        return extContext(sid(1), tag % 16, 8, 12, m.words());
    };
    const auto tagOfEvent = [](const DataPacketPtr& p) {
        return p->context_only ? p->context_packets.back()->trigger_seconds : 0;
    };
    // This makes 5000 events for 4096 places: 1 to 904 are dropped and 905 to 5000 stay.
    const std::uint32_t total = kStreamQueueLimit + 904;
    std::vector<std::uint32_t> words;
    for (std::uint32_t tag = 1; tag <= total; ++tag)
        sim::append_wire(words, keptEvent(tag));
    rig.feed(words);
    EXPECT_EQ(client->packets_per_streamid().at(id(1)), static_cast<int>(kStreamQueueLimit));
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{0x00044010,
                                    "Packets of stream 103!CH1 have been dropped: more than 4096 "
                                    "packets were waiting for a record that another required "
                                    "stream has not completed."}}));

    // One record per packet of the other stream, each with the next event
    // kept: the 4096 newest, oldest first, and again after that.
    words.clear();
    // One packet more than there are events, so the last record shows the queue coming round: the
    // events run from 905 to 5000, then 905 again.
    for (std::uint32_t tag = 1; tag <= kStreamQueueLimit + 1; ++tag)
        sim::append_wire(words, tagged(2, tag));
    rig.feed(words);
    std::vector<std::uint32_t> events;
    while (client->record_count() > 0)
        events.push_back(tagOfEvent(popRecord(*client).at(0)));
    ASSERT_EQ(events.size(), kStreamQueueLimit + 1);
    for (std::uint32_t i = 0; i < kStreamQueueLimit; ++i)
        ASSERT_EQ(events[i], total - kStreamQueueLimit + 1 + i) << i;
    EXPECT_EQ(events.back(), total - kStreamQueueLimit + 1);
    // Forming records does not shrink this queue, since each event returns to the tail after use.
    EXPECT_EQ(client->packets_per_streamid().at(id(1)), static_cast<int>(kStreamQueueLimit));

    // A newer event joins them and the oldest goes, without a second warning.
    rig.feed({keptEvent(total + 1)});
    EXPECT_EQ(client->packets_per_streamid().at(id(1)), static_cast<int>(kStreamQueueLimit));
    EXPECT_TRUE(drain(rig.errors).empty());
    words.clear();
    for (std::uint32_t tag = 1; tag <= kStreamQueueLimit; ++tag)
        sim::append_wire(words, tagged(2, tag));
    rig.feed(words);
    events.clear();
    while (client->record_count() > 0)
        events.push_back(tagOfEvent(popRecord(*client).at(0)));
    ASSERT_EQ(events.size(), kStreamQueueLimit);
    // After the 4097 records the queue ran 906 to 5000, then 905. Event 5001 pushes out the head,
    // 906, and not the lowest tag, so the next records start at 907 and end with 905 and 5001.
    EXPECT_EQ(events.front(), total - kStreamQueueLimit + 3);
    EXPECT_EQ(events.back(), total + 1);
}

// A client whose destruction the test sees.
class Watched : public DigitizerClient
{
public:
    Watched(ErrorManagerKR* e, StreamManager* s, bool* destroyed_)
        : DigitizerClient(e, s), destroyed(destroyed_)
    {
    }
    ~Watched() override { *destroyed = true; }
    // Points to a flag owned by the test, which must outlive the client because the destructor
    // writes to it.
    bool* destroyed;
};

TEST(AssemblerManager, AClientTheHostDropsIsFreedWithItsRecords)
{
    Rig rig;
    bool destroyed = false;
    Ptr<Watched> watched(new Watched(&rig.errors, &rig.streams, &destroyed));
    // The assembler must exist before the filter is set, since a client without one ignores its
    // settings.
    rig.assemblers.create_assembler(watched.get());
    watched->set_packet_filter({id(1)});
    Ptr<DigitizerClient> other = rig.client<DigitizerClient>({id(1)});
    rig.feed({tagged(1, 11)});
    const DataPacketPtr packet = popRecord(*other).at(0);
    EXPECT_EQ(packet->use_count(), 2u);  // here and in the watched client's record

    watched.reset();
    // Dropping the test's pointer is enough to destroy the client, so the manager's assembler does
    // not keep it alive. Packets fed afterwards must still reach the other client.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(packet->use_count(), 1u);
    rig.feed({tagged(1, 12)});
    EXPECT_EQ(records(*other), (Records{{12}}));
    // Its assembler goes at the next change of the clients.
    Ptr<DioClient> third = rig.client<DioClient>();
    EXPECT_EQ(rig.assemblers.assembler_count(), 2u);
}

TEST(AssemblerManager, RemovedClientIsStoppedAndDetached)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    rig.feed({tagged(1, 11)});
    rig.assemblers.remove_assembler(client.get());
    EXPECT_EQ(rig.assemblers.assembler_count(), 0u);
    EXPECT_TRUE(client->packets_per_streamid().empty());
    // The wait fails although one record is still queued, because removal also stops the client.
    // For the same reason the read below returns 0 and leaves its outputs as they were.
    EXPECT_FALSE(client->wait_for_records(1, 0));
    std::string names = "kept";
    std::vector<double> samples{1.0};
    std::vector<double> seconds, fractions;
    std::string metadata = "kept";
    EXPECT_EQ(client->read_records(5, names, samples, seconds, fractions, metadata), 0);
    EXPECT_EQ(names, "kept");
    EXPECT_EQ(samples, std::vector<double>{1.0});
    // Settings without an assembler do nothing.
    client->set_packet_filter({id(1)});
    // The 7 shows that the getter leaves the vector alone when there is no assembler to ask.
    std::vector<int> filter{7};
    client->get_packet_filter(filter);
    EXPECT_EQ(filter, std::vector<int>{7});
    rig.feed({tagged(1, 12)});
    EXPECT_EQ(client->record_count(), 1u);  // queued before the removal
}

} // namespace
