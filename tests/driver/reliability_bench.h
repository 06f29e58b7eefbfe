#pragma once

// A driver as a host runs it in a rack, on simulated chassis that can be
// stopped, restarted and told to misbehave: tamber cards on an HTTP chassis
// and on a ZKP chassis (its own loopback address, port 7117), a call log in
// a file of its own, and a short ZKP reply time-out so that a silent card
// costs a fraction of a second.

#include "driver/libTamber.h"
#include "framework/LUMOException.h"
#include "driverRig.h"
#include "sim/httpTamberCard.h"
#include "sim/httpChassis.h"
#include "sim/zkpChassis.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace reltest {

using Clock = std::chrono::steady_clock;

using namespace testCodes;

// The ZKP reply time-out the bench asks for, in milliseconds.
constexpr int kZkpTimeoutMs = 300;

// The ZKP card operations the benches' faults aim at: open and close a card,
// set and read a channel's resistance.
constexpr std::uint32_t kOpenCard = 0x7FFF0001U;
constexpr std::uint32_t kCloseCard = 0x7FFF0002U;
constexpr std::uint32_t kPutOutput = 0x00040100U;
constexpr std::uint32_t kGetOutput = 0x00040101U;

inline long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a call threw (code and message) and how long it took.
struct Outcome : drvtest::Outcome {
    long long ms = 0;
};

inline Outcome timed(const std::function<void()>& call)
{
    const Clock::time_point start = Clock::now();
    Outcome out{drvtest::outcomeOf(call)};
    out.ms = millisSince(start);
    return out;
}

using PilkCard = drvtest::HttpCard;

// The driver test rig with the bench's options: no reply cache, so every read
// reaches the card, and the short ZKP reply time-out.
class Bench : public drvtest::Rig
{
public:
    Bench(std::vector<PilkCard> pilkCards, std::vector<int> zkpSlots)
        : Rig(std::move(pilkCards), std::move(zkpSlots))
    {
    }

    std::string options() const
    {
        return "Cache=false, DriverSetup=logfile=" + logPath() +
               ",zk3850timeout=" + std::to_string(kZkpTimeoutMs);
    }

    void initialize() { driver->Initialize(resource(), false, false, options()); }

    const std::string& pilkDir(std::size_t i) const { return httpDir(i); }
};

// Resistance of a channel as the card holds it.
inline double pilkResistance(sim::HttpChassis& http, const std::string& dir,
                             const std::string& channel)
{
    return sim::tamberChannel(http, dir, channel).resistance;
}

inline void setPilkResistance(sim::HttpChassis& http, const std::string& dir,
                              const std::string& channel, double value)
{
    http.setParam(dir, sim::tamberChannelPath(channel, "resistance"), pilk::Object(value));
}

} // namespace reltest
