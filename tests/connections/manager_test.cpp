// The connection manager's own bookkeeping, without a chassis: card
// records and their ids, groups of card paths, path matching, host
// resolution, simulated ZKP cards and the ZKP time-out.

#include "connTestUtil.h"

#include "connections/zkp/client.h"

#include <gmock/gmock.h>

using namespace conntest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Fixture that writes card records straight into the manager, so its bookkeeping can be tested
// without discovery. The order in which a test adds its cards becomes their order in cardList,
// which decides both the index of a card and the order inside a group.
class Manager : public ::testing::Test
{
protected:
    // The manager leaves its ZKP client to its owner, as a driver does.
    void TearDown() override { manager.destroyZkpClient(); }

    // The driver must come before the manager, which is constructed with its address and destroyed
    // first.
    TestDriver driver;
    OpenManager manager{&driver};

    // Records an accepted PILK card. Both entries are needed: cardList makes it a card of this
    // driver, and pilkCandidates marks its protocol and keeps the slot name.
    void pilkCard(const std::string& path, const std::string& slot)
    {
        manager.cardList.push_back(path);
        manager.pilkCandidates[path] = slot;
    }
    // The ZKP counterpart: a path listed in zkpSlots counts as a ZKP card and is skipped when path
    // groups are built.
    void zkpCard(const std::string& path, const std::string& slot)
    {
        manager.cardList.push_back(path);
        manager.zkpSlots[path] = slot;
    }
};

TEST(ClientResource, IdIsChassisTimes100PlusSlot)
{
    // The arguments after the path are index, chassis and slot, so the id is 2 * 100 + 5 = 205.
    // update replaces chassis and slot and must recompute the id along with them. Chassis 0 leaves
    // the bare slot number.
    ClientResource r("h/card/slot2_5/", 0, 2, 5);
    EXPECT_EQ(r.id, 205);
    r.update(1, 3);
    EXPECT_EQ(r.id, 103);
    EXPECT_EQ(r.chassis, 1);
    EXPECT_EQ(r.slot, 3);
    EXPECT_EQ(ClientResource("h/7/", 1, 0, 7).id, 7);
}

TEST(PathText, FixDuplicatePathSeparatorsMakesOnePass)
{
    // A pair of slashes becomes one and the scan moves on behind it, without looking again at what
    // it just wrote. So three slashes shrink to two, four also shrink to two, and a caller that
    // can produce longer runs cannot count on a single slash.
    struct Case {
        std::string in, out;
    } cases[] = {{"a//b", "a/b"}, {"a///b", "a//b"}, {"a////b", "a//b"}, {"a/b/", "a/b/"},
                 {"", ""},         {"//", "/"},       {"h//card//x//", "h/card/x/"}};
    for (const auto& c : cases) {
        std::string text = c.in;
        fixDuplicatePathSeparators(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(PathText, SplitKeepsEmptyPieces)
{
    // A text with n separators gives n + 1 pieces, so even the empty text gives one empty piece.
    // Callers that want no empty entries have to drop them themselves.
    EXPECT_THAT(split("a,,b", ','), ElementsAre("a", "", "b"));
    EXPECT_THAT(split("", ','), ElementsAre(""));
    EXPECT_THAT(split(",a,", ','), ElementsAre("", "a", ""));
}

TEST(PathText, CardDirectoryEntriesAreSafeNamesWithTrailingSlash)
{
    // An entry becomes part of a request URL, so it must be one plain segment closed by exactly
    // one slash. The segments . and .. would change the directory and are refused, while three
    // dots are an ordinary name. Characters with a meaning in URLs, such as ?, # and %, are
    // refused as well.
    struct Case {
        const char* entry;
        bool ok;
    } cases[] = {
        {"slot1_3/", true}, {"inst0/", true},   {"card-2.a/", true}, {"slot1_3", false},
        {"/", false},       {"./", false},      {"../", false},      {".../", true},
        {"a/b/", false},    {"a b/", false},    {"x?y/", false},     {"x#/", false},
        {"%2e%2e/", false}, {"slot1_3//", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPClientManager::isCardDirectoryEntry(c.entry), c.ok) << c.entry;
}

TEST(PathText, CardTextMatchesWholeSegmentsOnly)
{
    struct Case {
        const char* base;
        const char* card;
        bool match;
    } cases[] = {
        {"h/card/slot1_1/common/", "slot1_1", true},
        {"h/card/slot1_10/common/", "slot1_1", false},
        {"h/card/xslot1_1/common/", "slot1_1", false},
        {"10.0.0.1/card/slot1_1/", "10.0.0.1", true},
        {"10.0.0.12/card/slot1_1/", "10.0.0.1", false},
        {"10.0.0.1/card/slot1_1/", "10.0.0.1/card/slot1_1/", true},
        {"110.0.0.1/card/slot1_1/", "10.0.0.1/card/slot1_1/", false},
        {"h/card/slot1_1/", "card/slot1_1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPClientManager::matchesCard(c.base, c.card), c.match)
            << c.base << " / " << c.card;
}

TEST_F(Manager, GetCardFromPathMatchesTheWholeCardPath)
{
    pilkCard("1.2.3.4/card/slot1_1/", "slot1_1");
    pilkCard("11.2.3.4/card/slot1_1/", "slot1_1");
    pilkCard("1.2.3.4/card/slot1_10/", "slot1_10");

    EXPECT_EQ(manager.getCardFromPath("1.2.3.4/card/slot1_1/tamber//channels/CH1/resistance"),
              "1.2.3.4/card/slot1_1/");
    EXPECT_EQ(manager.getCardFromPath("11.2.3.4/card/slot1_1/tamber//channels/CH1/resistance"),
              "11.2.3.4/card/slot1_1/");
    EXPECT_EQ(manager.getCardFromPath("1.2.3.4/card/slot1_10/common/serial"),
              "1.2.3.4/card/slot1_10/");
    EXPECT_EQ(manager.getCardFromPath("9.9.9.9/card/slot1_1/common/serial"), "");
}

struct NumberingCase {
    const char* name;
    std::deque<std::string> hosts;
    // path, slot name, served by ZKP
    std::vector<std::tuple<std::string, std::string, bool>> cards;
    // The expected ids stand in the order of the cards, not sorted by value.
    std::vector<int> ids;
};

// GoogleTest finds this function by argument lookup and prints the case name with a failure
// instead of the raw bytes of the struct.
void PrintTo(const NumberingCase& c, std::ostream* os)
{
    *os << c.name;
}

// Manager already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class Numbering : public Manager, public ::testing::WithParamInterface<NumberingCase>
{
};

TEST_P(Numbering, GivesEachCardItsId)
{
    const NumberingCase& c = GetParam();
    manager.hostList = c.hosts;
    for (const auto& card : c.cards) {
        if (std::get<2>(card))
            zkpCard(std::get<0>(card), std::get<1>(card));
        else
            pilkCard(std::get<0>(card), std::get<1>(card));
    }
    // The maps are computed from hostList and the card records, so both must be complete before
    // this call.
    manager.initResourceMaps();
    std::vector<int> ids;
    for (std::size_t k = 0; k < c.cards.size(); ++k) {
        const ClientResource& r = manager.resourceFor(std::get<0>(c.cards[k]));
        EXPECT_EQ(r.index, static_cast<int>(k));
        EXPECT_EQ(r.path, std::get<0>(c.cards[k]));
        ids.push_back(r.id);
    }
    EXPECT_EQ(ids, c.ids);
}

// In the first case host A uses chassis 1, so chassis 1 of host B is numbered 2 and slot1_2 there
// gets 2 * 100 + 2 = 202. C follows with 301. A name with a slot but no chassis, such as slot4,
// keeps the bare number. The case names become test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cards, Numbering,
    ::testing::Values(
        NumberingCase{"ChassisGrowWithTheHost",
                      {"A", "B", "C"},
                      {{"A/card/slot1_3/", "slot1_3", false},
                       {"A/card/slot1_5/", "slot1_5", false},
                       {"B/card/slot1_2/", "slot1_2", false},
                       {"C/card/slot1_1/", "slot1_1", false}},
                      {103, 105, 202, 301}},
        NumberingCase{"ZkpAndInstCards",
                      {"A", "B"},
                      {{"B/card/inst0/", "inst0", false}, {"A/3/", "3", true}},
                      {101, 3}},
        NumberingCase{"PlainSlotNumber",
                      {"A"},
                      {{"A/card/slot4/", "slot4", false}},
                      {4}},
        // 10.0.0.1 is a host of its own, not a part of 10.0.0.12.
        NumberingCase{"HostsComparedWhole",
                      {"10.0.0.12", "10.0.0.1"},
                      {{"10.0.0.12/card/slot1_1/", "slot1_1", false},
                       {"10.0.0.1/card/slot1_1/", "slot1_1", false}},
                      {101, 201}},
        NumberingCase{"NoNumberTakesTheNextAutomaticSlot",
                      {"A"},
                      {{"A/card/ctl/", "ctl", false}, {"A/card/aux/", "aux", false}},
                      {101, 102}}),
    [](const ::testing::TestParamInfo<NumberingCase>& info) { return info.param.name; });

// Ordinary racks give equal ids (two chassis each with a "slot3"): both
// cards are kept, each under its own path and position.
TEST_F(Manager, CardsWithOneIdAreBothKept)
{
    manager.hostList = {"A", "B"};
    pilkCard("A/card/slot3/", "slot3");
    pilkCard("B/card/slot3/", "slot3");
    manager.initResourceMaps();
    // An id is therefore no key for a card: code that has to tell these two apart must use the
    // path or the index.
    EXPECT_EQ(manager.resourceFor("A/card/slot3/").id, 3);
    EXPECT_EQ(manager.resourceFor("B/card/slot3/").id, 3);
    EXPECT_EQ(manager.resourceFor("A/card/slot3/").index, 0);
    EXPECT_EQ(manager.resourceFor("B/card/slot3/").index, 1);
}

TEST_F(Manager, ResourceForAnUnknownPathIsEmpty)
{
    // A lookup that finds nothing gives a record with an empty path and zeros instead of throwing.
    // The empty path is the thing to check, since 0 is also a valid index.
    ClientResource& r = manager.resourceFor("nowhere/");
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.id, 0);
    EXPECT_EQ(r.chassis, 0);
    EXPECT_EQ(r.slot, 0);
}

TEST_F(Manager, GroupsLeaveZkpCardsOutAndKeepOrder)
{
    pilkCard("h/card/slot1_2/", "slot1_2");
    zkpCard("z/3/", "3");
    pilkCard("h/card/slot1_1/", "slot1_1");

    int common = manager.addPathGroup("common/");
    EXPECT_THAT(manager.getGroup(common),
                ElementsAre("h/card/slot1_2/common/", "h/card/slot1_1/common/"));

    std::deque<std::string> bases = manager.getGroup(common);
    // The ZKP path is put in front to show that addDequeGroup filters its input too. Each base
    // ends in a slash and the suffix starts with one, so the doubled slash has to be collapsed on
    // joining.
    bases.push_front("z/3/");
    int selfTest = manager.addDequeGroup(bases, "/self_test/");
    EXPECT_THAT(manager.getGroup(selfTest), ElementsAre("h/card/slot1_2/common/self_test/",
                                                        "h/card/slot1_1/common/self_test/"));
    EXPECT_NE(common, selfTest);
}

TEST_F(Manager, PathGroupOverZkpCardsOnlyIsEmpty)
{
    zkpCard("z/3/", "3");
    int group = manager.addPathGroup("common/");
    EXPECT_TRUE(manager.getGroup(group).empty());
}

TEST_F(Manager, PilkCardCountCountsAcceptedCardsOnly)
{
    pilkCard("h/card/slot1_1/", "slot1_1");
    // A foreign card answered discovery but is no card of this driver.
    manager.pilkCandidates["h/card/slot1_2/"] = "slot1_2";
    zkpCard("z/3/", "3");

    // Being a PILK card and being counted are different questions. isPilkCard and slotName look at
    // what answered discovery, so they know slot1_2, while the count also requires an entry in
    // cardList.
    EXPECT_EQ(manager.pilkCardCount(), 1);
    EXPECT_TRUE(manager.isPilkCard("h/card/slot1_2/"));
    EXPECT_FALSE(manager.isPilkCard("z/3/"));
    EXPECT_TRUE(manager.isZkpCard("z/3/"));
    EXPECT_EQ(manager.zkpCardCount(), 1);
    EXPECT_EQ(manager.slotName("z/3/"), "3");
    EXPECT_EQ(manager.slotName("h/card/slot1_2/"), "slot1_2");
    EXPECT_EQ(manager.slotName("else/"), "");
}

TEST_F(Manager, DisconnectForgetsCardsAndGroupsButKeepsSimulate)
{
    pilkCard("h/card/slot1_1/", "slot1_1");
    manager.hostList = {"h"};
    manager.setSimulate(true);
    int group = manager.addPathGroup("");
    // Preset to true, so the false expected after Disconnect must come from get_caching.
    bool caching = true;
    manager.set_caching(true);

    manager.Disconnect();

    EXPECT_TRUE(manager.cardPaths().empty());
    EXPECT_TRUE(manager.hosts().empty());
    EXPECT_TRUE(manager.zkpHosts().empty());
    EXPECT_EQ(manager.pilkCardCount(), 0);
    EXPECT_EQ(manager.zkpCardCount(), 0);
    EXPECT_TRUE(manager.simulate());
    manager.get_caching(caching);
    EXPECT_FALSE(caching);
    try {
        // The number of a group is worthless after Disconnect. Using an old one throws instead of
        // giving an empty group.
        manager.getGroup(group);
        ADD_FAILURE() << "the group outlived Disconnect";
    } catch (const pilk::BadTransfer& e) {
        EXPECT_THAT(e.what(), HasSubstr("invalid address group"));
    }
}

TEST_F(Manager, SuffixFormOverNoPathsIsAnEmptyTransfer)
{
    std::deque<std::string> none;
    std::deque<pilk::Object> values;
    EXPECT_THROW(manager.get(none, "common/serial", values), pilk::EmptyTransfer);
}

TEST_F(Manager, ResolveHostname)
{
    struct Case {
        const char* host;
        const char* resolved;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        // IPv6 literals keep their brackets; a port follows only "]:".
        {"[::1]", "[::1]"},
        {"[::1]:8080", "[::1]:8080"},
        {"[fe80::1%lo]", "[fe80::1%lo]"},
        {"[fe80::1%lo]:80", "[fe80::1%lo]:80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(manager.resolveHostname(c.host), c.resolved) << c.host;

    // Only literals: a name would go to the system resolver, which may ask
    // a server off this machine. What follows the host goes into request
    // URLs, so it must be a port and nothing else: user information would
    // send the requests to the host after '@', and a path, query or
    // fragment would change what they ask for.
    for (const char* bad :
         {"[::1", "[::1]8080", "", "127.0.0.2:1@127.0.0.1:8080", "127.0.0.1:8080/x",
          "127.0.0.1:8080?x", "127.0.0.1:8080#x", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
          "127.0.0.1:1234567", "127.0.0.1:80a", "[::1]:", "[::1]:80@127.0.0.1"}) {
        // A port must lie between 1 and 65535, so 0 and 65536 are refused, and so is a colon with
        // no digits after it.
        InternalException e = internalFrom([&] { manager.resolveHostname(bad); });
        EXPECT_EQ(e.code, kInternalError) << bad;
        EXPECT_THAT(e.message, HasSubstr("hostname unreachable")) << bad;
    }
}

TEST(HostAddress, IsNoLoopbackAddress)
{
    std::string own = ClientManager::getHostIPAddr();
    // rfind with position 0 can match only at the start of the text, so it returns 0 exactly when
    // the address begins with that prefix.
    EXPECT_NE(own.rfind("127.", 0), 0U) << own;
    EXPECT_NE(own.rfind("::1", 0), 0U) << own;
}

// ---- simulation -------------------------------------------------------------

TEST_F(Manager, SimulationBuildsZkpCardsFromSlotLists)
{
    // Each entry is the slot list of one simulated chassis. With lists given, the resource names
    // below play no part in the card paths.
    driver.legacySlots = {"3,5", "2"};
    manager.setSimulate(true);
    auto list = resources("ignored-a|ignored-b");
    manager.AddClients(list);

    EXPECT_THAT(manager.cardPaths(), ElementsAre("SIM0/3/", "SIM0/5/", "SIM1/2/"));
    // Nodes are numbered across the chassis, and each chassis adds a node for itself after its
    // cards. SIM0 takes 0 and 1 for its cards and 2 for the chassis, so SIM1 continues with 3 and
    // 4.
    EXPECT_EQ(manager.zkpNodeIndex("SIM0/3/"), 0);
    EXPECT_EQ(manager.zkpNodeIndex("SIM0/5/"), 1);
    EXPECT_EQ(manager.zkpChassisNodeIndex("SIM0/5/"), 2);
    EXPECT_EQ(manager.zkpNodeIndex("SIM1/2/"), 3);
    EXPECT_EQ(manager.zkpChassisNodeIndex("SIM1/2/"), 4);
    EXPECT_THAT(manager.zkpHosts(), ElementsAre("SIM0", "SIM1"));
    EXPECT_THAT(manager.hosts(), ElementsAre("SIM0", "SIM1"));
    EXPECT_EQ(manager.resourceFor("SIM0/5/").id, 5);
    EXPECT_EQ(manager.resourceFor("SIM1/2/").id, 102);
    EXPECT_EQ(manager.pilkCardCount(), 0);
    EXPECT_TRUE(manager.getGroup(manager.defaultGroup()).empty());

    zkClient* client = manager.getZkpClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(zkClientGetFlags(client), 0x31);
    EXPECT_EQ(manager.destroyZkpClient(), 0);
    EXPECT_EQ(manager.getZkpClient(), nullptr);
    // Destroying the client when there is none also returns 0, which lets TearDown call it in
    // every test.
    EXPECT_EQ(manager.destroyZkpClient(), 0);
}

TEST_F(Manager, SimulationDerivesSlotListsFromTheResources)
{
    manager.setSimulate(true);
    // Resources of one host are joined into one list: slot1_3 gives 103 and the plain 5 stays 5.
    // The slot prefix is accepted in capitals. The last host names no slot and so adds neither a
    // list nor a chassis.
    auto list = resources("10.1.2.3::slot1_3|10.1.2.3::5|10.1.2.4::SLOT2|10.1.2.5");
    manager.AddClients(list);

    EXPECT_THAT(driver.legacySlots, ElementsAre("103,5", "2"));
    EXPECT_THAT(manager.cardPaths(), ElementsAre("SIM0/103/", "SIM0/5/", "SIM1/2/"));
}

TEST_F(Manager, SimulationWithoutSlotListsFindsNoModule)
{
    manager.setSimulate(true);
    auto list = resources("10.1.2.3");
    InternalException e = internalFrom([&] { manager.AddClients(list); });
    EXPECT_EQ(e.code, kNoModules);
    EXPECT_EQ(e.message, "No modules initialized.");
    // The client made for simulation is there all the same; the owner ends it.
    EXPECT_EQ(manager.destroyZkpClient(), 0);
}

TEST_F(Manager, ZkpTimeoutInMilliseconds)
{
    EXPECT_EQ(manager.setZkpTimeout(1500), 0);
    EXPECT_EQ(manager.getZkpTimeoutInt(), 0) << "no client: nothing is stored";

    driver.legacySlots = {"3"};
    manager.setSimulate(true);
    auto list = resources("x");
    manager.AddClients(list);
    EXPECT_EQ(manager.getZkpTimeout().count(), 25000);

    struct Case {
        // The values are set one after another on the same client, so 0 has to bring back the
        // default over the 1500 stored just before. A negative value does the same.
        int set;
        int read;
    } cases[] = {{1500, 1500}, {0, 25000}, {-5, 25000}, {1, 1}, {60000, 60000}};
    for (const auto& c : cases) {
        EXPECT_EQ(manager.setZkpTimeout(c.set), 0);
        EXPECT_EQ(manager.getZkpTimeoutInt(), c.read) << c.set;
    }
    manager.destroyZkpClient();
}

} // namespace
