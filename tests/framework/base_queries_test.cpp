/*
 * Checks the questions a driver answers about its controllers, cards and names, mostly by changing
 * parameters on a simulated chassis and asking again. A controller path comes either from the
 * group filled during Initialize or, through findControllerPath, from the host's card listing. The
 * controller reads then go over that group and need one common answer, while the stream switches
 * and DDS counts go to the cards. The text helpers and checkMatch need no connection, so their
 * tests use a driver that was not initialized.
 */
#include "base_testDriver.h"

#include "connections/impHTTPClient.h"
#include "values/client.h"

#include <cmath>
#include <limits>

using namespace basetest;

namespace {

// An initialized driver on one chassis with its controller, for the
// card-wide queries and the repeated-capability names.
class QueriesTest : public ::testing::Test
{
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can use
    // clientManager without checking it.
    void SetUp() override { ASSERT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0); }

    // The path is relative to the controller's platform directory: "lxidomain" sets
    // "platform/lxidomain" on slot0_1, the controller slot of this chassis.
    void setControllerParam(const std::string& path, const pilk::Object& value)
    {
        chassis.http.setParam("slot0_1", "platform/" + path, value);
    }

    Chassis chassis{2};
    TestDriver driver;
};

struct ListingCase
{
    const char* name;
    std::vector<const char*> entries;  // the host's card listing
    std::vector<const char*> readable; // directories with a readable "platform/"
    const char* cardDir;               // directory of the card asked about
    std::string expected;              // relative to the host's "/card/"
};

TEST_F(QueriesTest, TheControllerPathIsFoundInTheHostsCardListing)
{
    // In the third row "/" is passed over and "slot0_1_platform" gives slot0_1/platform/ at once,
    // although slot0_2 is the directory that could be read. In the last row slot0_9 is probed
    // without success, so the result stays at "/card/".
    const ListingCase cases[] = {
        {"first directory with a platform", {"slot1_2/", "slot0_1/", "slot0_2/"}, {"slot0_1", "slot0_2"},
         "slot1_2", "slot0_1/platform/"},
        {"first directory has none", {"slot1_2/", "slot0_1/", "slot0_2/"}, {"slot0_2"}, "slot1_2",
         "slot0_2/platform/"},
        {"a platform entry decides without a read", {"/", "slot0_1_platform", "slot0_2/"}, {"slot0_2"},
         "slot1_2", "slot0_1/platform/"},
        {"inst0 names the controller slot", {"x_platform"}, {}, "inst0", "inst0/platform/"},
        {"nothing usable leaves the listing itself", {"/", "readme", "slot0_9/"}, {}, "slot1_2", ""},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate host for each row, not the one the driver is connected to: the function works
        // from the path it is given.
        sim::HttpChassis http;
        pilk::Object listing;
        for (unsigned i = 0; i < c.entries.size(); ++i)
            listing[i] = c.entries[i];
        http.setHostParam("card/", listing);
        for (const char* dir : c.readable)
            http.setParam(dir, "platform/", textArray({"time/"}));
        http.start();
        EXPECT_EQ(driver.findControllerPath(http.cardPath(c.cardDir)),
                  http.host() + "/card/" + c.expected);
    }
}

TEST_F(QueriesTest, ListedNamesThatAreNoDirectoryNamesAreNeverProbed)
{
    // "./" and "../" would reach the listing itself and the host's root,
    // both of which answer here: only a plain directory name may be taken.
    sim::HttpChassis http;
    // The two special names come first, so a search that probed them would stop there and not
    // reach slot0_2.
    http.setHostParam("card/", textArray({"./", "../", "slot0_2/"}));
    http.setHostParam("card/platform/", textArray({"time/"}));
    http.setHostParam("platform/", textArray({"time/"}));
    http.setParam("slot0_2", "platform/", textArray({"time/"}));
    http.start();
    EXPECT_EQ(driver.findControllerPath(http.cardPath("slot1_2")),
              http.host() + "/card/slot0_2/platform/");
}

TEST_F(QueriesTest, AHostWithoutAControllerInTheGroupGetsTheDefaultPlatformPath)
{
    EXPECT_EQ(driver.getControllerPath(chassis.cardPath(2)), chassis.controllerPath());
    EXPECT_EQ(driver.getControllerPath("10.9.9.9/card/slot1_2/"), "10.9.9.9/card/slot0_1/platform/");
    EXPECT_EQ(driver.getControllerPath("10.9.9.9/card/inst0/"), "10.9.9.9/card/inst0/platform/");
    // A host whose text lies inside the connected host's ("27.0.0.5" in
    // "127.0.0.5") has no controller in the group either.
    const std::string inner = chassis.host().substr(1);
    EXPECT_EQ(driver.getControllerPath(inner + "/card/slot1_2/"), inner + "/card/slot0_1/platform/");
}

TEST_F(QueriesTest, ControllerReadsMapTheirAnswersAndRestoreTheReplyCache)
{
    struct TimeSource
    {
        pilk::Object value;
        int expected;
    };
    // "NTP and PTP" contains both words and gives 3, so PTP has to win over NTP. Text with neither
    // gives 1, the same as an absent parameter.
    const TimeSource sources[] = {{pilk::Object("IEEE1588 PTP"), 3}, {pilk::Object("NTP"), 2},
                                  {pilk::Object("NTP and PTP"), 3}, {pilk::Object("internal"), 1}};
    for (const TimeSource& s : sources) {
        setControllerParam("time/source", s.value);
        EXPECT_EQ(driver.getSystemTimeSource(), s.expected) << s.value;
    }

    struct Domain
    {
        pilk::Object value;
        int expected;
    };
    // 127 is the highest value accepted here and 128 the first refused. The last value would
    // become 5 if it were cut to 32 bits, so the range must be checked before narrowing.
    const Domain domains[] = {{pilk::Object(0), 0}, {pilk::Object(127), 127},
                              {pilk::Object(128), -1}, {pilk::Object(-5), -1},
                              {pilk::Object((1LL << 32) + 5), -1}};
    for (const Domain& d : domains) {
        setControllerParam("time/ptp_domain", d.value);
        EXPECT_EQ(driver.getPTPDomain(), d.expected) << d.value;
    }
    setControllerParam("lxidomain", pilk::Object(3));
    EXPECT_EQ(driver.getLXIDomain(), 3);
    setControllerParam("lxidomain", pilk::Object((1LL << 32) + 3));
    EXPECT_EQ(driver.getLXIDomain(), -1);

    // Absent parameters answer their default.
    chassis.http.removeParam("slot0_1", "platform/time/source");
    chassis.http.removeParam("slot0_1", "platform/lxidomain");
    EXPECT_EQ(driver.getSystemTimeSource(), 1);
    EXPECT_EQ(driver.getLXIDomain(), -1);

    // The reads go to the controller every time, and the cache the driver
    // was initialized with is on again afterwards, also after a failure.
    auto* http = dynamic_cast<HTTPClientManager*>(driver.clientManager);
    bool on = false;
    http->get_caching(on);
    EXPECT_TRUE(on);
    // The value changes between two reads of the same path. A cached reply would answer 7 again.
    setControllerParam("time/ptp_domain", pilk::Object(7));
    EXPECT_EQ(driver.getPTPDomain(), 7);
    setControllerParam("time/ptp_domain", pilk::Object(8));
    EXPECT_EQ(driver.getPTPDomain(), 8);
    // A value of the wrong kind is raised, unlike an absent or out-of-range one, which gives the
    // default.
    setControllerParam("time/ptp_domain", pilk::Object("seven"));
    EXPECT_THROW(driver.getPTPDomain(), pilk::BadConversion);
    sim::HttpFault fault;
    fault.status = 500;
    chassis.http.setFault("slot0_1", "platform/lxidomain", fault);
    EXPECT_THROW(driver.getLXIDomain(), pilk::BadTransfer);
    // Both reads before this one threw, so the cache setting must be restored on the way out of an
    // exception as well.
    http->get_caching(on);
    EXPECT_TRUE(on);
}

TEST(ControllerReads, ControllersThatDisagreeGiveNoCommonAnswer)
{
    Chassis first{2};
    Chassis second{3};
    TestDriver driver;
    // The bar joins two hosts in one resource string, which puts two controllers in the group.
    ASSERT_EQ(driver.Initialize(first.host() + "|" + second.host(), false, false, ""), 0);
    EXPECT_EQ(driver.clientManager->getGroup(driver.controllerGroup).size(), 2u);

    first.http.setParam("slot0_1", "platform/time/source", pilk::Object("PTP"));
    second.http.setParam("slot0_1", "platform/time/source", pilk::Object("NTP"));
    // Here 0 means disagreement and differs from the default 1. For the LXI domain below,
    // disagreement and absence both give -1.
    EXPECT_EQ(driver.getSystemTimeSource(), 0);
    first.http.setParam("slot0_1", "platform/lxidomain", pilk::Object(1));
    second.http.setParam("slot0_1", "platform/lxidomain", pilk::Object(2));
    EXPECT_EQ(driver.getLXIDomain(), -1);

    // The second host has no such parameter and so counts as disabled. One of two is neither all
    // nor none, which is_dds_enabled refuses, while num_dds_enabled just reports 1.
    first.http.setHostParam("dds/enabled", pilk::Object(true));
    const Failure f = failureOf([&] {
        CallFrame::plain(&driver, "q").run([&] { driver.is_dds_enabled(); });
    });
    EXPECT_EQ(f.code, code(0x80044017U));
    EXPECT_EQ(f.message, "The value of Controller DDS Mode (enabled) conflicts with the value of "
                         "Controller DDS Mode (disabled).");
    EXPECT_EQ(driver.num_dds_enabled(), 1);
}

TEST_F(QueriesTest, StreamSwitchesAndDdsOnlyDevicesGoToEveryCard)
{
    // Starts as false so that the true found afterwards can only come from the driver's write.
    chassis.http.setParam("slot1_2", "common/stream/enable", pilk::Object(false));
    driver.global_stream_enable();
    pilk::Object value;
    ASSERT_TRUE(chassis.http.getParam("slot1_2", "common/stream/enable", value));
    EXPECT_EQ(value, pilk::Object(true));
    driver.global_stream_disable();
    ASSERT_TRUE(chassis.http.getParam("slot1_2", "common/stream/enable", value));
    EXPECT_EQ(value, pilk::Object(false));

    EXPECT_EQ(driver.num_dds_only_devices(), 1) << "no enable_dds: the card needs DDS data";
    chassis.http.setParam("slot1_2", "common/stream/enable_dds", pilk::Object(true));
    EXPECT_EQ(driver.num_dds_only_devices(), 0);
    // The earlier count of 1 came from an absent parameter. A 500 says nothing about the card, so
    // it must not be counted the same way.
    sim::HttpFault fault;
    fault.status = 500;
    chassis.http.setFault("slot1_2", "common/stream/enable_dds", fault);
    EXPECT_EQ(driver.num_dds_only_devices(), 0) << "other failures are neither counted nor raised";
}

TEST_F(QueriesTest, RepeatedCapabilityNamesAreQualifiedWhileOneCardIsConnected)
{
    // The one card is slot 2 of chassis 1.
    const std::pair<const char*, const char*> names[] = {
        {"  ch1  ", "102!ch1"}, {"102!ch1", "102!ch1"}, {"  ", ""}, {"", ""}, {"ch 1", "102!ch 1"},
        {"\tch1\n", "102!ch1"}};
    // Only outer white space is trimmed, so "ch 1" keeps its blank. A name that is already
    // qualified gets no second prefix, and an empty one stays empty instead of becoming "102!".
    for (const auto& [name, expected] : names)
        EXPECT_EQ(driver.fixRepCapName(name), expected) << '"' << name << '"';

    TestDriver unconnected;
    EXPECT_EQ(unconnected.fixRepCapName(" ch1 "), "ch1");

    // With two cards there is no single slot to assume, so the name is trimmed but not qualified,
    // just as without a connection.
    Chassis two{{2, 3}};
    TestDriver both;
    ASSERT_EQ(both.Initialize(two.host(), false, false, ""), 0);
    EXPECT_EQ(both.fixRepCapName(" ch1 "), "ch1");
}

TEST(RepeatedCapabilityNames, TextsAreTakenApart)
{
    TestDriver d;
    EXPECT_EQ(d.slotPrefix(102), "102!");
    EXPECT_EQ(d.slotPrefix(0), "0!");
    EXPECT_EQ(d.slotPrefix(-3), "-3!");

    EXPECT_EQ(d.stripSlotFromName("102!ch1"), "ch1");
    EXPECT_EQ(d.stripSlotFromName("ch1"), "ch1");
    EXPECT_EQ(d.stripSlotFromName("!x"), "x");
    // The cut is at the first "!", so later ones stay part of the name.
    EXPECT_EQ(d.stripSlotFromName("a!b!c"), "b!c");

    // The number of parts is one more than the number of separators, and empty parts are kept. An
    // empty text therefore gives one empty part, not none.
    EXPECT_EQ(d.split("a,,b", ','), (std::deque<std::string>{"a", "", "b"}));
    EXPECT_EQ(d.split(",", ','), (std::deque<std::string>{"", ""}));
    EXPECT_EQ(d.split("", ','), (std::deque<std::string>{""}));

    EXPECT_EQ(d.getHostFromClientResource("10.1.2.3/card/slot1_2/"), "10.1.2.3");
    EXPECT_EQ(d.getHostFromClientResource("10.1.2.3:8080/card/slot1_2/"), "10.1.2.3");
    EXPECT_EQ(d.getHostFromResource("10.1.2.3"), "10.1.2.3");
}

TEST(GroupReads, CheckMatchInsistsOnOneValueOfTheRequestedKind)
{
    TestDriver d;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        std::deque<pilk::Object> values;
        double expected; // NaN: a NaN; unused when refused
        int code;        // 0: accepted
    };
    // NaN compares unequal to itself, so agreeing NaN readings need their own rule. 20.0 and 20
    // are refused because the kinds differ, although the numbers are equal.
    const Case cases[] = {
        {"one real", {pilk::Object(21.5)}, 21.5, 0},
        {"agreeing reals", {pilk::Object(21.5), pilk::Object(21.5)}, 21.5, 0},
        {"NaN equals NaN", {pilk::Object(nan), pilk::Object(nan)}, nan, 0},
        {"disagreeing reals", {pilk::Object(21.5), pilk::Object(22.0)}, 0, code(0x80044050U)},
        {"real and integer", {pilk::Object(20.0), pilk::Object(20)}, 0, code(0x80044050U)},
        {"no card", {}, 0, code(0x80044050U)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects -1, so finding it after a refusal shows that the output was left alone.
        double out = -1;
        try {
            d.checkMatch<double>(c.values, out);
            // Reached only when nothing was thrown, so a row that expects a refusal fails here.
            EXPECT_EQ(c.code, 0);
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(out));
            } else {
                EXPECT_EQ(out, c.expected);
            }
        } catch (const InternalException& e) {
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.message, "Virtual instrument not consistent across slots.");
            EXPECT_EQ(out, -1) << "out is written only on success";
        }
    }
    double out = 0;
    // The two integers agree, so the match itself passes. The refusal comes from asking for a
    // double, hence the different exception type.
    EXPECT_THROW(d.checkMatch<double>({pilk::Object(20), pilk::Object(20)}, out),
                 pilk::BadConversion);
}

TEST_F(QueriesTest, GetPropertyReadsTheGroupAndPassesReadFailuresOn)
{
    chassis.http.setParam("slot1_2", "common/temperature", pilk::Object(31.25));
    double out = 0;
    // The group holds each card's common directory, so "temperature" is read from
    // "common/temperature" on slot1_2.
    driver.getProperty<double>(driver.clientManager->commonGroup(), "temperature", out);
    EXPECT_EQ(out, 31.25);
    // A failed read is passed on to the caller, unlike in num_dds_only_devices, where it is
    // dropped.
    EXPECT_THROW(driver.getProperty<double>(driver.clientManager->commonGroup(), "absent", out),
                 pilk::BadTransfer);
}

} // namespace
