/*
 * Starts, uses and closes a TestDriver against simulated chassis and checks what success and
 * failure leave behind: the error code and text, the initialized flag, the hook counters, the
 * connection manager and the log lines. Failures are provoked by option strings, by faults set on
 * the simulated host, or by exceptions thrown from the onInit and onCleanUp hooks. The tests rely
 * on the order inside Initialize: options are checked first, then the cards are found, then
 * "dds/enabled" is read, then the init hook runs, and queued errors are raised last. Where a call
 * stops in that order decides whether the logs stay open and whether the driver counts as
 * initialized.
 */
#include "base_testDriver.h"

#include "connections/impHTTPClient.h"
#include "sim/chassisSet.h"
#include "values/client.h"

#include <stdexcept>

using namespace basetest;

namespace {

// Members are destroyed in reverse order, so the driver goes while its chassis and the directory
// of its log are still alive. Keep the driver last.
class InitializeTest : public ::testing::Test
{
protected:
    // "driversetup" takes the rest of the string, so callers put general options in front, as in
    // "simulate=true,", and append more setup keys after a comma.
    std::string logOption(const std::string& name = "call.log") const
    {
        return "driversetup=logfile=" + dir.file(name);
    }

    fwtest::TempDir dir;
    Chassis chassis{{2, 3}};
    TestDriver driver;
};

TEST_F(InitializeTest, ConnectsTheCardsAndRegistersOneControllerPerChassis)
{
    // Both flags are true because the driver must pass them on: reset arrives at the init hook as
    // lastReset, idQuery in the parsed options.
    EXPECT_EQ(driver.Initialize(chassis.host(), true, true, logOption()), 0);

    // The flag starts with the opposite of the expected answer, here and in the other tests, so a
    // getter that writes nothing cannot pass.
    bool initialized = false;
    EXPECT_EQ(driver.get_Initialized(initialized), 0);
    EXPECT_TRUE(initialized);
    EXPECT_EQ(driver.initCalls, 1);
    EXPECT_TRUE(driver.lastReset);
    EXPECT_EQ(driver.messageHookCalls, 1);
    EXPECT_TRUE(driver.options.idQuery);
    EXPECT_EQ(driver.options.resourceName, chassis.host());

    ASSERT_NE(driver.clientManager, nullptr);
    EXPECT_EQ(driver.clientManager->cardPaths(),
              (std::deque<std::string>{chassis.cardPath(2), chassis.cardPath(3)}));
    // Both cards sit in one chassis: one controller, whose listing was read
    // once per card.
    EXPECT_EQ(driver.clientManager->getGroup(driver.controllerGroup),
              (std::deque<std::string>{chassis.controllerPath()}));
    // Card 3 shares the controller that was registered for card 2, since the lookup goes by host
    // and not by slot.
    EXPECT_EQ(driver.getControllerPath(chassis.cardPath(3)), chassis.controllerPath());

    // The call line of Initialize is in the very file its own option string names, so the log has
    // to be opened before that line is written.
    EXPECT_EQ(logLines(dir.file("call.log")),
              (std::vector<std::string>{"call Initialize    resourceName = " + chassis.host() +
                                            ", idQuery = true, reset = true, optionString = " +
                                            logOption(),
                                        "call get_Initialized    "}));
}

TEST_F(InitializeTest, ASecondInitializeIsRefusedWithoutACallLineAndChangesNothing)
{
    ASSERT_EQ(driver.Initialize(chassis.host(), false, false, logOption()), 0);
    // The second call names a different file, so the missing other.log shows that the refusal
    // comes before the option string takes effect.
    const Failure f = failureOf(
        [&] { driver.Initialize(chassis.host(), false, false, logOption("other.log")); });
    EXPECT_EQ(f.code, code(0x80047061U));
    EXPECT_EQ(f.message, "The driver is already initialized.");
    EXPECT_EQ(driver.initCalls, 1);
    EXPECT_EQ(driver.messageHookCalls, 1);
    bool initialized = false;
    driver.get_Initialized(initialized);
    EXPECT_TRUE(initialized);

    // The running session keeps its log.
    const std::vector<std::string> lines = logLines(dir.file("call.log"));
    // One call line from the first Initialize, the error line of the refused one, and the query. A
    // call line for the refused attempt would make it four.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Error:  The driver is already initialized.");
    EXPECT_EQ(lines[2], "call get_Initialized    ");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.log")));
}

TEST_F(InitializeTest, CloseBeforeInitializeWritesItsCallLineThenRefuses)
{
    // Opened by hand, because no Initialize has run whose option string could have named the file.
    driver.logger.openFile(dir.file("call.log"), "w");
    const Failure f = failureOf([&] { driver.Close(); });
    EXPECT_EQ(f.code, code(0x8004701DU));
    // The refusal comes before the clean-up hook, so an unconnected driver has nothing shut down.
    EXPECT_EQ(driver.cleanUpCalls, 0);
    EXPECT_EQ(logLines(dir.file("call.log")),
              (std::vector<std::string>{
                  "call Close    ",
                  "Error:  A connection to the instrument has not been established."}));
}

TEST_F(InitializeTest, CloseThenInitializeAgainWorksWithALogFileNamedEachTime)
{
    ASSERT_EQ(driver.Initialize(chassis.host(), false, false, logOption()), 0);
    auto* manager = driver.clientManager;
    // Close must swallow this exception and still finish: it returns 0, closes the log, clears the
    // flag and drops the cards, all checked below.
    driver.onCleanUp = [] { throw std::runtime_error("ignored by Close"); };
    EXPECT_EQ(driver.Close(), 0);
    EXPECT_EQ(driver.cleanUpCalls, 1);
    EXPECT_FALSE(driver.logger.isLoggingOn());
    bool initialized = true;
    driver.get_Initialized(initialized);
    EXPECT_FALSE(initialized);
    // Only the card list is emptied. The manager object itself survives Close, which is why it can
    // be read here and compared after the next Initialize.
    EXPECT_TRUE(driver.clientManager->cardPaths().empty());

    driver.onCleanUp = nullptr;
    ASSERT_EQ(driver.Initialize(chassis.host(), false, false, logOption()), 0);
    EXPECT_EQ(driver.clientManager, manager) << "the transport stays for the object's life";
    EXPECT_EQ(driver.clientManager->cardPaths().size(), 2u);
    EXPECT_EQ(driver.Close(), 0);

    // Mode "w": the second session's log holds only its own lines.
    EXPECT_EQ(logLines(dir.file("call.log")).size(), 2u);
    // The log is closed only after Close has written its call line. The two lines are therefore
    // the second Initialize and this Close.
    EXPECT_EQ(logLines(dir.file("call.log")).back(), "call Close    ");
}

TEST_F(InitializeTest, TheThreeArgumentFormIsTheFourArgumentFormWithNoOptions)
{
    driver.options.simulate = true; // reset by the option string
    // idQuery is false and reset is true, so swapping the two while forwarding would show in
    // lastReset.
    EXPECT_EQ(driver.Initialize(chassis.host(), false, true), 0);
    EXPECT_FALSE(driver.options.simulate);
    EXPECT_TRUE(driver.lastReset);
}

// A row becomes ivi + logOption() + "," + driverSetup, for example
// "simulate=true,driversetup=logfile=<dir>/call.log,ddscontrol=true".
struct OptionFailure
{
    const char* ivi;         // before "driversetup"
    const char* driverSetup; // after the log file
    int code;
    const char* message;
};

TEST_F(InitializeTest, OptionConflictsAndDdsOptionsFailBeforeAnyCardIsContacted)
{
    // Rows that break two rules at once fix the order of the checks. With simulate, ddscontrol and
    // preferpcieconnection all true, the PCIe conflict is reported and not the Simulate one.
    const OptionFailure cases[] = {
        {"", "ddscontrol=true,preferpcieconnection=true", code(0x80044017U),
         "The value of DDSControl (True) conflicts with the value of PreferPCIeConnection (True)."},
        {"simulate=true,", "ddscontrol=true", code(0x80044017U),
         "The value of DDSControl (True) conflicts with the value of Simulate (True)."},
        {"simulate=true,", "ddscontrol=true,preferpcieconnection=true", code(0x80044017U),
         "The value of DDSControl (True) conflicts with the value of PreferPCIeConnection (True)."},
        {"", "ddsdata=true", code(0x80044000U),
         "An internal error has occurred: DDSData is currently not supported."},
        {"", "ddscontrol=true,ddsdata=true", code(0x80044000U),
         "An internal error has occurred: DDSData is currently not supported."},
        {"", "preferddsconnection=true", code(0x80044000U),
         "An internal error has occurred: DDSData is currently not supported."},
    };
    for (const OptionFailure& c : cases) {
        const std::string options = c.ivi + logOption() + "," + c.driverSetup;
        SCOPED_TRACE(options);
        // Each row needs a new driver: the successful Initialize at the end of a row creates a
        // connection manager, and the nullptr check would fail for the next row.
        TestDriver fresh;
        // An unchanged count after the failure is the proof that the options were rejected before
        // any request went to this chassis.
        const std::size_t requestsBefore = chassis.http.requestCount();
        const Failure f =
            failureOf([&] { fresh.Initialize(chassis.host(), false, false, options); });
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(fresh.clientManager, nullptr);
        // The error line reaches the log the string opened, which stays open.
        EXPECT_EQ(logLines(dir.file("call.log")),
                  (std::vector<std::string>{std::string("Error:  ") + c.message}));
        EXPECT_TRUE(fresh.logger.isLoggingOn());
        EXPECT_EQ(chassis.http.requestCount(), requestsBefore);
        // An Initialize that names no log file works, and its Close ends the
        // log.
        EXPECT_EQ(fresh.Initialize(chassis.host(), false, false, ""), 0);
        EXPECT_EQ(fresh.Close(), 0);
        EXPECT_FALSE(fresh.logger.isLoggingOn());
    }
}

TEST_F(InitializeTest, ARefusedDdsManagerIsTriedAgainNextTime)
{
    // A domain whose ports do not exist: the DDS service refuses the
    // participant (on loopback, without sending anything).
    const std::string options =
        "driversetup=ddscontrol=true,ddsdomainid=233,ddsnetworkinterface=127.0.0.1";
    // The second attempt must fail the same way. If the refused manager were kept, the retry would
    // find one in place and go on with it. The domain is out of reach because the default RTPS
    // mapping starts its ports at 7400 + 250 * 233 = 65650, above 65535.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Failure f = failureOf([&] { driver.Initialize(chassis.host(), false, false, options); });
        EXPECT_EQ(f.code, code(0x80044000U));
        EXPECT_EQ(f.message, "An internal error has occurred: DDS failed to initialize.");
        EXPECT_EQ(driver.clientManager, nullptr);
    }
    EXPECT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);
    // The cast gives null for any other kind of manager, so it checks the chosen transport as well
    // as fetching it.
    auto* http = dynamic_cast<HTTPClientManager*>(driver.clientManager);
    EXPECT_NE(http, nullptr);

    // Once chosen, HTTP stays: ddscontrol now only takes part in the checks.
    driver.Close();
    // These are the options that failed twice above. They pass now because a manager already
    // exists and no DDS one is created.
    EXPECT_EQ(driver.Initialize(chassis.host(), false, false, options), 0);
    EXPECT_EQ(driver.clientManager, http);
}

TEST_F(InitializeTest, TheCacheOptionSwitchesTheReplyCacheAtEveryInitialize)
{
    // Needs an Initialize that got as far as creating the manager: before that clientManager is
    // null and so is the result of the cast.
    auto cacheOn = [&] {
        bool on = false;
        dynamic_cast<HTTPClientManager*>(driver.clientManager)->get_caching(on);
        return on;
    };
    ASSERT_EQ(driver.Initialize(chassis.host(), false, false, "cache=false"), 0);
    EXPECT_FALSE(cacheOn());
    driver.Close();
    // The manager outlives Close with its cache switched off, so Initialize has to set the switch
    // even when the string does not mention it. Otherwise "cache=false" would carry over into this
    // session.
    ASSERT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);
    EXPECT_TRUE(cacheOn());
}

TEST_F(InitializeTest, DdsEnabledAbsentOrTrueIsFineAnyOtherFailureFailsInitialize)
{
    EXPECT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0) << "404 counts as false";
    EXPECT_EQ(driver.num_dds_enabled(), 0);
    driver.Close();

    // num_dds_enabled counts the controllers that answer true. With one chassis the count moves
    // from 0 to 1.
    chassis.http.setHostParam("dds/enabled", pilk::Object(true));
    EXPECT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);
    EXPECT_EQ(driver.num_dds_enabled(), 1);
    EXPECT_TRUE(driver.is_dds_enabled());
    driver.Close();

    // Status 500 differs from the 404 of an absent parameter: the controller exists but its answer
    // is unknown, so it must not be taken for false.
    sim::HttpFault fault;
    fault.status = 500;
    chassis.http.setHostFault("dds/enabled", fault);
    const Failure f = failureOf([&] {
        driver.Initialize(chassis.host(), false, false, logOption());
    });
    EXPECT_EQ(f.code, code(0x80044001U));
    EXPECT_EQ(f.message, "A network error has occurred: error during transfer (500).");
    // The two good sessions above each ran the init hook once. The failed one stopped at the
    // controller read, before the hook.
    EXPECT_EQ(driver.initCalls, 2);
    EXPECT_EQ(logLines(dir.file("call.log")).back(), std::string("Error:  ") + f.message);
    bool initialized = true;
    driver.get_Initialized(initialized);
    EXPECT_FALSE(initialized);

    // A transfer failure leaves the log open: it cannot be named again, and
    // the next session writes on into it.
    chassis.http.clearFaults();
    // The fault is gone, so the only reason left for this refusal is the log that the failed call
    // left open.
    EXPECT_EQ(failureOf([&] {
                  driver.Initialize(chassis.host(), false, false, logOption());
              }).code,
              code(0x80044052U));
    EXPECT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);
    EXPECT_EQ(driver.Close(), 0);
    EXPECT_EQ(logLines(dir.file("call.log")).back(), "call Close    ");
}

TEST_F(InitializeTest, DriverErrorsOfDiscoveryAndInitCloseTheLogsBeforeTheyAreRaised)
{
    // The hook throws the driver's own exception type, which is what makes Initialize close the
    // logs. Other exception types leave them open, as the table in the next test shows.
    driver.onInit = [&] {
        throw InternalException(code(0x80044013U),
                                driver.errorManager.populateErrorString(code(0x80044013U), "5"));
    };
    const Failure f = failureOf([&] {
        driver.Initialize(chassis.host(), false, false,
                          logOption() + ",selftestlogfile=" + dir.file("st.log"));
    });
    EXPECT_EQ(f.code, code(0x80044013U));
    EXPECT_FALSE(driver.logger.isLoggingOn());
    EXPECT_FALSE(driver.selfTestLogger.isLoggingOn());
    // The log ends with the call line: it was closed before the error line.
    EXPECT_EQ(logLines(dir.file("call.log")).size(), 1u);

    // No card at all is a discovery error too.
    driver.onInit = nullptr;
    // This host lists only the controller's slot, whose own listing has a platform entry.
    // Discovery thus gets valid replies and still ends up without a card.
    sim::HttpChassis empty;
    empty.setHostParam("card/", textArray({"slot0_1/"}));
    empty.setParam("slot0_1", "", textArray({"platform/"}));
    empty.start();
    // Naming the same log file again also checks the first failure: had it left the log open, this
    // call would report 0x80044052 instead of the missing modules.
    const Failure none = failureOf([&] {
        driver.Initialize(empty.host(), false, false, logOption());
    });
    EXPECT_EQ(none.code, code(0x80044051U));
    EXPECT_EQ(none.message, "No modules initialized.");
    EXPECT_FALSE(driver.logger.isLoggingOn());
}

// Only the driver's own errors of discovery and start-up close the logs, and
// they close them before the error line could be written. Every other
// failure leaves open what the option string opened: the next Initialize
// cannot name a log file again, one that names none writes on into the logs
// and its Close ends them.
TEST(InitializeLogs, OnlyTheDriversOwnErrorsOfDiscoveryAndStartUpCloseThem)
{
    // The option string is ivi + logs + driverSetup with nothing inserted between them, so a
    // driverSetup text has to bring its own leading comma.
    struct Row
    {
        const char* name;
        const char* ivi;         // before "driversetup"
        const char* driverSetup; // after the log files
        bool noCards;            // a chassis with only its controller
        int hostFaultStatus;     // the answer to "dds/enabled", 0: none
        // The driver is a parameter because the rows are built before the driver of their turn
        // exists.
        std::function<void(TestDriver&)> onInit;
        int code;
        bool logsClosed;
    };
    // The first three rows fail before the init hook is reached, the "init" rows inside it, and
    // the last one during discovery. Only InternalException rows from the hook or from discovery
    // expect closed logs.
    const Row rows[] = {
        {"option conflict", "simulate=true,", ",ddscontrol=true", false, 0, nullptr,
         code(0x80044017U), false},
        {"DDS data", "", ",ddsdata=true", false, 0, nullptr, code(0x80044000U), false},
        {"controller read fails", "", "", false, 500, nullptr, code(0x80044001U), false},
        {"init: instrument reply", "", "", false, 0,
         [](TestDriver&) { throw pilk::CheckTransfer("warning during transfer", 302); },
         code(0x80047001U), false},
        {"init: bad value", "", "", false, 0,
         [](TestDriver&) { throw pilk::BadAccess(std::string("resistance")); },
         code(0x80044000U), false},
        {"init: range error", "", "", false, 0,
         [](TestDriver&) { throw std::out_of_range("deque::_M_range_check"); },
         code(0x80044000U), false},
        {"init: driver error", "", "", false, 0,
         [](TestDriver& d) {
             throw InternalException(code(0x80044013U),
                                     d.errorManager.populateErrorString(code(0x80044013U), "5"));
         },
         code(0x80044013U), true},
        {"discovery: no card", "", "", true, 0, nullptr, code(0x80044051U), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Directory, chassis and driver are new for each row, since a log left open or a fault
        // left set would decide the outcome of the next one.
        fwtest::TempDir dir;
        Chassis chassis = row.noCards ? Chassis(std::initializer_list<int>{}) : Chassis();
        if (row.hostFaultStatus != 0) {
            sim::HttpFault fault;
            fault.status = row.hostFaultStatus;
            chassis.http.setHostFault("dds/enabled", fault);
        }
        TestDriver driver;
        // A row without a hook must leave driver.onInit empty. Wrapping the empty function in a
        // lambda would make it look set, and calling it would throw std::bad_function_call.
        if (row.onInit)
            driver.onInit = [&] { row.onInit(driver); };
        const std::string logs = "driversetup=logfile=" + dir.file("call.log") +
                                 ",selftestlogfile=" + dir.file("st.log");
        const Failure f = failureOf([&] {
            driver.Initialize(chassis.host(), false, false, row.ivi + logs + row.driverSetup);
        });
        // Stops here if nothing was thrown, because the code, the message and the log state below
        // describe a failure.
        ASSERT_TRUE(f.thrown);
        EXPECT_EQ(f.code, row.code) << f.message;
        EXPECT_EQ(driver.logger.isLoggingOn(), !row.logsClosed);
        EXPECT_EQ(driver.selfTestLogger.isLoggingOn(), !row.logsClosed);
        // 0x80047001 never has an error line; a closed log cannot take one.
        const bool errorLine = !row.logsClosed && f.code != code(0x80047001U);
        const std::vector<std::string> lines = logLines(dir.file("call.log"));
        ASSERT_FALSE(lines.empty());
        // Compares two truth values, so it also fails when an error line is present that should
        // not be: a closed log must end with something else.
        EXPECT_EQ(lines.back() == "Error:  " + f.message, errorLine) << lines.back();
        bool initialized = true;
        driver.get_Initialized(initialized);
        EXPECT_FALSE(initialized);

        // With the cause removed, whatever the next Initialize reports comes from the state of the
        // logs alone.
        driver.onInit = nullptr;
        chassis.http.clearFaults();
        if (row.logsClosed) {
            // Closed: the same files may be named again.
            if (!row.noCards) {
                // Skipped for the chassis without cards, where a retry would fail in discovery
                // again, whatever the logs do.
                EXPECT_EQ(driver.Initialize(chassis.host(), false, false, logs), 0);
                EXPECT_EQ(driver.Close(), 0);
            }
            continue;
        }
        // An open log makes the same string fail. Naming no file is then the way back to a working
        // session.
        const Failure again = failureOf(
            [&] { driver.Initialize(chassis.host(), false, false, logs); });
        EXPECT_EQ(again.code, code(0x80044052U));
        EXPECT_EQ(again.message, "Log file already open.");
        EXPECT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);
        EXPECT_EQ(driver.Close(), 0);
        EXPECT_FALSE(driver.logger.isLoggingOn());
        EXPECT_FALSE(driver.selfTestLogger.isLoggingOn());
        const std::vector<std::string> after = logLines(dir.file("call.log"));
        // Guards the index arithmetic below: size() is unsigned, so size() - 3 on a shorter log
        // would wrap to a huge index.
        ASSERT_GE(after.size(), 3u);
        EXPECT_EQ(after[after.size() - 3], "Error:  Log file already open.");
        // rfind with position 0 only tests the start of the line. The rest holds the host and the
        // options, which do not matter here.
        EXPECT_EQ(after[after.size() - 2].rfind("call Initialize    resourceName = ", 0), 0u);
        EXPECT_EQ(after.back(), "call Close    ");
    }
}

TEST_F(InitializeTest, FailuresOfTheInitHookAreMappedAndNeverReportCodeZero)
{
    // An empty message means that only the code is compared, as for the conversion error, whose
    // text is left open.
    struct HookCase
    {
        const char* name;
        std::function<void()> hook;
        int code;
        std::string message;
    };
    const HookCase cases[] = {
        // An error query that found nothing to report must not turn into a
        // "successful" failure.
        {"error query found nothing", [] { throw InternalException(0, "Success"); },
         code(0x80047001U), "Instrument error detected. Use ErrorQuery() to determine the error(s)."},
        {"instrument reply", [] { throw pilk::CheckTransfer("warning during transfer", 302); },
         code(0x80047001U), "Instrument error detected. Use ErrorQuery() to determine the error(s)."},
        {"range error", [] { throw std::out_of_range("deque::_M_range_check"); },
         code(0x80044000U), "An internal error has occurred: deque::_M_range_check."},
        {"bad conversion", [] { int n = pilk::Object(true); (void)n; }, code(0x80044000U), ""},
    };
    // One driver serves all rows. That works only because a failed Initialize leaves it
    // uninitialized; otherwise the second row would get "The driver is already initialized."
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.name);
        driver.onInit = c.hook;
        const Failure f = failureOf([&] { driver.Initialize(chassis.host(), false, false, ""); });
        EXPECT_TRUE(f.thrown);
        EXPECT_EQ(f.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(f.message, c.message);
        }
        bool initialized = true;
        driver.get_Initialized(initialized);
        EXPECT_FALSE(initialized);
    }
    driver.onInit = nullptr;
    // After four failures in a row the same object must still start normally.
    EXPECT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);
}

TEST_F(InitializeTest, AQueuedThreadErrorFailsOnlyTheFinalFlushAndLeavesTheDriverInitialized)
{
    // Queued from inside the hook, the error is found by the flush after start-up, when the flag
    // is already set. The caller sees 0x80044011 and not the queued 0x80044001.
    driver.onInit = [&] { driver.errorManager.queueAsyncError(code(0x80044001U), "lost"); };
    const Failure f = failureOf([&] { driver.Initialize(chassis.host(), false, false, ""); });
    EXPECT_EQ(f.code, code(0x80044011U));
    bool initialized = false;
    driver.get_Initialized(initialized);
    EXPECT_TRUE(initialized);
}

TEST_F(InitializeTest, AnUnknownDriverSetupKeyGoesToTheDriverAndFailsInitialize)
{
    const Failure f = failureOf([&] {
        driver.Initialize(chassis.host(), false, false, "driversetup=individualrelaymode=1");
    });
    // The message quotes the key without its value, so "individualrelaymode=1" is reported as
    // individualrelaymode.
    EXPECT_EQ(f.code, code(0x8004704BU));
    EXPECT_EQ(f.message, "The individualrelaymode name in the option string is unknown.");
}

} // namespace

namespace {

TEST(InitializeWithZkp, AFailedInitializeLeavesNoZkpClientBehindAndTheNextOneWorks)
{
    sim::ChassisSet set;
    TestDriver driver;
    ASSERT_EQ(driver.Initialize(set.resource(), false, false, ""), 0);
    ASSERT_NE(driver.clientManager->getZkpClient(), nullptr);
    // The set returns its paths in another container, so they are copied into a deque to compare
    // both content and order.
    const std::vector<std::string> expected = set.cardPaths();
    EXPECT_EQ(driver.clientManager->cardPaths(),
              std::deque<std::string>(expected.begin(), expected.end()));
    // ZKP cards have no controller of their own in the group; the foreign
    // card is no card of this driver.
    EXPECT_EQ(driver.clientManager->getGroup(driver.controllerGroup),
              (std::deque<std::string>{set.platformPath()}));
    EXPECT_EQ(driver.Close(), 0);
    EXPECT_EQ(driver.clientManager->getZkpClient(), nullptr);

    // The failure comes after the ZKP cards were registered.
    sim::HttpFault fault;
    fault.status = 500;
    set.http().setHostFault("dds/enabled", fault);
    const Failure f = failureOf([&] { driver.Initialize(set.resource(), false, false, ""); });
    EXPECT_EQ(f.code, code(0x80044001U));
    EXPECT_EQ(driver.clientManager->getZkpClient(), nullptr);
    // Still the one call of the first session: the fault hit after the ZKP client was made and
    // before the hook, so Initialize itself has to end that client.
    EXPECT_EQ(driver.initCalls, 1);

    set.http().clearFaults();
    // Also shows that the setup key reaches the new client's manager: 1500 in the string is 1500
    // in getZkpTimeoutInt.
    ASSERT_EQ(driver.Initialize(set.resource(), false, false, "driversetup=zk3850timeout=1500"), 0);
    EXPECT_NE(driver.clientManager->getZkpClient(), nullptr);
    EXPECT_EQ(driver.clientManager->getZkpTimeoutInt(), 1500);
}

// Records, when the driver state goes, what of the base is still there.
struct ProbeState : State
{
    // A pointer to the test's own pointer, because the probe is built before the driver and the
    // base address is filled in afterwards. The flags are pointers too, since the probe is gone
    // when they are read.
    ImpLumoInherent** base = nullptr;
    bool* streamManagerGone = nullptr;
    bool* clientManagerThere = nullptr;
    // Runs while the driver is being destroyed and looks at the members around it, which shows
    // what was released before the state and what was not.
    ~ProbeState() override
    {
        *streamManagerGone = (*base)->streamManager == nullptr;
        *clientManagerThere = (*base)->clientManager != nullptr;
    }
};

TEST(DriverBaseDestruction, ReleasesTheStreamManagerThenTheStateThenTheConnectionManager)
{
    Chassis chassis{2};
    bool streamManagerGone = false;
    bool clientManagerThere = false;
    ImpLumoInherent* base = nullptr;
    fwtest::TempDir dir;
    {
        auto probe = std::make_unique<ProbeState>();
        probe->base = &base;
        probe->streamManagerGone = &streamManagerGone;
        probe->clientManagerThere = &clientManagerThere;
        struct Driver : TestDriver
        {
            // Replaces the state the TestDriver constructor made, so the probe is destroyed at the
            // point where the driver lets go of its state.
            explicit Driver(std::unique_ptr<State> s) { state = std::move(s); }
        } driver(std::move(probe));
        // Has to be set before the block ends, as the probe reads through it during destruction.
        base = &driver;
        ASSERT_EQ(driver.Initialize(chassis.host(), false, false,
                                    "driversetup=logfile=" + dir.file("call.log")),
                  0);
        // Destroyed while initialized: no Close, and the log keeps its lines.
    }
    EXPECT_TRUE(streamManagerGone);
    EXPECT_TRUE(clientManagerThere);
    // The one line is the call line of Initialize; destruction adds no Close line.
    EXPECT_EQ(logLines(dir.file("call.log")).size(), 1u);
}

} // namespace

namespace {

// Under the leak checker: a driver whose shut-down fails must still not
// leave its ZKP client (and the card connections) behind.
TEST(DriverBaseDestruction, EndsTheZkpClientEvenWhenTheDriversShutDownFails)
{
    sim::ChassisSet set;
    // Held by pointer so that destruction happens at the reset below, inside the test.
    auto driver = std::make_unique<TestDriver>();
    ASSERT_EQ(driver->Initialize(set.resource(), false, false, ""), 0);
    ASSERT_NE(driver->clientManager->getZkpClient(), nullptr);
    // An exception that escaped from the destructor would end the process, so the destructor has
    // to catch it and still go on to end the ZKP client.
    driver->onCleanUp = [] { throw std::runtime_error("shut-down failed"); };
    // There is nothing to compare afterwards: the test passes if this returns and the leak checker
    // finds nothing.
    driver.reset();
}

} // namespace
