#pragma once

// sim::DdsController: the DDS side of simulated chassis controllers.
//
// One participant serves one or more hosts, each with its own card model
// (the same model the HTTP chassis serves). It answers
//  - the handshake on "Message": "COMMAND_QXV_RESET" addressed to one of its
//    hosts gets "REPLY_SUCCESS" (or "REPLY_FAILURE" when a failure was
//    armed), addressed back to the sender's node id;
//  - configuration requests on "QXVConfiguration" whose `hosts` is one of
//    its hosts: one response per request sample with the request's sequence
//    number. A read (one Get value, or no value) answers one value per path
//    that names the host, in request order; a path naming another host gets
//    none. A directory (a key ending in '/') answers its subdirectory names
//    without their '/'. A missing parameter answers Error 404, a read-only
//    one written Error 405. A write answers nothing but its errors.
// It waits for its writers to meet the asking participant before answering,
// so that no answer is lost to discovery.
//
// A host answers configuration requests only once a handshake has switched
// it to DDS control, as a controller does: a controller started afresh
// ignores the requests of a driver that handshook with its predecessor.
//
// Faults, per host and parameter key ("*": every key of the host): an Error
// value with a code and text in place of the value; no answer at all to a
// request naming the key; the answer sent late; the answer sent twice; an
// answer naming a host that was not asked, or carrying the sequence number
// before the request's, with the true answer after it or never. A handshake
// failure is armed once per host. Every answer goes through one queue
// ordered by due time.
//
// The controller records every request sample and handshake command it
// serves, for tests.
//
// It also publishes chassis data ("MultiSampleParameterDataArray", the
// samples of sim/chassisData.h) for one or more chassis at a given rate and
// count, on a thread of its own.

#include <dds/dds.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/cardModel.h"
#include "values/pilk.h"

namespace sim {

struct DdsFault
{
    // Error: an Error value in place of the value. Silent: no answer.
    // Late: the answer waits delayMs. Twice: the answer, and the same again
    // delayMs later. ForeignHost: the answer names `host` in place of the
    // host asked. StaleSequence: the answer carries the sequence number
    // before the request's. After a ForeignHost or StaleSequence answer the
    // true one follows delayMs later, or never when delayMs is 0.
    enum class Kind { Error, Silent, Late, Twice, ForeignHost, StaleSequence };
    Kind kind = Kind::Error;
    std::int32_t code = 0;      // Error: the remote code
    std::string message;        // Error: the remote text
    int delayMs = 0;
    std::string host;           // ForeignHost: the host the answer names
};

// One request sample as the controller received it.
struct DdsRequestRecord
{
    struct Value
    {
        std::int32_t kind = -1; // the configuration value's kind
        pilk::Object value;     // its content (the flag of a Get value)
    };
    std::string host;
    std::uint32_t sequenceNum = 0;
    std::vector<std::string> targets;
    std::vector<std::string> paths;
    std::vector<Value> values;
};

// One handshake command addressed to a host of the controller.
struct DdsHandshakeRecord
{
    std::string host;   // the target node
    std::string source; // the sender's node id
    std::string body;
};

// The records as pilk values, and back: how they cross from the controller
// process to its parent.
pilk::Object recordValue(const DdsRequestRecord& record);
pilk::Object recordValue(const DdsHandshakeRecord& record);
// Which record a value holds: "request" or "handshake".
std::string recordKind(const pilk::Object& value);
DdsRequestRecord requestRecord(const pilk::Object& value);
DdsHandshakeRecord handshakeRecord(const pilk::Object& value);

// Bytes as lowercase hex digits, and back (false on anything else).
std::string toHex(const std::string& bytes);
bool fromHex(const std::string& hex, std::string& bytes);

class DdsController
{
public:
    // Joins the domain bound to `address` (a 127.0.0.0/8 address keeps it on
    // loopback) and starts serving; std::runtime_error when the participant
    // or its entities cannot be made.
    DdsController(int domain, const std::string& address);
    ~DdsController();
    DdsController(const DdsController&) = delete;
    DdsController& operator=(const DdsController&) = delete;

    // Stops serving and leaves the domain; the destructor does it too.
    void stop();

    // The card model of a host, added (empty) on first use.
    CardModel& host(const std::string& name);

    void setFault(const std::string& host, const std::string& key, const DdsFault& fault);
    void clearFaults();
    // The next handshake command to the host gets "REPLY_FAILURE".
    void failHandshakeOnce(const std::string& host);

    std::vector<DdsRequestRecord> requests() const;
    std::vector<DdsHandshakeRecord> handshakes() const;
    void clearRecords();
    // Whether requests are recorded (on by default); long runs switch it off.
    void record(bool on);

    // Publishes `count` rounds of chassis data, one sample of each chassis
    // (a dotted address) per round, sample number = round, `rate` rounds per
    // second (0: without pause). Writing starts once at least `readers`
    // readers have met the writer, however long that takes. One run at a
    // time: false while one is going on.
    bool publishChassisData(const std::vector<std::string>& chassis, double rate, unsigned count,
                            unsigned readers);
    // Waits up to `timeout` for the run to end; the samples written, or -1
    // when it is still going on.
    long long waitPublished(std::chrono::milliseconds timeout);
    // Ends the run now.
    void stopPublishing();

private:
    struct Topics;
    struct Answer;

    void serve();
    void takeCommands();
    void takeRequests();
    void sendDue();
    bool reachable(const dds_guid_t& asker, bool handshake);

    std::unique_ptr<Topics> topics_;

    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<CardModel>> hosts_;
    std::map<std::pair<std::string, std::string>, DdsFault> faults_;
    std::set<std::string> failHandshake_;
    // The hosts a handshake has switched to DDS control.
    std::set<std::string> controlled_;
    std::vector<DdsRequestRecord> requests_;
    std::vector<DdsHandshakeRecord> handshakes_;
    bool recording_ = true;

    // Serving thread only.
    std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Answer>> due_;
    std::vector<dds_guid_t> metRequesters_;
    std::vector<dds_guid_t> metCommanders_;

    std::atomic<bool> stopping_{false};
    std::thread server_;

    void publish(std::vector<std::string> chassis, double rate, unsigned count, unsigned readers);

    std::mutex publishMutex_;
    std::condition_variable published_;
    bool publishing_ = false;
    unsigned long long written_ = 0;
    std::atomic<bool> stopPublishing_{false};
    std::thread publisher_;
};

} // namespace sim
