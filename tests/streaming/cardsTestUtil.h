#pragma once

// What the card streaming tests share: a simulated chassis whose first
// cards stream, a minimal driver initialized on it (its connection
// manager, error manager and stream manager are the ones a host uses),
// the card list a host hands to init_card_engines, a folder for device
// files that is removed afterwards, and the process's thread count.

#include "connections/impInherentClient.h"
#include "framework/errorManager.h"
#include "sim/chassisSet.h"
#include "sim/httpStreamCard.h"
#include "sim/minimalDriver.h"
#include "sim/vrtStreamSource.h"
#include "streaming/cardIOManager.h"
#include "streaming/cardEngine.h"
#include "streaming/clientQueue.h"
#include "streaming/streamExceptions.h"
#include "streaming/streamManager.h"
#include "streaming/streamManagerInternals.h"

#include "streaming/routingTestUtil.h"
#include "testCodes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace cardsTest {

using routingTest::drain;
using routingTest::errorWaiting;
using routingTest::Queued;
template <typename Client>
using Ptr = boost::intrusive_ptr<Client>;

using namespace testCodes;

using namespace std::chrono_literals;

// How long a count may take to settle (threads ending, a peer closing its
// side) before the test gives up: generous for a loaded two-core machine,
// and a wait returns as soon as the count has settled.
constexpr std::chrono::milliseconds kSettleBound = 10s;

// Threads of this process now, the simulator's own (named "sim-...") left
// out: they come and go with the connections the simulated cards serve. A
// thread whose name can no longer be read has ended.
inline int threadCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            char name[32] = {0};
            const std::string comm = std::string("/proc/self/task/") + entry->d_name + "/comm";
            std::FILE* f = std::fopen(comm.c_str(), "r");
            if (f == nullptr)
                continue;
            const bool named = std::fgets(name, sizeof name, f) != nullptr;
            std::fclose(f);
            if (named && std::strncmp(name, "sim-", 4) != 0)
                ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Waits until the thread count is `wanted` (threads end a moment after
// they are waited for); the count reached.
inline int threadCountSettles(int wanted, std::chrono::milliseconds bound = kSettleBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    int now = threadCount();
    while (now != wanted && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
        now = threadCount();
    }
    return now;
}

// Whether thread `tid` of this process is asleep in a blocking call
// (state S in its /proc entry).
inline bool threadAsleep(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    char text[512] = {0};
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    // The state follows the command name in parentheses, which may hold
    // blanks and parentheses of its own.
    const char* close = nullptr;
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == ')')
            close = text + i;
    return close != nullptr && close + 2 < text + n && close[2] == 'S';
}

// Until thread `tid` has been asleep for `quiet` without a break: it waits
// in a blocking call, not between two. Whether it was, within the bound.
inline bool threadWaits(pid_t tid, std::chrono::milliseconds quiet = 30ms,
                        std::chrono::milliseconds bound = 5000ms)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + bound;
    auto since = clock::now();
    while (clock::now() < end) {
        if (!threadAsleep(tid))
            since = clock::now();
        else if (clock::now() - since >= quiet)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// CPU time this process has used.
inline std::chrono::microseconds cpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Until `done` holds or the bound passes; whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A folder of its own below the temporary folder, removed with everything
// in it.
class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tamber-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no temporary folder");
        path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A card on a loopback listener of its own, for what the simulated cards
// do not do: serve(fd) runs on a thread for the first connection, which is
// closed when it returns.
class RawCard
{
public:
    explicit RawCard(std::function<void(int)> serve, bool ipv6 = false)
    {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener_);
            throw std::runtime_error("raw card: no loopback listener");
        }
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        thread_ = std::thread([this, serve] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 5000) != 1)
                return;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            serve(fd);
            ::close(fd);
        });
    }
    ~RawCard()
    {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    RawCard(const RawCard&) = delete;
    RawCard& operator=(const RawCard&) = delete;

    std::uint16_t port() const { return port_; }

    // Whether this machine has an IPv6 loopback to listen on (containers
    // and hosts may run with IPv6 switched off).
    static bool ipv6Loopback()
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return bound;
    }

    static void send(int fd, const std::string& bytes)
    {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Waits until the peer closes the connection (at most the bound).
    static void untilClosed(int fd, std::chrono::milliseconds bound = 5000ms)
    {
        char sink[4096];
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1 && ::recv(fd, sink, sizeof sink, 0) <= 0)
                return;
        }
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A port on 127.0.0.1 that nobody listens on.
inline std::uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Host-order words of the bytes a card received, cut into packets.
inline std::vector<std::vector<std::uint32_t>> packetsOf(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::vector<std::uint32_t>> packets;
    std::size_t at = 0;
    while (at + 4 <= bytes.size()) {
        std::uint32_t header;
        std::memcpy(&header, bytes.data() + at, 4);
        header = ntohl(header);
        const std::size_t words = header & 0xFFFFu;
        if (words == 0 || at + words * 4 > bytes.size())
            break;
        std::vector<std::uint32_t> packet(words);
        for (std::size_t i = 0; i < words; ++i) {
            std::uint32_t w;
            std::memcpy(&w, bytes.data() + at + 4 * i, 4);
            packet[i] = ntohl(w);
        }
        packets.push_back(std::move(packet));
        at += words * 4;
    }
    return packets;
}

// Whole words from the engine until `count` arrived or the bound passed.
inline std::vector<std::uint32_t> readWords(CardEngine& engine, std::size_t count,
                                            std::chrono::milliseconds bound = 3000ms)
{
    std::vector<std::uint32_t> out;
    std::vector<int> buffer(count);
    const auto end = std::chrono::steady_clock::now() + bound;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        const unsigned n = engine.read(buffer.data(), static_cast<unsigned>(count - out.size()));
        for (unsigned i = 0; i < n; ++i)
            out.push_back(ntohl(static_cast<std::uint32_t>(buffer[i])));
    }
    return out;
}

// The stream exception `action` raises: code and message; {0, "none"}.
template <typename Action>
Queued failureOf(Action&& action)
{
    try {
        action();
    } catch (const LUMOStreamException& e) {
        return {e.code, e.message};
    }
    return {0, "none"};
}

// Three records in a row of a card's two channels, every sample and time
// stamp as the card sent them in their rounds; from round 0 when `fresh`.
// Their metadata text.
inline std::string expectRecords(DigitizerClient& client, const sim::StreamSourceConfig& config,
                                 bool fresh)
{
    std::string names, metadata;
    if (!client.wait_for_records(3, 3000)) {
        ADD_FAILURE() << "no three records";
        return metadata;
    }
    std::vector<double> samples, seconds, fractions;
    if (client.read_records(3, names, samples, seconds, fractions, metadata) != 3) {
        ADD_FAILURE() << "fewer than three records read";
        return metadata;
    }
    EXPECT_EQ(names, "101!CH0,101!CH1,101!CH0,101!CH1,101!CH0,101!CH1");
    if (samples.size() != 3u * 2u * config.samples_per_packet) {
        ADD_FAILURE() << samples.size() << " samples";
        return metadata;
    }
    const double period = config.samples_per_packet / config.sample_rate;
    const auto first =
        static_cast<std::uint64_t>(std::llround((seconds[0] + fractions[0]) / period));
    if (fresh) {
        EXPECT_EQ(first, 0u);
    }
    for (std::uint64_t r = 0; r < 3; ++r)
        for (unsigned channel = 0; channel < 2; ++channel) {
            const std::size_t packet = r * 2 + channel;
            std::uint32_t whole = 0;
            std::uint64_t picoseconds = 0;
            sim::stream_time(config, first + r, whole, picoseconds);
            EXPECT_EQ(seconds[packet], whole) << "record " << r;
            EXPECT_DOUBLE_EQ(fractions[packet], picoseconds * 1e-12) << "record " << r;
            for (unsigned i = 0; i < config.samples_per_packet; ++i)
                EXPECT_EQ(samples[packet * config.samples_per_packet + i],
                          sim::stream_sample(first + r, channel, i) / 16777216.0)
                    << "record " << r << " channel " << channel << " sample " << i;
        }
    return metadata;
}

// A simulated card's stream ids as a host gives them to the library.
inline std::vector<int> hostStreamIds(const sim::StreamSource& source)
{
    std::vector<int> out;
    for (std::uint32_t id : sim::stream_ids(source.config()))
        out.push_back(static_cast<int>(id));
    return out;
}

// The stream every card of the rig sends unless a test says otherwise: two
// digitizer channels, small packets, quickly.
inline sim::StreamSourceConfig defaultStream()
{
    sim::StreamSourceConfig stream;
    stream.channels = {0, 1};
    stream.samples_per_packet = 8;
    stream.packets_per_second = 400;
    return stream;
}

// `cards` HTTP cards in slots 1/1, 1/2, ... that all stream, and a driver
// initialized on them. The cards' streams are switched on.
struct Rig
{
    explicit Rig(int cards = 1, const sim::StreamSourceConfig& stream = defaultStream(),
                 const std::string& options = "")
        : chassis([&] {
              sim::ChassisSetLayout layout;
              layout.httpCards = cards;
              layout.foreignCards = 0;
              layout.zkpSlots.clear();
              layout.streamingCards = cards;
              layout.stream = stream;
              return layout;
          }())
    {
        driver.Initialize(chassis.resource(), false, false, options);
        for (const std::string& dir : chassis.cardDirs())
            enable(dir, true);
    }

    void enable(const std::string& dir, bool on)
    {
        chassis.http().setParam(dir, "common/stream/enable", pilk::Object(on));
    }

    StreamManager& streams() { return *driver.streamManager; }
    ErrorManagerKR& errors() { return driver.errorManager; }
    ClientManager& manager() { return *driver.clientManager; }
    sim::StreamSource& source(std::size_t i) { return chassis.streamSource(i); }

    // Card id -> card path of every card, as a host builds them from the
    // connection manager.
    std::map<int, std::string> cards()
    {
        std::map<int, std::string> out;
        for (const std::string& path : manager().cardPaths())
            out[manager().resourceFor(path).id] = path;
        return out;
    }
    std::map<std::string, int> factors(int factor = 1)
    {
        std::map<std::string, int> out;
        for (const auto& card : cards())
            out[card.second] = factor;
        return out;
    }
    // The stream ids of every card.
    std::vector<int> ids()
    {
        std::vector<int> out;
        for (std::size_t i = 0; i < chassis.cardDirs().size(); ++i) {
            const std::vector<int> card = hostStreamIds(source(i));
            out.insert(out.end(), card.begin(), card.end());
        }
        return out;
    }
    std::vector<int> ids(std::size_t card) { return hostStreamIds(source(card)); }

    // Every card set up with every stream enabled.
    void start(int factor = 1)
    {
        streams().set_enabled_streamids(ids());
        streams().init_card_engines(manager(), cards(), ids(), factors(factor));
    }

    // A digitizer client of the card's streams.
    Ptr<DigitizerClient> digitizer(std::size_t card = 0)
    {
        Ptr<DigitizerClient> client = streams().get_digitizer_client();
        client->set_packet_filter(ids(card));
        return client;
    }

    StreamManagerAccess::Impl& insides() { return StreamManagerAccess::impl(streams()); }

    sim::ChassisSet chassis;
    sim::MinimalDriver driver;
};

// Reads a client's records as they come, `batch` at a time, on a thread of
// its own: counts the records (two channels each) and checks that every
// channel's time stamps only grow.
class RecordReader
{
public:
    explicit RecordReader(Ptr<DigitizerClient> client, int batch = 64)
        : client_(std::move(client)), batch_(batch), thread_([this] { run(); })
    {
    }
    ~RecordReader() { stop(); }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::uint64_t records() const { return records_.load(); }
    bool inOrder() const { return inOrder_.load(); }

private:
    void run()
    {
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        double last[2] = {-1, -1};
        while (!stop_) {
            if (!client_->wait_for_records(1, 20))
                continue;
            const int read =
                client_->read_records(batch_, names, samples, seconds, fractions, metadata);
            for (int i = 0; i < 2 * read; ++i) {
                const double t = seconds[i] + fractions[i];
                if (!(t > last[i % 2]))
                    inOrder_ = false;
                last[i % 2] = t;
            }
            records_ += static_cast<std::uint64_t>(read);
        }
    }

    Ptr<DigitizerClient> client_;
    const int batch_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> records_{0};
    std::atomic<bool> inOrder_{true};
    std::thread thread_;
};

} // namespace cardsTest
