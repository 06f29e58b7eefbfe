// Streaming stopped and set up again on the same cards: the clients the
// host kept hold nothing of the stopped run, and the new connections'
// records arrive from their beginning, each once.
#include "cardsTestUtil.h"

namespace {

using namespace cardsTest;

TEST(StreamManager, StoppedCardsSetUpAgainDeliverTheNewConnectionsRecords)
{
    Rig rig(2);
    const int threadsBefore = threadCount();
    Ptr<DigitizerClient> client = rig.digitizer(0);
    rig.start();
    ASSERT_TRUE(client->wait_for_records(3, 3000));

    rig.streams().stop();
    EXPECT_FALSE(rig.streams().is_connected());
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_FALSE(client->wait_for_records(1, 50));

    rig.start();
    EXPECT_TRUE(rig.streams().is_connected());
    EXPECT_EQ(rig.insides().card_threads.size(), 2u);
    expectRecords(*client, defaultStream(), true);
    for (std::size_t card = 0; card < 2; ++card)
        EXPECT_EQ(rig.source(card).connections(), 2u) << "card " << card;
    EXPECT_TRUE(drain(rig.errors()).empty());

    rig.streams().stop();
    EXPECT_EQ(rig.insides().card_threads.size(), 0u);
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
}

} // namespace
