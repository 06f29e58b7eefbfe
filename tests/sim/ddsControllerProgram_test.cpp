// The simulated DDS chassis controller as a program, started the ways a
// person or a script starts it: its standard input at /dev/null (a script's
// "... &"), a pipe that ends, a pipe kept open. Whatever its input does it
// serves a driver until it is stopped, and it stops promptly when told.

#include "dds/impDDSClient.h"
#include "driver/libTamber.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "sim/httpTamberCard.h"

#include "childProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kHost = "127.0.0.41";
const char* const kInputEnded = "input ended; serving until SIGINT or SIGTERM";
// What the process handle of tests and the demo allows a stop before it
// kills the controller.
constexpr milliseconds kPromptStop{5000};

enum class Input { DevNull, Pipe };
enum class Stop { Term, Int, Quit, EndOfInput };

struct Row
{
    const char* name;
    Input input;
    // Lines sent, each answered "ok", before the driver comes.
    std::vector<std::string> first;
    // Whether the input ends before the driver comes (a /dev/null input
    // always has).
    bool endFirst;
    Stop stop;
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The controller program, its standard output read line by line.
class Program
{
public:
    Program(int domain, const std::string& config, Input input)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        fromChild_ = out[0];
        int in[2] = {-1, -1};
        if (input == Input::Pipe) {
            if (::pipe2(in, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
            toChild_ = in[1];
        } else {
            in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = sim::ddsControllerProgram();
        const std::string domainText = std::to_string(domain);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(domainText.c_str()),
                        const_cast<char*>("127.0.0.1"), const_cast<char*>(config.c_str()),
                        nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
        ::close(fromChild_);
    }

    // The next line of its output; "" when none came within the wait or the
    // output ended.
    std::string line(milliseconds wait = milliseconds(15000))
    {
        std::string text;
        return childProcess::readLine(fromChild_, pending_, Clock::now() + wait, text) ? text : "";
    }

    void send(const std::string& text)
    {
        ASSERT_GE(toChild_, 0);
        const std::string data = text + "\n";
        ASSERT_EQ(::write(toChild_, data.data(), data.size()),
                  static_cast<ssize_t>(data.size()));
    }
    void closeInput()
    {
        if (toChild_ >= 0)
            ::close(toChild_);
        toChild_ = -1;
    }
    void signal(int number) { ::kill(pid_, number); }

    bool running() { return pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == 0; }

    // Waits up to `wait` for the process to end; its wait status, or -1
    // when it is still running.
    int ended(milliseconds wait)
    {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return status_;
            }
            if (Clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int status_ = 0;
    std::string pending_;
};

class DdsControllerProgram : public ::testing::TestWithParam<Row>
{
protected:
    DdsControllerProgram()
    {
        // The controller is up before the driver comes: no settling wait.
        DDSWaits waits = DDSClientManager::defaultWaits();
        waits.match.settle = milliseconds(0);
        DDSClientManager::setDefaultWaits(waits);
        char pattern[] = "/tmp/tamber-controller-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp");
        folder = pattern;
        config = folder + "/dds.conf";
        std::ofstream(config) << "tamber " << kHost << " slot1_1 0 2\n";
    }
    ~DdsControllerProgram() override { std::filesystem::remove_all(folder); }

    // A driver over DDS sets a channel's resistance and reads it back.
    void driverWorks()
    {
        std::unique_ptr<LibTamber> driver(LibTamber::Create());
        try {
            driver->Initialize(kHost, false, false,
                               "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, "
                               "ddsdomainid=" +
                                   std::to_string(domain.id()));
            driver->Channels->Item["CH1"]->put_Output(123.5);
            double read = 0;
            driver->Channels->Item["CH1"]->get_Output(read);
            EXPECT_EQ(read, 123.5);
            driver->Close();
        } catch (const Wardline::LUMOException& e) {
            ADD_FAILURE() << "the driver failed: " << std::hex << e.code << " " << e.message;
        }
    }

    sim::DomainLease domain;
    std::string folder;
    std::string config;
};

TEST_P(DdsControllerProgram, ServesWhateverItsInputDoesUntilStopped)
{
    const Row& row = GetParam();
    Program program(domain.id(), config, row.input);
    ASSERT_EQ(program.line(), "ready");
    for (const std::string& command : row.first) {
        program.send(command);
        ASSERT_EQ(program.line(), "ok") << command;
    }
    if (row.endFirst) {
        program.closeInput();
        // Unless asked to stop there, the end of input only ends the reading.
        if (row.stop != Stop::EndOfInput) {
            ASSERT_EQ(program.line(), kInputEnded) << "the controller left at the end of its input";
        }
    }

    driverWorks();
    ASSERT_TRUE(program.running()) << "the controller ended while serving";
    if (row.input == Input::Pipe && !row.endFirst) {
        // Commands are still read, and the controller holds what the driver set.
        program.send("get " + kHost + " " +
                     sim::ParamStore::cardKey("slot1_1", sim::tamberChannelPath("CH1", "resistance")));
        const std::string answer = program.line();
        std::string bytes;
        pilk::Object value;
        ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
        ASSERT_TRUE(sim::fromHex(answer.substr(3), bytes) && sim::decodePilk(bytes, value));
        EXPECT_EQ(static_cast<double>(value), 123.5);
    }

    const auto stopping = Clock::now();
    switch (row.stop) {
    case Stop::Term:
        program.signal(SIGTERM);
        break;
    case Stop::Int:
        program.signal(SIGINT);
        break;
    case Stop::Quit:
        program.send("quit");
        EXPECT_EQ(program.line(), "ok");
        break;
    case Stop::EndOfInput:
        program.closeInput();
        break;
    }
    const int status = program.ended(kPromptStop);
    ASSERT_NE(status, -1) << "still running " << kPromptStop.count() << " ms after the stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_LT(Clock::now() - stopping, kPromptStop);
}

const Row kRows[] = {
    // A script's "controller ... &": standard input is /dev/null.
    {"dev_null_then_SIGTERM", Input::DevNull, {}, true, Stop::Term},
    {"pipe_ended_after_a_command_then_SIGINT", Input::Pipe, {"host 127.0.0.42"}, true, Stop::Int},
    {"pipe_kept_open_then_quit", Input::Pipe, {}, false, Stop::Quit},
    {"pipe_kept_open_then_SIGTERM", Input::Pipe, {}, false, Stop::Term},
    // What the process handle of tests and the demo asks: the controller
    // ends with the process that started it.
    {"stop_at_end_asked_then_input_ends", Input::Pipe, {"stop-at-end"}, false, Stop::EndOfInput},
};

INSTANTIATE_TEST_SUITE_P(Inputs, DdsControllerProgram, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// Whether a process of this machine is gone (a zombie counts as gone: its
// new parent may be slow to reap it).
bool gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const std::string::size_type close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// A test or demo that ends without stopping its controller, killed or
// crashed, leaves no controller behind serving a domain the next process
// will lease.
TEST(DdsControllerHandle, TheControllerEndsWithTheProcessThatStartedIt)
{
    sim::DomainLease domain;
    childProcess::Child starter([&](childProcess::Report& report) {
        // Starts a controller, reports its pid and ends without a word to it.
        pid_t pid = -1;
        try {
            pid = (new sim::DdsControllerProcess(domain.id()))->pid();
        } catch (const std::exception&) {
        }
        return report.write(&pid, sizeof pid) ? 0 : 1;
    });
    ASSERT_GE(starter.pid(), 0);
    const std::string report = starter.await(milliseconds(20000)).report;
    pid_t controller = -1;
    const bool reported = report.size() == sizeof controller;
    if (reported)
        std::memcpy(&controller, report.data(), sizeof controller);
    ASSERT_TRUE(reported && controller > 0) << "the controller did not start";

    const auto deadline = Clock::now() + kPromptStop;
    while (!gone(controller) && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    const bool ended = gone(controller);
    if (!ended)
        ::kill(controller, SIGKILL);
    EXPECT_TRUE(ended) << "the controller outlived the process that started it";
}

} // namespace
