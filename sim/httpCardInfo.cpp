/*
 * Publishes what a simulated card tells about itself as parameters of the chassis, and plays the
 * card's self-test. The free functions turn plain structs into keys below one card directory, with
 * flags that decide how the chassis serves them; the error queue itself stays in the caller's
 * vector. The self-test class registers no callback: its thread polls the request log for the
 * "init" PUT, so it sees only requests that were recorded. arm() comes first, then the init, and
 * finish() publishes the outcome once the run time is over.
 */
#include "sim/httpCardInfo.h"

#include <utility>

namespace sim {

namespace {

constexpr const char* kSelfTest = "common/self_test/";

// The backslash goes before a quote or a backslash, so a name such as K"1 comes out as "K\"1" and
// cannot end the JSON string early.
std::string jsonQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The status is set last: a client that polls it and sees the verdict then finds the message and
// report of that verdict already in place.
void setOutcome(ParamStore& chassis, const std::string& cardDir,
                const PilkSelfTestOutcome& outcome)
{
    chassis.setParam(cardDir, std::string(kSelfTest) + "message", pilk::Object(outcome.message),
                     ParamStore::Volatile);
    chassis.setParam(cardDir, std::string(kSelfTest) + "report", pilk::Object(outcome.report),
                     ParamStore::Volatile);
    chassis.setParam(cardDir, std::string(kSelfTest) + "status", pilk::Object(outcome.status),
                     ParamStore::Volatile);
}

} // namespace

void addPilkCardInfo(ParamStore& chassis, const std::string& cardDir, const PilkCardInfo& info)
{
    chassis.setParam(cardDir, "common/vendor", pilk::Object(info.vendor), ParamStore::ReadOnly);
    chassis.setParam(cardDir, "common/model", pilk::Object(info.model), ParamStore::ReadOnly);
    chassis.setParam(cardDir, "common/version", pilk::Object(info.version), ParamStore::ReadOnly);
    chassis.setParam(cardDir, "common/serial", pilk::Object(info.serial), ParamStore::ReadOnly);
    chassis.setParam(cardDir, "common/hardware_revision", info.hardwareRevision,
                     ParamStore::ReadOnly);
    chassis.setParam(cardDir, "common/temperature", pilk::Object(info.temperature),
                     ParamStore::ReadOnly | ParamStore::Volatile);
    chassis.setParam(cardDir, "common/reset", pilk::Object());
    // Every card has the switch of its data stream, whether it streams or
    // not (sim/httpStreamCard.h gives a card the stream itself).
    chassis.setParam(cardDir, "common/stream/enable", pilk::Object(false));
    setPilkErrorQueue(chassis, cardDir, {});
    chassis.setParam(cardDir, std::string(kSelfTest) + "init", pilk::Object());
    setOutcome(chassis, cardDir, PilkSelfTestOutcome());

    std::string mapping;
    int index = 0;
    for (const auto& odometer : info.odometers) {
        // The map iterates in name order, so the defaults give "K1": 0, "K2": 1. The same index
        // names the odometer key below; both must come from one pass or a relay would point at
        // another's count.
        mapping += (mapping.empty() ? "" : ", ") + jsonQuoted(odometer.first) + ": " +
                   std::to_string(index);
        chassis.setParam(cardDir, "tamber/odometers/" + std::to_string(index),
                         pilk::Object(static_cast<long long>(odometer.second)),
                         ParamStore::ReadOnly | ParamStore::Volatile);
        ++index;
    }
    // The description goes out as one text holding JSON, not as an object: {"Mapping": {"K1": 0,
    // "K2": 1}}.
    chassis.setParam(cardDir, "tamber/dcf", pilk::Object("{\"Mapping\": {" + mapping + "}}"),
                     ParamStore::ReadOnly);
}

pilk::Object pilkErrorEntry(const PilkCardError& error)
{
    pilk::Object args;
    args.length(static_cast<unsigned>(error.args.size()));
    for (unsigned i = 0; i < error.args.size(); ++i)
        args[i] = pilk::Object(error.args[i]);
    pilk::Object entry;
    entry["error_code"] = pilk::Object(static_cast<long long>(error.code));
    entry["args"] = args;
    return entry;
}

void setPilkErrorQueue(ParamStore& chassis, const std::string& cardDir,
                       const std::vector<PilkCardError>& entries)
{
    chassis.setParam(cardDir, "common/error_queue/count",
                     pilk::Object(static_cast<int>(entries.size())),
                     ParamStore::ReadOnly | ParamStore::Volatile);
    // An empty queue has no next entry at all, so the key is removed and not left with the last
    // error that was taken.
    if (entries.empty())
        chassis.removeParam(cardDir, "common/error_queue/next_entry");
    else
        chassis.setParam(cardDir, "common/error_queue/next_entry", pilkErrorEntry(entries.front()),
                         ParamStore::ReadOnly | ParamStore::Volatile);
}

void popPilkError(ParamStore& chassis, const std::string& cardDir,
                  std::vector<PilkCardError>& entries)
{
    // On an empty queue nothing is erased and the count of 0 is simply published again.
    if (!entries.empty())
        entries.erase(entries.begin());
    setPilkErrorQueue(chassis, cardDir, entries);
}

PilkSelfTestCard::PilkSelfTestCard(HttpChassis& chassis, std::string cardDir)
    : chassis_(chassis), cardDir_(std::move(cardDir)),
      initTarget_("/card/" + cardDir_ + "/" + kSelfTest + "init")
{
    // Requests logged before this point are not looked at. The count is taken before the thread
    // starts, as watch() uses seen_ without a lock.
    seen_ = chassis_.requestCount();
    thread_ = std::thread([this] { watch(); });
}

PilkSelfTestCard::~PilkSelfTestCard()
{
    // The thread must end before the members it uses go. It notices the flag after its current
    // pass, which sleeps for about 1 ms.
    stop_ = true;
    thread_.join();
}

void PilkSelfTestCard::arm(std::chrono::milliseconds runTime, const PilkSelfTestOutcome& outcome)
{
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    // Arming again during a run drops that run: its end time no longer counts and a new init is
    // needed.
    started_ = false;
    runTime_ = runTime;
    outcome_ = outcome;
    PilkSelfTestOutcome running = outcome;
    running.status = 2;
    // Published under the mutex, so finish() cannot slip the verdict of an earlier run in after
    // the running status.
    setOutcome(chassis_, cardDir_, running);
}

void PilkSelfTestCard::watch()
{
    while (!stop_) {
        std::size_t count = chassis_.requestCount();
        if (count < seen_) // the chassis forgot its request log
            seen_ = 0;
        if (count > seen_) {
            std::vector<HttpRequest> log = chassis_.requests();
            for (std::size_t i = seen_; i < log.size(); ++i) {
                if (log[i].method != "PUT" || log[i].target != initTarget_)
                    continue;
                ++inits_;
                std::lock_guard<std::mutex> lock(mutex_);
                // Each init is counted, but only the first one after arm() starts the clock; a
                // second one during the run does not prolong it.
                if (armed_ && !started_) {
                    started_ = true;
                    endsAt_ = std::chrono::steady_clock::now() + runTime_;
                }
            }
            // Taken from the copied log, not from count: requests that arrived between the two
            // calls were scanned too and would otherwise be counted twice.
            seen_ = log.size();
        }
        finish();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PilkSelfTestCard::finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!armed_ || !started_ || std::chrono::steady_clock::now() < endsAt_)
        return;
    // Disarming makes the outcome go out once per arm(); later passes return above.
    armed_ = false;
    setOutcome(chassis_, cardDir_, outcome_);
}

} // namespace sim
