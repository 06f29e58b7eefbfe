#pragma once

// A driver as a host runs it in a rack, on simulated chassis that can be
// stopped, restarted and told to misbehave: tamber cards on an HTTP chassis
// and on a ZKP chassis (its own loopback address, port 7117), a call log in
// a file of its own, and a short ZKP reply time-out so that a silent card
// costs a fraction of a second.

#include "driver/libTamber.h"
#include "framework/LUMOException.h"
#include "sim/httpTamberCard.h"
#include "sim/http_chassis.h"
#include "sim/zkp_chassis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace reltest {

using Clock = std::chrono::steady_clock;

constexpr int code(unsigned value) { return static_cast<int>(value); }

// The ZKP reply time-out the bench asks for, in milliseconds.
constexpr int kZkpTimeoutMs = 300;

inline long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a call threw (code and message) and how long it took.
struct Outcome {
    bool threw = false;
    int code = 0;
    std::string message;
    long long ms = 0;
};

inline Outcome timed(const std::function<void()>& call)
{
    Outcome out;
    const Clock::time_point start = Clock::now();
    try {
        call();
    } catch (const Wardline::LUMOException& e) {
        out.threw = true;
        out.code = e.code;
        out.message = e.message;
    }
    out.ms = millisSince(start);
    return out;
}

struct PilkCard {
    std::string dir;
    int channels;
};

class Bench
{
public:
    Bench(std::vector<PilkCard> pilkCards, std::vector<int> zkpSlots)
        : pilkCards_(std::move(pilkCards)), zkpSlots_(std::move(zkpSlots))
    {
        if (!pilkCards_.empty()) {
            http_ = std::make_unique<sim::HttpChassis>();
            http_->start();
            int position = 0;
            for (const PilkCard& card : pilkCards_)
                sim::addTamberCard(*http_, card.dir, position++, card.channels);
        }
        if (!zkpSlots_.empty()) {
            zkp_ = sim::startZkpChassisOnLoopback();
            if (!zkp_)
                ADD_FAILURE() << "no loopback address for the ZKP chassis";
            else
                for (int slot : zkpSlots_)
                    zkp_->addCard(slot);
        }
        logPath_ = "/tmp/tbrel" + std::to_string(::getpid()) + ".log";
        driver.reset(LibTamber::Create());
    }

    ~Bench()
    {
        driver.reset();
        if (zkp_)
            zkp_->stop();
        if (http_)
            http_->stop();
        std::remove(logPath_.c_str());
    }

    std::string resource() const
    {
        std::string text;
        if (http_)
            text = http_->host();
        for (int slot : zkpSlots_) {
            if (!text.empty())
                text += "|";
            text += zkp_->address() + "::inst" + std::to_string(slot);
        }
        return text;
    }

    // The reply cache is off so that every read reaches the card.
    std::string options() const
    {
        return "Cache=false, DriverSetup=logfile=" + logPath_ +
               ",zk3850timeout=" + std::to_string(kZkpTimeoutMs);
    }

    void initialize() { driver->Initialize(resource(), false, false, options()); }

    std::string callLog() const
    {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LibTamberChannel* channel(const std::string& name) { return driver->Channels->get_Item(name); }

    // The chassis goes away (every connection closed, nothing listens) and
    // comes back on the same address; the cards keep their state.
    void stopZkp() { zkp_->stop(); }
    void startZkp() { ASSERT_EQ(zkp_->start(zkp_->address(), zkp_->port()), 0); }

    void stopHttp()
    {
        httpPort_ = http_->port();
        http_->stop();
    }
    void startHttp() { http_->start(httpPort_); }

    sim::HttpChassis& http() { return *http_; }
    sim::ZkpChassis& zkp() { return *zkp_; }
    const std::string& pilkDir(std::size_t i) const { return pilkCards_[i].dir; }

    std::unique_ptr<LibTamber> driver;

private:
    std::vector<PilkCard> pilkCards_;
    std::vector<int> zkpSlots_;
    std::unique_ptr<sim::HttpChassis> http_;
    std::unique_ptr<sim::ZkpChassis> zkp_;
    std::uint16_t httpPort_ = 0;
    std::string logPath_;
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
