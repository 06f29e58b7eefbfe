#pragma once

// A body of test code run in a child process: a host that must end in a way
// the test itself may not (killed, exit() while its threads work, another
// user, a mount namespace of its own), or whose figures must be its own.
// The child may write a report on a pipe of its own; the test reads it and
// waits for the child's end within a bound, and kills a child that outlives
// the bound: a hung host fails its test, it never hangs it.
//
// A body that returns ends the child with _exit() and what it returned: no
// exit handler runs, so the parent's objects the child holds a copy of are
// not destroyed twice, and the leak checker does not look at a child whose
// threads still run. A body that means to run the exit handlers calls
// exit() itself.
//
// The report is a pipe of its own, not a standard stream: a host under test
// may close, redirect or fill its standard streams. It is closed on exec, so
// a program the child starts does not hold it open.
//
// Not for a program that must be exec'd (the controller program, a DDS
// peer): it is spawned with the test's pipes as its standard streams, and
// keeps a harness of its own. A test whose child starts threads under the
// thread sanitizer makes the child before any thread of its own starts
// (hostProcess.h): a child forked from a process with threads may not.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace childProcess {

// The child's side of its report pipe.
class Report
{
public:
    explicit Report(int fd) : fd_(fd) {}
    // Whether all of it was written.
    bool write(const void* data, std::size_t size)
    {
        const char* bytes = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd_, bytes + done, size - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n == 0 || errno != EINTR)
                return false;
        }
        return true;
    }
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// How a child ended.
struct Ending
{
    bool ended = false;  // by itself within the bound; else it was killed (or never started)
    int status = -1;     // its wait status
    std::string report;  // all it wrote on its report pipe
};

class Child
{
public:
    // The body's return value is the child's exit status.
    using Body = std::function<int(Report&)>;

    // Forks at once and runs `body` in the child; pid() is negative when
    // the fork (or the pipe) failed.
    explicit Child(const Body& body)
    {
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return;
        // The child's exit() would write out its copies of what is buffered.
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            Report out(report[1]);
            ::_exit(body(out));
        }
        ::close(report[1]);
        if (pid_ < 0)
            ::close(report[0]);
        else
            report_ = report[0];
    }

    ~Child()
    {
        kill();
        closeReport();
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The parent's side of the report pipe, for a test that reads it as the
    // child runs; -1 once the child has been waited for.
    int reportFd() const { return report_; }

    // Reads the child's report and waits for its end, both within `bound`;
    // a child still running past it is killed.
    Ending await(std::chrono::milliseconds bound)
    {
        Ending ending;
        if (pid_ <= 0)
            return ending;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // The report is drained while the child writes (it may write
            // more than a pipe holds); its end is the child's end, not the
            // pipe's: a program it started may still hold the pipe.
            readReport(ending.report, 10);
            const pid_t done = ::waitpid(pid_, &ending.status, WNOHANG);
            if (done == pid_) {
                ending.ended = true;
                break;
            }
            if (done < 0 && errno != EINTR)
                break;
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            if (report_ < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ending.ended) {
            pid_ = -1;
            // What it wrote before it ended is all in the pipe now.
            while (report_ >= 0 && readReport(ending.report, 0)) {
            }
        } else {
            kill(&ending.status);
        }
        closeReport();
        return ending;
    }

    // Kills a child still running and waits for it.
    void kill(int* status = nullptr)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int ended = 0;
        while (::waitpid(pid_, &ended, 0) < 0 && errno == EINTR) {
        }
        if (status != nullptr)
            *status = ended;
        pid_ = -1;
    }

private:
    // Reads what is there within `waitMs`; false when nothing more came.
    bool readReport(std::string& into, int waitMs)
    {
        if (report_ < 0)
            return false;
        pollfd p{report_, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(report_, buffer, sizeof buffer);
        if (n < 0)
            return errno == EINTR;
        if (n == 0) {
            closeReport();
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    void closeReport()
    {
        if (report_ >= 0)
            ::close(report_);
        report_ = -1;
    }

    pid_t pid_ = -1;
    int report_ = -1;
};

// Runs `body` in a child and waits for it as Child::await does.
inline Ending run(const Child::Body& body, std::chrono::milliseconds bound)
{
    Child child(body);
    return child.await(bound);
}

// The next whole line of what a child writes on `fd` (without its end of
// line), read as it comes; what follows the line stays in `pending` for the
// next call. False when no whole line came before `deadline` or the pipe
// ended.
inline bool readLine(int fd, std::string& pending, std::chrono::steady_clock::time_point deadline,
                     std::string& line)
{
    for (;;) {
        const std::string::size_type end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[1024];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace childProcess
