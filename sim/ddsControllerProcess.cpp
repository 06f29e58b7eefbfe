/*
 * Starts the simulated controller as a child process and turns method calls into the text commands
 * it reads. The constructor joins the child's standard input and output to two pipes, waits for
 * "ready" and asks for "stop-at-end" before the object can be used. After that a call becomes one
 * line, written by writeAll and answered through readLine, with one mutex keeping each answer with
 * its command. Parameter values, fault texts and log records travel as hex, so they can hold
 * blanks or newlines without breaking the line format. Parameters are reached through a RemoteHost
 * per host, which keeps no values itself but asks the child each time.
 */
#include "sim/ddsControllerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace sim {

namespace {

// How long one answer of the controller may take; every command is served
// at once, starting up included.
constexpr int kAnswerMs = 15000;

// Writes to the controller's pipe without the process dying of SIGPIPE
// when the controller has gone: the signal is blocked on this thread and a
// pending one taken away again.
bool writeAll(int fd, const std::string& text)
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    bool ok = true;
    std::size_t done = 0;
    // A pipe may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A write to a closed pipe leaves SIGPIPE pending on this thread, and restoring the old mask
    // would then deliver it. The zero timeout takes it if it is there and returns at once if the
    // write failed for another reason.
    if (!ok) {
        const timespec none{0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool hasBlank(const std::string& text)
{
    return text.find_first_of(" \t\r\n") != std::string::npos || text.empty();
}

// The controller splits a line at blanks and checks the number of words, so a blank inside an
// argument would shift the ones after it and an empty one would vanish. A newline would even make
// two commands with two answers, and later calls would read the wrong ones.
std::string checkedWord(const std::string& text)
{
    if (hasBlank(text))
        throw std::invalid_argument("controller command word may not be empty or hold blanks: \"" +
                                    text + "\"");
    return text;
}

} // namespace

std::string ddsControllerProgram()
{
    return TAMBER_DDS_CONTROLLER_PROGRAM;
}

// The parameters of one host of the controller, read and written through
// commands.
class DdsControllerProcess::RemoteHost : public ParamStore
{
public:
    // The name goes into commands unchecked here, because DdsControllerProcess::host() has passed
    // it through checkedWord before it builds this object.
    RemoteHost(DdsControllerProcess& process, std::string name)
        : process_(process), name_(std::move(name))
    {
    }

    void setParam(std::string const& cardDir, std::string const& path, pilk::Object const& value,
                  unsigned flags) override
    {
        set(cardKey(cardDir, path), value, flags);
    }
    void setHostParam(std::string const& path, pilk::Object const& value, unsigned flags) override
    {
        set(hostKey(path), value, flags);
    }
    bool getParam(std::string const& cardDir, std::string const& path,
                  pilk::Object& value) const override
    {
        return get(cardKey(cardDir, path), value);
    }
    bool getHostParam(std::string const& path, pilk::Object& value) const override
    {
        return get(hostKey(path), value);
    }
    void removeParam(std::string const& cardDir, std::string const& path) override
    {
        process_.command("remove " + name_ + " " + checkedWord(cardKey(cardDir, path)));
    }

private:
    void set(const std::string& key, const pilk::Object& value, unsigned flags)
    {
        process_.command("set " + name_ + " " + checkedWord(key) + " " + std::to_string(flags) +
                         " " + toHex(encodePilk(value)));
    }
    // "none" means the parameter does not exist: the result is false and `value` stays as it was.
    // An answer that is neither "none" nor a decodable "ok <hex>" throws, so false never hides a
    // broken exchange.
    bool get(const std::string& key, pilk::Object& value) const
    {
        const std::string answer = process_.command("get " + name_ + " " + checkedWord(key));
        if (answer == "none")
            return false;
        std::string bytes;
        if (answer.compare(0, 3, "ok ") != 0 || !fromHex(answer.substr(3), bytes) ||
            !decodePilk(bytes, value))
            throw std::runtime_error("controller answered \"" + answer + "\"");
        return true;
    }

    DdsControllerProcess& process_;
    std::string name_;
};

DdsControllerProcess::DdsControllerProcess(int domain, std::string address, std::string program)
{
    int in[2];
    int out[2];
    // With O_CLOEXEC the child keeps only the copies that dup2 puts on 0 and 1. If it also held
    // the write end of its own input, it would never see that input end, and "stop-at-end" would
    // have no effect.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe to the DDS controller");
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("cannot make a pipe from the DDS controller");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string domainText = std::to_string(domain);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(domainText.c_str()),
                    const_cast<char*>(address.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    // Once the parent has closed its copies of the child's ends, the child's exit shows as end of
    // file in readLine instead of a wait for the full time limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // posix_spawn returns the error number and may leave the pid unset, so pid_ is reset before
    // stop() can signal it. A constructor that throws gets no destructor call, which is why each
    // failure from here on calls stop() itself.
    if (spawned != 0) {
        pid_ = -1;
        stop();
        throw std::runtime_error("cannot start " + program);
    }
    std::string first;
    try {
        first = readLine();
    } catch (const std::exception&) {
        first = "no answer";
    }
    // When the controller cannot be set up, the child's first line is "error <text>", and that
    // text ends up in the exception.
    if (first != "ready") {
        stop();
        throw std::runtime_error("DDS controller did not start: " + first);
    }
    try {
        command("stop-at-end");
    } catch (const std::exception&) {
        stop();
        throw;
    }
}

DdsControllerProcess::~DdsControllerProcess()
{
    stop();
}

void DdsControllerProcess::kill()
{
    // Reaping the child here and clearing pid_ leaves stop() with only the pipes to close.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    stop();
}

void DdsControllerProcess::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The child itself waits up to 2 seconds for a command being served before it leaves the
        // domain, so the 5 seconds here must stay above that or an orderly end would be cut off by
        // SIGKILL.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ended == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // A reaped pid may be given to another process, so it must not be signalled again. With
        // pid_ and both descriptors at -1, a second stop(), such as the destructor's, does
        // nothing.
        pid_ = -1;
    }
    if (toChild_ >= 0)
        ::close(toChild_);
    if (fromChild_ >= 0)
        ::close(fromChild_);
    toChild_ = fromChild_ = -1;
}

// One read may bring several lines or part of one, so the rest stays in pending_ for the next
// call. From "ok 2\nab\ncd" the first call returns "ok 2", the second "ab", and the third waits
// for the newline after "cd". Except in the constructor, callers hold mutex_.
std::string DdsControllerProcess::readLine()
{
    for (;;) {
        const std::string::size_type end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        pollfd p{fromChild_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kAnswerMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            throw std::runtime_error("the DDS controller does not answer");
        char buffer[4096];
        const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("the DDS controller has gone");
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string DdsControllerProcess::command(const std::string& line)
{
    // The lock covers both the write and the read, so threads cannot take each other's answers.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || !writeAll(toChild_, line + "\n"))
        throw std::runtime_error("the DDS controller has gone");
    const std::string answer = readLine();
    if (answer.compare(0, 5, "error") == 0)
        throw std::runtime_error("DDS controller: " + answer + " (to \"" + line + "\")");
    return answer;
}

ParamStore& DdsControllerProcess::host(const std::string& name)
{
    // The map slot is filled only after the controller has accepted the host, so a failed command
    // leaves it null and the next call tries again. The returned reference stays valid as long as
    // this object lives, since entries are not removed.
    std::unique_ptr<RemoteHost>& remote = hosts_[name];
    if (!remote) {
        command("host " + checkedWord(name));
        remote = std::make_unique<RemoteHost>(*this, name);
    }
    return *remote;
}

void DdsControllerProcess::addTamberCard(const std::string& hostName, const std::string& cardDir,
                                         int position, int channels)
{
    // Makes sure the host is served and its name checked, so the name can go into the next command
    // as it is.
    host(hostName);
    command("tamber " + hostName + " " + checkedWord(cardDir) + " " + std::to_string(position) +
            " " + std::to_string(channels));
}

void DdsControllerProcess::setFault(const std::string& hostName, const std::string& key,
                                    const DdsFault& fault)
{
    host(hostName);
    std::string line = "fault " + hostName + " " + checkedWord(key) + " ";
    switch (fault.kind) {
    case DdsFault::Kind::Error:
        line += "error " + std::to_string(fault.code) + " " + toHex(fault.message);
        break;
    case DdsFault::Kind::Silent:
        line += "silent";
        break;
    case DdsFault::Kind::Late:
        line += "late " + std::to_string(fault.delayMs);
        break;
    case DdsFault::Kind::Twice:
        line += "twice " + std::to_string(fault.delayMs);
        break;
    case DdsFault::Kind::ForeignHost:
        line += "foreign " + checkedWord(fault.host) + " " + std::to_string(fault.delayMs);
        break;
    case DdsFault::Kind::StaleSequence:
        line += "stale " + std::to_string(fault.delayMs);
        break;
    }
    command(line);
}

void DdsControllerProcess::setFault(const std::string& hostName, const std::string& cardDir,
                                    const std::string& path, const DdsFault& fault)
{
    setFault(hostName, ParamStore::cardKey(cardDir, path), fault);
}

void DdsControllerProcess::clearFaults()
{
    command("clear-faults");
}

void DdsControllerProcess::failHandshakeOnce(const std::string& hostName)
{
    host(hostName);
    command("handshake-fail " + hostName);
}

std::vector<pilk::Object> DdsControllerProcess::log()
{
    // command() returns a single line and mutex_ is not recursive, so the exchange is written out
    // here under one lock. After "ok 2" exactly two record lines must be read, or the next command
    // would take a record for its answer.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || !writeAll(toChild_, "log\n"))
        throw std::runtime_error("the DDS controller has gone");
    const std::string first = readLine();
    if (first.compare(0, 3, "ok ") != 0)
        throw std::runtime_error("controller answered \"" + first + "\" to log");
    const unsigned long count = std::stoul(first.substr(3));
    std::vector<pilk::Object> out;
    for (unsigned long i = 0; i < count; ++i) {
        std::string bytes;
        pilk::Object value;
        if (!fromHex(readLine(), bytes) || !decodePilk(bytes, value))
            throw std::runtime_error("controller sent an unreadable record");
        out.push_back(value);
    }
    return out;
}

void DdsControllerProcess::publishChassisData(const std::vector<std::string>& chassis,
                                              double rate, unsigned count, unsigned readers)
{
    std::string list;
    for (const std::string& address : chassis)
        list += (list.empty() ? "" : ",") + checkedWord(address);
    std::ostringstream line;
    line << "data " << rate << " " << count << " " << readers << " " << checkedWord(list);
    command(line.str());
}

unsigned long long DdsControllerProcess::waitPublished(unsigned timeoutMs)
{
    // The answer comes when the run has ended, within the wait asked for,
    // which stays inside the time an answer may take.
    const unsigned wait = std::min(timeoutMs, static_cast<unsigned>(kAnswerMs - 5000));
    // A timeoutMs of 30000 is sent as 10000, that is 15000 - 5000. A run still going by then is
    // answered with "error", which command() throws, so the text after "ok " is the sample count.
    const std::string answer = command("data-wait " + std::to_string(wait));
    return std::stoull(answer.substr(3));
}

// A waitPublished() in another thread holds mutex_ until its answer comes, so this command is sent
// only after that.
void DdsControllerProcess::stopPublishing()
{
    command("data-stop");
}

std::vector<DdsRequestRecord> DdsControllerProcess::requests()
{
    // Fetches the whole log and keeps one kind of record in the order sent; nothing is cleared, so
    // a later call returns the same records again until clearLog().
    std::vector<DdsRequestRecord> out;
    for (const pilk::Object& r : log())
        if (recordKind(r) == "request")
            out.push_back(requestRecord(r));
    return out;
}

std::vector<DdsHandshakeRecord> DdsControllerProcess::handshakes()
{
    std::vector<DdsHandshakeRecord> out;
    for (const pilk::Object& r : log())
        if (recordKind(r) == "handshake")
            out.push_back(handshakeRecord(r));
    return out;
}

void DdsControllerProcess::clearLog()
{
    command("clear-log");
}

void DdsControllerProcess::record(bool on)
{
    command(on ? "record 1" : "record 0");
}

} // namespace sim
