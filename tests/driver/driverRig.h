#pragma once

// A driver on simulated chassis: one HTTP chassis with tamber cards and one
// ZKP chassis on a loopback address of its own. The driver's card list
// holds the HTTP cards first (in listing order) and the ZKP cards after
// them (in slot order), which fixes the channel names: card k names its
// channels CH<100k+1>...

#include "connections/impInherentClient.h"
#include "driver/impTamber.h"
#include "driver/impTamberChannels.h"
#include "driver/impTamberState.h"
#include "driver/libTamber.h"
#include "framework/LUMOException.h"
#include "sim/httpTamberCard.h"
#include "sim/http_chassis.h"
#include "sim/zkp_chassis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace drvtest {

constexpr int code(unsigned value) { return static_cast<int>(value); }

constexpr int kInternalError = code(0x80044000U);
constexpr int kNetworkError = code(0x80044001U);
constexpr int kInstrumentError = code(0x80047001U);
constexpr int kInvalidValue = code(0x80047010U);
constexpr int kPropertyNotSupported = code(0x80047012U);
constexpr int kNotInitialized = code(0x8004701DU);
constexpr int kOptionNameUnknown = code(0x8004704BU);
constexpr int kUnknownName = code(0x80047065U);
constexpr int kItemCountMismatch = code(0xBAAD002CU);

// What a call threw: its code and message, or nothing.
struct Outcome {
    bool threw = false;
    int code = 0;
    std::string message;
};

inline Outcome outcomeOf(const std::function<void()>& call)
{
    Outcome out;
    try {
        call();
    } catch (const Wardline::LUMOException& e) {
        out.threw = true;
        out.code = e.code;
        out.message = e.message;
    }
    return out;
}

// A one-time fault: the ZKP card at unit answers opcode with status.
inline sim::ZkpFault statusFault(std::uint32_t opcode, int unit, std::int32_t status)
{
    sim::ZkpFault fault;
    fault.kind = sim::ZkpFaultKind::Status;
    fault.opcode = opcode;
    fault.unit = unit;
    fault.status = status;
    return fault;
}

// Whether a request target ends in suffix.
inline bool endsWith(const std::string& target, const std::string& suffix)
{
    return target.size() >= suffix.size() &&
           target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct HttpCard {
    std::string dir;
    int channels;
};

class Rig
{
public:
    // httpCards are listed in order and take the first card positions; the
    // ZKP cards (slot numbers, ascending) follow.
    Rig(std::vector<HttpCard> httpCards, std::vector<int> zkpSlots) : zkpSlots_(zkpSlots)
    {
        if (!httpCards.empty()) {
            http_ = std::make_unique<sim::HttpChassis>();
            http_->start();
            // The listing exists even when it ends up empty of tamber cards.
            int position = 0;
            for (const HttpCard& card : httpCards)
                sim::addTamberCard(*http_, card.dir, position++, card.channels);
            httpDirs_.reserve(httpCards.size());
            for (const HttpCard& card : httpCards)
                httpDirs_.push_back(card.dir);
        }
        if (!zkpSlots.empty()) {
            zkp_ = sim::startZkpChassisOnLoopback();
            if (!zkp_)
                ADD_FAILURE() << "no loopback address for the ZKP chassis";
            else
                for (int slot : zkpSlots)
                    zkp_->addCard(slot);
        }
        logPath_ = "/tmp/tamberdrv" + std::to_string(::getpid()) + ".log";
        driver.reset(LibTamber::Create());
    }

    ~Rig()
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
        if (zkp_) {
            for (int slot : zkpSlots_) {
                if (!text.empty())
                    text += "|";
                text += zkp_->address() + "::inst" + std::to_string(slot);
            }
        }
        return text;
    }

    // Initializes with a call log in a file of its own.
    void initialize(bool reset = false)
    {
        driver->Initialize(resource(), false, reset, "DriverSetup=logfile=" + logPath_);
    }

    const std::string& logPath() const { return logPath_; }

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

    std::string callLog() const
    {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LibTamberChannel* channel(const std::string& name) { return driver->Channels->get_Item(name); }

    ImpTamber* imp() { return static_cast<ImpTamber*>(driver.get()); }

    sim::HttpChassis& http() { return *http_; }
    sim::ZkpChassis& zkp() { return *zkp_; }
    const std::string& httpDir(std::size_t i) const { return httpDirs_[i]; }

    std::unique_ptr<LibTamber> driver;

private:
    std::vector<int> zkpSlots_;
    std::vector<std::string> httpDirs_;
    std::unique_ptr<sim::HttpChassis> http_;
    std::unique_ptr<sim::ZkpChassis> zkp_;
    std::uint16_t httpPort_ = 0;
    std::string logPath_;
};

} // namespace drvtest
