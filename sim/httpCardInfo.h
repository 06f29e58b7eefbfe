#pragma once

// What a variable-resistance card on a simulated chassis tells about
// itself beside its channels: identity, board temperature, its own error
// queue, the reset key, the self-test keys and the relay odometers with the
// "dcf" description that maps relay names to odometer indexes.
//
// Keys below the card directory: "common/vendor", "common/model",
// "common/version", "common/serial", "common/hardware_revision",
// "common/temperature", "common/reset", "common/stream/enable",
// "common/error_queue/count", "common/error_queue/next_entry",
// "common/self_test/init", ".../status", ".../message", ".../report",
// "tamber/dcf", "tamber/odometers/<index>".
// Values that change while a driver runs are served uncacheable.

#include "sim/cardModel.h"
#include "sim/httpChassis.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct PilkCardInfo
{
    std::string vendor = "QXV Instruments Corporation";
    std::string model = "PLQ-2611";
    std::string version = "1.0.0";
    std::string serial = "SN-P0001";
    // A text, or an object whose members are texts.
    pilk::Object hardwareRevision = pilk::Object("A");
    double temperature = 25.0;
    // Relay name -> count. "dcf" maps the names, in name order, to the
    // odometer indexes 0, 1, 2, ...
    std::map<std::string, std::int64_t> odometers = {{"K1", 0}, {"K2", 0}};
};

// Adds the keys above to the card directory (an idle self-test that passed,
// an empty error queue).
void addPilkCardInfo(ParamStore& chassis, const std::string& cardDir,
                     const PilkCardInfo& info = PilkCardInfo());

// One entry of a card's error queue: its code and the texts that fill the
// code's message.
struct PilkCardError
{
    std::int64_t code = 0;
    std::vector<std::string> args;
};

// The entry as the card hands it out: {"error_code": code, "args": [...]}.
pilk::Object pilkErrorEntry(const PilkCardError& error);

// Sets the card's queue: the count and the oldest entry as "next_entry". The
// queue does not drain by itself: popPilkError takes the oldest entry away.
void setPilkErrorQueue(ParamStore& chassis, const std::string& cardDir,
                       const std::vector<PilkCardError>& entries);
void popPilkError(ParamStore& chassis, const std::string& cardDir,
                  std::vector<PilkCardError>& entries);

// The outcome a card's self-test ends with.
struct PilkSelfTestOutcome
{
    int status = 0; // 2 means running; other numbers are the card's verdicts
    std::string message = "Self test passed";
    std::string report = "All relays switch";
};

// The self-test state machine of one card: once armed, the card reports
// running (status 2) until runTime after the next "init" reaches it, then
// the outcome. Watches the chassis from a thread of its own.
class PilkSelfTestCard
{
public:
    PilkSelfTestCard(HttpChassis& chassis, std::string cardDir);
    ~PilkSelfTestCard();
    PilkSelfTestCard(const PilkSelfTestCard&) = delete;
    PilkSelfTestCard& operator=(const PilkSelfTestCard&) = delete;

    void arm(std::chrono::milliseconds runTime, const PilkSelfTestOutcome& outcome);
    // Number of "init" writes the card has seen.
    int initCount() const { return inits_.load(); }

private:
    void watch();
    void finish();

    HttpChassis& chassis_;
    std::string cardDir_;
    std::string initTarget_;
    std::mutex mutex_;
    bool armed_ = false;
    bool started_ = false;
    std::chrono::steady_clock::time_point endsAt_;
    std::chrono::milliseconds runTime_{0};
    PilkSelfTestOutcome outcome_;
    std::size_t seen_ = 0;
    std::atomic<int> inits_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace sim
