// The three inherent capabilities on the framework base, against HTTP cards
// on a simulated chassis.

#include "base_testDriver.h"

#include "framework/impInherentDriverOperation.h"
#include "framework/impInherentIdentity.h"
#include "framework/impInherentUtility.h"
#include "sim/httpCardInfo.h"
#include "values/jansson_utils.h"

#include <functional>

using namespace basetest;

namespace {

// Fixes the three texts that the identity base class asks a concrete driver for, so a test can
// tell text coming from these hooks from text the base supplies itself.
class FixedIdentity : public ImpLumoInherentCapabilityIdentity
{
public:
    using ImpLumoInherentCapabilityIdentity::ImpLumoInherentCapabilityIdentity;

protected:
    std::string getDescription() override { return "test description"; }
    std::string getSupportedInstruments() override { return "M1, M2"; }
    std::string getIdentifier() override { return "TestId"; }
};

// Puts a counter in place of the instrument reset. Reset and ResetWithDefaults both end up in
// resetInternal, so a test sees from the counter that the instruments were reset, and can make
// that step fail on demand.
class CountingUtility : public ImpLumoInherentCapabilityUtility
{
public:
    using ImpLumoInherentCapabilityUtility::ImpLumoInherentCapabilityUtility;
    void resetInternal() override
    {
        // Counted before the throw, so a reset that fails is counted as well.
        ++resets;
        if (failReset)
            throw InternalException(code(0x80044000U), "An internal error has occurred: reset.");
    }
    int resets = 0;
    bool failReset = false;
};

// The framework base with the three capabilities, as a driver holds them.
class CapDriver : public TestDriver
{
public:
    // The base classes are complete before these members are built, so the capabilities can take
    // the inherited self pointer here.
    CapDriver()
        : driverOperation(new ImpLumoInherentCapabilityDriverOperation(self)),
          identity(new FixedIdentity(self)), utility(new CountingUtility(self))
    {
    }

    // These members are destroyed before ~TestDriver runs cleanUp. A function stored in onCleanUp
    // must therefore not use the capabilities, because the destructor calls it when they are
    // already gone.
    std::unique_ptr<ImpLumoInherentCapabilityDriverOperation> driverOperation;
    std::unique_ptr<FixedIdentity> identity;
    std::unique_ptr<CountingUtility> utility;
};

// Each test gets a new driver that is not yet initialized and a running chassis with two cards,
// slot1_2 and slot1_3. Tests that need a single card build their own Chassis and pass its host to
// Initialize.
class CapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The slots must match those given to the chassis member below, which has created the card
        // directories by the time SetUp runs.
        for (int slot : {2, 3})
            sim::addPilkCardInfo(chassis.http, "slot1_" + std::to_string(slot));
    }

    // A simulated driver talks to no card: its resource names a ZKP slot.
    void initializeSimulated()
    {
        const Failure f = failureOf(
            [&] { driver.Initialize("127.0.0.1::inst3", false, false, "simulate=true"); });
        // A failed ASSERT returns from this helper only. The calling test goes on, so an
        // initialization failure can be followed by further failures that merely result from it.
        ASSERT_FALSE(f.thrown) << f.message;
    }

    void initialize(const std::string& options = std::string())
    {
        // Extra options are put in front, giving for example
        // "rangecheck=false,driversetup=logfile=<dir>/call.log". Tests rely on the driver setup
        // reading back as the logfile part alone.
        std::string all = "driversetup=logfile=" + dir.file("call.log");
        if (!options.empty())
            all = options + "," + all;
        const Failure f = failureOf([&] { driver.Initialize(chassis.host(), false, false, all); });
        ASSERT_FALSE(f.thrown) << f.message;
    }

    // Counts the requests to the fixture's own chassis whose target ends in the suffix, whichever
    // card they went to: "common/vendor" matches both /card/slot1_2/common/vendor and
    // /card/slot1_3/common/vendor. The length test has to come first, since the unsigned
    // subtraction would wrap for a shorter target and compare would throw.
    std::size_t requestsFor(const std::string& suffix) const
    {
        std::size_t n = 0;
        for (const sim::HttpRequest& request : chassis.http.requests())
            if (request.target.size() >= suffix.size() &&
                request.target.compare(request.target.size() - suffix.size(), suffix.size(),
                                       suffix) == 0)
                ++n;
        return n;
    }

    // The order matters for teardown: members are destroyed in reverse, so the driver cleans up
    // while the chassis is still there and the directory with its log file still exists.
    fwtest::TempDir dir;
    Chassis chassis{{2, 3}};
    CapDriver driver;
};

// ---- driver operation ------------------------------------------------------

TEST_F(CapTest, BeforeInitializeOnlyTheLogOnlyOperationsAndTheUncheckedSettersWork)
{
    auto& op = *driver.driverOperation;
    std::string text = "kept";
    bool flag = false;
    struct Row
    {
        const char* name;
        std::function<int()> call;
        bool works;
    };
    // The rows run in order on one driver, so a setter's effect carries over to later rows and to
    // the checks after the loop. The interchange and coercion setters are called with false
    // because they refuse true in any case, which would hide whether the missing initialization
    // matters.
    const Row rows[] = {
        {"get_Cache", [&] { return op.get_Cache(flag); }, true},
        {"get_RangeCheck", [&] { return op.get_RangeCheck(flag); }, true},
        {"get_RecordCoercions", [&] { return op.get_RecordCoercions(flag); }, true},
        {"get_InterchangeCheck", [&] { return op.get_InterchangeCheck(flag); }, true},
        {"put_RangeCheck", [&] { return op.put_RangeCheck(true); }, true},
        {"GetNextCoercionRecord", [&] { return op.GetNextCoercionRecord(text); }, true},
        {"get_LogicalName", [&] { return op.get_LogicalName(text); }, true},
        {"ClearInterchangeWarnings", [&] { return op.ClearInterchangeWarnings(); }, true},
        {"put_Cache", [&] { return op.put_Cache(false); }, true},
        {"put_InterchangeCheck(false)", [&] { return op.put_InterchangeCheck(false); }, true},
        {"put_RecordCoercions(false)", [&] { return op.put_RecordCoercions(false); }, true},
        {"get_DriverSetup", [&] { return op.get_DriverSetup(text); }, false},
        {"get_IoResourceDescriptor", [&] { return op.get_IoResourceDescriptor(text); }, false},
        {"get_QueryInstrumentStatus", [&] { return op.get_QueryInstrumentStatus(flag); }, false},
        {"put_QueryInstrumentStatus", [&] { return op.put_QueryInstrumentStatus(true); }, false},
        {"get_Simulate", [&] { return op.get_Simulate(flag); }, false},
        {"put_Simulate", [&] { return op.put_Simulate(true); }, false},
    };
    for (const Row& row : rows) {
        // Set again for each row, because a getter that works may have overwritten it. A refused
        // getter must leave the caller's string as it was.
        text = "kept";
        // When the call throws, the exception leaves the lambda before the comparison is made, so
        // for a refused row only the code in f counts.
        const Failure f = failureOf([&] { EXPECT_EQ(row.call(), 0) << row.name; });
        if (row.works) {
            EXPECT_FALSE(f.thrown) << row.name;
        } else {
            // The code stays 0 when nothing is thrown, so a call that wrongly succeeds is caught
            // here too.
            EXPECT_EQ(f.code, kNotInitialized) << row.name;
            EXPECT_EQ(text, "kept") << row.name;
        }
    }
    // The unchecked setter took effect; the refused ones did not.
    EXPECT_FALSE(static_cast<bool>(op.Cache));
    // The refused setters were called with true, so false here shows that they stored nothing
    // before failing.
    EXPECT_FALSE(driver.options.queryInstrStatus);
    EXPECT_FALSE(driver.options.simulate);
}

TEST_F(CapTest, RefusedSettingsNameTheValueAndKeepTheStoredOne)
{
    initialize();
    auto& op = *driver.driverOperation;
    struct Row
    {
        std::function<int()> call;
        const char* message;
    };
    const Row rows[] = {
        {[&] { return op.put_InterchangeCheck(true); },
         "Invalid value (true) for method InterchangeCheck, parameter val."},
        {[&] { return op.put_RecordCoercions(true); },
         "Invalid value (true) for method RecordCoercions, parameter val."},
    };
    for (const Row& row : rows) {
        const Failure f = failureOf([&] { row.call(); });
        EXPECT_EQ(f.code, kInvalidValue);
        EXPECT_EQ(f.message, row.message);
    }
    // Starts as true, so that the getters have to write false for the checks to pass.
    bool value = true;
    EXPECT_EQ(op.put_RecordCoercions(false), 0);
    op.get_RecordCoercions(value);
    EXPECT_FALSE(value);
    op.get_InterchangeCheck(value);
    EXPECT_FALSE(value);

    // The log is read while the driver is still open, so its lines must have reached the file by
    // then. logLines leaves error lines unchanged, which is why the search is for the whole line.
    const std::vector<std::string> lines = logLines(dir.file("call.log"));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Error:  Invalid value (true) for method InterchangeCheck, parameter val."),
              lines.end());
}

TEST_F(CapTest, SettingsAreReadBackAndSettersListTheirValue)
{
    // Both options are the opposite of the values ResetWithDefaults restores, so reading them back
    // shows that they were taken from the option string.
    initialize("rangecheck=false,queryinstrstatus=true");
    auto& op = *driver.driverOperation;
    std::string text;
    EXPECT_EQ(op.get_IoResourceDescriptor(text), 0);
    EXPECT_EQ(text, chassis.host());
    EXPECT_EQ(op.get_DriverSetup(text), 0);
    EXPECT_EQ(text, "logfile=" + dir.file("call.log"));
    EXPECT_FALSE(static_cast<bool>(op.RangeCheck));
    EXPECT_TRUE(static_cast<bool>(op.QueryInstrumentStatus));
    // Assigning to a property goes through its put_ method; the log lines checked below show the
    // setter being called with the value.
    op.RangeCheck = true;
    op.QueryInstrumentStatus = false;
    EXPECT_TRUE(driver.options.rangeCheck);
    EXPECT_FALSE(driver.options.queryInstrStatus);

    const std::vector<std::string> lines = logLines(dir.file("call.log"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "call put_RangeCheck    val = true"),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "call put_QueryInstrumentStatus    val = false"),
        lines.end());
}

TEST_F(CapTest, SwitchingTheCacheOffSendsEveryReadToTheCards)
{
    // The instrument queries read a card only when exactly one is connected, so the fixture's
    // two-card chassis would never produce the requests counted here.
    Chassis single({4});
    sim::addPilkCardInfo(single.http, "slot1_4");
    ASSERT_EQ(driver.Initialize(single.host(), false, false, ""), 0);
    auto& identity = *driver.identity;
    // Counts on the local chassis, which requestsFor does not look at.
    auto modelReads = [&] {
        std::size_t n = 0;
        for (const sim::HttpRequest& request : single.http.requests())
            if (request.target == "/card/slot1_4/common/model")
                ++n;
        return n;
    };
    std::string model;
    for (int i = 0; i < 3; ++i)
        identity.get_InstrumentModel(model);
    EXPECT_EQ(model, "PLQ-2611");
    // Of the three reads the first goes to the card and the other two are answered from the cache,
    // so one request is seen.
    const std::size_t cached = modelReads();
    EXPECT_EQ(cached, 1u) << "the reply cache answers repeated reads";

    EXPECT_EQ(driver.driverOperation->put_Cache(false), 0);
    for (int i = 0; i < 3; ++i)
        identity.get_InstrumentModel(model);
    // With the cache off, all three reads reach the card, 1 + 3 = 4 in total. The reply stored
    // earlier must not be used either, although the connection was not reopened.
    EXPECT_EQ(modelReads(), cached + 3);
    bool on = true;
    driver.driverOperation->get_Cache(on);
    EXPECT_FALSE(on);
}

TEST_F(CapTest, SimulationCanOnlyBeRepeatedNotSwitched)
{
    // A driver on real cards must not start reporting simulation.
    initialize();
    auto& op = *driver.driverOperation;
    const Failure f = failureOf([&] { op.put_Simulate(true); });
    EXPECT_EQ(f.code, kSimulationFixed);
    EXPECT_EQ(f.message, "The simulation state cannot be changed.");
    bool simulate = true;
    op.get_Simulate(simulate);
    EXPECT_FALSE(simulate);
    // Setting the state the driver already has is accepted; only a change is refused.
    EXPECT_EQ(op.put_Simulate(false), 0);
}

TEST_F(CapTest, ASimulatingDriverStaysSimulating)
{
    initializeSimulated();
    auto& op = *driver.driverOperation;
    EXPECT_EQ(failureOf([&] { op.put_Simulate(false); }).code, kSimulationFixed);
    EXPECT_EQ(op.put_Simulate(true), 0);
    EXPECT_TRUE(static_cast<bool>(op.Simulate));
}

// ---- identity --------------------------------------------------------------

TEST_F(CapTest, DriverTextsAnswerInEveryStateGroupCapabilitiesOnlyWhenInitialized)
{
    // The driver is left uninitialized on purpose: the texts and version numbers come from the
    // driver itself and need no card.
    auto& id = *driver.identity;
    std::string text;
    // Starts at -1 because the specification version is 0, which an unwritten zero could not be
    // told from.
    int number = -1;
    EXPECT_EQ(id.get_Revision(text), 0);
    EXPECT_EQ(text, "1.15.6");
    EXPECT_EQ(id.get_Vendor(text), 0);
    EXPECT_EQ(text, "QXV Instruments Corporation");
    EXPECT_EQ(id.get_Description(text), 0);
    EXPECT_EQ(text, "test description");
    EXPECT_EQ(static_cast<std::string>(id.SupportedInstrumentModels), "M1, M2");
    EXPECT_EQ(static_cast<std::string>(id.Identifier), "TestId");
    EXPECT_EQ(id.get_SpecificationMajorVersion(number), 0);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(static_cast<int>(id.SpecificationMinorVersion), 0);

    text = "kept";
    EXPECT_EQ(failureOf([&] { id.get_GroupCapabilities(text); }).code, kNotInitialized);
    EXPECT_EQ(text, "kept");
    initialize();
    EXPECT_EQ(id.get_GroupCapabilities(text), 0);
    EXPECT_EQ(text, "");
}

TEST_F(CapTest, InstrumentQueriesNeedExactlyOneCard)
{
    initialize();
    std::string text = "kept";
    // With two cards there is no single instrument to ask. The call still succeeds and returns a
    // fixed text, and the request count shows that the decision falls before any card is read.
    EXPECT_EQ(driver.identity->get_InstrumentManufacturer(text), 0);
    EXPECT_EQ(text, "Cannot query from instrument");
    EXPECT_EQ(requestsFor("common/vendor"), 0u);
}

TEST_F(CapTest, InstrumentQueryOfOneCardIsItsTextAndANonTextFails)
{
    Chassis single({4});
    sim::PilkCardInfo info;
    info.model = "PLQ-2614";
    sim::addPilkCardInfo(single.http, "slot1_4", info);
    // Replaces the text "1.0" stored by the Chassis constructor with a number, so the firmware
    // query gets a reply that is not a text.
    single.http.setParam("slot1_4", "common/version", pilk::Object(7));
    ASSERT_EQ(driver.Initialize(single.host(), false, false, ""), 0);

    std::string text = "old text";
    EXPECT_EQ(driver.identity->get_InstrumentModel(text), 0);
    EXPECT_EQ(text, "PLQ-2614");
    const Failure f = failureOf([&] { driver.identity->get_InstrumentFirmwareRevision(text); });
    EXPECT_EQ(f.code, kInternalError);
    // The failed query leaves the string alone, so it still holds the model from the call before.
    EXPECT_EQ(text, "PLQ-2614");
}

TEST_F(CapTest, PerCardTextPairsGroupValuesWithCardsInOrder)
{
    initialize();
    struct Row
    {
        const char* name;
        std::deque<pilk::Object> values;
        int failure;
        const char* text;
    };
    // Keys 102 and 103 belong to slot1_2 and slot1_3. Values are matched to cards by position: too
    // few leave the last cards out without an error, while a surplus value or one that is not a
    // text fails. Failing rows have no text, since the object's content is not checked after a
    // failure.
    const Row rows[] = {
        {"one per card", {pilk::Object("a"), pilk::Object("b")}, 0, R"({"102": "a", "103": "b"})"},
        {"fewer values than cards", {pilk::Object("a")}, 0, R"({"102": "a"})"},
        {"more values than cards",
         {pilk::Object("a"), pilk::Object("b"), pilk::Object("c")},
         kInconsistentSlots,
         nullptr},
        {"a value that is not a text",
         {pilk::Object("a"), pilk::Object(3)},
         kInconsistentSlots,
         nullptr},
    };
    for (const Row& row : rows) {
        // The test owns this reference. The exception is caught inside the loop, so the
        // json_decref below is reached on both paths.
        json_t* object = json_object();
        int failure = 0;
        try {
            // Called directly and not through a capability method, so the failure arrives as an
            // InternalException, which failureOf would not be the right helper for.
            perCardText::addGroupValues(&driver, object, row.values);
        } catch (const InternalException& e) {
            failure = e.code;
            EXPECT_EQ(e.message, "Virtual instrument not consistent across slots.");
        }
        EXPECT_EQ(failure, row.failure) << row.name;
        if (row.text) {
            EXPECT_EQ(jansson::json_to_string(object), row.text) << row.name;
        }
        json_decref(object);
    }
}

// ---- utility ---------------------------------------------------------------

TEST_F(CapTest, ErrorQueryHandsOutWarningsThenErrorsThenTheCardsEntries)
{
    initialize();
    sim::setPilkErrorQueue(chassis.http, "slot1_3",
                           {{code(0x80047010U), {"5", "put_Output", "val"}}});
    // The error is queued before the warning, yet the warning is handed out first: the order
    // depends on the kind of entry, not on when it was queued.
    driver.errorManager.queueAsyncError(code(0x80044001U), "queued error");
    driver.errorManager.queueWarning(code(0x00040001U));

    struct Expected
    {
        int code;
        std::string message;
    };
    const Expected answers[] = {
        {code(0x00040001U), driver.errorManager.populateErrorString(code(0x00040001U))},
        {code(0x80044001U), "A network error has occurred: queued error."},
        {code(0x80047010U), "Invalid value (5) for method put_Output, parameter val."},
    };
    for (const Expected& expected : answers) {
        int got = 0;
        std::string message;
        // A waiting asynchronous error is the query's answer, not its failure.
        EXPECT_EQ(driver.utility->ErrorQuery(got, message), 0);
        EXPECT_EQ(got, expected.code);
        EXPECT_EQ(message, expected.message);
    }
    // The poll went past the empty first card and answered from the second:
    // the next poll starts at the first card again.
    sim::setPilkErrorQueue(chassis.http, "slot1_2", {{code(0x80044003U), {}}});
    int got = 0;
    std::string message;
    driver.utility->ErrorQuery(got, message);
    // slot1_3 still serves its old entry, as reading does not empty the simulated queue. A poll
    // starting there would have returned 0x80047010 instead.
    EXPECT_EQ(got, code(0x80044003U));
}

// Close reports the errors worker threads queued and the queues survive it:
// the host can still take them, and only then is the driver closed to the
// query again.
TEST_F(CapTest, ErrorsThatCloseReportsCanStillBeTaken)
{
    initialize();
    driver.errorManager.queueWarning(code(0x00040001U));
    driver.errorManager.queueAsyncError(code(0x80044001U), "reader lost its card");
    // Close throws to report the queued error but has closed the driver all the same, as the next
    // check shows.
    EXPECT_EQ(failureOf([&] { driver.Close(); }).code, kThreadErrorsQueued);
    bool initialized = true;
    driver.get_Initialized(initialized);
    EXPECT_FALSE(initialized);

    int got = 0;
    std::string message;
    EXPECT_EQ(driver.utility->ErrorQuery(got, message), 0);
    EXPECT_EQ(got, code(0x00040001U));
    EXPECT_EQ(driver.utility->ErrorQuery(got, message), 0);
    EXPECT_EQ(got, code(0x80044001U));
    EXPECT_EQ(message, "A network error has occurred: reader lost its card.");
    // Both queues are now empty, so the query would have to go to the cards, and that needs an
    // initialized driver.
    EXPECT_EQ(failureOf([&] { driver.utility->ErrorQuery(got, message); }).code, kNotInitialized);
}

TEST_F(CapTest, CardEntriesAreTakenFromTheCardsInTurn)
{
    initialize();
    sim::setPilkErrorQueue(chassis.http, "slot1_2", {{code(0x80047065U), {}}});
    sim::setPilkErrorQueue(chassis.http, "slot1_3", {{code(0x80044003U), {}}});
    std::vector<int> codes;
    for (int i = 0; i < 3; ++i) {
        int got = 0;
        std::string message;
        driver.utility->ErrorQuery(got, message);
        codes.push_back(got);
    }
    // The first query answers from slot1_2, the second from slot1_3, and the third wraps round to
    // slot1_2, whose simulated entry is still there. Without the moving start position the first
    // card would answer every time and hide the second.
    EXPECT_EQ(codes, (std::vector<int>{code(0x80047065U), code(0x80044003U), code(0x80047065U)}));

    sim::setPilkErrorQueue(chassis.http, "slot1_2", {});
    sim::setPilkErrorQueue(chassis.http, "slot1_3", {});
    int got = -1;
    std::string message;
    EXPECT_EQ(driver.utility->ErrorQuery(got, message), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(message, "Success");
}

TEST_F(CapTest, MalformedCardEntriesAreReportedNotFailed)
{
    initialize();
    pilk::Object numberArg = sim::pilkErrorEntry({code(0x80047010U), {"5"}});
    // One bad argument discards the whole list: the expected message has all three places empty,
    // even though "5" was a valid text.
    numberArg["args"][1u] = pilk::Object(3);
    pilk::Object noCode;
    noCode["args"] = pilk::Object("x");
    pilk::Object textCode = sim::pilkErrorEntry({0, {}});
    textCode["error_code"] = pilk::Object("0x80047010");
    // A code stated as an unsigned 32-bit number is that code; one wider
    // than 32 bits is none (its low 32 bits would read as 0, success).
    auto codeOf = [](long long number) {
        pilk::Object entry = sim::pilkErrorEntry({0, {}});
        entry["error_code"] = pilk::Object(number);
        return entry;
    };
    struct Row
    {
        const char* name;
        pilk::Object entry;
        int code;
        const char* message;
    };
    // 0x80044003 sent unsigned is 2147762179, which becomes -2147205117 as a signed 32-bit code
    // and is accepted. The last row sends -2147483649, one below the smallest signed 32-bit value,
    // and is refused. A malformed entry is returned as the query's answer and not thrown.
    const Row rows[] = {
        {"an argument that is not a text", numberArg, code(0x80047010U),
         "Invalid value () for method , parameter ."},
        {"no error code", noCode, kUnexpectedResponse, "Unexpected response from instrument."},
        {"a code that is not an integer", textCode, kUnexpectedResponse,
         "Unexpected response from instrument."},
        {"a code stated unsigned", codeOf(0x80044003LL), code(0x80044003U),
         "Timeout exceeded."},
        {"a code of 2^32", codeOf(1LL << 32), kUnexpectedResponse,
         "Unexpected response from instrument."},
        {"a code below the signed 32-bit range", codeOf(-(1LL << 31) - 1), kUnexpectedResponse,
         "Unexpected response from instrument."},
    };
    for (const Row& row : rows) {
        // Both keys are set directly so that the entry can have any shape; a count of 1 makes the
        // query fetch it. The queue of slot1_3 is empty, so every poll ends at slot1_2 wherever it
        // starts.
        chassis.http.setParam("slot1_2", "common/error_queue/count", pilk::Object(1),
                              sim::HttpChassis::Volatile);
        chassis.http.setParam("slot1_2", "common/error_queue/next_entry", row.entry,
                              sim::HttpChassis::Volatile);
        int got = 0;
        std::string message;
        driver.utility->ErrorQuery(got, message);
        EXPECT_EQ(got, row.code) << row.name;
        EXPECT_EQ(message, row.message) << row.name;
    }
    // A count read whole: 2^32 entries are not an empty queue.
    chassis.http.setParam("slot1_2", "common/error_queue/count", pilk::Object(1LL << 32),
                          sim::HttpChassis::Volatile);
    chassis.http.setParam("slot1_2", "common/error_queue/next_entry",
                          sim::pilkErrorEntry({code(0x80044003U), {}}), sim::HttpChassis::Volatile);
    int got = 0;
    std::string message;
    driver.utility->ErrorQuery(got, message);
    EXPECT_EQ(got, code(0x80044003U));
}

TEST_F(CapTest, FailedCardReadsAreMappedAndThePollCanRunAgain)
{
    initialize();
    struct Row
    {
        int status;
        int code;
    };
    // The error query does not take a missing key for a missing feature.
    for (const Row& row :
         {Row{404, code(0x80044001U)}, Row{500, code(0x80044001U)}, Row{202, code(0x80047001U)}}) {
        sim::HttpFault fault;
        fault.status = row.status;
        // The fault hits the count, which is read before any entry. From the second round on, the
        // poll starts at slot1_3 because slot1_2 answered last, finds that queue empty and then
        // meets the fault.
        chassis.http.setFault("slot1_2", "common/error_queue/count", fault);
        int got = 0;
        std::string message;
        EXPECT_EQ(failureOf([&] { driver.utility->ErrorQuery(got, message); }).code, row.code)
            << row.status;
        chassis.http.clearFaults();
        // The poll lock was let go: the next query polls normally.
        sim::setPilkErrorQueue(chassis.http, "slot1_2", {{code(0x80044003U), {}}});
        EXPECT_EQ(driver.utility->ErrorQuery(got, message), 0);
        EXPECT_EQ(got, code(0x80044003U));
        sim::setPilkErrorQueue(chassis.http, "slot1_2", {});
    }
}

TEST_F(CapTest, ThePollPositionSurvivesAnInitializeWithFewerCards)
{
    Chassis other({4});
    sim::addPilkCardInfo(other.http, "slot1_4");
    // The two hosts joined by "|" give three cards, with slot1_3 of the first chassis in second
    // place.
    ASSERT_EQ(driver.Initialize(chassis.host() + "|" + other.host(), false, false, ""), 0);
    sim::setPilkErrorQueue(chassis.http, "slot1_3", {{code(0x80047065U), {}}});
    int got = 0;
    std::string message;
    driver.utility->ErrorQuery(got, message);
    // The next poll would start at the third card.
    ASSERT_EQ(got, code(0x80047065U));

    ASSERT_EQ(driver.Close(), 0);
    ASSERT_EQ(driver.Initialize(other.host(), false, false, ""), 0);
    sim::setPilkErrorQueue(other.http, "slot1_4", {{code(0x80044003U), {}}});
    // The same utility object serves both connections, so its position still points to the third
    // card when only one is left. The query must bring it back into range and find the entry on
    // that card.
    EXPECT_EQ(driver.utility->ErrorQuery(got, message), 0);
    EXPECT_EQ(got, code(0x80044003U));
}

TEST_F(CapTest, LockingIsNotSupported)
{
    // The check for initialization comes first; only an initialized driver reports that locking is
    // not supported.
    EXPECT_EQ(failureOf([&] { driver.utility->LockObject(); }).code, kNotInitialized);
    initialize();
    struct Row
    {
        std::function<int()> call;
        std::string name;
    };
    const Row rows[] = {{[&] { return driver.utility->LockObject(); }, "LockObject"},
                        {[&] { return driver.utility->UnlockObject(); }, "UnlockObject"}};
    for (const Row& row : rows) {
        const Failure f = failureOf([&] { row.call(); });
        EXPECT_EQ(f.code, kMethodNotSupported);
        EXPECT_EQ(f.message,
                  "Does not support this class-compliant feature: method " + row.name + ".");
    }
}

TEST_F(CapTest, ResetResetsTheInstrumentsAndEmptiesBothQueues)
{
    initialize();
    driver.errorManager.queueAsyncError(code(0x80044001U), "x");
    driver.errorManager.queueWarning(code(0x00040001U));
    EXPECT_EQ(driver.utility->Reset(), 0);
    EXPECT_EQ(driver.utility->resets, 1);
    int got = -1;
    std::string message;
    driver.utility->ErrorQuery(got, message);
    // With both queues emptied the query goes on to the cards, which have no entries, and returns
    // 0. A warning or error left over would have been returned instead.
    EXPECT_EQ(got, 0);

    // A failed reset leaves the queues alone.
    driver.errorManager.queueWarning(code(0x00040001U));
    driver.utility->failReset = true;
    // The InternalException thrown by resetInternal reaches the host as a LUMOException carrying
    // kInternalError.
    EXPECT_EQ(failureOf([&] { driver.utility->Reset(); }).code, kInternalError);
    driver.utility->ErrorQuery(got, message);
    EXPECT_EQ(got, code(0x00040001U));
}

TEST_F(CapTest, ResetWithDefaultsRestoresTheOptionsButNotTheConnection)
{
    // All three options are set away from their defaults so that each restored value is a visible
    // change. The resource name and driver setup describe the open connection and must stay as
    // they were.
    initialize("rangecheck=false,queryinstrstatus=true,cache=false");
    EXPECT_EQ(driver.utility->ResetWithDefaults(), 0);
    EXPECT_EQ(driver.utility->resets, 1);
    EXPECT_TRUE(driver.options.rangeCheck);
    EXPECT_FALSE(driver.options.queryInstrStatus);
    EXPECT_TRUE(driver.options.cache);
    EXPECT_FALSE(driver.options.simulate);
    EXPECT_EQ(driver.options.resourceName, chassis.host());
    EXPECT_EQ(driver.options.driverSetup, "logfile=" + dir.file("call.log"));
}

TEST_F(CapTest, ResetWithDefaultsKeepsASimulatingDriverSimulating)
{
    initializeSimulated();
    EXPECT_EQ(driver.utility->ResetWithDefaults(), 0);
    // The default for simulation is false, so restoring it like the other options would switch a
    // simulating driver over to real cards.
    EXPECT_TRUE(driver.options.simulate);
}

TEST_F(CapTest, UtilitySelfTestPassesAndQueuedErrorsSurfaceAfterTheWork)
{
    initialize();
    driver.errorManager.queueAsyncError(code(0x80044001U), "x");
    int result = -1;
    std::string message;
    const Failure f = failureOf([&] { driver.utility->SelfTest(result, message); });
    // The error from the queue is thrown only after the self test has filled in its results, so
    // the caller has both the failure and valid output values.
    EXPECT_EQ(f.code, kThreadErrorsQueued);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(message, "Self Test Passed.");
    EXPECT_EQ(driver.utility->Disable(), 0);
}

} // namespace
