// The driver's utility: resetting the cards, Disable, the error query over
// ZKP cards, and the self-test of every card with its time-out.

#include "driverRig.h"

#include "connections/impInherentClient.h"
#include "connections/zkp/wire.h"
#include "driver/impTamberSelfTest.h"
#include "sim/httpCardInfo.h"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>

using namespace drvtest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Runs the driver's utility and self-test calls against simulated ZKP and pilk cards, and checks
// both what the caller gets and what reached the cards. Two helpers gather the evidence: targets
// picks HTTP requests by method and end of path, and calls takes the operation names from the
// driver's call log. CapMixed has two cards of each kind for reset and Disable, while
// CapPilkSelfTest has two pilk cards whose self-test status and message a test can set. Each test
// builds its own Rig, so queued errors and injected faults stay within it.
std::vector<std::string> targets(const sim::HttpChassis& chassis, const std::string& method,
                                 const std::string& suffix)
{
    std::vector<std::string> out;
    for (const sim::HttpRequest& request : chassis.requests())
        if (request.method == method && endsWith(request.target, suffix))
            out.push_back(request.target);
    return out;
}

// The call log's operation names, in order.
std::vector<std::string> calls(const std::string& log)
{
    std::vector<std::string> names;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 matches only at the start of the line, so lines that merely
        // contain the words, or report something else, are left out.
        if (line.rfind("Function call:  ", 0) != 0)
            continue;
        // Skips the 16 characters of the prefix, a field of 24 and two more. The name then runs up
        // to the first four blanks: "put_Units    val = 0" gives "put_Units". Without four blanks
        // find returns npos and the whole rest is the name. A line shorter than 42 characters
        // would make substr throw.
        std::string rest = line.substr(16 + 24 + 2);
        names.push_back(rest.substr(0, rest.find("    ")));
    }
    return names;
}

class CapMixed : public ::testing::Test
{
protected:
    CapMixed() : rig({{"slot1_1", 1}, {"slot1_2", 1}}, {3, 5})
    {
        for (std::size_t i = 0; i < 2; ++i)
            sim::addPilkCardInfo(rig.http(), rig.httpDir(i));
        rig.initialize();
        // Both logs are cleared after initialize(), so the tests see only the requests of their
        // own calls.
        rig.zkp().clearRequests();
        rig.http().resetCounters();
    }

    Rig rig;
};

// ---- reset and disable -----------------------------------------------------

TEST_F(CapMixed, ResetResetsEveryCardAndEmptiesTheQueues)
{
    // Gives the reset something to act on: changed units and a queued error. Afterwards the log
    // must show put_Units writing 0, and the error query must find nothing.
    rig.driver->BoardTemperature->put_Units(LUMOTamberTemperatureUnitsKelvin);
    rig.imp()->errorManager.queueAsyncError(code(0x80044001U), "x");
    EXPECT_EQ(rig.driver->Utility->Reset(), 0);
    EXPECT_EQ(rig.zkp().card(3).resetCount, 1);
    EXPECT_EQ(rig.zkp().card(5).resetCount, 1);
    // One group write: the cards are written side by side.
    EXPECT_THAT(targets(rig.http(), "PUT", "/common/reset"),
                UnorderedElementsAre("/card/slot1_1/common/reset", "/card/slot1_2/common/reset"));
    // Starts at -1 so that the 0 checked below must have been written by ErrorQuery.
    int got = -1;
    std::string message;
    rig.driver->Utility->ErrorQuery(got, message);
    EXPECT_EQ(got, 0);
    const std::vector<std::string> names = calls(rig.callLog());
    // The log also holds the calls made before, such as the put_Units above, so the expected
    // sequence is looked for from the first "Reset" on.
    auto reset = std::find(names.begin(), names.end(), "Reset");
    ASSERT_NE(reset, names.end());
    EXPECT_THAT(std::vector<std::string>(reset, reset + 3),
                ElementsAre("Reset", "get_Initialized", "put_Units"));
    EXPECT_NE(rig.callLog().find("put_Units    val = 0"), std::string::npos);
}

TEST_F(CapMixed, AZkpCardRefusingTheResetStopsTheReset)
{
    // Slot 3 refuses, and the checks below find neither slot 5 nor a pilk card reset. The ZKP
    // cards are thus reset in turn and ahead of the pilk cards, and the first refusal ends the
    // call.
    rig.zkp().injectFault(statusFault(zkwire::op::kReset, 3, kCardBusy));
    // Something for the later query to find: the queues may be emptied only by a reset that the
    // cards accepted.
    rig.imp()->errorManager.queueWarning(code(0x00040001U));
    const Outcome out = outcomeOf([&] { rig.driver->Utility->Reset(); });
    EXPECT_EQ(out.code, kCardBusy);
    EXPECT_EQ(out.message, "Operation not allowed when self test is in progress.");
    EXPECT_EQ(rig.zkp().card(5).resetCount, 0);
    EXPECT_TRUE(targets(rig.http(), "PUT", "/common/reset").empty());
    int got = 0;
    std::string message;
    rig.driver->Utility->ErrorQuery(got, message);
    EXPECT_EQ(got, code(0x00040001U)) << "a failed reset keeps the queues";
}

TEST_F(CapMixed, DisableIsAFullReset)
{
    EXPECT_EQ(rig.driver->Utility->Disable(), 0);
    EXPECT_EQ(rig.zkp().card(3).resetCount, 1);
    EXPECT_EQ(targets(rig.http(), "PUT", "/common/reset").size(), 2u);
    const std::vector<std::string> names = calls(rig.callLog());
    auto disable = std::find(names.begin(), names.end(), "Disable");
    // ASSERT and not EXPECT, here and on the next line, because the test must stop before the
    // iterator past "Disable" is dereferenced at the end of the list.
    ASSERT_NE(disable, names.end());
    ASSERT_NE(disable + 1, names.end());
    EXPECT_EQ(*(disable + 1), "Reset");
}

TEST(CapUtility, ZkpCardsHaveNoErrorQueueToPoll)
{
    Rig rig({}, {3, 5});
    rig.initialize();
    // With the log emptied here, the check at the end shows that the query was answered without
    // sending anything to the cards.
    rig.zkp().clearRequests();
    int got = -1;
    std::string message;
    EXPECT_EQ(rig.driver->Utility->ErrorQuery(got, message), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(message, "Success");
    EXPECT_TRUE(rig.zkp().requests().empty());
}

TEST(CapUtility, ResetWithDefaultsOfASimulatingDriverKeepsSimulating)
{
    Rig rig({}, {});
    // Simulation is asked for in the option string, and the Rig has no card at all. Going back to
    // the defaults must not switch it off.
    rig.driver->Initialize("127.0.0.1::inst3", false, false, "simulate=true");
    EXPECT_EQ(rig.driver->Utility->ResetWithDefaults(), 0);
    EXPECT_TRUE(static_cast<bool>(rig.driver->DriverOperation->Simulate));
}

// ---- self-test -------------------------------------------------------------

TEST(CapSelfTest, AZkpCardReportsItsResultAndMessage)
{
    Rig rig({}, {3});
    // A nonzero result is the card's verdict and not a failure of the call: SelfTest still returns
    // 0 and hands out the 7 with its text.
    rig.zkp().updateCard(3, [](sim::ZkpCardState& c) {
        c.selfTestResult = 7;
        c.selfTestMessage = "relay K2 stuck";
    });
    rig.initialize();
    int result = -1;
    std::string message;
    EXPECT_EQ(rig.driver->Utility->SelfTest(result, message), 0);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(message, "relay K2 stuck");
}

TEST(CapSelfTest, TheZkpTimeOutIsRaisedForTheTestAndPutBackOnEveryExit)
{
    Rig rig({}, {3});
    rig.driver->Initialize(rig.resource(), false, false, "DriverSetup=zk3850timeout=200");
    ClientManager* manager = rig.imp()->clientManager;
    // The rest depends on this value: the delay of 400 below exceeds the time-out of 200, so the
    // card's answer arrives in time only if the time-out is raised for the test.
    ASSERT_EQ(manager->getZkpTimeoutInt(), 200);

    // A card slower than the driver's time-out still answers the test.
    sim::ZkpFault slow;
    slow.kind = sim::ZkpFaultKind::Delay;
    slow.opcode = zkwire::op::kSelfTest;
    slow.amount = 400;
    rig.zkp().injectFault(slow);
    int result = -1;
    std::string message;
    EXPECT_EQ(rig.driver->Utility->SelfTest(result, message), 0);
    EXPECT_EQ(manager->getZkpTimeoutInt(), 200);

    // The other way out: the refusal leaves SelfTest as an exception, and the time-out must be
    // back at 200 all the same, or later exchanges would go on with the longer one.
    rig.zkp().injectFault(statusFault(zkwire::op::kSelfTest, 3, kCardBusy));
    EXPECT_EQ(outcomeOf([&] { rig.driver->Utility->SelfTest(result, message); }).code, kCardBusy);
    EXPECT_EQ(manager->getZkpTimeoutInt(), 200);
}

class CapPilkSelfTest : public ::testing::Test
{
protected:
    CapPilkSelfTest() : rig({{"slot1_1", 1}, {"slot1_2", 1}}, {})
    {
        for (std::size_t i = 0; i < 2; ++i)
            sim::addPilkCardInfo(rig.http(), rig.httpDir(i));
        rig.initialize();
    }

    // Takes pilk objects instead of an int and a string so that tests can also give a status that
    // is a real or a message that is a number.
    void setCard(std::size_t card, const pilk::Object& status, const pilk::Object& message)
    {
        rig.http().setParam(rig.httpDir(card), "common/self_test/status", status,
                            sim::HttpChassis::Volatile);
        rig.http().setParam(rig.httpDir(card), "common/self_test/message", message,
                            sim::HttpChassis::Volatile);
    }

    Rig rig;
};

TEST_F(CapPilkSelfTest, TheUtilityWaitsForRunningCardsAndTestsTheGroupOnce)
{
    sim::PilkSelfTestCard first(rig.http(), rig.httpDir(0));
    sim::PilkSelfTestCard second(rig.http(), rig.httpDir(1));
    sim::PilkSelfTestOutcome passed;
    passed.message = "ok";
    // The first card takes twice as long as the second, so a driver that stopped waiting when one
    // card was done would return before the 60 ms checked below. Only a lower bound is checked, as
    // a busy machine may take longer.
    first.arm(std::chrono::milliseconds(60), passed);
    second.arm(std::chrono::milliseconds(30), passed);

    int result = -1;
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.driver->Utility->SelfTest(result, message), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(message, R"({"101": "ok", "102": "ok"})");
    // One start per card: waiting for the result must not start the test again.
    EXPECT_EQ(first.initCount(), 1);
    EXPECT_EQ(second.initCount(), 1);
}

TEST_F(CapPilkSelfTest, QueuedThreadErrorsAreReportedOnlyAfterTheWholeTest)
{
    setCard(0, pilk::Object(0), pilk::Object("fine"));
    setCard(1, pilk::Object(0), pilk::Object("fine too"));
    rig.imp()->errorManager.queueAsyncError(code(0x80044001U), "x");
    int result = -1;
    std::string message;
    const Outcome out = outcomeOf([&] { rig.driver->Utility->SelfTest(result, message); });
    // The code thrown differs from the one queued. Result and message are filled in nevertheless,
    // so a caller that catches the error can still use them.
    EXPECT_EQ(out.code, code(0x80044011U));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(message, R"({"101": "fine", "102": "fine too"})");
}

TEST_F(CapPilkSelfTest, StatusesCombineIntoOneCode)
{
    struct Row
    {
        pilk::Object a;
        pilk::Object b;
        int code;
    };
    // The combined code is not simply the larger status: 0 and 7 give 3, because an unknown status
    // counts as 3. A card still running keeps the group running, so 1 and 2 give 2.
    const Row rows[] = {
        {pilk::Object(0), pilk::Object(0), 0},
        {pilk::Object(0), pilk::Object(1), 1},
        {pilk::Object(1), pilk::Object(2), 2},
        {pilk::Object(4), pilk::Object(0), 4},
        {pilk::Object(3), pilk::Object(0), 3},
        {pilk::Object(0), pilk::Object(7), 3},
        // Only the integer 2 means running.
        {pilk::Object(2.0), pilk::Object(0), 3},
    };
    // is_running() is reached through the implementing class. The cast checks nothing at run time
    // and holds only while the driver's SelfTest is an ImpTamberSelfTest.
    auto* selfTest = static_cast<ImpTamberSelfTest*>(rig.driver->SelfTest);
    for (const Row& row : rows) {
        setCard(0, row.a, pilk::Object("first"));
        setCard(1, row.b, pilk::Object("second"));
        int code = -1;
        std::string message;
        EXPECT_EQ(rig.driver->SelfTest->GetStatus(code, message), 0);
        EXPECT_EQ(code, row.code) << row.a << " " << row.b;
        // The flag has to follow each query both ways: the row with a running card sets it, and
        // the next row must clear it again.
        EXPECT_EQ(selfTest->is_running(), row.code == 2) << row.a << " " << row.b;
        EXPECT_EQ(message, R"({"101": "first", "102": "second"})");
    }
}

TEST_F(CapPilkSelfTest, ReportAndMessagesArePerCard)
{
    rig.http().resetCounters();
    std::string report;
    EXPECT_EQ(rig.driver->SelfTest->get_Report(report), 0);
    EXPECT_EQ(report, R"({"101": "All relays switch", "102": "All relays switch"})");
    EXPECT_THAT(targets(rig.http(), "GET", "/report"),
                ElementsAre("/card/slot1_1/common/self_test/report",
                            "/card/slot1_2/common/self_test/report"));

    // The message is a number, which cannot stand as a card's text, so GetStatus fails although
    // both statuses could be combined.
    setCard(1, pilk::Object(1), pilk::Object(5));
    int code = -1;
    std::string message = "kept";
    EXPECT_EQ(outcomeOf([&] { rig.driver->SelfTest->GetStatus(code, message); }).code,
              kInconsistentSlots);
    EXPECT_EQ(code, 1) << "the code is written before the messages are read";
    EXPECT_EQ(message, "kept");
}

TEST_F(CapPilkSelfTest, AMissingStatusIsAnUnsupportedMethod)
{
    sim::HttpFault missing;
    // A 404 for the status is taken to mean that the card lacks the feature, so the caller gets
    // the not-supported error and not a network failure.
    missing.status = 404;
    rig.http().setFault(rig.httpDir(0), "common/self_test/status", missing);
    int code = 0;
    std::string message;
    const Outcome out = outcomeOf([&] { rig.driver->SelfTest->GetStatus(code, message); });
    EXPECT_EQ(out.code, kMethodNotSupported);
    EXPECT_EQ(out.message, "Does not support this class-compliant feature: method GetStatus.");
    EXPECT_FALSE(static_cast<ImpTamberSelfTest*>(rig.driver->SelfTest)->is_running());
}

// Sleeps through the driver's whole 20 s budget.
TEST_F(CapPilkSelfTest, CardsStillRunningAfterTheBudgetTimeOut)
{
    // One card that stays at 2 is enough to use up the budget, since the group counts as running
    // until every card is done.
    setCard(1, pilk::Object(2), pilk::Object("busy"));
    int result = -1;
    std::string message;
    const Outcome out = outcomeOf([&] { rig.driver->Utility->SelfTest(result, message); });
    EXPECT_EQ(out.code, kTimeout);
    EXPECT_EQ(out.message, "Timeout exceeded.");
}

TEST(CapSelfTestZkpOnly, TheSelfTestCapabilityNeedsPilkCards)
{
    Rig rig({}, {3});
    rig.initialize();
    rig.zkp().clearRequests();
    // The capability object exists without pilk cards too; it is the calls on it that are refused.
    // Utility->SelfTest, by contrast, does work with ZKP cards alone.
    LibTamberSelfTest& selfTest = *rig.driver->SelfTest;
    int code = 0;
    std::string text;
    struct Row
    {
        std::function<void()> call;
        int code;
        const char* message;
    };
    // The texts are compared exactly: the two for methods end in a full stop, the one for the
    // property does not.
    const Row rows[] = {
        {[&] { selfTest.Initiate(); }, kMethodNotSupported,
         "Does not support this class-compliant feature: method Initiate."},
        {[&] { selfTest.GetStatus(code, text); }, kMethodNotSupported,
         "Does not support this class-compliant feature: method GetStatus."},
        {[&] { selfTest.get_Report(text); }, kPropertyNotSupported,
         "Does not support this class-compliant feature: property Report"},
    };
    for (const Row& row : rows) {
        const Outcome out = outcomeOf(row.call);
        EXPECT_EQ(out.code, row.code);
        EXPECT_EQ(out.message, row.message);
    }
    EXPECT_FALSE(static_cast<ImpTamberSelfTest*>(rig.driver->SelfTest)->is_running());
    // The refusal is the driver's own decision, made before anything is sent to the ZKP card.
    EXPECT_TRUE(rig.zkp().requests().empty());
}

} // namespace
