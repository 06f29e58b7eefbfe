#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/selftestLogging.h"

#include "framework/fwTestUtil.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

namespace {

struct Logs
{
    ErrorManagerKR errors{&log};
    FunctionLogger log{&errors};
    SelfTestLogger selfTest{&errors};
};

// While alive, no file of the process grows past room more bytes than path
// holds now: writes fail as on a full disk (their signal is ignored).
class FullDisk
{
public:
    FullDisk(const std::string& path, std::uintmax_t room)
        : handler_(std::signal(SIGXFSZ, SIG_IGN))
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::filesystem::file_size(path) + room;
        setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    void (*handler_)(int);
    rlimit saved_{};
};

// Every line of the file is one of the lines written, whole: a line the full
// disk cut is never continued by another, whatever room the disk had left
// and however many lines it refused.
TEST(LogFileFullDisk, EveryLineInTheFileIsALineWrittenWhole)
{
    const std::string cut = "Function call:  Thu Dec 17 20:35:00 2026  Close    ";
    const std::string refused = "Error:  A connection to the instrument has not been established.";
    const std::uintmax_t rooms[] = {0, 1, 16, cut.size() - 1, cut.size(), cut.size() + 1,
                                    cut.size() + 10};
    for (const std::uintmax_t room : rooms) {
        SCOPED_TRACE("room " + std::to_string(room));
        fwtest::TempDir dir;
        const std::string path = dir.file("call.log");
        Logs logs;
        logs.log.openFile(path, "w");
        logs.log.writeToFile(std::string("before"));
        {
            FullDisk full(path, room);
            logs.log.writeToFile(cut);
            // More than the log holds back while the disk is full.
            for (int i = 0; i < 200; ++i)
                logs.log.writeToFile(refused);
            logs.log.flushBuffer();
        }
        logs.log.writeToFile(std::string("after"));
        logs.log.closeFile();

        const std::string text = fwtest::readFile(path);
        const std::set<std::string> written = {"before", cut, refused, "after"};
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << text;
        for (const std::string& line : fwtest::lines(text))
            EXPECT_EQ(written.count(line), 1u) << "line [" << line << "] in\n" << text;
        EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 6), "after\n") << text;
    }
}

// Two logs on one file, each opened in either mode: each line lands after
// the lines before it, never over another log's line or past the file's end.
TEST(LogFileShared, LinesOfTwoLogsOnOneFileFollowEachOther)
{
    for (const char* mode : {"w", "a"}) {
        SCOPED_TRACE(mode);
        fwtest::TempDir dir;
        const std::string path = dir.file("shared.log");
        Logs first;
        Logs second;
        // Two drivers in one process, and the call log and self-test log of
        // one driver.
        first.log.openFile(path, mode);
        first.log.writeToFile(std::string("first driver, line one"));
        second.log.openFile(path, mode);
        first.selfTest.openFile(path, mode);
        second.log.writeToFile(std::string("second driver, line one"));
        first.log.writeToFile(std::string("first driver, line two"));
        first.selfTest.writeToFile(std::string("self-test"));
        second.log.writeToFile(std::string("second driver, line two"));
        first.log.closeFile();
        second.log.closeFile();
        first.selfTest.closeFile();

        std::string expected = std::string(mode) == "a" ? "first driver, line one\n" : "";
        expected += "second driver, line one\n"
                    "first driver, line two\n"
                    "self-test\n"
                    "second driver, line two\n";
        EXPECT_EQ(fwtest::readFile(path), expected);
    }
}

} // namespace
