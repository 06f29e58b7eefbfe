// The library inside a host program that does what the suite's own runs
// never do: a host whose timers interrupt every blocking call, a host that
// holds more descriptors than select() can name, a host that starts child
// programs. Each runs a whole session through the host interface against
// the simulated rack: Initialize, channel operations, ErrorQuery, a card
// stream read by a client and written to disk, Close.
#include "cardsTestUtil.h"
#include "hostSignals.h"

#include "driver/libTamber.h"
#include "framework/impInherent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <set>

namespace {

using namespace cardsTest;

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

    // Rounds of channel operations on every channel of the rack, each read
    // back; then ErrorQuery, which must find nothing.
    void operate(int rounds)
    {
        int count = 0;
        ASSERT_EQ(driver->Channels->get_Count(count), 0);
        ASSERT_EQ(count, 3);
        for (int round = 0; round < rounds; ++round)
            for (int i = 1; i <= count; ++i) {
                const std::string name = driver->Channels->get_Name(i);
                LibTamberChannel* channel = driver->Channels->get_Item(name);
                const double output = 1.0 + round * 0.25;
                ASSERT_EQ(channel->put_Output(output), 0);
                double read = 0;
                ASSERT_EQ(channel->get_Output(read), 0);
                ASSERT_EQ(read, output) << name << " round " << round;
                ASSERT_EQ(channel->put_Enabled(round % 2 == 1), 0);
                bool enabled = false;
                ASSERT_EQ(channel->get_Enabled(enabled), 0);
                ASSERT_EQ(enabled, round % 2 == 1) << name << " round " << round;
            }
        int error = -1;
        std::string message;
        driver->Utility->ErrorQuery(error, message);
        EXPECT_EQ(error, 0) << message;
    }

    // The streaming card's stream read by a client and written to a file,
    // then stopped.
    void stream(const TempFolder& folder)
    {
        StreamManager& streams = *base->streamManager;
        ClientManager& cards = *base->clientManager;
        base->global_stream_enable();
        const std::string path = cards.cardPaths().at(0);
        std::vector<int> ids;
        for (std::uint32_t id : sim::stream_ids(chassis.streamSource(0).config()))
            ids.push_back(static_cast<int>(id));
        // The client first, so that it sees the stream from its first packet.
        Ptr<DigitizerClient> client = streams.get_digitizer_client();
        client->set_packet_filter(ids);
        streams.set_enabled_streamids(ids);
        streams.disk_manager.filename(folder.file("host_%#.h5"));
        streams.enable_disk_streaming();
        streams.init_card_engines(cards, {{cards.resourceFor(path).id, path}}, ids, {{path, 1}});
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
        try {
            initialize();
            operate(rounds);
            stream(folder);
            driver->Close();
        } catch (const Wardline::LUMOException& e) {
            ADD_FAILURE() << "code " << std::hex << e.code << ": " << e.message;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }

    sim::ChassisSet chassis;
    std::unique_ptr<LibTamber> driver;
    ImpLumoInherent* base;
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

INSTANTIATE_TEST_SUITE_P(Signals, InterruptingHost, ::testing::Values(SIGALRM, SIGCHLD, SIGUSR1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGALRM   ? "Alarm"
                                                : info.param == SIGCHLD ? "Child"
                                                                        : "User1");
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

// A host that already holds more than a thousand descriptors: every
// descriptor the library opens has a number past what select() can wait on.
TEST(CrowdedHost, ASessionWithEveryDescriptorPast1024Succeeds)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    constexpr rlim_t kWanted = 2048;
    if (limit.rlim_cur < kWanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1200)
        GTEST_SKIP() << "the descriptor limit cannot reach 1200";

    std::vector<int> held;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    held.push_back(null);
    while (held.back() < 1100) {
        const int fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    {
        TempFolder folder;
        HostRack rack;
        rack.session(folder, 3);
    }
    for (int fd : held)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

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
    const std::map<int, bool> before = openDescriptors();
    HostRack rack;
    std::set<std::string> inherited;
    const auto look = [&] {
        for (const auto& [fd, cloexec] : openDescriptors())
            if (!cloexec && before.count(fd) == 0 && !libcurlWakeUp(fd))
                inherited.insert(describe(fd));
    };
    try {
        rack.initialize();
        rack.operate(1);
        look();
        StreamManager& streams = *rack.base->streamManager;
        ClientManager& cards = *rack.base->clientManager;
        rack.base->global_stream_enable();
        const std::string path = cards.cardPaths().at(0);
        std::vector<int> ids;
        for (std::uint32_t id : sim::stream_ids(rack.chassis.streamSource(0).config()))
            ids.push_back(static_cast<int>(id));
        Ptr<DigitizerClient> client = streams.get_digitizer_client();
        client->set_packet_filter(ids);
        streams.set_enabled_streamids(ids);
        streams.init_card_engines(cards, {{cards.resourceFor(path).id, path}}, ids, {{path, 1}});
        EXPECT_TRUE(client->wait_for_records(3, 3000));
        look();
        streams.stop();
        rack.driver->Close();
    } catch (const Wardline::LUMOException& e) {
        ADD_FAILURE() << "code " << std::hex << e.code << ": " << e.message;
    }
    for (const std::string& name : inherited)
        ADD_FAILURE() << "passes into a child program: " << name;
}

} // namespace
