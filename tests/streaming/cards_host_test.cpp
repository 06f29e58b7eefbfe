// The library inside a host program that does what the suite's own runs
// never do: a host whose timers interrupt every blocking call, a host that
// holds more descriptors than select() can name, a host that starts child
// programs. Each runs a whole session through the host interface against
// the simulated rack: Initialize, channel operations, ErrorQuery, a card
// stream read by a client and written to disk, Close. The same hosts run a
// session over DDS: a driver on the simulated DDS chassis controller, and
// the controller's chassis data read by a client the host builds.
#include "cardsTestUtil.h"
#include "childProcess.h"
#include "hdfTestUtil.h"
#include "ddsSessionWaits.h"
#include "hostSession.h"
#include "hostSignals.h"

#include "dds/chassisDataUtil.h"
#include "dds/impDDSClient.h"
#include "dds/libDDSClient.h"
#include "dds/libDDSDataTopic.h"
#include "driver/libTamber.h"
#include "framework/impInherent.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "streaming/ddsDataClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace {

using namespace cardsTest;
using hostSession::everyThrowFails;
using hostSession::operateChannels;

// A rack of one streaming HTTP card and one ZKP card, and a driver.
struct HostRack
{
    HostRack()
        : chassis([] {
              sim::ChassisSetLayout layout;
              layout.httpCards = 1;
              layout.foreignCards = 0;
              layout.streamingCards = 1;
              layout.stream = defaultStream();
              return layout;
          }()),
          driver(LibTamber::Create()),
          base(dynamic_cast<ImpLumoInherent*>(driver.get()))
    {
    }

    void initialize() { driver->Initialize(chassis.resource(), false, false, ""); }

    void operate(int rounds) { operateChannels(*driver, 3, rounds); }

    // The streaming card's stream switched on and read by a new client;
    // with a file name pattern, also recorded to disk.
    Ptr<DigitizerClient> startStream(const std::string& pattern = "")
    {
        StreamManager& streams = *base->streamManager;
        ClientManager& cards = *base->clientManager;
        base->global_stream_enable();
        const std::string path = cards.cardPaths().at(0);
        const std::vector<int> ids = hostStreamIds(chassis.streamSource(0));
        // The client first, so that it sees the stream from its first packet.
        Ptr<DigitizerClient> client = streams.get_digitizer_client();
        client->set_packet_filter(ids);
        streams.set_enabled_streamids(ids);
        if (!pattern.empty()) {
            streams.disk_manager.filename(pattern);
            streams.enable_disk_streaming();
        }
        streams.init_card_engines(cards, {{cards.resourceFor(path).id, path}}, ids, {{path, 1}});
        return client;
    }

    // The streaming card's stream read by a client and written to a file,
    // then stopped.
    void stream(const TempFolder& folder)
    {
        StreamManager& streams = *base->streamManager;
        Ptr<DigitizerClient> client = startStream(folder.file("host_%#.h5"));
        expectRecords(*client, chassis.streamSource(0).config(), false);
        streams.disable_disk_streaming();
        base->global_stream_disable();
        streams.stop();
        struct stat file{};
        EXPECT_EQ(::stat(folder.file("host_0.h5").c_str(), &file), 0);
        EXPECT_GT(file.st_size, 0);
    }

    // The whole session; every failure a test failure.
    void session(const TempFolder& folder, int rounds)
    {
        everyThrowFails([&] {
            initialize();
            operate(rounds);
            stream(folder);
            driver->Close();
        });
    }

    sim::ChassisSet chassis;
    std::unique_ptr<LibTamber> driver;
    ImpLumoInherent* base;
};

// A DDS rack: the simulated DDS chassis controller (a process of its own,
// on a domain of this process and on loopback only) serving one host with
// two tamber cards, and a driver that reaches them over DDS.
struct DdsHostRack
{
    static inline const std::string kHost = "127.0.0.61";

    DdsHostRack() : controller(domain.id()), driver(LibTamber::Create())
    {
        DDSClientManager::setDefaultWaits(ddsSession::shortWaits(std::chrono::milliseconds(3000),
                                                                  ddsSession::kAnsweredHandshake));
        MatchWaits data;
        data.settle = std::chrono::milliseconds(0);
        data.reader = std::chrono::milliseconds(5000);
        DDSChassis::set_default_waits(data);
        controller.addTamberCard(kHost, "slot1_1", 0, 2);
        controller.addTamberCard(kHost, "slot1_2", 1, 2);
    }

    void initialize()
    {
        ASSERT_EQ(driver->Initialize(kHost, false, false,
                                     "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, "
                                     "ddsdomainid=" + std::to_string(domain.id())),
                  0);
    }

    // The host's own participant on the driver's domain receives `count`
    // samples of the host's chassis, read whole and exactly as published.
    void chassisData(unsigned count)
    {
        DDSClient client(domain.id(), "127.0.0.1");
        ASSERT_GT(client.participant(), 0);
        std::unique_ptr<DDSDataTopic> topic(new DDSDataTopic(client));
        topic->add_chassis_topic(kHost);
        boost::intrusive_ptr<DDSDataClient> data(new DDSDataClient(std::move(topic)));
        controller.publishChassisData({kHost}, 0, count, 1);
        EXPECT_EQ(controller.waitPublished(10000), count);
        ASSERT_TRUE(data->wait_for_records(count, 10000)) << data->available_records();
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        EXPECT_EQ(data->read_records(-1, names, samples, seconds, fractions, metadata),
                  static_cast<int>(count));
        chassistest::Decoded expected;
        for (unsigned i = 0; i < count; ++i)
            expected.add(sim::chassisDataSample(kHost, i));
        EXPECT_EQ(names, expected.joinedNames());
        EXPECT_EQ(samples, expected.samples);
        EXPECT_EQ(seconds, expected.seconds);
        EXPECT_EQ(fractions, expected.fractions);
        EXPECT_EQ(data->dropped_count(), 0u);
    }

    // The whole session; every failure a test failure.
    void session(int rounds, unsigned samples)
    {
        everyThrowFails([&] {
            initialize();
            operateChannels(*driver, 4, rounds);
            chassisData(samples);
            driver->Close();
        });
    }

    sim::DomainLease domain;
    sim::DdsControllerProcess controller;
    std::unique_ptr<LibTamber> driver;
};

// A watchdog tick, a child's end, a user signal: whatever the signal, a
// session under a fast tick neither fails nor hangs.
class InterruptingHost : public ::testing::TestWithParam<int>
{
};

TEST_P(InterruptingHost, ASessionUnderAFastSignalTickSucceeds)
{
    hostSignals::Tick tick(GetParam());
    TempFolder folder;
    HostRack rack;
    tick.start(std::chrono::microseconds(200));
    const std::uint64_t before = hostSignals::Tick::ticks();
    rack.session(folder, 20);
    EXPECT_GT(hostSignals::Tick::ticks(), before);
}

TEST_P(InterruptingHost, ADdsSessionUnderAFastSignalTickSucceeds)
{
    hostSignals::Tick tick(GetParam());
    DdsHostRack rack;
    tick.start(std::chrono::microseconds(200));
    const std::uint64_t before = hostSignals::Tick::ticks();
    rack.session(20, 200);
    EXPECT_GT(hostSignals::Tick::ticks(), before);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptingHost, ::testing::Values(SIGALRM, SIGCHLD, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGALRM   ? "Alarm"
                                                : info.param == SIGCHLD ? "Child"
                                                                        : "User1");
                         });

// What a host has set up for its signals: the action of every signal and
// the mask of the thread that calls the library.
struct SignalSetup
{
    static SignalSetup now()
    {
        SignalSetup setup;
        pthread_sigmask(SIG_SETMASK, nullptr, &setup.mask);
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction action{};
            if (sigaction(signal, nullptr, &action) == 0)
                setup.actions.emplace_back(signal, action);
        }
        return setup;
    }

    // The differences from `before`, one a line; "" when there are none.
    std::string changesFrom(const SignalSetup& before) const
    {
        std::ostringstream out;
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&mask, signal) != sigismember(&before.mask, signal))
                out << "signal " << signal << " is "
                    << (sigismember(&mask, signal) ? "blocked" : "unblocked") << " now\n";
        if (actions.size() != before.actions.size()) {
            out << actions.size() << " actions, " << before.actions.size() << " before\n";
            return out.str();
        }
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const struct sigaction& a = actions[i].second;
            const struct sigaction& b = before.actions[i].second;
            bool same = a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags;
            for (int signal = 1; signal < NSIG && same; ++signal)
                same = sigismember(&a.sa_mask, signal) == sigismember(&b.sa_mask, signal);
            if (!same)
                out << "the action of signal " << actions[i].first << " has changed\n";
        }
        return out.str();
    }

    sigset_t mask{};
    std::vector<std::pair<int, struct sigaction>> actions;
};

void onHostSignal(int) {}

// A host's own signal set-up: a handler of its own without SA_RESTART,
// SIGPIPE left at its default action, a signal it blocks in the thread
// that calls the library. A whole session leaves every action and that
// thread's mask as the host set them.
class HostSignalSetup : public ::testing::TestWithParam<int>
{
};

TEST_P(HostSignalSetup, ASessionLeavesTheHostsActionsAndMaskAsTheyWere)
{
    struct sigaction own{};
    own.sa_handler = &onHostSignal;
    sigemptyset(&own.sa_mask);
    own.sa_flags = 0;
    struct sigaction savedUser{};
    struct sigaction savedPipe{};
    ASSERT_EQ(sigaction(SIGUSR1, &own, &savedUser), 0);
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &standard, &savedPipe), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t savedMask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &savedMask), 0);

    const SignalSetup before = SignalSetup::now();
    if (GetParam() == 0) {
        TempFolder folder;
        HostRack rack;
        rack.session(folder, 3);
    } else {
        DdsHostRack rack;
        rack.session(3, 50);
    }
    EXPECT_EQ(SignalSetup::now().changesFrom(before), "");

    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGPIPE, &savedPipe, nullptr);
    sigaction(SIGUSR1, &savedUser, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sessions, HostSignalSetup, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "Recording" : "Dds");
                         });

// Descriptors of this process and whether each is closed on exec.
std::map<int, bool> openDescriptors()
{
    std::map<int, bool> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            out[fd] = (flags & FD_CLOEXEC) != 0;
    }
    return out;
}

// What a descriptor is: its target, and for a socket its family and its
// local and remote ports.
std::string describe(int fd)
{
    std::error_code ignored;
    std::string text =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string();
    sockaddr_storage local{}, remote{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return text;
    text += local.ss_family == AF_UNIX ? " unix" : " inet";
    if (local.ss_family == AF_INET) {
        length = sizeof remote;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length);
        text += " " + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)) + "->" +
                std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&remote)->sin_port));
    }
    return text;
}

// Descriptors a test holds, and the descriptor limit as it was: both given
// back at the end.
class HeldDescriptors
{
public:
    HeldDescriptors() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~HeldDescriptors()
    {
        for (int fd : held_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    HeldDescriptors(const HeldDescriptors&) = delete;
    HeldDescriptors& operator=(const HeldDescriptors&) = delete;

protected:
    rlimit saved_{};
    std::vector<int> held_;
};

// A host that already holds more than a thousand descriptors: every
// descriptor the library opens while this lives has a number past what
// select() can wait on, but for the `lowFree` lowest ones the host has
// closed again.
class CrowdedDescriptors : public HeldDescriptors
{
public:
    explicit CrowdedDescriptors(std::size_t lowFree = 0)
    {
        rlimit limit = saved_;
        constexpr rlim_t kWanted = 2048;
        if (limit.rlim_cur < kWanted) {
            limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (limit.rlim_cur < 1200)
            return;
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0)
            return;
        held_.push_back(null);
        while (held_.back() < 1100) {
            const int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return;
            held_.push_back(fd);
        }
        for (std::size_t i = 0; i < lowFree && i + 1 < held_.size(); ++i)
            ::close(held_[i]);
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(lowFree, held_.size() - 1)));
        crowded_ = true;
    }

    // False when the descriptor limit cannot reach 1200.
    bool crowded() const { return crowded_; }

private:
    bool crowded_ = false;
};

TEST(CrowdedHost, ASessionWithEveryDescriptorPast1024Succeeds)
{
    CrowdedDescriptors crowd;
    if (!crowd.crowded())
        GTEST_SKIP() << "the descriptor limit cannot reach 1200";
    TempFolder folder;
    HostRack rack;
    rack.session(folder, 3);
}

// DDS in a crowded host. The DDS library waits on its own sockets with
// select(): with a few low descriptors free the whole session runs; with
// none, Initialize fails with its error and the host goes on, where the
// DDS library would have aborted the process.
struct CrowdedDdsCase
{
    const char* name;
    std::size_t lowFree;
    bool works;
    bool fewInAll = false;  // lowFree descriptors free in all, below the limit
};

// Every descriptor below a soft limit of 512 taken but `free` of them.
class StarvedDescriptors : public HeldDescriptors
{
public:
    explicit StarvedDescriptors(std::size_t free)
    {
        rlimit limit = saved_;
        limit.rlim_cur = std::min<rlim_t>(512, saved_.rlim_cur);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            held_.push_back(fd);
        }
        for (std::size_t i = 0; i < free && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
};

// By name: printed as bytes, the case's padding would be read uninitialised.
void PrintTo(const CrowdedDdsCase& c, std::ostream* os) { *os << c.name; }

class CrowdedDdsHost : public ::testing::TestWithParam<CrowdedDdsCase>
{
};

TEST_P(CrowdedDdsHost, ASessionRunsOrInitializeFailsCleanly)
{
    std::optional<CrowdedDescriptors> crowd;
    if (!GetParam().fewInAll) {
        crowd.emplace(GetParam().lowFree);
        if (!crowd->crowded())
            GTEST_SKIP() << "the descriptor limit cannot reach 1200";
    }
    DdsHostRack rack;
    // The rack's controller and domain lease need descriptors of their own.
    std::optional<StarvedDescriptors> starved;
    if (GetParam().fewInAll)
        starved.emplace(GetParam().lowFree);
    if (GetParam().works) {
        rack.session(3, 50);
        return;
    }
    int code = 0;
    std::string message;
    try {
        rack.initialize();
    } catch (const Wardline::LUMOException& e) {
        code = e.code;
        message = e.message;
    }
    EXPECT_EQ(code, kInternalError);
    EXPECT_EQ(message, "An internal error has occurred: DDS failed to initialize.");
    DDSClient client(rack.domain.id(), "127.0.0.1");
    EXPECT_EQ(client.participant(), 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, CrowdedDdsHost,
                         ::testing::Values(CrowdedDdsCase{"LowOnesFree", 16, true},
                                           CrowdedDdsCase{"NoneBelow1024", 0, false},
                                           CrowdedDdsCase{"ThreeInAll", 3, false, true}),
                         [](const ::testing::TestParamInfo<CrowdedDdsCase>& info) {
                             return std::string(info.param.name);
                         });

// The descriptors opened since this was made that a child program would
// inherit, as look() finds them, except those `foreign` names (another
// library's own, out of our reach).
class InheritedDescriptors
{
public:
    explicit InheritedDescriptors(std::function<bool(int)> foreign = [](int) { return false; })
        : before_(openDescriptors()), foreign_(std::move(foreign))
    {
    }

    void look()
    {
        for (const auto& [fd, cloexec] : openDescriptors())
            if (!cloexec && before_.count(fd) == 0 && !foreign_(fd))
                inherited_.insert(describe(fd));
    }

    ~InheritedDescriptors()
    {
        for (const std::string& name : inherited_)
            ADD_FAILURE() << "passes into a child program: " << name;
    }

private:
    std::map<int, bool> before_;
    std::function<bool(int)> foreign_;
    std::set<std::string> inherited_;
};

// libcurl's multi handle makes a socket pair of its own to wake its poll,
// without close-on-exec and out of the library's reach; a child program
// that inherits it holds nothing of a card. Every other descriptor counts.
bool libcurlWakeUp(int fd)
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           local.ss_family == AF_UNIX;
}

// A host that starts child programs while the driver runs: none of the
// descriptors the library holds may pass into them.
TEST(SpawningHost, EveryDescriptorTheLibraryHoldsIsClosedOnExec)
{
    // The simulated rack closes its own on exec: every new descriptor
    // counts, from the driver's creation on.
    InheritedDescriptors inherited(&libcurlWakeUp);
    HostRack rack;
    everyThrowFails([&] {
        rack.initialize();
        rack.operate(1);
        inherited.look();
        StreamManager& streams = *rack.base->streamManager;
        Ptr<DigitizerClient> client = rack.startStream();
        EXPECT_TRUE(client->wait_for_records(3, 3000));
        inherited.look();
        streams.stop();
        rack.driver->Close();
    });
}

// The DDS library opens its UDP sockets without close-on-exec, out of the
// library's reach; the library itself opens none over DDS.
bool cycloneSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

TEST(SpawningHost, EveryDescriptorTheLibraryHoldsOverDdsIsClosedOnExec)
{
    InheritedDescriptors inherited(&cycloneSocket);
    DdsHostRack rack;
    everyThrowFails([&] {
        rack.initialize();
        operateChannels(*rack.driver, 4, 1);
        inherited.look();
        DDSClient client(rack.domain.id(), "127.0.0.1");
        ASSERT_GT(client.participant(), 0);
        std::unique_ptr<DDSDataTopic> topic(new DDSDataTopic(client));
        topic->add_chassis_topic(DdsHostRack::kHost);
        boost::intrusive_ptr<DDSDataClient> data(new DDSDataClient(std::move(topic)));
        rack.controller.publishChassisData({DdsHostRack::kHost}, 0, 3, 1);
        EXPECT_TRUE(data->wait_for_records(3, 10000));
        inherited.look();
        data.reset();
        rack.driver->Close();
    });
}

// A host run as a service: its standard streams closed, or a pipe that its
// parent never reads. Nothing of a session may go there: the descriptor
// may be one of the library's own files or connections, and a write to a
// full pipe never returns.
enum class ServiceStreams
{
    // Descriptors 0 to 2 closed: the library's next three descriptors get
    // their numbers.
    StandardStreamsClosed,
    // Descriptors 0 to 2 closed, then 0 and 1 opened again on /dev/null:
    // the next descriptor the library opens is 2.
    StandardErrorClosed,
    // Standard output and error on one pipe, full, whose reading end is
    // held and never read.
    PipeNobodyReads,
};

std::string streamsName(ServiceStreams streams)
{
    return streams == ServiceStreams::StandardStreamsClosed ? "StandardStreamsClosed"
           : streams == ServiceStreams::StandardErrorClosed ? "StandardErrorClosed"
                                                            : "PipeNobodyReads";
}

// Sets this process's standard streams as `streams` says; false when it
// cannot.
bool setServiceStreams(ServiceStreams streams)
{
    if (streams == ServiceStreams::PipeNobodyReads) {
        int full[2];
        if (::pipe(full) != 0)
            return false;
        const int size = ::fcntl(full[1], F_GETPIPE_SZ);
        std::vector<char> filler(size > 0 ? static_cast<std::size_t>(size) : 65536, 'x');
        ::fcntl(full[1], F_SETFL, O_NONBLOCK);
        while (::write(full[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(full[1], F_SETFL, 0);
        const bool ok = ::dup2(full[1], 1) == 1 && ::dup2(full[1], 2) == 2;
        ::close(full[1]);
        return ok;  // the reading end stays open, never read
    }
    ::close(0);
    ::close(1);
    ::close(2);
    return streams == ServiceStreams::StandardStreamsClosed ||
           (::open("/dev/null", O_RDONLY) == 0 && ::open("/dev/null", O_WRONLY) == 1);
}

// In a service host, gtest's own report of a failed check would go to
// the standard output, gone or full: the failures are kept here instead.
class KeptFailures : public ::testing::EmptyTestEventListener
{
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (result.failed())
            text += std::string(result.file_name() ? result.file_name() : "") + ":" +
                    std::to_string(result.line_number()) + ": " + result.message() + "\n";
    }
    std::string text;
};

struct ServiceOutcome
{
    bool ended;
    std::string complaints;
};

// What runs in the service: it sets up what the host holds before, calls
// `takeStreams` to set the host's streams, then runs its session; it
// returns its complaints, "" when all went well.
using ServiceScenario = std::function<std::string(const std::function<void()>& takeStreams)>;

// Runs `scenario` in a child process; what it returns comes back through a
// pipe of its own. A child that has not ended within `bound` hangs, and is
// killed.
ServiceOutcome inServiceHost(ServiceStreams streams, const ServiceScenario& scenario,
                             std::chrono::seconds bound)
{
    childProcess::Child child([&](childProcess::Report& report) {
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        auto* failures = new KeptFailures;
        listeners.Append(failures);
        std::string text;
        try {
            text = scenario([streams] {
                if (!setServiceStreams(streams))
                    throw std::runtime_error("the streams could not be set");
            });
        } catch (const Wardline::LUMOException& e) {
            text = "code " + std::to_string(e.code) + ": " + e.message;
        } catch (const std::exception& e) {
            text = e.what();
        } catch (...) {
            text = "the scenario threw";
        }
        return report.write(text + failures->text) ? 0 : 4;
    });
    if (child.pid() < 0)
        return {true, "fork failed"};
    const childProcess::Ending ending = child.await(bound);
    std::string text = ending.report;
    if (ending.ended && !(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0))
        text += " (the child ended with status " + std::to_string(ending.status) + ")";
    return {ending.ended, text};
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The DDS library complains about a domain whose ports lie past 65535: an
// Initialize on such a domain fails with its error, writes nothing on the
// host's streams and returns; the call log holds only the driver's lines.
std::string failedDdsInitialize(const std::function<void()>& takeStreams)
{
    TempFolder folder;
    const std::string log = folder.file("calls.log");
    takeStreams();
    std::ostringstream complaints;
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    int code = 0;
    try {
        driver->Initialize(DdsHostRack::kHost, false, false,
                           "DriverSetup=logfile=" + log +
                               ", ddscontrol=true, ddsnetworkinterface=127.0.0.1, ddsdomainid=233");
    } catch (const Wardline::LUMOException& e) {
        code = e.code;
    }
    if (code != kInternalError)
        complaints << "Initialize: code " << std::hex << code << "\n";
    // Not initialized: Close only closes the call log, and says so.
    try {
        driver->Close();
    } catch (const Wardline::LUMOException&) {
    }
    driver.reset();
    const std::string written = readText(log);
    if (written.find("233]") != std::string::npos)
        complaints << "the call log holds another library's lines:\n" << written;
    return complaints.str();
}

// A whole session on the simulated rack, its card stream recorded.
std::string recordingSession(const std::function<void()>& takeStreams)
{
    TempFolder folder;
    HostRack rack;
    takeStreams();
    rack.session(folder, 3);
    return "";
}

// A whole DDS session on the simulated DDS controller.
std::string ddsSession(const std::function<void()>& takeStreams)
{
    DdsHostRack rack;
    takeStreams();
    rack.session(3, 50);
    return "";
}

struct ServiceCase
{
    const char* name;
    ServiceScenario scenario;
    ServiceStreams streams;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name << streamsName(c.streams); }

class ServiceHost : public ::testing::TestWithParam<ServiceCase>
{
};

TEST_P(ServiceHost, ASessionWritesNothingOnTheHostsStreamsAndEnds)
{
    const ServiceOutcome outcome =
        inServiceHost(GetParam().streams, GetParam().scenario, std::chrono::seconds(60));
    EXPECT_TRUE(outcome.ended) << "the session hung";
    EXPECT_EQ(outcome.complaints, "");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ServiceHost,
    ::testing::Values(ServiceCase{"FailedDdsInitialize", &failedDdsInitialize,
                                  ServiceStreams::StandardErrorClosed},
                      ServiceCase{"FailedDdsInitialize", &failedDdsInitialize,
                                  ServiceStreams::PipeNobodyReads},
                      ServiceCase{"RecordingSession", &recordingSession,
                                  ServiceStreams::StandardStreamsClosed},
                      ServiceCase{"RecordingSession", &recordingSession,
                                  ServiceStreams::PipeNobodyReads},
                      ServiceCase{"DdsSession", &ddsSession, ServiceStreams::StandardStreamsClosed},
                      ServiceCase{"DdsSession", &ddsSession, ServiceStreams::PipeNobodyReads}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) {
        return std::string(info.param.name) + streamsName(info.param.streams);
    });

// ---- a host that leaves SIGPIPE at its default action -------------------------------------

// The streaming card stops reading what the host writes, so that the
// host's packets fill the connection, and then goes away while the host
// goes on writing: the library's writes, and its card reader, meet a
// connection the card has reset. The writes fail; a host that left SIGPIPE
// at its default action must not die of them. Which of the library's
// threads first sees the reset varies from run to run, so the card goes
// away several times. Runs in a child process whose SIGPIPE is at its
// default.
std::string writesToACardThatGoes(const std::function<void()>&)
{
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGPIPE, &standard, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);

    std::string complaints;
    for (int round = 0; round < 10; ++round) {
        HostRack rack;
        rack.initialize();
        rack.startStream();
        sim::StreamSource& card = rack.chassis.streamSource(0);
        card.set_reading(false);
        ClientManager& cards = *rack.base->clientManager;
        const int id = cards.resourceFor(cards.cardPaths().at(0)).id;
        const int stream = hostStreamIds(card).at(0);
        const std::vector<double> samples(CardIOManager::kMaxPacketSamples, 0.25);
        const auto write = [&](std::chrono::milliseconds timeout) {
            try {
                return rack.base->streamManager->stream_write(id, stream, samples, timeout);
            } catch (...) {
                return -1;  // how a write to a card gone fails is not the question here
            }
        };
        // Until the connection is full and a write is cut short.
        int written = static_cast<int>(samples.size());
        for (int i = 0; i < 400 && written == static_cast<int>(samples.size()); ++i)
            written = write(std::chrono::milliseconds(50));
        if (written == static_cast<int>(samples.size()))
            complaints += "the connection never filled\n";
        std::thread goes([&card] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            card.stop();
        });
        for (int i = 0; i < 40; ++i)
            write(std::chrono::milliseconds(100));
        goes.join();
        rack.base->streamManager->stop();
        try {
            rack.driver->Close();  // reports the reader's lost card
        } catch (...) {
        }
    }
    struct sigaction after{};
    sigaction(SIGPIPE, nullptr, &after);
    if (after.sa_handler != SIG_DFL)
        complaints += "SIGPIPE is no longer at its default action\n";
    return complaints;
}

TEST(PeerGoneHost, AHostWithSigpipeAtItsDefaultOutlivesACardThatGoesWhileItWrites)
{
    // The host keeps its standard streams: the scenario never takes them.
    const ServiceOutcome outcome = inServiceHost(ServiceStreams::StandardErrorClosed,
                                                 &writesToACardThatGoes, std::chrono::seconds(60));
    EXPECT_TRUE(outcome.ended) << "the host hung";
    EXPECT_EQ(outcome.complaints, "");
}

// ---- hosts that end without Close ---------------------------------------------------------

// What a host leaves running when it ends: a driver on the simulated rack,
// the streaming card's stream read by a client and recorded to disk.
struct RunningRecording
{
    explicit RunningRecording(const std::string& pattern)
    {
        rack.initialize();
        client = rack.startStream(pattern);
    }
    // Records have reached the client, and so the writer's queue.
    bool recording() { return client->wait_for_records(40, 10000); }

    HostRack rack;
    Ptr<DigitizerClient> client;
};

// A host that ends while it records, each in its own way; the process ends
// with the status the host chose, within a bound, having written nothing on
// the host's standard error, and its file opens and
// holds the card's rounds, each whole and exact, in order (the last ones
// may be missing).
struct HostEnding
{
    const char* name;
    void (*end)(const std::string& pattern);
};

std::unique_ptr<RunningRecording> globalRecording;

const HostEnding kHostEndings[] = {
    // Returns from main (exit) with everything still running.
    {"ReturnsFromMain",
     [](const std::string& pattern) {
         auto* running = new RunningRecording(pattern);
         if (!running->recording())
             _exit(3);
         std::exit(0);
     }},
    // Keeps its driver in a global: destroyed during static destruction,
    // after the libraries' own exit handlers have run.
    {"DriverInAGlobal",
     [](const std::string& pattern) {
         globalRecording = std::make_unique<RunningRecording>(pattern);
         if (!globalRecording->recording())
             _exit(3);
         std::exit(0);
     }},
    // Another thread calls exit() while the main thread waits in a
    // blocking read.
    {"ExitFromAnotherThread",
     [](const std::string& pattern) {
         auto* running = new RunningRecording(pattern);
         if (!running->recording())
             _exit(3);
         std::thread([] {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             std::exit(0);
         }).detach();
         running->client->wait_for_records(1000000, 60000);
         _exit(5);
     }},
};

void PrintTo(const HostEnding& c, std::ostream* os) { *os << c.name; }

class ExitingHost : public ::testing::TestWithParam<HostEnding>
{
};

TEST_P(ExitingHost, EndsWithItsStatusAndLeavesOnlyWholeRecords)
{
    TempFolder folder;
    const std::string pattern = folder.file("exit_%#.h5");
    const std::string errors = folder.file("stderr.txt");
    // A file an earlier test of this process left open on purpose (one a
    // full disk kept from closing) is inherited, and the HDF5 library
    // complains of it at exit whatever the host does.
    const bool inheritsOpenFiles = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) > 0;
    childProcess::Child host([&](childProcess::Report&) {
        // What the libraries say as the host ends lands on its own output.
        const int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, STDERR_FILENO) < 0)
            return 7;
        GetParam().end(pattern);
        return 6;
    });
    ASSERT_GE(host.pid(), 0);
    const childProcess::Ending ending = host.await(std::chrono::milliseconds(60000));
    ASSERT_TRUE(ending.ended) << "the host hung at exit";
    ASSERT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0)
        << "status " << ending.status;
    if (!inheritsOpenFiles) {
        EXPECT_EQ(readText(errors), "");
    }
    hdfTest::File file(folder.file("exit_0.h5"));
    ASSERT_TRUE(file.ok());
    const sim::StreamSourceConfig config = defaultStream();
    for (unsigned channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("CH" + std::to_string(channel));
        const hdfTest::Table table = file.table("/Slot 101/CH" + std::to_string(channel) + "/IF_MEAS_INT32");
        ASSERT_TRUE(table.found) << "no table";
        const std::uint32_t id = sim::stream_ids(config).at(channel);
        std::size_t wrong = 0;
        for (std::size_t k = 0; k < table.records; ++k) {
            std::uint32_t seconds = 0;
            std::uint64_t picoseconds = 0;
            sim::stream_time(config, k, seconds, picoseconds);
            bool same = table.word(k, 1) == id && table.word(k, 4) == seconds &&
                        ((std::uint64_t{table.word(k, 5)} << 32) | table.word(k, 6)) == picoseconds;
            for (unsigned i = 0; same && i < config.samples_per_packet; ++i)
                same = static_cast<std::int32_t>(table.word(k, 7 + i)) == sim::stream_sample(k, channel, i);
            wrong += same ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "of " << table.records << " records";
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, ExitingHost, ::testing::ValuesIn(kHostEndings),
                         [](const ::testing::TestParamInfo<HostEnding>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
