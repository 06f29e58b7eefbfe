// Card ids coincide in ordinary racks: two chassis each listing "slot3"
// (both id 3), or an HTTP "slot1_3" beside a ZKP "inst3" on the next host
// (both id 103). Initialize accepts them, every channel reaches its own card,
// and per-card texts hold one member per id (the later answer wins).

#include "driverRig.h"

#include "sim/httpCardInfo.h"

using namespace drvtest;

namespace {

TEST(CoincidingIds, TwoChassisEachWithSlot3)
{
    sim::HttpChassis first;
    sim::HttpChassis second;
    first.start();
    second.start();
    sim::addTamberCard(first, "slot3", 0, 2);
    sim::addTamberCard(second, "slot3", 1, 2);
    sim::PilkCardInfo info;
    info.model = "PLQ-2611";
    sim::addPilkCardInfo(first, "slot3", info);
    info.model = "PLQ-2612";
    sim::addPilkCardInfo(second, "slot3", info);

    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    ASSERT_EQ(driver->Initialize(first.host() + "|" + second.host(), false, false), 0);
    int count = 0;
    driver->Channels->get_Count(count);
    EXPECT_EQ(count, 4);
    driver->Channels->get_Item("CH2")->put_Output(12.5);
    driver->Channels->get_Item("CH102")->put_Output(99.0);
    EXPECT_EQ(sim::tamberChannel(first, "slot3", "CH2").resistance, 12.5);
    EXPECT_EQ(sim::tamberChannel(second, "slot3", "CH102").resistance, 99.0);
    double back = 0;
    driver->Channels->get_Item("CH102")->get_Output(back);
    EXPECT_EQ(back, 99.0);

    std::string models;
    driver->Identity->get_InstrumentModel(models);
    EXPECT_EQ(models, R"({"3": "PLQ-2612"})");
    driver->Close();
    first.stop();
    second.stop();
}

TEST(CoincidingIds, HttpSlot1_3BesideZkpInst3)
{
    Rig rig({{"slot1_3", 2}}, {3});
    rig.initialize();
    ClientManager* manager = rig.imp()->clientManager;
    ASSERT_EQ(manager->cardPaths().size(), 2u);
    EXPECT_EQ(manager->resourceFor(manager->cardPaths()[0]).id, 103);
    EXPECT_EQ(manager->resourceFor(manager->cardPaths()[1]).id, 103);

    rig.channel("CH2")->put_Output(7.0);
    rig.channel("CH101")->put_Output(8.0);
    EXPECT_EQ(sim::tamberChannel(rig.http(), "slot1_3", "CH2").resistance, 7.0);
    EXPECT_EQ(rig.zkp().card(3).resistance, 8.0);
}

} // namespace
