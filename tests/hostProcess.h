#pragma once

// A host program in a child process of a test: a second, third... host on
// the same machine, with a driver of its own, as test stations run them.
// The child runs a session and speaks to the test in lines: it reports on
// one pipe and reads orders from the other; the test waits for its lines
// with a bound and can kill it at any moment.
//
// Made before the test starts any thread (the simulated rack's among
// them): a child forked from a process with threads may not start threads
// of its own under the thread sanitizer. The rack's addresses reach the
// child as orders. The child's report pipe carries its lines; the orders
// come on a pipe of their own.

#include "childProcess.h"
#include "driver/libTamber.h"
#include "framework/LUMOException.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace hostProcess {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class HostProcess
{
public:
    // The session runs in the child; what it returns ("" when all went
    // well) is the child's last line.
    using Session = std::function<std::string(HostProcess&)>;

    explicit HostProcess(const Session& session)
        : orders_(orderPipe()),
          child_([this, &session](childProcess::Report& report) {
              ::close(orderPipe_[1]);
              report_ = report.fd();
              orders_ = orderPipe_[0];
              std::string last;
              try {
                  last = session(*this);
              } catch (const Wardline::LUMOException& e) {
                  last = "code " + std::to_string(e.code) + ": " + e.message;
              } catch (const std::exception& e) {
                  last = e.what();
              }
              // One line: a session's complaints come one a line.
              for (char& c : last)
                  if (c == '\n')
                      c = '|';
              say("end " + last);
              return 0;
          })
    {
        ::close(orderPipe_[0]);
        if (child_.pid() < 0) {
            ::close(orders_);
            throw std::runtime_error("fork failed");
        }
        report_ = child_.reportFd();
    }

    ~HostProcess()
    {
        kill();
        ::close(orders_);
    }

    // Child side.
    void say(const std::string& line)
    {
        if (!childProcess::Report(report_).write(line + "\n"))
            std::_Exit(3);
    }
    // The order waiting, or "" when there is none.
    std::string order()
    {
        pollfd p{orders_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return std::string();
        return awaitOrder();
    }
    // The next order, however long it takes to come ("" when the test
    // has gone).
    std::string awaitOrder()
    {
        char c = 0;
        std::string line;
        while (::read(orders_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Parent side.
    void tell(const std::string& line)
    {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t n = ::write(orders_, text.data(), text.size());
    }
    // Lines until one begins with `prefix`; false at the end of the child's
    // report or when `bound` has passed. Every line read goes to `seen`.
    bool awaitLine(const std::string& prefix, milliseconds bound, std::string& line)
    {
        const auto deadline = Clock::now() + bound;
        while (childProcess::readLine(report_, pending_, deadline, line)) {
            seen += line + "\n";
            if (line.compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        return false;
    }
    // The count of the next progress line "round <n>".
    long nextRound(milliseconds bound)
    {
        std::string line;
        if (!awaitLine("round ", bound, line))
            return -1;
        return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    // Its last line (after "end "; its line breaks are '|'), or why there
    // is none.
    std::string result(milliseconds bound)
    {
        std::string line;
        if (!awaitLine("end ", bound, line))
            return "no end reported; lines: " + seen;
        return line.substr(4);
    }
    void kill() { child_.kill(); }

    std::string seen;

private:
    // The pipe of orders, made before the fork; the order pipe's writing
    // end is the test's.
    int orderPipe()
    {
        if (::pipe2(orderPipe_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        return orderPipe_[1];
    }

    std::string pending_;
    int orderPipe_[2] = {-1, -1};
    int report_ = -1;
    int orders_ = -1;
    childProcess::Child child_;  // last: its child runs with the rest made
};

} // namespace hostProcess
