/*
 * Runs small bodies inside the driver's call frames and checks what a host would see: the
 * exception that leaves, its code and message, and the lines written to the driver's log. The main
 * test walks a table of failing bodies; callIn puts a body into one of four frames, outcomeOf
 * turns what leaves into a comparable value, and the fixture's log() supplies the lines. The other
 * tests build frames directly to check their options, the initialized check, queued thread errors
 * and value-returning operations. The log file grows through a test, so the order of calls matters
 * when its lines are compared.
 */
#include "base_testDriver.h"

#include "streaming/streamExceptions.h"
#include "values/client.h"

#include <functional>
#include <new>
#include <set>
#include <stdexcept>

using namespace basetest;

namespace {

enum class Frame { plain, property, method, logOnly };

// Names a frame for the trace of a failed check; the expected values do not depend on it.
const char* frameName(Frame f)
{
    switch (f) {
    case Frame::plain:
        return "plain";
    case Frame::property:
        return "property";
    case Frame::method:
        return "method";
    case Frame::logOnly:
        return "logOnly";
    }
    return "";
}

// The operation each frame stands for, and its call line.
int callIn(Frame f, ImpLumoInherent* d, const std::function<void()>& body)
{
    // The property and method frames take two names. The first appears in the call line, the
    // second in the message for an unsupported feature: "put_Output" gives "call put_Output",
    // while "Output" gives "property Output" in kNoProperty. Changing a name here means changing
    // callLine or those constants too.
    switch (f) {
    case Frame::plain:
        return CallFrame::plain(d, "get_Thing").run(body);
    case Frame::property:
        return CallFrame::property(d, "put_Output", "Output").run(body);
    case Frame::method:
        return CallFrame::method(d, "Initiate", "Initiate").run(body);
    case Frame::logOnly:
        return logOnlyCall(d, "get_Cache", body);
    }
    return -1;
}

// Must stay in step with the operation names in callIn. Four spaces follow the name even when
// there are no parameters, and the comparison is exact; with a parameter the text goes on after
// them, as in "call put_Cache    val = false".
const char* callLine(Frame f)
{
    switch (f) {
    case Frame::plain:
        return "call get_Thing    ";
    case Frame::property:
        return "call put_Output    ";
    case Frame::method:
        return "call Initiate    ";
    case Frame::logOnly:
        return "call get_Cache    ";
    }
    return "";
}

// A driver that is initialized (no cards needed for the frame) and logs
// into a file of its own.
class CallFrameTest : public ::testing::Test
{
protected:
    // Sets the state's flag directly instead of calling Initialize, so that frames which check it
    // let the body run. A test of the refusal sets it back to false.
    void SetUp() override
    {
        driver.logger.openFile(logPath, "w");
        driver.state->initialized = true;
    }
    std::vector<std::string> log()
    {
        // Buffered lines have to reach the file before it is read back. The result holds the whole
        // log since SetUp, not just the latest operation's lines.
        driver.logger.flushBuffer();
        return logLines(logPath);
    }

    // The order of these members matters: logPath is built from dir, so dir comes first, and
    // driver, declared last, is destroyed before either of them.
    fwtest::TempDir dir;
    std::string logPath = dir.file("call.log");
    TestDriver driver;
};

// What leaves one operation: a public exception, or something else that
// passed through untouched.
struct Outcome
{
    // Stays none when the body returns normally. For other, code and message keep their defaults,
    // which is why passes() expects 0 and an empty text.
    enum Kind { none, lumo, other } kind = none;
    int code = 0;
    std::string message;
};

Outcome outcomeOf(Frame f, ImpLumoInherent* d, const std::function<void()>& body)
{
    Outcome o;
    try {
        // The operation's return value is dropped; only what is thrown counts here.
        callIn(f, d, body);
    } catch (const Wardline::LUMOException& e) {
        o.kind = Outcome::lumo;
        o.code = e.code;
        o.message = e.message;
    } catch (...) {
        o.kind = Outcome::other;
    }
    return o;
}

std::set<int> codes(std::initializer_list<int> list)
{
    return std::set<int>(list);
}

// What one frame should make of a body's failure. Message and log line are compared as whole
// strings, so spacing and final punctuation count.
struct Expect
{
    Outcome::Kind kind;
    int code;
    std::string message;
    std::string logLine; // "" when the frame writes no line after the call line
};

// One failing body with its expected result in each frame. The same body object runs four times,
// once per frame, so it has to fail the same way on every run.
struct MappingCase
{
    const char* name;
    std::function<void()> body;
    Expect plain, property, method, logOnly;
};

const std::string kInstrumentError =
    "Instrument error detected. Use ErrorQuery() to determine the error(s).";
const std::string kNotSupported = "An internal error has occurred: Operation Not Supported.";
const std::string kNoProperty = "Does not support this class-compliant feature: property Output";
const std::string kNoMethod = "Does not support this class-compliant feature: method Initiate.";

// Takes the code as unsigned so that it can be written in hex; 0xFFFFFFFB, for example, is the
// 32-bit pattern of the -5 that the LUMOException case throws. With logged false, the frame is
// expected to add no line after the call line.
Expect lumo(unsigned c, const std::string& message, bool logged = true)
{
    return {Outcome::lumo, code(c), message, logged ? "Error:  " + message : ""};
}
// For an exception that leaves the frame as it came: not the public type, and nothing logged about
// it.
Expect passes()
{
    return {Outcome::other, 0, "", ""};
}

// The expectations in a row follow the member order plain, property, method, logOnly. Property and
// method frames report an empty transfer, or a lone 404 or 405, as an unsupported feature, but 404
// together with 500 stays a network error. The logOnly frame converts nothing: a public exception
// leaves it as public, and the rest pass through. The warning row spells out its Expect because
// lumo() would give the "Error:  " prefix.
std::vector<MappingCase> mappingCases()
{
    // The bodies run after this function has returned, so they capture these sets by value. Their
    // lambdas are mutable, which makes the captured set a non-const argument to the exception's
    // constructor.
    auto s404 = codes({404});
    auto s405 = codes({405});
    auto sTwo = codes({404, 500});
    const std::string n404 = "A network error has occurred: error during transfer (404).";
    const std::string n405 = "A network error has occurred: error during transfer (405).";
    const std::string nTwo = "A network error has occurred: error during transfer (404, 500).";
    std::string conversion;
    try {
        double d = pilk::Object("text");
        (void)d;
    } catch (const pilk::BadConversion& e) {
        // Takes the wording from the same failing conversion that the BadConversion case performs,
        // so the expected text follows the library's own message instead of a copy of it.
        conversion = "An internal error has occurred: " + std::string(e.what()) + ".";
    }
    const std::string noSlots = "Virtual instrument not consistent across slots.";
    return {
        {"CheckTransfer", [] { throw pilk::CheckTransfer("warning during transfer", 302); },
         lumo(0x80047001U, kInstrumentError, false), lumo(0x80047001U, kInstrumentError, false),
         lumo(0x80047001U, kInstrumentError, false), passes()},
        {"EmptyTransfer", [] { throw pilk::EmptyTransfer("empty arguments"); },
         lumo(0x80044000U, kNotSupported), lumo(0x80047012U, kNoProperty),
         lumo(0x80047011U, kNoMethod), passes()},
        {"BadTransfer404", [s404]() mutable { throw pilk::BadTransfer("error during transfer", s404); },
         lumo(0x80044001U, n404), lumo(0x80047012U, kNoProperty), lumo(0x80047011U, kNoMethod),
         passes()},
        {"BadTransfer405", [s405]() mutable { throw pilk::BadTransfer("error during transfer", s405); },
         lumo(0x80044001U, n405), lumo(0x80047012U, kNoProperty), lumo(0x80047011U, kNoMethod),
         passes()},
        {"BadTransfer404and500",
         [sTwo]() mutable { throw pilk::BadTransfer("error during transfer", sTwo); },
         lumo(0x80044001U, nTwo), lumo(0x80044001U, nTwo), lumo(0x80044001U, nTwo), passes()},
        {"BadConversion", [] { double d = pilk::Object("text"); (void)d; },
         lumo(0x80044000U, conversion), lumo(0x80044000U, conversion),
         lumo(0x80044000U, conversion), passes()},
        {"DiskStreamException",
         [] { throw LUMODiskStreamException(code(0x8004401AU), "Unable to create packet table"); },
         lumo(0x8004401AU, "Error writing file: Unable to create packet table"),
         lumo(0x8004401AU, "Error writing file: Unable to create packet table"),
         lumo(0x8004401AU, "Error writing file: Unable to create packet table"), passes()},
        {"CardIOException",
         [] { throw LUMOCardIOException(code(0x80044001U), "connection lost"); },
         lumo(0x80044001U, "A network error has occurred: connection lost."),
         lumo(0x80044001U, "A network error has occurred: connection lost."),
         lumo(0x80044001U, "A network error has occurred: connection lost."), passes()},
        {"InternalError", [noSlots] { throw InternalException(code(0x80044050U), noSlots); },
         lumo(0x80044050U, noSlots), lumo(0x80044050U, noSlots), lumo(0x80044050U, noSlots),
         passes()},
        {"InternalWarning", [] { throw InternalException(0x44001, "newer revision"); },
         {Outcome::lumo, 0x44001, "newer revision", "Warning:  newer revision"},
         {Outcome::lumo, 0x44001, "newer revision", "Warning:  newer revision"},
         {Outcome::lumo, 0x44001, "newer revision", "Warning:  newer revision"}, passes()},
        // Raised (and logged) by the body itself: the frame adds nothing.
        {"LUMOException", [] { throw Wardline::LUMOException(-5, "card status"); },
         lumo(0xFFFFFFFBU, "card status", false), lumo(0xFFFFFFFBU, "card status", false),
         lumo(0xFFFFFFFBU, "card status", false), lumo(0xFFFFFFFBU, "card status", false)},
        // Standard failures never reach a host that catches only the public
        // exception.
        {"OutOfRange", [] { throw std::out_of_range("deque::_M_range_check"); },
         lumo(0x80044000U, "An internal error has occurred: deque::_M_range_check."),
         lumo(0x80044000U, "An internal error has occurred: deque::_M_range_check."),
         lumo(0x80044000U, "An internal error has occurred: deque::_M_range_check."), passes()},
        {"BadAlloc", [] { throw std::bad_alloc(); },
         lumo(0x80044000U, "An internal error has occurred: std::bad_alloc."),
         lumo(0x80044000U, "An internal error has occurred: std::bad_alloc."),
         lumo(0x80044000U, "An internal error has occurred: std::bad_alloc."), passes()},
    };
}

TEST_F(CallFrameTest, EachFailureOfABodyMapsToItsCodeMessageAndLogLineInEveryFrame)
{
    for (const MappingCase& c : mappingCases()) {
        const std::pair<Frame, const Expect*> frames[] = {{Frame::plain, &c.plain},
                                                          {Frame::property, &c.property},
                                                          {Frame::method, &c.method},
                                                          {Frame::logOnly, &c.logOnly}};
        for (const auto& [frame, expect] : frames) {
            SCOPED_TRACE(std::string(c.name) + " in the " + frameName(frame) + " frame");
            // Earlier cases have already written to this log; lines from this index on belong to
            // the operation about to run.
            const std::size_t before = log().size();
            const Outcome o = outcomeOf(frame, &driver, c.body);
            EXPECT_EQ(o.kind, expect->kind);
            EXPECT_EQ(o.code, expect->code);
            EXPECT_EQ(o.message, expect->message);
            // The call line comes first even though the body fails, then at most one line for the
            // failure.
            std::vector<std::string> wanted{callLine(frame)};
            if (!expect->logLine.empty())
                wanted.push_back(expect->logLine);
            // Kept in a variable because both iterators below must come from the same vector; two
            // calls to log() would give two.
            const std::vector<std::string> all = log();
            EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), wanted);
        }
    }
}

// In the property frame a lone 404 normally becomes 0x80047012, unsupported feature. With the rule
// left out, the same failure keeps the network error code 0x80044001.
TEST_F(CallFrameTest, The404RuleCanBeLeftOut)
{
    std::set<int> s404{404};
    const Failure f = failureOf([&] {
        CallFrame::property(&driver, "ErrorQuery", "ErrorQuery").without404Rule().run([&] {
            throw pilk::BadTransfer("error during transfer", s404);
        });
    });
    EXPECT_EQ(f.code, code(0x80044001U));
}

TEST_F(CallFrameTest, AnUninitializedDriverIsRefusedAfterTheCallLineUnlessTheCheckIsOff)
{
    // Undoes what SetUp arranged, so the first frame must refuse before its body can set ran.
    driver.state->initialized = false;
    bool ran = false;
    const Failure f =
        failureOf([&] { CallFrame::plain(&driver, "get_DriverSetup").run([&] { ran = true; }); });
    EXPECT_FALSE(ran);
    EXPECT_EQ(f.code, code(0x8004701DU));
    EXPECT_EQ(f.message, "A connection to the instrument has not been established.");

    EXPECT_EQ(CallFrame::plain(&driver, "put_Cache")
                  .withoutInitializedCheck()
                  .parameter("val", false)
                  .run([&] { ran = true; }),
              0);
    EXPECT_TRUE(ran);
    // The log-only call succeeds on the uninitialized driver without any option being set.
    EXPECT_EQ(logOnlyCall(&driver, "get_Cache", [] {}), 0);

    EXPECT_EQ(log(), (std::vector<std::string>{
                         "call get_DriverSetup    ",
                         "Error:  A connection to the instrument has not been established.",
                         "call put_Cache    val = false",
                         "call get_Cache    ",
                     }));
}

TEST_F(CallFrameTest, QueuedThreadErrorsEndTheOperationsThatFlushAfterTheirWork)
{
    // Queued before any operation runs. The caller gets neither this code nor this text: the
    // operation fails with 0x80044011 and a general message pointing to the error queue.
    driver.errorManager.queueAsyncError(code(0x80044001U), "connection lost");
    const std::string queued = "One or more errors have occurred in a separate driver thread. "
                               "Check your error queue for details.";

    int out = 0;
    const Failure f = failureOf([&] {
        CallFrame::plain(&driver, "get_Simulate").parameter("n", 7).run([&] { out = 42; });
    });
    EXPECT_EQ(out, 42) << "the body's out-value is set before flush throws";
    EXPECT_EQ(f.code, code(0x80044011U));
    EXPECT_EQ(f.message, queued);

    // No further error is queued before these three calls, and they return their own results: 0,
    // the body's string, and 0.
    EXPECT_EQ(CallFrame::method(&driver, "ErrorQuery", "ErrorQuery").runEndingInZero([] {}), 0);
    EXPECT_EQ(CallFrame::plain(&driver, "get_Name").runValue([] { return std::string("CH101"); }),
              "CH101");
    EXPECT_EQ(logOnlyCall(&driver, "get_Cache", [] {}), 0);

    // flush() writes no line of its own.
    EXPECT_EQ(log(), (std::vector<std::string>{"call get_Simulate    n = 7",
                                               "call ErrorQuery    ", "call get_Name    ",
                                               "call get_Cache    "}));
}

TEST_F(CallFrameTest, AValueReturningOperationRaisesLikeAnyOther)
{
    const Failure f = failureOf([&] {
        // The lambda states its return type because its body only throws; left to deduction it
        // would be void, and runValue would have no value type to work with.
        CallFrame::plain(&driver, "get_Item").runValue([]() -> int {
            throw pilk::EmptyTransfer("empty arguments");
        });
    });
    EXPECT_EQ(f.code, code(0x80044000U));
    EXPECT_EQ(f.message, kNotSupported);
}

} // namespace
