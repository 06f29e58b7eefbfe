// The simulated DDS chassis controller as a program of its own:
//
//   tamber_dds_controller <domain> <address> [config file]
//
// It joins the DDS domain bound to the address (127.0.0.1 keeps it on
// loopback), runs the commands of the config file, prints "ready" and then
// serves until SIGTERM or SIGINT (or the command "quit"), whatever its
// standard input does. Each line on standard input is one command, answered
// by one line ("ok ...", "none" or "error <text>"); the command language is
// described in sim/ddsControllerProcess.h, whose class speaks it for tests,
// the demo and the benchmarks. At the end of its input (a closed pipe,
// /dev/null, as in a script's "... &") it prints "input ended; serving
// until SIGINT or SIGTERM" and reads no more, unless "stop-at-end" asked it
// to stop there.
//
// A config file for a controller serving host 127.0.0.11 with two tamber
// cards of two channels, started by hand:
//
//   tamber 127.0.0.11 slot1_1 0 2
//   tamber 127.0.0.11 slot1_2 1 2
//
// and one that publishes 100 chassis data samples a second for chassis
// 127.0.0.11, 10000 in all, once a reader has met it:
//
//   data 100 10000 1 127.0.0.11

#include "sim/ddsController.h"
#include "sim/httpCardInfo.h"
#include "sim/httpTamberCard.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

bool decodeHexPilk(const std::string& hex, pilk::Object& value)
{
    std::string bytes;
    return sim::fromHex(hex, bytes) && sim::decodePilk(bytes, value);
}

std::string hexPilk(const pilk::Object& value)
{
    return sim::toHex(sim::encodePilk(value));
}

// Runs one command; its answer goes to `out` (one line, or "ok <n>" and n
// lines for "log").
void runCommand(sim::DdsController& controller, const std::string& line, std::ostream& out)
{
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        out << "error empty command\n";
        return;
    }
    const std::string& name = w[0];
    try {
        if (name == "host" && w.size() == 2) {
            controller.host(w[1]);
            out << "ok\n";
        } else if (name == "tamber" && w.size() == 5) {
            // tamber <host> <card dir> <position> <channels>: a tamber card
            // with its identity, temperature and odometers.
            sim::CardModel& model = controller.host(w[1]);
            sim::addTamberCard(model, w[2], std::stoi(w[3]), std::stoi(w[4]));
            sim::PilkCardInfo info;
            info.serial = "SIM-" + w[2];
            sim::addPilkCardInfo(model, w[2], info);
            model.setHostParam("dds/enabled", pilk::Object(true));
            out << "ok\n";
        } else if (name == "set" && w.size() == 5) {
            pilk::Object value;
            if (!decodeHexPilk(w[4], value)) {
                out << "error bad value\n";
                return;
            }
            controller.host(w[1]).set(w[2], value, static_cast<unsigned>(std::stoul(w[3])));
            out << "ok\n";
        } else if (name == "get" && w.size() == 3) {
            sim::CardModel::Param param;
            if (controller.host(w[1]).find(w[2], param))
                out << "ok " << hexPilk(param.value) << "\n";
            else
                out << "none\n";
        } else if (name == "remove" && w.size() == 3) {
            controller.host(w[1]).remove(w[2]);
            out << "ok\n";
        } else if (name == "fault" && w.size() >= 4) {
            sim::DdsFault fault;
            if (w[3] == "error" && w.size() == 6) {
                std::string text;
                if (!sim::fromHex(w[5], text)) {
                    out << "error bad text\n";
                    return;
                }
                fault.kind = sim::DdsFault::Kind::Error;
                fault.code = static_cast<std::int32_t>(std::stol(w[4]));
                fault.message = text;
            } else if (w[3] == "silent" && w.size() == 4) {
                fault.kind = sim::DdsFault::Kind::Silent;
            } else if (w[3] == "late" && w.size() == 5) {
                fault.kind = sim::DdsFault::Kind::Late;
                fault.delayMs = std::stoi(w[4]);
            } else if (w[3] == "twice" && w.size() == 5) {
                fault.kind = sim::DdsFault::Kind::Twice;
                fault.delayMs = std::stoi(w[4]);
            } else if (w[3] == "foreign" && w.size() == 6) {
                fault.kind = sim::DdsFault::Kind::ForeignHost;
                fault.host = w[4];
                fault.delayMs = std::stoi(w[5]);
            } else if (w[3] == "stale" && w.size() == 5) {
                fault.kind = sim::DdsFault::Kind::StaleSequence;
                fault.delayMs = std::stoi(w[4]);
            } else {
                out << "error unknown fault\n";
                return;
            }
            controller.setFault(w[1], w[2], fault);
            out << "ok\n";
        } else if (name == "clear-faults" && w.size() == 1) {
            controller.clearFaults();
            out << "ok\n";
        } else if (name == "handshake-fail" && w.size() == 2) {
            controller.failHandshakeOnce(w[1]);
            out << "ok\n";
        } else if (name == "log" && w.size() == 1) {
            std::vector<std::string> lines;
            for (const sim::DdsHandshakeRecord& r : controller.handshakes())
                lines.push_back(hexPilk(sim::recordValue(r)));
            for (const sim::DdsRequestRecord& r : controller.requests())
                lines.push_back(hexPilk(sim::recordValue(r)));
            out << "ok " << lines.size() << "\n";
            for (const std::string& l : lines)
                out << l << "\n";
        } else if (name == "clear-log" && w.size() == 1) {
            controller.clearRecords();
            out << "ok\n";
        } else if (name == "data" && w.size() == 5) {
            // data <rate> <count> <readers> <chassis>[,<chassis>...]
            std::vector<std::string> chassis;
            std::istringstream list(w[4]);
            std::string address;
            while (std::getline(list, address, ','))
                chassis.push_back(address);
            if (controller.publishChassisData(chassis, std::stod(w[1]),
                                              static_cast<unsigned>(std::stoul(w[2])),
                                              static_cast<unsigned>(std::stoul(w[3]))))
                out << "ok\n";
            else
                out << "error chassis data are being published already\n";
        } else if (name == "data-wait" && w.size() == 2) {
            const long long written =
                controller.waitPublished(std::chrono::milliseconds(std::stol(w[1])));
            if (written < 0)
                out << "error chassis data are still being published\n";
            else
                out << "ok " << written << "\n";
        } else if (name == "data-stop" && w.size() == 1) {
            controller.stopPublishing();
            out << "ok\n";
        } else if (name == "record" && w.size() == 2) {
            controller.record(w[1] != "0");
            out << "ok\n";
        } else {
            out << "error unknown command: " << name << "\n";
        }
    } catch (const std::exception& e) {
        out << "error " << e.what() << "\n";
    }
}

// What the command reader and the stopping main thread share.
struct Session
{
    sim::DdsController* controller = nullptr;
    // A command runs while `busy`: a stop waits (a bounded time) for the
    // command being served instead of tearing the controller down under it,
    // and no command starts once `stopping`. A condition rather than a timed
    // lock: the thread sanitizer does not see a timed lock taken on the
    // steady clock, and then reports its unlock.
    std::mutex serving;
    std::condition_variable served;
    bool busy = false;
    bool stopping = false;
    // "quit" is answered once the controller has stopped.
    std::atomic<bool> quitAsked{false};
    // "stop-at-end": the end of standard input stops the controller. The
    // process handle asks for it, so that a controller never outlives the
    // test or demo that started it (its pipe closes when that process ends).
    std::atomic<bool> stopAtEnd{false};
};

// Asks the main thread to stop, as SIGTERM does: every thread blocks the
// stop signals, so the one sent to the process waits for the main thread's
// sigwait.
void requestStop()
{
    ::kill(::getpid(), SIGTERM);
}

void writeOut(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Runs one line from standard input; false when it ends the reading.
bool serveLine(Session& session, const std::string& line)
{
    if (line == "quit") {
        session.quitAsked = true;
        requestStop();
        return false;
    }
    struct Served
    {
        Session& session;
        ~Served()
        {
            {
                std::lock_guard<std::mutex> lock(session.serving);
                session.busy = false;
            }
            session.served.notify_all();
        }
    };
    std::ostringstream answer;
    {
        std::lock_guard<std::mutex> lock(session.serving);
        if (session.stopping)
            return false;
        session.busy = true;
    }
    {
        // Clears `busy` however the command ends.
        Served served{session};
        if (line == "stop-at-end") {
            session.stopAtEnd = true;
            answer << "ok\n";
        } else {
            runCommand(*session.controller, line, answer);
        }
    }
    writeOut(answer.str());
    return true;
}

// Reads commands from standard input, one a line, until it ends. A
// background job reading its terminal gets EIO (SIGTTIN is ignored, so the
// read does not stop the whole controller); it tries again later, so
// commands come back once the job is brought to the foreground.
void readCommands(Session& session)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EIO && ::isatty(STDIN_FILENO)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::string::size_type end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!serveLine(session, line))
                return;
        }
    }
    // A last line without its newline is a command all the same.
    if (!pending.empty() && !serveLine(session, pending))
        return;
    if (session.stopAtEnd) {
        requestStop();
        return;
    }
    writeOut("input ended; serving until SIGINT or SIGTERM\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: tamber_dds_controller <domain> <address> [config file]\n");
        return 2;
    }
    // The stop signals are taken by the main thread's sigwait only; every
    // other thread inherits the blocked mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Started in the background of a terminal, the controller is never
    // stopped by it: reading the terminal fails instead (see readCommands),
    // writing to it just writes.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);

    std::unique_ptr<sim::DdsController> controller;
    try {
        controller = std::make_unique<sim::DdsController>(std::atoi(argv[1]), argv[2]);
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        std::fflush(stdout);
        return 1;
    }
    if (argc == 4) {
        std::ifstream config(argv[3]);
        if (!config) {
            std::printf("error cannot read %s\n", argv[3]);
            std::fflush(stdout);
            return 1;
        }
        std::string line;
        std::ostringstream ignored;
        while (std::getline(config, line))
            if (!words(line).empty() && line[0] != '#')
                runCommand(*controller, line, ignored);
    }

    Session session;
    session.controller = controller.get();
    writeOut("ready\n");
    // The reader may sit in a read that never returns (an open terminal or
    // pipe): it is left behind when the process ends.
    std::thread(readCommands, std::ref(session)).detach();

    int signal = 0;
    sigwait(&stops, &signal);
    // A command being served finishes first, within a bound (a "data-wait"
    // may wait for seconds; stop ends that wait too).
    {
        std::unique_lock<std::mutex> lock(session.serving);
        session.served.wait_for(lock, std::chrono::seconds(2), [&] { return !session.busy; });
        session.stopping = true;
    }
    // Leave the domain in order, so peers see the controller go at once
    // rather than when its lease runs out.
    controller->stop();
    if (session.quitAsked)
        writeOut("ok\n");
    std::fflush(stdout);
    _exit(0);
}
