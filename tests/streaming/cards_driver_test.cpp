// Streaming the way a host of the library does it: through the driver it
// created, its base's stream manager and connection manager, with the
// cards' streams switched on and off by the driver, and stream failures
// found by ErrorQuery.
#include "cardsTestUtil.h"

#include "driver/libTamber.h"
#include "framework/impInherent.h"

namespace {

using namespace cardsTest;

struct HostRig
{
    // With `zkp` the rack also holds a ZKP chassis with a card of the
    // driver, which has no stream.
    explicit HostRig(bool zkp = false)
        : chassis([zkp] {
              sim::ChassisSetLayout layout;
              layout.httpCards = 1;
              layout.foreignCards = 0;
              if (!zkp)
                  layout.zkpSlots.clear();
              layout.streamingCards = 1;
              layout.stream = defaultStream();
              return layout;
          }()),
          driver(LibTamber::Create()),
          base(dynamic_cast<ImpLumoInherent*>(driver.get()))
    {
    }

    bool enabled() { return sim::streamEnabled(chassis.http(), chassis.cardDirs()[0]); }

    // The streaming card's stream ids.
    std::vector<int> ids() { return hostStreamIds(chassis.streamSource(0)); }

    // Every card set up as a host does it, from what the connection
    // manager found; returns the stream ids.
    std::vector<int> stream()
    {
        StreamManager& streams = *base->streamManager;
        ClientManager& cards = *base->clientManager;
        const std::string path = cards.cardPaths().at(0);
        const int id = cards.resourceFor(path).id;
        const std::vector<int> streamIds = ids();
        streams.set_enabled_streamids(streamIds);
        streams.init_card_engines(cards, {{id, path}}, streamIds, {{path, 1}});
        return streamIds;
    }

    sim::ChassisSet chassis;
    std::unique_ptr<LibTamber> driver;
    ImpLumoInherent* base;
};

TEST(DriverStreaming, TheDriverSwitchesTheCardsStreamsAndTheirFailuresReachErrorQuery)
{
    HostRig rig;
    ASSERT_NE(rig.base, nullptr);
    try {
        rig.base->global_stream_enable();
        ADD_FAILURE() << "streams switched on without cards";
    } catch (const Wardline::LUMOException& e) {
        EXPECT_EQ(e.code, code(0x8004701DU));
    }

    rig.driver->Initialize(rig.chassis.resource(), false, false, "");
    sim::StreamFaults faults;
    faults.reset_after = 20;
    rig.chassis.streamSource(0).set_faults(faults);
    EXPECT_FALSE(rig.enabled());
    rig.base->global_stream_enable();
    EXPECT_TRUE(rig.enabled());

    // The client is there before the card streams: the card resets after
    // its 20th packet, which a host thread slowed by a busy machine could
    // otherwise see pass before it listens.
    StreamManager& streams = *rig.base->streamManager;
    Ptr<DigitizerClient> client = streams.get_digitizer_client();
    client->set_packet_filter(rig.ids());
    rig.stream();
    EXPECT_TRUE(client->wait_for_records(5, 3000));

    // The card resets the connection: the reader's error waits in the
    // driver's queue and every driver call says so until ErrorQuery.
    int count = 0;
    EXPECT_TRUE(eventually([&] {
        try {
            rig.driver->Channels->get_Count(count);
            return false;
        } catch (const Wardline::LUMOException& e) {
            EXPECT_EQ(e.code, code(0x80044011U));
            return true;
        }
    }));
    int errorCode = 0;
    std::string message;
    rig.driver->Utility->ErrorQuery(errorCode, message);
    EXPECT_EQ(errorCode, kNetworkError);
    EXPECT_EQ(message, "A network error has occurred: connection lost.");
    EXPECT_EQ(rig.driver->Channels->get_Count(count), 0);

    rig.base->global_stream_disable();
    EXPECT_FALSE(rig.enabled());
    streams.stop();
    rig.driver->Close();
}

TEST(DriverStreaming, ACardWhoseStreamIsSwitchedOffSendsNothing)
{
    HostRig rig;
    rig.driver->Initialize(rig.chassis.resource(), false, false, "");
    sim::StreamSource& source = rig.chassis.streamSource(0);
    rig.stream();
    EXPECT_EQ(source.packets_sent(), 0u);
    rig.base->global_stream_enable();
    ASSERT_TRUE(eventually([&] { return source.packets_sent() > 0; }));
    const std::uint64_t held = source.held_back();
    rig.base->global_stream_disable();
    // Once the card has seen its switch off, what it had on its way is
    // counted; what it sends after that is what the switch failed to stop.
    ASSERT_TRUE(eventually([&] { return source.held_back() > held; }, kSettleBound));
    const std::uint64_t sent = source.packets_sent();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source.packets_sent(), sent);
    rig.base->streamManager->stop();
    rig.driver->Close();
}

// A ZKP card has no stream switch: switching a mixed rack's streams
// switches its HTTP cards and leaves the ZKP card alone, and the rack
// streams.
TEST(DriverStreaming, AMixedRackSwitchesTheStreamsOfTheCardsThatHaveOne)
{
    HostRig rig(/*zkp=*/true);
    ASSERT_NE(rig.chassis.zkp(), nullptr);
    rig.driver->Initialize(rig.chassis.resource(), false, false, "");
    ASSERT_EQ(rig.base->clientManager->cardPaths().size(), 2u);
    sim::StreamSource& source = rig.chassis.streamSource(0);

    rig.base->global_stream_enable();
    EXPECT_TRUE(rig.enabled());
    StreamManager& streams = *rig.base->streamManager;
    const std::vector<int> ids = rig.stream();
    Ptr<DigitizerClient> client = streams.get_digitizer_client();
    client->set_packet_filter(ids);
    EXPECT_TRUE(client->wait_for_records(3, 3000));

    const std::uint64_t held = source.held_back();
    rig.base->global_stream_disable();
    EXPECT_FALSE(rig.enabled());
    ASSERT_TRUE(eventually([&] { return source.held_back() > held; }, kSettleBound));
    const std::uint64_t sent = source.packets_sent();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source.packets_sent(), sent);

    streams.stop();
    rig.driver->Close();
}

} // namespace
