/*
 * Checks how ErrorManagerKR turns numeric codes into texts, throws them and queues them. The tests
 * start with the message tables and the filling of their %s conversions, then cover two ways of
 * raising: logErrorAndThrow writes a call-log line and throws Wardline::LUMOException, while raise
 * throws InternalException and leaves the log alone. The last tests cover the error and warning
 * queues, which deQueue empties and flush only reports on. Many tests pass a null logger, which
 * the manager must accept.
 */
#include "framework/errorManager.h"
#include "framework/functionLogging.h"

#include "framework/fwTestUtil.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace testCodes;

// The driver base builds these two with pointers to each other; so do the
// tests.
struct Manager
{
    // errors is built first and receives the address of log before log exists, so its constructor
    // may only store the pointer.
    ErrorManagerKR errors{&log};
    FunctionLogger log{&errors};
};

// One set collects the codes of both tables, so a repeat fails within a table as well as across
// them. Adding or removing a row means changing the count of its table here.
TEST(MessageTables, HoldEveryRowOnceWithOnlyStringConversions)
{
    ErrorManagerKR errors(nullptr);
    EXPECT_EQ(errors.inherentMessages().size(), 53u);
    EXPECT_EQ(errors.driverMessages().size(), 97u);

    std::set<int> codes;
    // Captures the character after each percent sign, so the loop below can demand that it is s. A
    // row with %d or even %% would fail, which keeps the rows fit for arguments that are all
    // strings.
    const std::regex conversion("%(.)");
    for (const auto* table : {&errors.inherentMessages(), &errors.driverMessages()}) {
        for (const auto& [rowCode, text] : *table) {
            EXPECT_TRUE(codes.insert(rowCode).second) << std::hex << rowCode;
            EXPECT_FALSE(text.empty()) << std::hex << rowCode;
            int count = 0;
            for (std::sregex_iterator it(text.begin(), text.end(), conversion), end; it != end;
                 ++it) {
                EXPECT_EQ((*it)[1].str(), "s") << text;
                ++count;
            }
            EXPECT_LE(count, 4) << text;
        }
    }
    // Warnings are the only non-negative rows apart from success.
    for (int c : codes) {
        // Codes with the top bit set, such as 0x80047000, are negative as int and skip this check;
        // a new warning row needs a place in the ranges below.
        if (c >= 0) {
            EXPECT_TRUE(c == 0 || (c >= 0x00047065 && c <= 0x00047069) ||
                        (c >= 0x00044000 && c <= 0x00044003) || c == 0x00044010 ||
                        c == 0x00044011 || c == 0x00044020)
                << std::hex << c;
        }
    }
}

// The code is unsigned here so that literals such as 0x80047000 fit without narrowing; code()
// turns it into the int the manager takes.
struct FormatCase
{
    unsigned code;
    std::vector<std::string> args;
    const char* expected;
};

// Arguments fill the conversions from left to right. Missing ones count as empty, so 0x80044000
// without arguments ends in ": .", and surplus ones are dropped, as "fifth" is for the four
// conversions of 0x80044017. An argument with an embedded null byte is used only up to that byte,
// so the five-byte one below shows up as ab.
TEST(PopulateErrorString, FormatsTableTextsByteForByte)
{
    const FormatCase cases[] = {
        {0x00000000, {}, "Success"},
        {0x80047000, {}, "Failure - cannot recover."},
        {0x80047001, {"ignored"},
         "Instrument error detected. Use ErrorQuery() to determine the error(s)."},
        {0x80044017, {"A", "1", "B", "2", ""},
         "The value of A (1) conflicts with the value of B (2)."},
        {0x80044017, {"A", "1", "B", "2", "fifth"},
         "The value of A (1) conflicts with the value of B (2)."},
        {0x80044304, {"a", "b", "c", "d"}, "The route from a, b to c, d is not a valid route."},
        {0x80047010, {"true", "RecordCoercions", "val"},
         "Invalid value (true) for method RecordCoercions, parameter val."},
        {0x80047013, {"V", "P", "M"},
         "Does not support this class-compliant feature: (enumeration) value V passed as the "
         "value for parameter P in method M."},
        {0x80047012, {"Output"}, "Does not support this class-compliant feature: property Output"},
        {0x80047011, {"LockObject"},
         "Does not support this class-compliant feature: method LockObject."},
        {0x80044000, {"Operation Not Supported"},
         "An internal error has occurred: Operation Not Supported."},
        {0x00044000, {}, "The fifo experienced an overflow condition, and some data has been lost."},
        {0x80044000, {}, "An internal error has occurred: ."},
        {0x80044011, {},
         "One or more errors have occurred in a separate driver thread. Check your error queue "
         "for details."},
        {0x80044053, {},
         "Invalid log file access mode. Valid modes are 'w' for write, or 'a' for append."},
        {0x80044107, {}, "TEDS cannot be enabled while the channel's input is being actively driven"},
        {0x80044424, {}, "Must specify slot number(s) when simulating."},
        {0x80041001, {}, "Trigger source is not set to software trigger"},
        {0x00047069, {}, "Firmware revision query is not supported by this instrument."},
        // A host's or card's text is copied, never read as a format.
        {0x80044000, {"%s %d %n %%"}, "An internal error has occurred: %s %d %n %%."},
        {0x8004704B, {std::string("ab\0cd", 5)}, "The ab name in the option string is unknown."},
        // Codes of neither table come from the ZKP library's tables.
        {0xFFFF4002, {}, "Property template not initialized properly."},
        {0x12345678, {"x"}, "(undefined error)"},
    };
    ErrorManagerKR errors(nullptr);
    for (const FormatCase& c : cases) {
        std::vector<std::string> a = c.args;
        a.resize(5);
        EXPECT_EQ(errors.populateErrorString(code(c.code), a[0], a[1], a[2], a[3], a[4]),
                  c.expected)
            << std::hex << c.code;
    }
}

// An added row takes effect only for a code that has no text yet: 0x80047002 keeps "Cannot open
// file.", while 0x80049999 is usable at once, with its %s filled like that of a built-in row.
TEST(ErrorManager, DriverRowsAddedLaterNeverReplaceExistingRows)
{
    ErrorManagerKR errors(nullptr);
    errors.addIVISpecificDriverMessage(code(0x80047002), "replaced");
    errors.addIVISpecificDriverMessage(code(0x80044003), "Driver timeout %s.");
    errors.addIVISpecificDriverMessage(code(0x80049999), "New %s.");
    EXPECT_EQ(errors.errorToString(code(0x80047002)), "Cannot open file.");
    EXPECT_EQ(errors.populateErrorString(code(0x80044003), "x"), "Driver timeout x.");
    EXPECT_EQ(errors.populateErrorString(code(0x80049999), "row"), "New row.");
    // An empty text counts as no text: the lookup gives "(undefined error)", and knowsCode below
    // denies the code although a row was added for it.
    errors.addIVISpecificDriverMessage(code(0x80049998), "");
    EXPECT_EQ(errors.errorToString(code(0x80049998)), "(undefined error)");

    // Known: a text in any table; an empty driver text and the ZKP tables'
    // closing row for unknown codes are none.
    for (int known : {code(0x80049999), code(0x80047002), 0x00044001, code(0xFFFF4007U)})
        EXPECT_TRUE(errors.knowsCode(known)) << std::hex << known;
    for (int unknown : {code(0x80049998), 500, 7, code(0x80045555U)})
        EXPECT_FALSE(errors.knowsCode(unknown)) << std::hex << unknown;
}

struct RaiseCase
{
    int code;
    const char* line;
};

// The sign of the code picks the prefix: negative codes are written as Error, zero and positive
// codes as Warning, which is why code 0 gives "Warning:  Success". The exception is thrown in each
// case, warnings included.
TEST(LogErrorAndThrow, WritesOneErrorOrWarningLineAndThrowsTheBareMessage)
{
    fwtest::TempDir dir;
    const RaiseCase cases[] = {
        {code(0x8004701D), "Error:  A connection to the instrument has not been established."},
        {0, "Warning:  Success"},
        {code(0x00047065), "Warning:  ID Query is not supported by this instrument."},
    };
    Manager m;
    m.log.openFile(dir.file("call.log"), "w");
    std::vector<std::string> expectedLines;
    for (const RaiseCase& c : cases) {
        try {
            m.errors.logErrorAndThrow(c.code);
            ADD_FAILURE() << "no exception";
        } catch (const Wardline::LUMOException& e) {
            EXPECT_EQ(e.code, c.code);
            // Cuts the prefix at the first double space. In "Warning:  Success" that is found at
            // index 8, so the message starts at index 10.
            EXPECT_EQ(e.message, std::string(c.line).substr(std::string(c.line).find("  ") + 2));
        }
        expectedLines.push_back(c.line);
        EXPECT_EQ(fwtest::lines(fwtest::readFile(dir.file("call.log"))), expectedLines);
    }

    // An already formatted message is taken as it is.
    EXPECT_THROW(m.errors.logErrorAndThrow(InternalException(-5, "as is %s")),
                 Wardline::LUMOException);
    EXPECT_EQ(fwtest::lines(fwtest::readFile(dir.file("call.log"))).back(), "Error:  as is %s");
}

// Logging is optional for the throw: neither a null logger nor a logger without an open file may
// change the type of the exception.
TEST(LogErrorAndThrow, ThrowsTheSameWithoutCallLog)
{
    ErrorManagerKR errors(nullptr);
    try {
        errors.logErrorAndThrow(code(0x80047012), "Output");
        ADD_FAILURE();
    } catch (const Wardline::LUMOException& e) {
        EXPECT_EQ(e.code, code(0x80047012));
        EXPECT_EQ(e.message, "Does not support this class-compliant feature: property Output");
    }
    Manager closed; // a call log that is not open
    EXPECT_THROW(closed.errors.logErrorAndThrow(-1), Wardline::LUMOException);
}

// The library's own raise: the internal failure with the table text filled,
// and no call-log line (the public operation that catches it writes that).
TEST(Raise, ThrowsTheInternalFailureWithTheFilledTextAndWritesNothing)
{
    fwtest::TempDir dir;
    Manager m;
    m.log.openFile(dir.file("call.log"), "w");
    const std::string hostText = "%s from a host";
    // Hands back a copy of the exception so the checks can stay outside the catch block. If
    // nothing is thrown, the failure is recorded and a default exception lets the loop go on.
    const auto raised = [](const std::function<void()>& raise) {
        try {
            raise();
        } catch (const InternalException& e) {
            return e;
        }
        ADD_FAILURE() << "no InternalException";
        return InternalException();
    };
    struct Case
    {
        const char* name;
        std::function<void()> raise;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"no argument", [&] { m.errors.raise(kNotInitialized); }, kNotInitialized,
         "A connection to the instrument has not been established."},
        {"a host's text, copied", [&] { m.errors.raise(kInternalError, hostText); },
         kInternalError, "An internal error has occurred: %s from a host."},
        {"four arguments",
         [&] { m.errors.raise(kOptionConflict, "DDSControl", "True", "Simulate", "True"); },
         kOptionConflict,
         "The value of DDSControl (True) conflicts with the value of Simulate (True)."},
        {"a code of no table", [&] { m.errors.raise(-5, "x"); }, -5, "(undefined error)"},
    };
    for (const Case& c : cases) {
        const InternalException e = raised(c.raise);
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_EQ(e.message, c.message) << c.name;
    }
    EXPECT_EQ(fwtest::readFile(dir.file("call.log")), "");
}

// Errors -1000 to -1999 fill the queue, and the 1001st, -2000, is discarded rather than pushing
// out the oldest. Warnings are queued last but come out first, and they still find room while the
// error queue is full. The call picks the queue, not the sign of the code.
TEST(ErrorQueues, KeepTheFirstThousandAndHandOutWarningsFirstOldestFirst)
{
    ErrorManagerKR errors(nullptr);
    for (int i = 0; i < 1001; ++i)
        errors.queueAsyncError(InternalException(-1000 - i, "error " + std::to_string(i)));
    errors.queueWarning(code(0x00044002), "7");
    errors.queueWarning(InternalException(code(0x80047056), "negative code as a warning"));

    int c = 1;
    std::string message;
    errors.deQueue(c, message);
    EXPECT_EQ(c, code(0x00044002));
    EXPECT_EQ(message, "A direct PCIe connection is not available for the card in slot 7. A socket "
                       "connection will be used instead.");
    errors.deQueue(c, message);
    EXPECT_EQ(c, code(0x80047056));
    EXPECT_EQ(message, "negative code as a warning");
    for (int i = 0; i < 1000; ++i) {
        errors.deQueue(c, message);
        ASSERT_EQ(c, -1000 - i);
        ASSERT_EQ(message, "error " + std::to_string(i));
    }
    // Empty queues are reported as code 0 with the text Success, not as an exception; the thread
    // test below relies on that.
    errors.deQueue(c, message);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(message, "Success");
}

// A waiting warning leaves the result of flush at 0. A waiting error makes it throw the general
// code 0x80044011 in place of the queued one, so the details have to be fetched with deQueue.
TEST(ErrorQueues, FlushReportsWaitingErrorsWithoutLogLineAndKeepsThem)
{
    fwtest::TempDir dir;
    Manager m;
    m.log.openFile(dir.file("call.log"), "w");

    m.errors.queueWarning(code(0x00044003));
    EXPECT_EQ(m.errors.flush(), 0);

    m.errors.queueAsyncError(code(0x8004401A), "disk full");
    // The second round shows that throwing did not consume the entry: the error waits until
    // deQueue or clearErrors removes it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            m.errors.flush();
            ADD_FAILURE() << "flush returned";
        } catch (const Wardline::LUMOException& e) {
            EXPECT_EQ(e.code, code(0x80044011));
            EXPECT_EQ(e.message, "One or more errors have occurred in a separate driver thread. "
                                 "Check your error queue for details.");
        }
    }
    EXPECT_EQ(fwtest::readFile(dir.file("call.log")), "");

    int c = 0;
    std::string message;
    m.errors.deQueue(c, message);
    EXPECT_EQ(c, code(0x00044003));
    m.errors.deQueue(c, message);
    EXPECT_EQ(c, code(0x8004401A));
    EXPECT_EQ(message, "Error writing file: disk full");
    EXPECT_EQ(m.errors.flush(), 0);

    m.errors.queueAsyncError(-1);
    m.errors.queueWarning(1);
    // Both queues must be emptied. flush would not notice a warning left behind, so the deQueue
    // after it checks for code 0.
    m.errors.clearErrors();
    EXPECT_EQ(m.errors.flush(), 0);
    m.errors.deQueue(c, message);
    EXPECT_EQ(c, 0);
}

// Worker threads queue while the host dequeues, flushes and formats; every
// entry comes out exactly once and in each thread's own order.
TEST(ErrorQueues, ThreadsQueueWhileTheHostDequeues)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 200; // per queue: 800, below the limit
    ErrorManagerKR errors(nullptr);

    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&errors, &go, p] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kPerProducer; ++i) {
                const std::string tag = std::to_string(p) + ":" + std::to_string(i);
                errors.queueAsyncError(code(0x8004400E), tag);
                errors.queueWarning(code(0x00044001), tag);
            }
        });
    }

    int received = 0;
    // The index last received from each thread, kept apart for errors and warnings because
    // warnings overtake errors and only the order within one queue is fixed. Starting at -1 makes
    // 0 the first index expected.
    int lastError[kProducers];
    int lastWarning[kProducers];
    std::fill(std::begin(lastError), std::end(lastError), -1);
    std::fill(std::begin(lastWarning), std::end(lastWarning), -1);
    // Picks thread and index out of the filled message: a tag of 2:17 gives p = 2 and i = 17. The
    // optional tail allows for table text after the tag.
    const std::regex tagged(R"(.* (\d+):(\d+)( .*)?)");
    go = true;
    while (received < 2 * kProducers * kPerProducer) {
        try {
            errors.flush();
        } catch (const Wardline::LUMOException& e) {
            ASSERT_EQ(e.code, code(0x80044011));
        }
        EXPECT_EQ(errors.populateErrorString(code(0x80044001), "x"),
                  "A network error has occurred: x.");
        int c = 0;
        std::string message;
        errors.deQueue(c, message);
        // Code 0 means that both queues were empty just now, not that the producers are finished,
        // so the loop yields and tries again.
        if (c == 0) {
            std::this_thread::yield();
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(message, m, tagged)) << message;
        const int p = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        ASSERT_GE(p, 0);
        ASSERT_LT(p, kProducers);
        int& last = c == code(0x8004400E) ? lastError[p] : lastWarning[p];
        ASSERT_TRUE(c == code(0x8004400E) || c == code(0x00044001)) << c;
        EXPECT_EQ(i, last + 1);
        last = i;
        ++received;
    }
    for (std::thread& t : producers)
        t.join();
    // With steps of one from -1 checked above, a last index of 199 proves that all 200 entries of
    // a thread arrived.
    for (int p = 0; p < kProducers; ++p) {
        EXPECT_EQ(lastError[p], kPerProducer - 1);
        EXPECT_EQ(lastWarning[p], kPerProducer - 1);
    }
    EXPECT_EQ(errors.flush(), 0);
}

} // namespace
