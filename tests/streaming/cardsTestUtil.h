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

#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

constexpr int code(unsigned value) { return static_cast<int>(value); }

constexpr int kInternalError = code(0x80044000U);
constexpr int kNetworkError = code(0x80044001U);
constexpr int kTimeout = code(0x80044003U);
constexpr int kSizeExceeded = code(0x80044006U);
constexpr int kOutOfMemory = code(0x80047056U);
constexpr int kNoPCIe = 0x00044002;

using namespace std::chrono_literals;

// Threads of this process now.
inline int threadCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

// Waits until the thread count is `wanted` (threads end a moment after
// they are waited for); the count reached.
inline int threadCountSettles(int wanted, std::chrono::milliseconds bound = 2000ms)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    int now = threadCount();
    while (now != wanted && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(2ms);
        now = threadCount();
    }
    return now;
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
        for (std::size_t i = 0; i < chassis.cardDirs().size(); ++i)
            for (std::uint32_t id : sim::stream_ids(source(i).config()))
                out.push_back(static_cast<int>(id));
        return out;
    }
    std::vector<int> ids(std::size_t card)
    {
        std::vector<int> out;
        for (std::uint32_t id : sim::stream_ids(source(card).config()))
            out.push_back(static_cast<int>(id));
        return out;
    }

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

} // namespace cardsTest
