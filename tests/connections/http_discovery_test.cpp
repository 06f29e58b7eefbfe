// Card discovery over HTTP against a simulated chassis controller on
// loopback: listings, requested slots, foreign cards, unsafe listing
// entries, the errors of discovery, and the routing of group reads and
// writes to the discovered cards.

#include "connTestUtil.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <stdexcept>

using namespace conntest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// Each test gets its own chassis, driver and manager, so what one test lists or discovers never
// reaches the next. A test may lay out the chassis anew after SetUp(), as long as it does so
// before it calls discover().
class HttpDiscovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        chassis.start();
        host = chassis.host();
        // Two cards discovery should take, one it should drop (slot1_3, which offers "dmm/" where
        // the others offer "tamber/"), and an entry without a trailing slash, which is given no
        // card directory to answer with.
        setListing(chassis, {"slot1_1/", "slot1_2/", "slot1_3/", "slot0_1_platform"});
        addTamberCard(chassis, "slot1_1");
        addTamberCard(chassis, "slot1_2");
        addCard(chassis, "slot1_3", {"common/", "dmm/"}); // a card of another kind
    }

    // Whatever AddClients throws passes through to the caller, so a test can wrap the whole call
    // in internalFrom(). Disconnecting first lets one test discover several times with the same
    // manager.
    void discover(const std::string& resourceString)
    {
        manager.Disconnect();
        auto list = resources(resourceString);
        manager.AddClients(list);
    }

    // The ids come in the order of cardPaths(), so a test can match the two lists position by
    // position.
    std::vector<int> ids()
    {
        std::vector<int> out;
        for (const std::string& card : manager.cardPaths())
            out.push_back(manager.resourceFor(card).id);
        return out;
    }

    sim::HttpChassis chassis;
    std::string host;
    TestDriver driver;
    // The manager is given the driver's address, so it stays declared after the driver: members
    // are destroyed in reverse order, and the manager goes first.
    OpenManager manager{&driver};
};

TEST_F(HttpDiscovery, ListingAcceptsTheDriversCardsAndDropsForeignOnes)
{
    discover(host);

    EXPECT_THAT(manager.cardPaths(), ElementsAre(chassis.cardPath("slot1_1"),
                                                 chassis.cardPath("slot1_2")));
    // An id is the chassis' place in the resource string times 100 plus the last number of the
    // slot name: slot1_2 on the first chassis is 1 * 100 + 2 = 102.
    EXPECT_THAT(ids(), ElementsAre(101, 102));
    EXPECT_THAT(manager.hosts(), ElementsAre(host));
    EXPECT_THAT(manager.zkpHosts(), IsEmpty());
    EXPECT_EQ(manager.getZkpClient(), nullptr);

    // The foreign card answered, so it is known, but it is not counted as
    // a card of this driver.
    EXPECT_TRUE(manager.isPilkCard(chassis.cardPath("slot1_3")));
    // Three cards answered and are known, but the count leaves out slot1_3, so isPilkCard() and
    // pilkCardCount() do not measure the same thing.
    EXPECT_EQ(manager.pilkCardCount(), 2);
    EXPECT_EQ(manager.slotName(chassis.cardPath("slot1_2")), "slot1_2");

    EXPECT_THAT(manager.getGroup(manager.defaultGroup()),
                ElementsAre(chassis.cardPath("slot1_1"), chassis.cardPath("slot1_2")));
    EXPECT_THAT(manager.getGroup(manager.commonGroup()),
                ElementsAre(chassis.cardPath("slot1_1") + "common/",
                            chassis.cardPath("slot1_2") + "common/"));
}

// Cards keep the order of the request, not of their numbers: "slot1_2,slot1_1" gives 102, then
// 101. A slot may also be named by its id (inst101 is slot1_1), and letter case does not matter.
TEST_F(HttpDiscovery, RequestedSlotsAreProbedByName)
{
    struct Case {
        std::string slotPart;
        std::vector<std::string> dirs;
        std::vector<int> ids;
    } cases[] = {
        {"::slot1_2", {"slot1_2"}, {102}},
        {"::inst101", {"slot1_1"}, {101}},
        {"::slot1_2,slot1_1", {"slot1_2", "slot1_1"}, {102, 101}},
        {"::SLOT1_1", {"slot1_1"}, {101}},
    };
    for (const auto& c : cases) {
        // Without the reset, the targets checked below would include the requests of the cases
        // before.
        chassis.resetCounters();
        discover(host + c.slotPart);
        std::vector<std::string> expected;
        for (const auto& dir : c.dirs)
            expected.push_back(chassis.cardPath(dir));
        EXPECT_THAT(manager.cardPaths(), ::testing::ElementsAreArray(expected)) << c.slotPart;
        EXPECT_EQ(ids(), c.ids) << c.slotPart;
        EXPECT_THAT(targets(chassis), Not(Contains("GET /card/"))) << "no listing for " << c.slotPart;
    }
}

TEST_F(HttpDiscovery, LegacySlotListsServeResourcesWithoutSlots)
{
    // The driver's own slot list stands in when the resource names no slot. Its order is kept too,
    // so 102 comes before 101 although the listing has them the other way round.
    driver.legacySlots = {"102,101"};
    discover(host);
    EXPECT_THAT(manager.cardPaths(), ElementsAre(chassis.cardPath("slot1_2"),
                                                 chassis.cardPath("slot1_1")));
    EXPECT_THAT(ids(), ElementsAre(102, 101));
}

TEST_F(HttpDiscovery, RequestedForeignSlotIsRefused)
{
    // A foreign card found through the listing is dropped silently, but one asked for by name is
    // an error, which names the slot.
    InternalException e = internalFrom([&] { discover(host + "::slot1_3"); });
    EXPECT_EQ(e.code, kNotSupportedModel);
    EXPECT_EQ(e.message,
              "The device at the specified slot (slot1_3) is not a model supported by this driver.");
}

TEST_F(HttpDiscovery, UnsafeListingEntriesAreNeverRequested)
{
    // Of the nine entries only slot1_1/ and slot1_2/ may lead to a request. The others climb or
    // stay in the directory, hold characters that change a URL, have no name before the slash, or
    // lack the slash.
    setListing(chassis, {"../", "./", "slot1_1/", "a b/", "x?y/", "..%2f/", "/", "x", "slot1_2/"});
    discover(host);

    EXPECT_THAT(manager.cardPaths(), ElementsAre(chassis.cardPath("slot1_1"),
                                                 chassis.cardPath("slot1_2")));
    // The card directories are read side by side, in either order.
    std::vector<std::string> sent = targets(chassis);
    // An empty list must end the test here, since front() and begin() + 1 below are undefined on
    // it.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "GET /card/");
    EXPECT_THAT(std::vector<std::string>(sent.begin() + 1, sent.end()),
                ::testing::UnorderedElementsAre("GET /card/slot1_1/", "GET /card/slot1_2/"));
}

TEST_F(HttpDiscovery, ListingWithoutCardsFindsNoModule)
{
    // The controller answers, but with an empty array: that counts as finding no module, not as a
    // failed transfer.
    setListing(chassis, {});
    InternalException e = internalFrom([&] { discover(host); });
    EXPECT_EQ(e.code, kNoModules);
    EXPECT_EQ(e.message, "No modules initialized.");
}

TEST_F(HttpDiscovery, ListingOfOnlyForeignCardsFindsNoModule)
{
    setListing(chassis, {"slot1_3/"});
    InternalException e = internalFrom([&] { discover(host); });
    EXPECT_EQ(e.code, kNoModules);
    EXPECT_EQ(manager.pilkCardCount(), 0);
}

TEST_F(HttpDiscovery, ListingThatIsNoArrayIsAValueError)
{
    // A string in place of the array. The error reaches the caller as pilk::BadAccess, not turned
    // into an InternalException, so internalFrom() would report it as a failure.
    chassis.setHostParam("card/", pilk::Object("slot1_1/"));
    manager.Disconnect();
    auto list = resources(host);
    EXPECT_THROW(manager.AddClients(list), pilk::BadAccess);
}

TEST_F(HttpDiscovery, TwoChassisJoinedWithBarNumberTheirCardsApart)
{
    sim::HttpChassis second;
    second.start();
    setListing(second, {"slot1_1/", "slot1_4/"});
    addTamberCard(second, "slot1_1");
    addTamberCard(second, "slot1_4");

    // The first chassis names no slot and is listed; the second is asked for slot1_4 alone, so its
    // slot1_1 stays out although its listing offers it.
    discover(host + " | " + second.host() + "::slot1_4");

    EXPECT_THAT(manager.cardPaths(),
                ElementsAre(chassis.cardPath("slot1_1"), chassis.cardPath("slot1_2"),
                            second.cardPath("slot1_4")));
    // The second chassis counts from 200, so its slot1_4 is 2 * 100 + 4 = 204 and cannot clash
    // with a card of the first.
    EXPECT_THAT(ids(), ElementsAre(101, 102, 204));
    EXPECT_THAT(manager.hosts(), ElementsAre(host, second.host()));
}

TEST_F(HttpDiscovery, ResourceErrorsComeBeforeAnyRequest)
{
    // In turn: both styles of slots at once, an inst without a number, text after a bracketed
    // address, and one legacy entry for two hosts. An empty message means that only the code is
    // checked.
    struct Case {
        std::vector<std::string> legacy;
        std::string resource;
        int code;
        std::string message;
    } cases[] = {
        {{"3"}, host + "::slot1_1", kInternalError,
         "An internal error has occurred: Cannot mix new-style and old-style slots string."},
        {{}, host + "::instx", kUnknownResource, "Unknown resource."},
        {{}, "[::1]x", kInternalError,
         "An internal error has occurred: hostname unreachable."},
        {{"101"}, host + "|" + host, kInternalError, ""},
    };
    for (const auto& c : cases) {
        chassis.resetCounters();
        // Set for every case, also to empty: the "3" of the first case would otherwise stay and
        // make the next one fail for the wrong reason.
        driver.legacySlots = c.legacy;
        InternalException e = internalFrom([&] { discover(c.resource); });
        EXPECT_EQ(e.code, c.code) << c.resource;
        if (!c.message.empty()) {
            EXPECT_EQ(e.message, c.message) << c.resource;
        }
        EXPECT_EQ(chassis.requestCount(), 0U) << c.resource;
    }
}

TEST_F(HttpDiscovery, RequestedSlotThatIsNoNumberIsAnInternalError)
{
    // One bad element spoils the whole list, even after a valid name; the empty element between
    // two commas counts as bad.
    for (const std::string slotPart : {"::slot1_1,abc", "::slot1_1,,102"}) {
        InternalException e = internalFrom([&] { discover(host + slotPart); });
        EXPECT_EQ(e.code, kInternalError) << slotPart;
    }
}

// Slot names and whatever follows the host go into request URLs as they
// are: text that would make a URL name another card or another host is
// refused before a request is made for it.
TEST_F(HttpDiscovery, ResourceTextThatWouldReshapeARequestUrlIsRefused)
{
    struct Case {
        std::string resource;
        const char* message;
    } cases[] = {
        {host + "::slot1_2/../slot1_1", "Invalid slot 'slot1_2/../slot1_1'"},
        {host + "::slot1_1,inst1/..", "Invalid slot 'inst1/..'"},
        {host + "::slot1_1%2f..%2fslot1_2", "Invalid slot 'slot1_1%2f..%2fslot1_2'"},
        {"127.0.0.2:1@" + host + "::slot1_1", "hostname unreachable"},
        {host + "/card::slot1_1", "hostname unreachable"},
    };
    for (const auto& c : cases) {
        InternalException e = internalFrom([&] { discover(c.resource); });
        EXPECT_EQ(e.code, kInternalError) << c.resource;
        EXPECT_THAT(e.message, HasSubstr(c.message)) << c.resource;
    }
    // Only the plain name before a refused one was asked for.
    EXPECT_THAT(targets(chassis), ::testing::Each("GET /card/slot1_1/"));
}

// A driver whose interface table is broken: its hook throws a standard
// exception in the middle of discovery.
class BrokenDriver : public TestDriver
{
public:
    // Throws something other than an InternalException, so the test can see how the manager
    // converts it.
    std::vector<std::string> getInterfaces() override
    {
        throw std::out_of_range("interface table out of range");
    }
};

TEST_F(HttpDiscovery, StandardExceptionsBecomeTheInternalError)
{
    // The same hook fails on both paths: discovery from the live chassis, and simulation, where
    // the address needs nobody to answer.
    struct Case {
        bool simulate;
        std::string resource;
    } cases[] = {{false, host}, {true, "10.1.2.3::5"}};
    for (const auto& c : cases) {
        BrokenDriver broken;
        HTTPClientManager brokenManager(&broken);
        brokenManager.setSimulate(c.simulate);
        auto list = resources(c.resource);
        InternalException e = internalFrom([&] { brokenManager.AddClients(list); });
        EXPECT_EQ(e.code, kInternalError) << c.resource;
        // The text of the standard exception is kept inside the driver's message, between the
        // fixed opening and a closing full stop.
        EXPECT_EQ(e.message, "An internal error has occurred: interface table out of range.")
            << c.resource;
        brokenManager.destroyZkpClient();
    }
}

TEST_F(HttpDiscovery, CardTextSelectsWholeCardDirectories)
{
    // slot1_1 is the beginning of slot1_10, so a plain text match would select both cards.
    setListing(chassis, {"slot1_1/", "slot1_10/"});
    addTamberCard(chassis, "slot1_10");
    chassis.setParam("slot1_1", "common/serial", pilk::Object("A1"));
    chassis.setParam("slot1_10", "common/serial", pilk::Object("A10"));
    discover(host);
    // If slot1_10 had not been discovered, the checks below would pass without proving anything.
    ASSERT_EQ(manager.cardPaths().size(), 2U);

    pilk::Object serial;
    chassis.resetCounters();
    manager.get(manager.defaultGroup(), "slot1_1", "common/serial", serial);
    EXPECT_EQ(serial, pilk::Object("A1"));
    EXPECT_THAT(targets(chassis), ElementsAre("GET /card/slot1_1/common/serial"));

    chassis.resetCounters();
    manager.put(manager.defaultGroup(), "slot1_1", "common/serial", pilk::Object("B1"));
    EXPECT_THAT(targets(chassis), ElementsAre("PUT /card/slot1_1/common/serial"));
    pilk::Object stored;
    // The write must have left the longer name alone: slot1_10 still holds A10.
    ASSERT_TRUE(chassis.getParam("slot1_10", "common/serial", stored));
    EXPECT_EQ(stored, pilk::Object("A10"));

    // The chassis still answers for slot1_2, but the new listing leaves it out. Selection goes by
    // the discovered cards, so nothing matches and the read fails instead of leaving the old value
    // in place.
    EXPECT_THROW(manager.get(manager.defaultGroup(), "slot1_2", "common/serial", serial),
                 pilk::EmptyTransfer);
}

TEST_F(HttpDiscovery, GroupReadGivesOneValuePerCardInOrder)
{
    chassis.setParam("slot1_1", "common/serial", pilk::Object("S1"));
    chassis.setParam("slot1_2", "common/serial", pilk::Object("S2"));
    discover(host);

    std::deque<pilk::Object> values;
    // Paths in the common group already end in "common/", so the parameter is just "serial"; the
    // card paths used further down need "common/serial" to reach the same values.
    manager.get(manager.commonGroup(), "serial", values);
    EXPECT_THAT(values, ElementsAre(pilk::Object("S1"), pilk::Object("S2")));

    std::deque<std::string> cards(manager.cardPaths().begin(), manager.cardPaths().end());
    std::deque<pilk::Object> again;
    manager.get(cards, "common/serial", again);
    EXPECT_EQ(again, values);
}

TEST_F(HttpDiscovery, AbsentParameterIs404)
{
    discover(host);
    pilk::Object value;
    // Caught by hand rather than with EXPECT_THROW, because the status codes the exception carries
    // are checked too.
    try {
        manager.get(host + "/dds/enabled", value);
        ADD_FAILURE() << "no failure for an absent parameter";
    } catch (const pilk::BadTransfer& e) {
        EXPECT_EQ(e.codes, std::set<int>{404});
    }
    // Once set, a value of false is read as a value, distinct from a parameter that is absent.
    chassis.setHostParam("dds/enabled", pilk::Object(false));
    manager.get(host + "/dds/enabled", value);
    EXPECT_EQ(value, pilk::Object(false));
}

TEST_F(HttpDiscovery, RediscoveryStartsFromNothing)
{
    discover(host);
    // The second, narrower discovery must replace the first, not add to it: slot1_1 is gone from
    // the card paths and is no longer known as a card at all.
    discover(host + "::slot1_2");
    EXPECT_THAT(manager.cardPaths(), ElementsAre(chassis.cardPath("slot1_2")));
    EXPECT_THAT(ids(), ElementsAre(102));
    EXPECT_FALSE(manager.isPilkCard(chassis.cardPath("slot1_1")));
}

} // namespace
