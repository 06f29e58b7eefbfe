// ZKP card discovery and registration against simulated ZKP chassis on
// port 7117 of random loopback addresses, and discovery over a mixed set
// of an HTTP chassis and a ZKP chassis.

#include "connTestUtil.h"

#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "sim/chassisSet.h"
#include "sim/zkpChassis.h"

#include <gmock/gmock.h>

#include <random>

using namespace conntest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr int kDiscover = static_cast<int>(zkwire::op::kDiscover);
constexpr int kDiscoverReply = static_cast<int>(zkwire::replyOpcode(zkwire::op::kDiscover));

// Gives each test its own chassis, still without cards, and a manager that has not discovered
// anything yet. Tests add cards first and then call discover(), which talks to the chassis over
// real sockets. driver precedes manager because the manager is built with its address.
class ZkpDiscovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        chassis = sim::startZkpChassisOnLoopback();
        ASSERT_TRUE(chassis) << "no loopback address free on port 7117";
        addr = chassis->address();
    }

    void discover(const std::string& resourceString)
    {
        // Drops the connections and client of an earlier call, so that one test can run discovery
        // several times from a fresh start.
        manager.Disconnect();
        manager.destroyZkpClient();
        auto list = resources(resourceString);
        manager.AddClients(list);
    }

    std::string card(int slot) const { return addr + "/" + std::to_string(slot) + "/"; }

    // The card type a node of the driver's client answers to discover.
    int discoverThroughDriverClient(int node)
    {
        zkClient* client = manager.getZkpClient();
        if (!client)
            return -100;
        if (zkOpSend(client, node, kDiscover, "") < 0)
            return -101;
        // The index goes in by address and starts at the asked node, so the reply is looked for on
        // that node.
        int index = node;
        int status = -1;
        int type = -3;
        if (zkOpRecv(client, &index, kDiscoverReply, "%4 %4", &status, &type) != 2 || status != 0)
            return -102;
        return type;
    }

    // Runs before the members are destroyed, so the client is gone while the chassis still exists.
    void TearDown() override { manager.destroyZkpClient(); }

    std::unique_ptr<sim::ZkpChassis> chassis;
    std::string addr;
    TestDriver driver;
    OpenManager manager{&driver};
};

// The cards are added out of order to show that the result follows the unit number. Cards of the
// driver get nodes 0 and 1 and the chassis itself comes after them as node 2; unit 4 answers with
// type 3 and gets neither a path nor a node.
TEST_F(ZkpDiscovery, ProbeFindsTheDriversCardsInUnitOrder)
{
    chassis->addCard(5);
    chassis->addCard(2);
    chassis->addCard(4, 3); // another kind of card

    discover(addr);

    EXPECT_THAT(manager.cardPaths(), ElementsAre(card(2), card(5)));
    EXPECT_EQ(manager.zkpNodeIndex(card(2)), 0);
    EXPECT_EQ(manager.zkpNodeIndex(card(5)), 1);
    EXPECT_EQ(manager.zkpChassisNodeIndex(card(2)), 2);
    EXPECT_EQ(manager.zkpChassisNodeIndex(card(5)), 2);
    EXPECT_EQ(manager.slotName(card(5)), "5");
    EXPECT_EQ(manager.resourceFor(card(2)).id, 2);
    EXPECT_EQ(manager.resourceFor(card(5)).id, 5);
    EXPECT_THAT(manager.zkpHosts(), ElementsAre(addr));
    EXPECT_THAT(manager.hosts(), ElementsAre(addr));
    EXPECT_EQ(manager.pilkCardCount(), 0);
    // A chassis of this kind alone leaves the common group without members.
    EXPECT_TRUE(manager.getGroup(manager.commonGroup()).empty());

    ASSERT_NE(manager.getZkpClient(), nullptr);
    EXPECT_EQ(zkClientGetFlags(manager.getZkpClient()), 0x20);
    EXPECT_EQ(manager.getZkpTimeoutInt(), 25000);
    // The type tells the nodes apart: a card added with the default type answers 7, the chassis
    // node answers 0.
    EXPECT_EQ(discoverThroughDriverClient(manager.zkpNodeIndex(card(5))), 7);
    EXPECT_EQ(discoverThroughDriverClient(manager.zkpChassisNodeIndex(card(5))), 0);
}

TEST_F(ZkpDiscovery, ProbeStopsAtTheEndOfChassisAnswer)
{
    chassis->addCard(2);
    // Type -2 is the end-of-chassis answer. The card at unit 8 is of the right type but lies
    // behind it, so it must not be found.
    chassis->addCard(6, -2);
    chassis->addCard(8);

    discover(addr);
    EXPECT_THAT(manager.cardPaths(), ElementsAre(card(2)));
}

TEST_F(ZkpDiscovery, ProbeWithoutTheDriversCardsFindsNoModule)
{
    // The probe does get an answer here, but from a card of type 3, which ends in the same error
    // as finding no card.
    chassis->addCard(3, 3);
    InternalException e = internalFrom([&] { discover(addr); });
    EXPECT_EQ(e.code, kNoModules);
    EXPECT_EQ(e.message, "No modules initialized.");
    EXPECT_EQ(manager.getZkpClient(), nullptr);
}

TEST_F(ZkpDiscovery, HostWithoutChassisFindsNoModule)
{
    // Stopped after its address was taken, so the address is valid but nothing listens there. The
    // host is still listed afterwards, while no client is kept.
    chassis->stop();
    InternalException e = internalFrom([&] { discover(addr); });
    EXPECT_EQ(e.code, kNoModules);
    EXPECT_EQ(manager.getZkpClient(), nullptr);
    EXPECT_THAT(manager.hosts(), ElementsAre(addr));
}

TEST_F(ZkpDiscovery, ListedSlotsAreChecked)
{
    chassis->addCard(2);
    chassis->addCard(5);

    // The card in slot 2 exists too, but a listed slot limits the result to itself.
    discover(addr + "::inst5");
    EXPECT_THAT(manager.cardPaths(), ElementsAre(card(5)));

    // Without a slot in the resource string the driver's own list is used. Its empty entry is
    // skipped and its order is kept, 5 before 2, unlike the unit order of a probe.
    driver.legacySlots = {"5,,2"};
    discover(addr);
    EXPECT_THAT(manager.cardPaths(), ElementsAre(card(5), card(2)));
    EXPECT_EQ(manager.zkpChassisNodeIndex(card(2)), 2);
}

TEST_F(ZkpDiscovery, BadListedSlotIsRefused)
{
    chassis->addCard(2);
    chassis->addCard(4, 3);
    // Slot 6 has no card and slot 4 has one of another type; both must give the same error and
    // leave neither a client nor a path behind.
    for (const char* slotPart : {"::inst6", "::inst4"}) {
        InternalException e = internalFrom([&] { discover(addr + slotPart); });
        EXPECT_EQ(e.code, kModuleMissing) << slotPart;
        EXPECT_EQ(e.message, "The specified module does not exist at the specified slot.")
            << slotPart;
        EXPECT_EQ(manager.getZkpClient(), nullptr) << slotPart;
        EXPECT_THAT(manager.cardPaths(), IsEmpty()) << slotPart;
    }
}

TEST_F(ZkpDiscovery, ResourcesNamingOneChassisShareItsNode)
{
    chassis->addCard(2);
    chassis->addCard(5);

    // Slot 2 is named twice but becomes one card. The three resources share one chassis node,
    // numbered 2 after the two cards; a node per resource would give other indices.
    discover(addr + "::inst2|" + addr + "::inst5|" + addr + "::inst2");

    EXPECT_THAT(manager.cardPaths(), ElementsAre(card(2), card(5)));
    EXPECT_EQ(manager.zkpChassisNodeIndex(card(2)), 2);
    EXPECT_EQ(manager.zkpChassisNodeIndex(card(5)), 2);
    EXPECT_EQ(discoverThroughDriverClient(manager.zkpNodeIndex(card(2))), 7);
    EXPECT_EQ(discoverThroughDriverClient(manager.zkpNodeIndex(card(5))), 7);
    EXPECT_EQ(discoverThroughDriverClient(2), 0);

    // A probe and a listed slot of the same chassis make no second card.
    discover(addr + "|" + addr + "::inst5");
    // The probe finds slots 2 and 5 by itself, so the listed slot 5 adds nothing.
    EXPECT_THAT(manager.cardPaths(), ElementsAre(card(2), card(5)));
    EXPECT_EQ(manager.zkpChassisNodeIndex(card(5)), 2);
}

TEST_F(ZkpDiscovery, HostsSortedByTextAndNumberedApart)
{
    // A second chassis on a neighbouring address whose text begins with the
    // first one's: 127.a.b.1 and 127.a.b.12.
    std::unique_ptr<sim::ZkpChassis> low, high;
    std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> octet(1, 254);
    // Both addresses must be free on the port. If the second start fails, a and b are destroyed at
    // the end of the round, which frees the first address again. high is set last and so marks a
    // complete pair.
    for (int attempt = 0; attempt < 32 && !high; ++attempt) {
        std::string net = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen));
        auto a = std::make_unique<sim::ZkpChassis>();
        auto b = std::make_unique<sim::ZkpChassis>();
        if (a->start(net + ".1", 7117) == 0 && b->start(net + ".12", 7117) == 0) {
            low = std::move(a);
            high = std::move(b);
        }
    }
    ASSERT_TRUE(high) << "no free pair of loopback addresses";
    low->addCard(4);
    high->addCard(3);

    // The higher address is named first, so sorting by text and resource order give different
    // results below.
    discover(high->address() + "|" + low->address());

    std::string lowCard = low->address() + "/4/";
    std::string highCard = high->address() + "/3/";
    // The text ending in .1 is a prefix of the one ending in .12 and sorts before it. Each host's
    // card is followed by its chassis: nodes 0 and 1 for the low host, 2 and 3 for the high one.
    EXPECT_THAT(manager.cardPaths(), ElementsAre(lowCard, highCard));
    EXPECT_EQ(manager.zkpNodeIndex(lowCard), 0);
    EXPECT_EQ(manager.zkpChassisNodeIndex(lowCard), 1);
    EXPECT_EQ(manager.zkpNodeIndex(highCard), 2);
    EXPECT_EQ(manager.zkpChassisNodeIndex(highCard), 3);
    // The host list is in resource order; each card takes its own host's index.
    EXPECT_THAT(manager.hosts(), ElementsAre(high->address(), low->address()));
    // The id is the host's index times 100 plus the slot. The low host is second in the resource
    // string, so slot 4 becomes 104, while slot 3 of the first host stays 3.
    EXPECT_EQ(manager.resourceFor(lowCard).id, 104);
    EXPECT_EQ(manager.resourceFor(highCard).id, 3);

    // Each card is reached on its own chassis.
    low->clearRequests();
    high->clearRequests();
    EXPECT_EQ(discoverThroughDriverClient(manager.zkpNodeIndex(highCard)), 7);
    EXPECT_EQ(discoverThroughDriverClient(manager.zkpNodeIndex(lowCard)), 7);
    // The logs were cleared after discovery, so the single entry is the request just sent, and its
    // unit shows that it went to the right chassis.
    ASSERT_EQ(high->requests().size(), 1U);
    EXPECT_EQ(high->requests()[0].unit, 3);
    ASSERT_EQ(low->requests().size(), 1U);
    EXPECT_EQ(low->requests()[0].unit, 4);
}

TEST(MixedDiscovery, DemoChassisSetGivesHttpCardsThenZkpCards)
{
    sim::ChassisSet set;
    TestDriver driver;
    OpenManager manager(&driver);
    auto list = resources(set.resource());
    manager.AddClients(list);

    std::vector<std::string> expected = set.cardPaths();
    ASSERT_EQ(expected.size(), 3U);
    EXPECT_THAT(manager.cardPaths(), ::testing::ElementsAreArray(expected));
    std::vector<int> ids;
    for (const auto& path : manager.cardPaths())
        ids.push_back(manager.resourceFor(path).id);
    // The ZKP card in slot 5 belongs to the second host, which gives 1 * 100 + 5 = 105. The HTTP
    // cards on the first host keep 101 and 102.
    EXPECT_THAT(ids, ElementsAre(101, 102, 105));

    EXPECT_EQ(manager.pilkCardCount(), 2);
    EXPECT_TRUE(manager.isPilkCard(expected[0]));
    EXPECT_TRUE(manager.isZkpCard(expected[2]));
    EXPECT_TRUE(manager.isPilkCard(set.http().cardPath(set.foreignDirs().at(0))));
    EXPECT_THAT(manager.hosts(), ElementsAre(set.http().host(), set.zkp()->address()));
    EXPECT_THAT(manager.zkpHosts(), ElementsAre(set.zkp()->address()));
    // The default group holds the two HTTP cards; the ZKP card is found but stays outside it.
    EXPECT_THAT(manager.getGroup(manager.defaultGroup()), ElementsAre(expected[0], expected[1]));

    // The controller answers what the driver base asks of it after discovery.
    pilk::Object dds;
    manager.get(set.http().host() + "/dds/enabled", dds);
    EXPECT_EQ(dds, pilk::Object(false));
    pilk::Object source;
    manager.get(set.platformPath() + "time/source", source);
    EXPECT_EQ(source, pilk::Object("PTP"));
    std::deque<pilk::Object> vendors;
    manager.get(manager.commonGroup(), "vendor", vendors);
    // Two values come back, as many as there are HTTP cards.
    EXPECT_EQ(vendors.size(), 2U);

    manager.destroyZkpClient();
}

TEST(MixedDiscovery, SimulationWithSlotsMakesNoRequest)
{
    sim::ChassisSet set;
    TestDriver driver;
    OpenManager manager(&driver);
    // Must be set before AddClients, which is where the connections would be made.
    manager.setSimulate(true);
    auto list = resources(set.http().host() + "::slot1_1|" + set.zkp()->address() + "::inst5");
    manager.AddClients(list);

    // The slots of the resource string are written back to the driver, one entry per resource,
    // with slot1_1 turned into 101. The paths below use SIM and the resource's index in place of
    // the host address.
    EXPECT_THAT(driver.legacySlots, ElementsAre("101", "5"));
    EXPECT_THAT(manager.cardPaths(), ElementsAre("SIM0/101/", "SIM1/5/"));
    EXPECT_EQ(set.http().requestCount(), 0U);
    EXPECT_TRUE(set.zkp()->requests().empty());
    // The request log alone would miss a client that connects and sends nothing, so the
    // connections are counted as well.
    EXPECT_EQ(set.zkp()->connectionCount(), 0);
    manager.destroyZkpClient();
}

} // namespace
