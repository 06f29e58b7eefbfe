/*
 * Checks what the call log and the self-test log put into their files, reading each file back from
 * a temporary directory. For call lines, Parameter collects name and value pairs and the next Log
 * writes them after a time stamp and the call's name, then starts an empty list. Typed tests run
 * the same opening and closing rules against both logger classes. The remaining tests cover
 * locale, long texts, a full disk and destruction without an explicit close.
 */
#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/selftestLogging.h"

#include "framework/fwTestUtil.h"
#include "hostLocale.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>

namespace {

using namespace testCodes;

// Both loggers share one manager. Declared after it, they are built later and destroyed earlier,
// so their pointer to it stays valid.
struct Logs
{
    ErrorManagerKR errors{&log};
    FunctionLogger log{&errors};
    SelfTestLogger selfTest{&errors};
};

// Now in the C standard's asctime form, whose names are English whatever
// locale the host chose.
std::string asctimeNow()
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    // The day is padded with a space to two characters, as asctime does, so the text has the same
    // 24 characters early and late in a month.
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[local.tm_wday],
                  months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  1900 + local.tm_year);
    return text;
}

TEST(FunctionLogger, CallLinesCarryTimeNameAndTheParametersOfTheirCall)
{
    fwtest::TempDir dir;
    Logs logs;
    // A call line on a closed log writes nothing and still empties the list.
    logs.log.Parameter("lost", 5);
    logs.log.Log("Dropped");

    logs.log.openFile(dir.file("call.log"), "w");
    // The second may change while the calls run, so a stamp may match the time taken before or
    // after them.
    const std::string before = asctimeNow();
    logs.log.Parameter("a", 1);
    logs.log.Parameter("b", true);
    logs.log.Log("Name");
    logs.log.Log("get_Initialized");
    logs.log.Parameter("resourceName", std::string("192.0.2.10"));
    logs.log.Parameter("idQuery", true);
    logs.log.Parameter("reset", false);
    logs.log.Parameter("optionString", std::string());
    logs.log.Log("Initialize");
    const std::string after = asctimeNow();

    const auto lines = fwtest::lines(fwtest::readFile(dir.file("call.log")));
    const std::string tails[] = {
        "  Name    a = 1, b = true",
        "  get_Initialized    ",
        "  Initialize    resourceName = 192.0.2.10, idQuery = true, reset = false, optionString = ",
    };
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        ASSERT_EQ(line.rfind("Function call:  ", 0), 0u) << line;
        // Fixed columns: the prefix takes 16 characters and the stamp 24, so the rest starts at 40
        // with the two spaces before the call's name.
        const std::string stamp = line.substr(16, 24);
        EXPECT_TRUE(stamp == before || stamp == after) << stamp;
        EXPECT_TRUE(std::regex_match(stamp, std::regex(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4})")))
            << stamp;
        EXPECT_EQ(line.substr(40), tails[i]);
    }
}

// A host may choose its own locale before it makes its driver; the log's
// numbers stay as they are written everywhere else.
TEST(FunctionLogger, NumbersReadTheSameWhateverLocaleTheHostChose)
{
    hostLocale::bothLocales([](const char* locale) {
        SCOPED_TRACE(locale);
        fwtest::TempDir dir;
        Logs logs;
        logs.log.openFile(dir.file("call.log"), "w");
        // A locale with digit grouping or a decimal comma would turn these into forms such as
        // 1.234.567 and 1234,5 if the log followed it.
        logs.log.Parameter("count", 1234567);
        logs.log.Parameter("ohms", 1234.5);
        logs.log.Log("Name");
        const auto lines = fwtest::lines(fwtest::readFile(dir.file("call.log")));
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_GE(lines[0].size(), 40u);
        EXPECT_EQ(lines[0].substr(40), "  Name    count = 1234567, ohms = 1234.5");
    });
}

// asctime itself ends its text with a newline, which would make 25 characters and break a call
// line before the call's name.
TEST(FunctionLogger, TimeStampIsAsctimeWithoutNewline)
{
    hostLocale::bothLocales([](const char* locale) {
        SCOPED_TRACE(locale);
        Logs logs;
        const std::string before = asctimeNow();
        const std::string stamp = logs.log.getTimeStamp();
        const std::string after = asctimeNow();
        EXPECT_EQ(stamp.size(), 24u);
        EXPECT_TRUE(stamp == before || stamp == after) << stamp;
    });
}

// A thousand characters must pass through the formatting overload whole. The std::string overload
// does no formatting, so its %s stays in the file, and the two debugWrite calls must leave no line
// there.
TEST(FunctionLogger, FormattedWritesAreNeverCut)
{
    fwtest::TempDir dir;
    Logs logs;
    logs.log.openFile(dir.file("call.log"), "w");
    const std::string longText(1000, 'x');
    logs.log.writeToFile("%s", longText.c_str());
    logs.log.writeToFile("%d-%s", 42, "end");
    logs.log.writeToFile(std::string("%s kept"));
    logs.log.debugWrite(0, std::string("echo off: nothing"));
    logs.log.debugWrite(0, "%s", "echo off: nothing");
    EXPECT_EQ(fwtest::readFile(dir.file("call.log")), longText + "\n42-end\n%s kept\n");
}

// The call log and the self-test log open, refuse and close the same way.
template <typename Log>
struct LogFiles : ::testing::Test
{
    // Declared here and specialized below for each logger, so that a test body calls log() without
    // knowing which member of logs it gets.
    Log& log();
    Logs logs;
    fwtest::TempDir dir;
};
template <>
FunctionLogger& LogFiles<FunctionLogger>::log() { return logs.log; }
template <>
SelfTestLogger& LogFiles<SelfTestLogger>::log() { return logs.selfTest; }

using LogTypes = ::testing::Types<FunctionLogger, SelfTestLogger>;
TYPED_TEST_SUITE(LogFiles, LogTypes);

// A refused open must leave the log closed and create no file, so after the five cases the
// directory is still empty. Modes are matched exactly: capital W, the word append and an empty
// string are all refused.
TYPED_TEST(LogFiles, OpenRefusesWithTheLogsOwnErrors)
{
    struct Case
    {
        std::string path;
        const char* mode;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {this->dir.file("x.log"), "W", code(0x80044053),
         "Invalid log file access mode. Valid modes are 'w' for write, or 'a' for append."},
        {this->dir.file("x.log"), "append", code(0x80044053),
         "Invalid log file access mode. Valid modes are 'w' for write, or 'a' for append."},
        {this->dir.file("x.log"), "", code(0x80044053),
         "Invalid log file access mode. Valid modes are 'w' for write, or 'a' for append."},
        {this->dir.file("missing/x.log"), "w", code(0x80047002), "Cannot open file."},
        {this->dir.path(), "a", code(0x80047002), "Cannot open file."},
    };
    auto& log = this->log();
    for (const Case& c : cases) {
        try {
            log.openFile(c.path, c.mode);
            ADD_FAILURE() << c.path << " " << c.mode;
        } catch (const InternalException& e) {
            EXPECT_EQ(e.Error(), c.code) << c.mode;
            EXPECT_EQ(e.Description(), c.message);
        }
        EXPECT_FALSE(log.isLoggingOn());
    }
    EXPECT_EQ(this->dir.files(), std::vector<std::string>{});

    // A second open is refused while this file is open. It must neither create second.log nor
    // disturb the first log, which the line written afterwards proves.
    log.openFile(this->dir.file("first.log"), "w");
    try {
        log.openFile(this->dir.file("second.log"), "w");
        ADD_FAILURE();
    } catch (const InternalException& e) {
        EXPECT_EQ(e.code, code(0x80044052));
        EXPECT_EQ(e.message, "Log file already open.");
    }
    log.writeToFile(std::string("still here"));
    EXPECT_EQ(fwtest::readFile(this->dir.file("first.log")), "still here\n");
    EXPECT_EQ(this->dir.files(), std::vector<std::string>{"first.log"});
}

// Writes while closed are dropped without an error, and the same object can be opened again in
// another mode: "a" keeps the old line, "w" discards what the file held.
TYPED_TEST(LogFiles, WriteTruncatesAppendKeepsAndCloseAllowsReopen)
{
    auto& log = this->log();
    const std::string path = this->dir.file("run.log");
    fwtest::writeFile(path, "old line\n");

    log.writeToFile(std::string("dropped while closed"));
    log.closeFile(); // closed: nothing happens
    log.openFile(path, "a");
    EXPECT_TRUE(log.isLoggingOn());
    log.writeToFile(std::string("appended"));
    // Each line is in the file at once, before any close.
    EXPECT_EQ(fwtest::readFile(path), "old line\nappended\n");
    log.closeFile();
    EXPECT_FALSE(log.isLoggingOn());
    log.writeToFile(std::string("dropped after close"));

    log.openFile(path, "w");
    log.writeToFile(std::string("fresh"));
    EXPECT_EQ(fwtest::readFile(path), "fresh\n");
}

// A log whose disk filled must not fall silent for good: once there is room
// again, the next lines are written.
TEST(Logs, LinesAfterTheDiskHadRoomAgainAreWritten)
{
    fwtest::TempDir dir;
    const std::string path = dir.file("call.log");
    Logs logs;
    logs.log.openFile(path, "w");
    logs.log.writeToFile(std::string("before"));
    {
        // No file of the process may grow past a few bytes more: writes fail
        // as on a full disk (the signal such a write raises is ignored).
        const auto handler = std::signal(SIGXFSZ, SIG_IGN);
        // The old limit and handler are kept because both hold for the whole process and would
        // otherwise affect tests that run later.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit low = saved;
        // The file holds 7 bytes here, "before" and its newline, so the limit is 23, and a refused
        // line of 46 characters cannot fit whole. Only the soft limit is lowered, since an
        // unprivileged process could not raise the hard limit again.
        low.rlim_cur = std::filesystem::file_size(path) + 16;
        setrlimit(RLIMIT_FSIZE, &low);
        for (int i = 0; i < 8; ++i)
            logs.log.writeToFile(std::string("a line the full disk refuses, in part or whole"));
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, handler);
    }
    logs.log.writeToFile(std::string("after"));
    const std::string text = fwtest::readFile(path);
    EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 6), "after\n") << text;
}

// Leaving the inner block destroys the loggers with their files still open; the files are read
// only after that.
TEST(Logs, DestructionClosesAndKeepsTheLines)
{
    fwtest::TempDir dir;
    {
        Logs logs;
        logs.log.openFile(dir.file("call.log"), "w");
        logs.selfTest.openFile(dir.file("self.log"), "w");
        logs.selfTest.writeToFile(std::string("self-test line"));
        logs.log.Log("Close");
    }
    EXPECT_EQ(fwtest::readFile(dir.file("self.log")), "self-test line\n");
    EXPECT_NE(fwtest::readFile(dir.file("call.log")).find("  Close    \n"), std::string::npos);
}

} // namespace
