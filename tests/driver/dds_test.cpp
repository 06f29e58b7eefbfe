// The driver over DDS against the simulated DDS chassis controller (a
// process of its own, on loopback): discovery by listing and by named
// slots, the handshake and its failure, hosts of later Initialize calls,
// the order of answers, remote errors and time-outs as the host sees them;
// a host that never answers the handshake, and the DDS debug levels.

#include "ddsSessionWaits.h"
#include "driverRig.h"

#include "sim/httpCardInfo.h"

#include <gmock/gmock.h>

#include <chrono>

using namespace drvtest;
using std::chrono::milliseconds;

namespace {

const std::string kA = "127.0.0.21";
const std::string kB = "127.0.0.22";

// Every host of these tests answers the handshake: its wait ends at the
// reply, and a first reply may take seconds under the thread sanitizer on a
// loaded machine. The test of a host that never answers sets its own.
DDSWaits fastWaits(milliseconds request = milliseconds(3000))
{
    return ddsSession::shortWaits(request, ddsSession::kAnsweredHandshake);
}

class DdsDriver : public ::testing::Test
{
protected:
    DdsDriver() : controller(domain.id())
    {
        DDSClientManager::setDefaultWaits(fastWaits());
        driver.reset(LibTamber::Create());
    }

    std::string options() const
    {
        return "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, ddsdomainid=" +
               std::to_string(domain.id());
    }

    // A tamber card whose channels are named for card list position
    // `position`, with its own model text.
    void card(const std::string& host, const std::string& dir, int position,
              const std::string& model)
    {
        controller.addTamberCard(host, dir, position, 2);
        controller.host(host).setParam(dir, "common/model", pilk::Object(model),
                                       sim::ParamStore::ReadOnly);
    }

    int initialize(const std::string& resource)
    {
        return driver->Initialize(resource, false, false, options());
    }

    ClientManager* manager() { return static_cast<ImpTamber*>(driver.get())->clientManager; }

    std::string cardId(std::size_t i)
    {
        return std::to_string(manager()->resourceFor(manager()->cardPaths().at(i)).id);
    }

    std::size_t handshakesTo(const std::string& host)
    {
        std::size_t n = 0;
        for (const sim::DdsHandshakeRecord& r : controller.handshakes())
            n += r.host == host;
        return n;
    }

    sim::DomainLease domain;
    sim::DdsControllerProcess controller;
    std::unique_ptr<LibTamber> driver;
};

} // namespace

TEST_F(DdsDriver, CardsByListingAndByNamedSlot)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    card(kA, "slot1_2", 1, "PLQ-2612");
    controller.host(kA).setParam("slot1_3", "", sim::pilkStrings({"common/", "dmm/"}));

    ASSERT_EQ(initialize(kA), 0);
    int count = 0;
    driver->Channels->get_Count(count);
    EXPECT_EQ(count, 4) << "the card of another kind is passed over";
    EXPECT_EQ(manager()->cardPaths(),
              (std::deque<std::string>{kA + "/card/slot1_1/", kA + "/card/slot1_2/"}));
    EXPECT_EQ(driver->Channels->get_Item("CH102")->put_Output(7.5), 0);
    double back = 0;
    driver->Channels->get_Item("CH102")->get_Output(back);
    EXPECT_EQ(back, 7.5);
    EXPECT_EQ(sim::tamberChannel(controller.host(kA), "slot1_2", "CH102").resistance, 7.5);
    driver->Close();

    ASSERT_EQ(initialize(kA + "::slot1_2"), 0);
    EXPECT_EQ(manager()->cardPaths(), std::deque<std::string>{kA + "/card/slot1_2/"});
    std::string model;
    driver->Identity->get_InstrumentModel(model);
    EXPECT_EQ(model, R"({")" + cardId(0) + R"(": "PLQ-2612"})");
    driver->Close();

    const Outcome foreign = outcomeOf([&] { initialize(kA + "::slot1_3"); });
    EXPECT_EQ(foreign.code, kNotSupportedModel);
    EXPECT_EQ(foreign.message,
              "The device at the specified slot (slot1_3) is not a model supported by this driver.");
}

// Listed names and named slots go into request paths: a name that is no
// plain directory name is passed over in a listing and refused when named.
TEST_F(DdsDriver, NamesThatWouldReshapeARequestPathNameNoCard)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    card(kA, "slot1_2", 1, "PLQ-2612");
    controller.host(kA).setParam("", "card/",
                                 sim::pilkStrings({"../", "slot1_1/", "slot1_2/../slot1_1/",
                                                   "x?slot/", "inst%2f/", "slot1_2/"}));
    ASSERT_EQ(initialize(kA), 0);
    EXPECT_EQ(manager()->cardPaths(),
              (std::deque<std::string>{kA + "/card/slot1_1/", kA + "/card/slot1_2/"}));
    driver->Close();

    const Outcome named = outcomeOf([&] { initialize(kA + "::slot1_2/../slot1_1"); });
    EXPECT_EQ(named.code, kInternalError);
    EXPECT_THAT(named.message, ::testing::HasSubstr("Invalid slot 'slot1_2/../slot1_1'"));
}

TEST_F(DdsDriver, ARefusedHandshakeFailsInitializeAndTheNextOneRunsItAgain)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    controller.failHandshakeOnce(kA);
    const Outcome refused = outcomeOf([&] { initialize(kA); });
    EXPECT_EQ(refused.code, kInternalError);
    EXPECT_EQ(refused.message, "An internal error has occurred: DDS Setup on " + kA + " failed.");
    bool initialized = true;
    driver->get_Initialized(initialized);
    EXPECT_FALSE(initialized);

    EXPECT_EQ(initialize(kA), 0);
    EXPECT_EQ(handshakesTo(kA), 2u);
}

TEST_F(DdsDriver, LaterInitializeCallsHandshakeNewHostsAndAskOnlyTheirOwnHosts)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    card(kB, "slot1_1", 1, "PLQ-2612");
    ASSERT_EQ(initialize(kA), 0);
    driver->Close();
    ASSERT_EQ(initialize(kA + "|" + kB), 0);
    EXPECT_EQ(handshakesTo(kA), 1u) << "an enabled host is not handshaken again";
    EXPECT_EQ(handshakesTo(kB), 1u) << "a new host gets its own handshake";
    int count = 0;
    driver->Channels->get_Count(count);
    EXPECT_EQ(count, 4);
    driver->Close();

    ASSERT_EQ(initialize(kA), 0);
    controller.clearLog();
    double value = 0;
    driver->Channels->get_Item("CH1")->get_Output(value);
    const auto requests = controller.requests();
    ASSERT_EQ(requests.size(), 1u) << "B was enabled, but is not a host of this Initialize";
    EXPECT_EQ(requests[0].host, kA);
}

TEST_F(DdsDriver, AnswersKeepTheirPlaceWhenTheSecondHostAnswersFirst)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    card(kB, "slot1_1", 1, "PLQ-2612");
    ASSERT_EQ(initialize(kA + "|" + kB), 0);
    controller.host(kA).setParam("slot1_1", sim::tamberChannelPath("CH1", "resistance"),
                                 pilk::Object(11.0));
    controller.host(kB).setParam("slot1_1", sim::tamberChannelPath("CH101", "resistance"),
                                 pilk::Object(22.0));
    sim::DdsFault late;
    late.kind = sim::DdsFault::Kind::Late;
    late.delayMs = 150;
    controller.setFault(kA, "*", late);

    // One value: the host that holds it answers last.
    double value = 0;
    EXPECT_EQ(driver->Channels->get_Item("CH1")->get_Output(value), 0);
    EXPECT_EQ(value, 11.0);
    EXPECT_EQ(driver->Channels->get_Item("CH101")->get_Output(value), 0);
    EXPECT_EQ(value, 22.0);
    // A list: every card's value under its own card.
    std::string models;
    EXPECT_EQ(driver->Identity->get_InstrumentModel(models), 0);
    EXPECT_EQ(models, R"({")" + cardId(0) + R"(": "PLQ-2611", ")" + cardId(1) +
                          R"(": "PLQ-2612"})");
}

TEST_F(DdsDriver, AGroupOfInterleavedHostsReadsInPathOrder)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    card(kB, "slot1_1", 1, "PLQ-2612");
    card(kA, "slot1_2", 2, "PLQ-2613");
    ASSERT_EQ(initialize(kA + "::slot1_1|" + kB + "::slot1_1|" + kA + "::slot1_2"), 0);
    ASSERT_EQ(manager()->cardPaths(),
              (std::deque<std::string>{kA + "/card/slot1_1/", kB + "/card/slot1_1/",
                                       kA + "/card/slot1_2/"}));
    std::string models;
    EXPECT_EQ(driver->Identity->get_InstrumentModel(models), 0);
    EXPECT_EQ(models, R"({")" + cardId(0) + R"(": "PLQ-2611", ")" + cardId(1) +
                          R"(": "PLQ-2612", ")" + cardId(2) + R"(": "PLQ-2613"})");
}

TEST_F(DdsDriver, RemoteErrorsAndATimeOutAsTheHostSeesThem)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    DDSClientManager::setDefaultWaits(fastWaits(milliseconds(300)));
    ASSERT_EQ(initialize(kA), 0);
    LibTamberChannel* ch = driver->Channels->get_Item("CH1");
    const std::string resistance = sim::tamberChannelPath("CH1", "resistance");

    sim::DdsFault missing;
    missing.code = 404;
    missing.message = "Not Found";
    controller.setFault(kA, "slot1_1", resistance, missing);
    double value = 0;
    Outcome out = outcomeOf([&] { ch->get_Output(value); });
    EXPECT_EQ(out.code, kPropertyNotSupported);
    EXPECT_EQ(out.message, "Does not support this class-compliant feature: property Output");

    sim::DdsFault refused;
    refused.code = kOptionConflict;
    refused.message = "conflict: args(Mode, On)";
    controller.setFault(kA, "slot1_1", resistance, refused);
    out = outcomeOf([&] { ch->put_Output(1.0); });
    EXPECT_EQ(out.code, kOptionConflict);
    EXPECT_EQ(out.message, "The value of Mode ( On) conflicts with the value of  ().");

    sim::DdsFault silent;
    silent.kind = sim::DdsFault::Kind::Silent;
    controller.setFault(kA, "slot1_1", resistance, silent);
    out = outcomeOf([&] { ch->get_Output(value); });
    EXPECT_EQ(out.code, kTimeout);
    EXPECT_EQ(out.message, "Timeout exceeded.");

    controller.clearFaults();
    EXPECT_EQ(ch->put_Output(2.0), 0) << "the next request is answered";
}

TEST_F(DdsDriver, ATimeOutDuringDiscoveryFailsInitialize)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    DDSClientManager::setDefaultWaits(fastWaits(milliseconds(300)));
    sim::DdsFault silent;
    silent.kind = sim::DdsFault::Kind::Silent;
    // The group read of the listed card directories.
    controller.setFault(kA, "/card/slot1_1", silent);
    const Outcome out = outcomeOf([&] { initialize(kA); });
    EXPECT_EQ(out.code, kTimeout);
    EXPECT_EQ(out.message, "Timeout exceeded.");
}

// The one test that waits out the production time-out of a request.
TEST_F(DdsDriver, ARequestNobodyAnswersTimesOutAfterTwelveSeconds)
{
    card(kA, "slot1_1", 0, "PLQ-2611");
    DDSClientManager::setDefaultWaits(fastWaits(DDSWaits().request));
    ASSERT_EQ(initialize(kA), 0);
    sim::DdsFault silent;
    silent.kind = sim::DdsFault::Kind::Silent;
    controller.setFault(kA, "*", silent);
    const auto start = std::chrono::steady_clock::now();
    const Outcome out =
        outcomeOf([&] { driver->Channels->get_Item("CH1")->put_Output(1.0); });
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.code, kTimeout);
    EXPECT_GE(waited, std::chrono::seconds(12));
    EXPECT_LT(waited, std::chrono::seconds(14));
}

// A ZKP chassis on a rack driven over DDS never answers the handshake: its
// wait is paid by the first Initialize of a driver object, and later ones
// leave the chassis to the socket protocol without asking again.
TEST(DdsMixedRack, AHostThatNeverAnsweredTheHandshakeIsWaitedForOnce)
{
    Rig rig({{"slot1_1", 2}}, {3}, Transport::Dds);
    // Long enough to stand out from everything else an Initialize does.
    DDSWaits waits = DDSClientManager::defaultWaits();
    waits.handshake = std::chrono::seconds(3);
    DDSClientManager::setDefaultWaits(waits);
    auto initialize = [&rig] {
        const auto start = std::chrono::steady_clock::now();
        const Outcome out = outcomeOf([&rig] { rig.initialize(); });
        EXPECT_FALSE(out.threw) << out.message;
        return std::chrono::steady_clock::now() - start;
    };

    const auto first = initialize();
    EXPECT_GE(first, waits.handshake);
    int count = 0;
    rig.driver->Channels->get_Count(count);
    EXPECT_EQ(count, 3) << "both pilk channels and the ZKP card's";
    rig.driver->Close();

    const auto second = initialize();
    EXPECT_LT(second, waits.handshake / 2)
        << std::chrono::duration_cast<milliseconds>(second).count() << " ms";
    rig.driver->Channels->get_Count(count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(rig.channel("CH101")->put_Output(5.0), 0) << "the ZKP card is served";
    EXPECT_EQ(rig.channel("CH1")->put_Output(6.0), 0) << "the pilk card is served";
}

namespace {

// The start of every line Cyclone writes: the time in seconds and
// microseconds, the domain in brackets and the thread.
const char* const kCycloneLine = "[0-9]+\\.[0-9]{6} \\[[0-9]*\\] ";

// In a process of a test's own: an Initialize with ddscontrol and the
// options `levels` on a host that nothing serves, then the end.
[[noreturn]] void initializeWithLevels(const std::string& levels)
{
    sim::DomainLease domain;
    DDSWaits waits;
    waits.handshake = milliseconds(200);
    waits.match.settle = milliseconds(0);
    waits.match.reader = milliseconds(50);
    waits.match.writer = milliseconds(50);
    waits.request = milliseconds(500);
    DDSClientManager::setDefaultWaits(waits);
    {
        std::unique_ptr<LibTamber> driver(LibTamber::Create());
        outcomeOf([&] {
            driver->Initialize("127.0.0.25", false, false,
                               "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, "
                               "ddsdomainid=" +
                                   std::to_string(domain.id()) + levels);
        });
    }
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace

TEST(DdsTracing, DebugLevelsShowCycloneTracesOnStandardError)
{
    // Cyclone's tracing is the process's: each level gets a process of its
    // own, started afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using ::testing::AllOf;
    using ::testing::ContainsRegex;
    using ::testing::HasSubstr;
    using ::testing::Not;
    const std::string categories = "config: Domain/Tracing/Category/#text: ";
    struct Case
    {
        std::string levels;
        ::testing::Matcher<const std::string&> standardError;
    };
    const Case cases[] = {
        {", ddsdebuglevel=0, ddstransportdebuglevel=0", Not(ContainsRegex(kCycloneLine))},
        {", ddsdebuglevel=1",
         AllOf(HasSubstr(categories + "fatal,error,warning,info,config {"),
               Not(HasSubstr("traffic-xmit")))},
        {", ddstransportdebuglevel=1",
         AllOf(HasSubstr("traffic-xmit"), Not(HasSubstr("config: ")))},
        {", ddsdebuglevel=2, ddstransportdebuglevel=2",
         AllOf(HasSubstr(categories +
                         "fatal,error,warning,info,config,discovery,traffic,topic,tcp,plist,"
                         "throttle {"),
               HasSubstr("traffic-xmit"))},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(initializeWithLevels(c.levels), ::testing::ExitedWithCode(0), c.standardError)
            << c.levels;
}
