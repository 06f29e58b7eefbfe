// Streaming set up again on cards that stream, the set-up failing at the
// second card: the first card was already set up anew (its old reader
// ended) and gets no reader, so the stream manager must not call itself
// connected; once the fault is gone a new set-up streams both cards again.
#include "cardsTestUtil.h"

#include <algorithm>
#include <functional>

namespace {

using namespace cardsTest;

struct FailingSetUp
{
    const char* name;
    // Makes the second card's set-up fail; returns what undoes it.
    std::function<std::function<void()>(Rig&)> fault;
    // The factors the failing set-up is given.
    std::function<std::map<std::string, int>(Rig&)> factors;
    Queued raised;
};

const auto kAllFactors = [](Rig& rig) { return rig.factors(); };

TEST(StreamManager, ASetUpAgainThatFailsPartWayIsNotReportedConnected)
{
    const FailingSetUp cases[] = {
        {"refused connection",
         [](Rig& rig) -> std::function<void()> {
             const std::uint16_t port = rig.source(1).port();
             rig.source(1).stop();
             return [&rig, port] { ASSERT_EQ(rig.source(1).listen(port), port); };
         },
         kAllFactors, Queued{kNetworkError, "unable to connect to device"}},
        {"wrong greeting",
         [](Rig& rig) -> std::function<void()> {
             sim::StreamFaults faults;
             faults.greeting = "6200 strean\n";
             rig.source(1).set_faults(faults);
             return [&rig] { rig.source(1).set_faults(sim::StreamFaults()); };
         },
         kAllFactors, Queued{kNetworkError, "connection failed to validate"}},
        {"no buffer factor",
         [](Rig&) -> std::function<void()> { return [] {}; },
         [](Rig& rig) {
             std::map<std::string, int> factors = rig.factors();
             factors.erase(rig.cards().at(102));
             return factors;
         },
         Queued{kInternalError, "StreamManager failed to init card engine."}},
    };
    for (const FailingSetUp& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2);
        const int threadsBefore = threadCount();
        rig.start();
        ASSERT_TRUE(rig.streams().is_connected());

        const std::function<void()> undo = c.fault(rig);
        EXPECT_EQ(failureOf([&] {
                      rig.streams().init_card_engines(rig.manager(), rig.cards(), rig.ids(),
                                                      c.factors(rig));
                  }),
                  c.raised);
        // The first card was set up anew and has no reader: nothing of
        // its stream is read.
        const auto& readers = rig.insides().card_threads;
        EXPECT_TRUE(std::none_of(readers.begin(), readers.end(),
                                 [](const StreamManagerAccess::ReaderThread& reader) {
                                     return reader.card->card_id() == 101;
                                 }));
        EXPECT_FALSE(rig.streams().is_connected());

        undo();
        rig.start();
        EXPECT_TRUE(rig.streams().is_connected());
        for (std::size_t card = 0; card < 2; ++card) {
            Ptr<DigitizerClient> client = rig.digitizer(card);
            EXPECT_TRUE(client->wait_for_records(2, 3000)) << "card " << card;
        }
        drain(rig.errors());
        rig.streams().stop();
        EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
    }
}

// The only card set up again and refusing: its earlier set-up is gone and
// no card is left, which is not streaming either.
TEST(StreamManager, TheOnlyCardSetUpAgainRefusingLeavesStreamingNotConnected)
{
    Rig rig;
    const int threadsBefore = threadCount();
    rig.start();
    ASSERT_TRUE(rig.streams().is_connected());
    const std::uint16_t port = rig.source(0).port();
    rig.source(0).stop();
    EXPECT_EQ(failureOf([&] { rig.start(); }),
              (Queued{kNetworkError, "unable to connect to device"}));
    EXPECT_TRUE(rig.insides().cards.empty());
    EXPECT_FALSE(rig.streams().is_connected());

    ASSERT_EQ(rig.source(0).listen(port), port);
    Ptr<DigitizerClient> client = rig.digitizer();
    rig.start();
    EXPECT_TRUE(rig.streams().is_connected());
    EXPECT_TRUE(client->wait_for_records(2, 3000));
    drain(rig.errors());
    rig.streams().stop();
    client.reset();
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
}

} // namespace

namespace {

using namespace cardsTest;

// A reader that a failure ended leaves its card's stream inside a packet
// (a packet of 4100 words fills blocks of 512). Readers started again
// later -- by a restart, by setting up another card, by a reset of
// another card -- must not take the words that follow for a packet start:
// that card stays idle, no longer connected, until its reset reads a new
// connection from its beginning.
TEST(StreamManager, ReadersStartedAfterAReaderFailedDoNotReadItsStreamMidPacket)
{
    struct Case
    {
        const char* name;
        std::function<void(Rig&)> startAgain;
    };
    const Case cases[] = {
        {"restart", [](Rig& rig) { rig.streams().restart(); }},
        {"another card set up",
         [](Rig& rig) {
             std::map<int, std::string> other = rig.cards();
             other.erase(101);
             rig.streams().init_card_engines(rig.manager(), other, rig.ids(), rig.factors());
         }},
        {"another card reset", [](Rig& rig) { rig.streams().reset(rig.ids(1)[0]); }},
    };
    sim::StreamSourceConfig big;
    big.channels = {0};
    big.samples_per_packet = 4096;
    big.packets_per_second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(2, big);
        const int threadsBefore = threadCount();
        Ptr<DigitizerClient> client = rig.digitizer(0);  // never read: the pool fills
        rig.start();
        // 3 blocks for each card: the first card's pool soon needs more.
        rig.streams().set_buffer_size_limit(2 * 1536);
        ASSERT_TRUE(eventually([&] { return routingTest::errorWaiting(rig.errors()); }));
        EXPECT_EQ(drain(rig.errors()),
                  (std::vector<Queued>{{kOutOfMemory, "Could not allocate necessary memory."}}));
        const auto& readers = rig.insides().card_threads;
        ASSERT_TRUE(eventually([&] {
            return std::any_of(readers.begin(), readers.end(),
                               [](const StreamManagerAccess::ReaderThread& reader) {
                                   return reader.card->card_id() == 101 && reader.finished->load();
                               });
        }));
        rig.streams().set_buffer_size_limit(0);
        rig.streams().discard_buffered_data();

        c.startAgain(rig);
        EXPECT_FALSE(rig.streams().is_connected());
        EXPECT_FALSE(client->wait_for_records(1, 200));
        EXPECT_TRUE(drain(rig.errors()).empty());

        rig.streams().reset(rig.ids(0)[0]);
        EXPECT_TRUE(rig.streams().is_connected());
        EXPECT_TRUE(client->wait_for_records(2, 3000));
        EXPECT_TRUE(drain(rig.errors()).empty());
        rig.streams().stop();
        client.reset();
        EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
    }
}

} // namespace
