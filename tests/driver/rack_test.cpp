// A rack of several chassis of mixed transports: one HTTP chassis and two
// ZKP chassis, both ZKP chassis with a card in slot 3. Every channel, every
// per-card text and every odometer count belongs to the card it names, a
// chassis that fails Initialize leaves nothing open, and a driver closed
// and initialized on another rack works on the new rack's cards only.

#include "driverRig.h"
#include "mixedRack.h"

#include "sim/httpCardInfo.h"

#include <algorithm>

using namespace drvtest;

namespace {

class Rack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.start()) << "no loopback address for a ZKP chassis";
        rig.a->setFirmwareRevision("fw-a");
        rig.b->setFirmwareRevision("fw-b");
        rig.a->updateCard(3, [](sim::ZkpCardState& c) { c.odometerCounts = {13, 0, 0}; });
        rig.a->updateCard(5, [](sim::ZkpCardState& c) { c.odometerCounts = {15, 0, 0}; });
        rig.b->updateCard(3, [](sim::ZkpCardState& c) { c.odometerCounts = {23, 0, 0}; });
        driver.reset(LibTamber::Create());
    }

    void TearDown() override
    {
        driver.reset();
        rig.stop();
    }

    using ZkpCard = MixedRack::ZkpCard;
    std::vector<ZkpCard> zkpCardOrder() const { return rig.zkpCards(); }
    std::string rack() const { return rig.resource(); }

    MixedRack rig;
    sim::HttpChassis& http = rig.http;
    std::unique_ptr<sim::ZkpChassis>& a = rig.a;
    std::unique_ptr<sim::ZkpChassis>& b = rig.b;
    std::unique_ptr<LibTamber> driver;
};

TEST_F(Rack, EveryChannelReachesItsOwnCard)
{
    ASSERT_EQ(driver->Initialize(rack(), false, false), 0);
    int count = 0;
    driver->Channels->get_Count(count);
    EXPECT_EQ(count, 5);

    const std::vector<ZkpCard> order = zkpCardOrder();
    // Card k (from 1) names the channel CH<100k+1>; every card gets a value
    // of its own.
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::string name = "CH" + std::to_string(100 * (k + 1) + 1);
        EXPECT_EQ(driver->Channels->get_Item(name)->put_Output(10.0 + static_cast<double>(k)), 0)
            << name;
    }
    driver->Channels->get_Item("CH2")->put_Output(99.0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(order[k].chassis->card(order[k].slot).resistance, 10.0 + static_cast<double>(k))
            << "card " << k + 1 << " (" << order[k].chassis->address() << " slot "
            << order[k].slot << ")";
        double back = -1;
        const std::string name = "CH" + std::to_string(100 * (k + 1) + 1);
        driver->Channels->get_Item(name)->get_Output(back);
        EXPECT_EQ(back, 10.0 + static_cast<double>(k)) << name;
    }
    EXPECT_EQ(sim::tamberChannel(http, "slot1_1", "CH2").resistance, 99.0);
    EXPECT_EQ(driver->Close(), 0);
}

TEST_F(Rack, PerCardTextsAndCountsNameTheirOwnCard)
{
    ASSERT_EQ(driver->Initialize(rack(), false, false), 0);
    // Ids: the HTTP card slot1_1 is 101; the ZKP cards take the position of
    // their chassis among the resources (a = 1, b = 2) as chassis number.
    std::string models;
    ASSERT_EQ(driver->Identity->get_InstrumentModel(models), 0);
    for (const char* member : {R"("101": "PLQ-2611")", R"("103": "model-a3")",
                               R"("105": "model-a5")", R"("203": "model-b3")"})
        EXPECT_NE(models.find(member), std::string::npos) << member << " in " << models;

    std::string firmware;
    ASSERT_EQ(driver->Identity->get_InstrumentFirmwareRevision(firmware), 0);
    for (const char* member : {R"("103": "fw-a")", R"("105": "fw-a")", R"("203": "fw-b")"})
        EXPECT_NE(firmware.find(member), std::string::npos) << member << " in " << firmware;

    // One count per card, in card order: the HTTP card's first.
    std::vector<int> counts;
    ASSERT_EQ(static_cast<ImpTamber*>(driver.get())->GetOdometers("K1", counts), 0);
    std::vector<int> expected = {0};
    for (const ZkpCard& card : zkpCardOrder())
        expected.push_back(card.chassis->card(card.slot).odometerCounts[0]);
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(driver->Close(), 0);
}

// One ZKP chassis goes away (connections closed, nothing listening) and
// comes back: calls on its cards fail while it is gone and work again once
// it is back; the other chassis's cards and the HTTP card work throughout,
// and per-card texts keep the cards that answered under their own ids.
TEST_F(Rack, ChassisGoneAndBackFailsOnlyItsOwnCards)
{
    ASSERT_EQ(driver->Initialize(rack(), false, false, "DriverSetup=zk3850timeout=2000"), 0);
    const std::vector<ZkpCard> order = zkpCardOrder();
    // Channel of card k (from 0, among the ZKP cards).
    const auto channel = [&](std::size_t k) {
        return driver->Channels->get_Item("CH" + std::to_string(100 * (k + 1) + 1));
    };
    b->stop();
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < order.size(); ++k) {
            const double value = 30.0 + static_cast<double>(k) + round;
            const Outcome out = outcomeOf([&] { channel(k)->put_Output(value); });
            if (order[k].chassis == b.get()) {
                EXPECT_TRUE(out.threw) << "card " << k << " round " << round;
                continue;
            }
            EXPECT_FALSE(out.threw) << "card " << k << " round " << round << ": " << out.message;
            EXPECT_EQ(order[k].chassis->card(order[k].slot).resistance, value);
        }
        EXPECT_EQ(driver->Channels->get_Item("CH1")->put_Output(5.0 + round), 0);
    }
    std::string models;
    const Outcome modelRead = outcomeOf([&] { driver->Identity->get_InstrumentModel(models); });
    EXPECT_TRUE(modelRead.threw);

    ASSERT_EQ(b->start(b->address(), b->port()), 0);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double value = 50.0 + static_cast<double>(k);
        const Outcome out = outcomeOf([&] { channel(k)->put_Output(value); });
        EXPECT_FALSE(out.threw) << "card " << k << ": " << out.message;
        EXPECT_EQ(order[k].chassis->card(order[k].slot).resistance, value) << "card " << k;
    }
    ASSERT_EQ(driver->Identity->get_InstrumentModel(models), 0);
    for (const char* member :
         {R"("103": "model-a3")", R"("105": "model-a5")", R"("203": "model-b3")"})
        EXPECT_NE(models.find(member), std::string::npos) << member << " in " << models;
    EXPECT_EQ(driver->Close(), 0);
}

// The rack's last card (on whichever ZKP chassis sorts last) refuses to
// open: Initialize reports the card's code, the driver is not initialized,
// every card opened before it is closed again, and the next Initialize on
// the same rack works.
TEST_F(Rack, ChassisFailingInitializeLeavesNoCardOpen)
{
    const std::vector<ZkpCard> order = zkpCardOrder();
    const ZkpCard failing = order.back();
    failing.chassis->injectFault(
        statusFault(static_cast<std::uint32_t>(zkwire::op::kOpen.requestCode()), failing.slot,
                    code(0x80040123U)));
    const Outcome out = outcomeOf([&] { driver->Initialize(rack(), false, false); });
    EXPECT_TRUE(out.threw);
    EXPECT_EQ(out.code, code(0x80040123U)) << out.message;
    bool initialized = true;
    driver->get_Initialized(initialized);
    EXPECT_FALSE(initialized);
    for (const ZkpCard& card : order) {
        if (card.chassis == failing.chassis && card.slot == failing.slot)
            continue; // it answered the open with a failure
        const sim::ZkpCardState state = card.chassis->card(card.slot);
        EXPECT_EQ(state.openCount, state.closeCount)
            << card.chassis->address() << " slot " << card.slot;
    }
    EXPECT_TRUE(outcomeOf([&] { driver->Channels->get_Item("CH101")->put_Output(1.0); }).threw);

    const Outcome again = outcomeOf([&] { driver->Initialize(rack(), false, false); });
    ASSERT_FALSE(again.threw) << std::hex << again.code << " " << again.message;
    EXPECT_EQ(driver->Channels->get_Item("CH301")->put_Output(7.5), 0);
    EXPECT_EQ(failing.chassis->card(failing.slot).resistance, 7.5);
    EXPECT_EQ(driver->Close(), 0);
}

// Close, then Initialize on another rack: the channel names now mean the
// new rack's cards, and nothing reaches the old rack.
TEST_F(Rack, InitializeAgainOnAnotherRackUsesOnlyItsCards)
{
    ASSERT_EQ(driver->Initialize(a->address() + "::inst3", false, false), 0);
    ASSERT_EQ(driver->Channels->get_Item("CH1")->put_Output(1.5), 0);
    EXPECT_EQ(a->card(3).resistance, 1.5);
    ASSERT_EQ(driver->Close(), 0);

    ASSERT_EQ(driver->Initialize(b->address() + "::inst3|" + http.host(), false, false), 0);
    int count = 0;
    driver->Channels->get_Count(count);
    EXPECT_EQ(count, 3);
    // The HTTP card comes first, the ZKP card of b after it.
    ASSERT_EQ(driver->Channels->get_Item("CH101")->put_Output(2.5), 0);
    EXPECT_EQ(b->card(3).resistance, 2.5);
    EXPECT_EQ(a->card(3).resistance, 1.5);
    std::string models;
    ASSERT_EQ(driver->Identity->get_InstrumentModel(models), 0);
    EXPECT_EQ(models.find("model-a3"), std::string::npos) << models;
    EXPECT_NE(models.find(R"("3": "model-b3")"), std::string::npos) << models;
    EXPECT_EQ(driver->Close(), 0);
}

} // namespace
