/*
 * Simulated chassis controllers answer on DDS from one serving thread, which sleeps on a wait set
 * until a handshake command, a configuration request, a due answer or a stop wakes it. Incoming
 * samples become answers in a queue ordered by due time, and the same thread writes each one out
 * when its time comes, so faults can delay, repeat or alter an answer without blocking the reading
 * side. Card models, faults, control state and records are shared with callers under one mutex,
 * while the queue and the lists of met participants belong to the serving thread alone. Chassis
 * data goes out from a second thread with its own mutex, and this thread must end before the DDS
 * entities are released.
 */
#include "sim/ddsController.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "dds/ddsConversions.h"
#include "sim/chassisData.h"
#include "dds/libDDS.h"
#include "dds/libDDSTypes.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

using ddsNames::kReplyFailure;
using ddsNames::kReplySuccess;
using ddsNames::kResetCommand;

// How long an answer waits for the controller's writer to meet the asking
// participant; discovery on loopback takes milliseconds.
constexpr std::chrono::milliseconds kMeetAsker{3000};

// A topic with one reader and one writer of the controller: the reader
// keeps everything until taken and ignores the controller's own writes.
template <class T>
class Endpoints : public DDSTypedTopic<T>
{
public:
    // A failure here does not throw: ready() reports it once the whole set has been attempted. A
    // null topicQos leaves the topic with the default QoS.
    Endpoints(dds_entity_t domainParticipant, const char* topicName, const dds_qos_t* topicQos)
    {
        this->create(domainParticipant, topicName, topicQos);
        cyclone::Qos readerQos;
        dds_qset_reliability(readerQos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        dds_qset_history(readerQos.get(), DDS_HISTORY_KEEP_ALL, 0);
        dds_qset_latency_budget(readerQos.get(), 0);
        // Requests and responses share one topic, as do commands and replies, so without this the
        // controller would be handed its own answers as input.
        dds_qset_ignorelocal(readerQos.get(), DDS_IGNORELOCAL_PARTICIPANT);
        reader = cyclone::DDSReader<T>(this->init_dr(readerQos.get()));
        cyclone::Qos writerQos;
        // The duration is the longest a reliable write may block when the writer has no room for
        // another sample.
        dds_qset_reliability(writerQos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        dds_qset_history(writerQos.get(), DDS_HISTORY_KEEP_LAST, 16);
        dds_qset_latency_budget(writerQos.get(), 0);
        writer = cyclone::DDSWriter<T>(this->init_dw(writerQos.get()));
        // Becomes true while the reader holds samples not yet read. The wait set wakes on it, and
        // take_each is given the same condition, so what wakes the serving thread is also what it
        // takes.
        unread = cyclone::make_read_condition(reader, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE |
                                                 DDS_ANY_INSTANCE_STATE);
    }

    bool ready() const { return this->topic && reader && writer && unread; }

    // Declared in this order so that the read condition is destroyed before the reader it was made
    // from.
    cyclone::DDSReader<T> reader;
    cyclone::DDSWriter<T> writer;
    cyclone::Entity unread;
};

bool same(const dds_guid_t& a, const dds_guid_t& b)
{
    return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

// The host a path names and the parameter key after it ("/card/...").
bool splitPath(const std::string& path, std::string& host, std::string& key)
{
    // The slash stays with the key: "hostA/card/temp" gives host "hostA" and key "/card/temp".
    // Without a slash the outputs are left untouched and the result is false.
    const std::string::size_type slash = path.find('/');
    if (slash == std::string::npos)
        return false;
    host = path.substr(0, slash);
    key = path.substr(slash);
    return true;
}

// Joins with commas between the entries and none at the ends: {"a", "b"} becomes "a,b".
std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i)
        out += (i == 0 ? "" : ",") + texts[i];
    return out;
}

// An array of texts, or false.
bool textsOf(const pilk::Object& value, std::vector<std::string>& texts)
{
    if (value.type() != pilk::arrayType)
        return false;
    // An empty array passes with no texts added. On false, texts may already hold the entries
    // before the one that was not a text.
    for (unsigned i = 0; i < value.length(); ++i) {
        if (value.get(i).type() != pilk::stringType)
            return false;
        texts.push_back(value.get(i).str());
    }
    return true;
}

ConfigurationValue errorValue(std::int32_t code, const std::string& message)
{
    ConfigurationValue value;
    Error error;
    error.errorCode = code;
    error.errorMessage = message;
    value.errorValue(error);
    return value;
}

// A parameter's value as the controller sends it: a list of texts as one
// comma-separated sequence (a directory: its subdirectories without their
// '/'), anything else as the driver's own conversion writes it.
ConfigurationValue answerValue(const pilk::Object& value, bool directory)
{
    std::vector<std::string> texts;
    if (textsOf(value, texts)) {
        // Plain parameters among the entries are dropped, and so is a lone "/", which would leave
        // an empty name: {"card/", "name", "/"} becomes just "card".
        if (directory) {
            std::vector<std::string> names;
            for (const std::string& entry : texts)
                if (entry.size() > 1 && entry.back() == '/')
                    names.push_back(entry.substr(0, entry.size() - 1));
            texts.swap(names);
        }
        ConfigurationValue sequence;
        sequence.sequenceValue(joined(texts));
        return sequence;
    }
    return create_value(value);
}

// Turns a received value into its recorded form. A Get value carries no content, so its flag is
// kept; an error is stored as an object with code and message.
DdsRequestRecord::Value recordedValue(const ConfigurationValue& value)
{
    DdsRequestRecord::Value out;
    out.kind = value._d();
    switch (value._d()) {
    case ConfigurationTypeGet:
        out.value = pilk::Object(value.getValue());
        break;
    case ConfigurationTypeError: {
        out.value["code"] = pilk::Object(value.errorValue().errorCode);
        out.value["message"] = pilk::Object(value.errorValue().errorMessage);
        break;
    }
    default:
        try {
            out.value = extract_value(value);
        } catch (const std::exception&) {
            // A value that cannot be converted is recorded as an empty object under its kind,
            // because an exception here would leave the serving thread's callback before the
            // request is answered.
            out.value = pilk::Object();
        }
    }
    return out;
}

pilk::Object textArray(const std::vector<std::string>& texts)
{
    return pilkStrings(texts);
}

std::vector<std::string> textsIn(const pilk::Object& value)
{
    std::vector<std::string> texts;
    for (unsigned i = 0; value.type() == pilk::arrayType && i < value.length(); ++i)
        texts.push_back(value.get(i).str());
    return texts;
}

} // namespace

// ---- records ----------------------------------------------------------------------

pilk::Object recordValue(const DdsRequestRecord& record)
{
    pilk::Object out;
    out["kind"] = pilk::Object("request");
    out["host"] = pilk::Object(record.host);
    // Widened to long long because a 32-bit unsigned number can exceed the range of a 32-bit int:
    // 4294967295 would not survive the narrower type. requestRecord narrows it again.
    out["seq"] = pilk::Object(static_cast<long long>(record.sequenceNum));
    out["targets"] = textArray(record.targets);
    out["paths"] = textArray(record.paths);
    pilk::Object values;
    // Sized first, so that the loop fills existing elements by index and an empty record still
    // yields an array.
    values.length(static_cast<unsigned>(record.values.size()));
    for (unsigned i = 0; i < record.values.size(); ++i) {
        values[i]["kind"] = pilk::Object(record.values[i].kind);
        values[i]["value"] = record.values[i].value;
    }
    out["values"] = values;
    return out;
}

pilk::Object recordValue(const DdsHandshakeRecord& record)
{
    pilk::Object out;
    out["kind"] = pilk::Object("handshake");
    out["host"] = pilk::Object(record.host);
    out["source"] = pilk::Object(record.source);
    out["body"] = pilk::Object(record.body);
    return out;
}

// Gives an empty text for anything but an object with a text under "kind", so a reader can test a
// value before choosing requestRecord or handshakeRecord.
std::string recordKind(const pilk::Object& value)
{
    if (value.type() != pilk::objectType)
        return std::string();
    pilk::Object copy = value;
    const pilk::Object& kind = copy["kind"];
    return kind.type() == pilk::stringType ? kind.str() : std::string();
}

// The inverse of recordValue for requests. It expects the keys written there and does not check
// "kind", so the caller establishes that first with recordKind.
DdsRequestRecord requestRecord(const pilk::Object& value)
{
    pilk::Object v = value;
    DdsRequestRecord record;
    record.host = v["host"].str();
    record.sequenceNum = static_cast<std::uint32_t>(static_cast<long long>(v["seq"]));
    record.targets = textsIn(v["targets"]);
    record.paths = textsIn(v["paths"]);
    pilk::Object& values = v["values"];
    for (unsigned i = 0; i < values.length(); ++i) {
        DdsRequestRecord::Value one;
        one.kind = static_cast<int>(values[i]["kind"]);
        one.value = values[i]["value"];
        record.values.push_back(one);
    }
    return record;
}

DdsHandshakeRecord handshakeRecord(const pilk::Object& value)
{
    pilk::Object v = value;
    DdsHandshakeRecord record;
    record.host = v["host"].str();
    record.source = v["source"].str();
    record.body = v["body"].str();
    return record;
}

std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    // The unsigned type matters: a byte above 127 held in a signed char would shift to a negative
    // index. The byte 0xa7 gives digits[10] and digits[7], "a7".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool fromHex(const std::string& hex, std::string& bytes)
{
    // Only lowercase letters count as digits, matching what toHex writes; an uppercase "A7" is
    // refused.
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    // An odd length is refused before bytes is cleared, whereas a bad digit further on leaves the
    // bytes decoded up to it. Callers should use bytes only after true.
    if (hex.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]);
        const int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// ---- the controller -----------------------------------------------------------------

struct DdsController::Topics
{
    Topics(int domain, const std::string& address) : client(domain, address)
    {
        if (client.participant() <= 0)
            throw std::runtime_error("no DDS participant on domain " + std::to_string(domain) +
                                     " at " + address);
        // The handshake topic's QoS is the driver's: the topic QoS must agree.
        cyclone::Qos messageQos;
        setHandshakeTopicQos(messageQos.get());
        messages = std::make_unique<Endpoints<Message>>(client.participant(),
                                                        ddsNames::kMessageTopic, messageQos.get());
        requests = std::make_unique<Endpoints<QXVConfiguration>>(
            client.participant(), ddsNames::kConfigurationTopic, nullptr);
        chassisData = std::make_unique<ChassisDataWriter>(client.participant());
        wake = cyclone::Entity(dds_create_guardcondition(client.participant()));
        waitSet = std::make_unique<cyclone::WaitSet>(client.participant());
        // Checked together after all are made; a throw here destroys the members already built,
        // and no thread has been started yet.
        if (!messages->ready() || !requests->ready() || !chassisData->ready() || !wake ||
            !*waitSet)
            throw std::runtime_error("DDS entities of the controller could not be made");
        waitSet->attach(messages->unread.get());
        waitSet->attach(requests->unread.get());
        // Lets stop() end a wait at once instead of leaving it to run out.
        waitSet->attach(wake.get());
    }

    DDSClient client;
    std::unique_ptr<Endpoints<Message>> messages;
    std::unique_ptr<Endpoints<QXVConfiguration>> requests;
    std::unique_ptr<ChassisDataWriter> chassisData;
    cyclone::Entity wake;
    std::unique_ptr<cyclone::WaitSet> waitSet;
};

// One queued answer. The handshake flag says which of reply and response is written, and on which
// topic; asker is meaningful only when askerKnown is true.
struct DdsController::Answer
{
    bool handshake = false;
    Message reply;
    QXVConfiguration response;
    bool askerKnown = false;
    dds_guid_t asker{};
};

DdsController::DdsController(int domain, const std::string& address)
    : topics_(std::make_unique<Topics>(domain, address))
{
    // Started in the constructor body, when every member is already initialised, since serve()
    // uses the queue, the mutex and the stop flag right away.
    server_ = std::thread([this] { serve(); });
}

DdsController::~DdsController()
{
    stop();
}

void DdsController::stop()
{
    // The exchange lets one caller do the teardown and makes later calls, the destructor's
    // included, return at once.
    if (stopping_.exchange(true))
        return;
    // The order matters: the publisher and the serving thread both use topics_, so both are joined
    // before it is reset. The guard condition must be raised before the second join, or the wait
    // could last its full period.
    stopPublishing();
    if (topics_)
        dds_set_guardcondition(topics_->wake.get(), true);
    if (server_.joinable())
        server_.join();
    topics_.reset();
}

// The reference stays valid as more hosts are added, because the map owns the models through
// pointers and none is removed. Adding a host does not put it under DDS control; a handshake does
// that.
CardModel& DdsController::host(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<CardModel>& model = hosts_[name];
    if (!model)
        model = std::make_unique<CardModel>();
    return *model;
}

void DdsController::setFault(const std::string& host, const std::string& key,
                             const DdsFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A second fault for the same host and key replaces the first.
    faults_[{host, key}] = fault;
}

void DdsController::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    // Armed handshake failures go too, but hosts already under DDS control stay so.
    failHandshake_.clear();
}

void DdsController::failHandshakeOnce(const std::string& host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failHandshake_.insert(host);
}

std::vector<DdsRequestRecord> DdsController::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<DdsHandshakeRecord> DdsController::handshakes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
}

void DdsController::clearRecords()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    handshakes_.clear();
}

void DdsController::record(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

bool DdsController::publishChassisData(const std::vector<std::string>& chassis, double rate,
                                       unsigned count, unsigned readers)
{
    std::lock_guard<std::mutex> lock(publishMutex_);
    // stop() sets stopping_ before stopPublishing takes this lock, so a run started just before is
    // ended there and one asked for afterwards is refused.
    if (publishing_ || stopping_)
        return false;
    // A finished run's thread still has to be joined before publisher_ can be assigned. Joining
    // under the lock cannot deadlock: publishing_ was cleared as the run's last step under this
    // same lock, so the thread needs it no more.
    if (publisher_.joinable())
        publisher_.join();
    publishing_ = true;
    written_ = 0;
    stopPublishing_ = false;
    publisher_ = std::thread([this, chassis, rate, count, readers] {
        publish(chassis, rate, count, readers);
    });
    return true;
}

void DdsController::publish(std::vector<std::string> chassis, double rate, unsigned count,
                            unsigned readers)
{
    const ChassisDataWriter& data = *topics_->chassisData;
    while (data.readers() < readers && !stopPublishing_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock starts once the readers are there, so waiting for them does not make the first
    // rounds hurry to catch up.
    const auto start = Clock::now();
    for (unsigned round = 0; round < count && !stopPublishing_; ++round) {
        for (const std::string& address : chassis) {
            data.write(address, round);
            std::lock_guard<std::mutex> lock(publishMutex_);
            ++written_;
        }
        if (rate > 0) {
            // Woken by stopPublishing: a slow run must not hold a stop for
            // up to a round's period.
            std::unique_lock<std::mutex> lock(publishMutex_);
            // Each deadline counts from the start rather than from the previous round, so delays
            // do not add up: at rate 20, round 0 waits until 50 ms and round 1 until 100 ms. A
            // round that is already late goes on without waiting.
            published_.wait_until(lock,
                                  start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>((round + 1) / rate)),
                                  [this] { return stopPublishing_.load(); });
        }
    }
    std::lock_guard<std::mutex> lock(publishMutex_);
    publishing_ = false;
    published_.notify_all();
}

long long DdsController::waitPublished(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(publishMutex_);
    // A run cut short also counts as ended, and the result is then the samples written so far.
    // With no run ever started it returns 0 at once.
    if (!published_.wait_for(lock, timeout, [this] { return !publishing_; }))
        return -1;
    return static_cast<long long>(written_);
}

void DdsController::stopPublishing()
{
    std::thread ending;
    {
        // Set under the lock the run waits with, so its wait cannot miss it.
        std::lock_guard<std::mutex> lock(publishMutex_);
        stopPublishing_ = true;
        // Moved out under the lock but joined without it, because the run needs the lock to count
        // samples and to finish. After the move no other caller can join the same thread.
        ending = std::move(publisher_);
    }
    published_.notify_all();
    if (ending.joinable())
        ending.join();
}

void DdsController::serve()
{
    while (!stopping_) {
        // With nothing queued the loop still wakes each second; otherwise it sleeps until the
        // earliest answer is due. An answer already overdue would give a negative time, hence the
        // floor of zero.
        std::chrono::nanoseconds wait = std::chrono::seconds(1);
        if (!due_.empty())
            wait = std::max(std::chrono::nanoseconds(0),
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                due_.begin()->first - Clock::now()));
        topics_->waitSet->wait(wait);
        bool woken = false;
        // Taking the guard condition also resets it, so it does not keep waking the loop.
        dds_take_guardcondition(topics_->wake.get(), &woken);
        if (stopping_)
            break;
        takeCommands();
        takeRequests();
        // Sent after taking, so an answer due immediately leaves in the same pass that read its
        // request.
        sendDue();
    }
}

void DdsController::takeCommands()
{
    Endpoints<Message>& messages = *topics_->messages;
    messages.reader.take_each(
        [&](const wire::Message& sample, const dds_sample_info_t& info) {
            if (!info.valid_data)
                return;
            Message command;
            from_wire(sample, command);
            // Other bodies on the topic, such as replies from other controllers, are passed over.
            if (command.messageBody != kResetCommand)
                return;
            auto answer = std::make_unique<Answer>();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!hosts_.count(command.targetLogicalNodeID))
                    return;
                handshakes_.push_back(
                    {command.targetLogicalNodeID, command.sourceLogicalNodeID, command.messageBody});
                // Erasing disarms the failure as it is used, so the next command to the host
                // succeeds. A failed handshake also removes the host from DDS control, even if an
                // earlier one had granted it.
                const bool fail = failHandshake_.erase(command.targetLogicalNodeID) != 0;
                answer->reply.messageBody = fail ? kReplyFailure : kReplySuccess;
                if (fail)
                    controlled_.erase(command.targetLogicalNodeID);
                else
                    controlled_.insert(command.targetLogicalNodeID);
            }
            answer->handshake = true;
            answer->reply.targetLogicalNodeID = command.sourceLogicalNodeID;
            answer->reply.sourceLogicalNodeID = command.targetLogicalNodeID;
            answer->reply.fragmentNumber = 1;
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            answer->reply.time.seconds = static_cast<std::uint32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now).count());
            answer->askerKnown =
                cyclone::publication_participant(messages.reader, info.publication_handle, answer->asker);
            // Queued as due now rather than written here, so replies share the wait for the asker
            // in sendDue.
            due_.emplace(Clock::now(), std::move(answer));
        },
        messages.unread.get());
}

void DdsController::takeRequests()
{
    Endpoints<QXVConfiguration>& requests = *topics_->requests;
    requests.reader.take_each(
        [&](const wire::QXVConfiguration& sample, const dds_sample_info_t& info) {
            if (!info.valid_data || sample.type != QXVConfigurationRequest)
                return;
            QXVConfiguration request;
            from_wire(sample, request);

            auto answer = std::make_unique<Answer>();
            QXVConfiguration& response = answer->response;
            response.hosts = request.hosts;
            response.sequenceNum = request.sequenceNum;
            response.type = QXVConfigurationResponse;
            auto due = Clock::now();
            // A fault that changes how the answer is sent rather than what
            // it holds; the first one met counts.
            std::optional<DdsFault> shape;
            {
                // Held while all paths are worked through, so one request sees a single set of
                // faults and control state.
                std::lock_guard<std::mutex> lock(mutex_);
                auto model = hosts_.find(request.hosts);
                if (model == hosts_.end())
                    return; // another controller's host
                // Recorded before the control check and the faults, so requests that go unanswered
                // show up as well.
                if (recording_) {
                    DdsRequestRecord record;
                    record.host = request.hosts;
                    record.sequenceNum = request.sequenceNum;
                    record.targets = request.targets;
                    record.paths = request.path;
                    for (const ConfigurationValue& value : request.values)
                        record.values.push_back(recordedValue(value));
                    requests_.push_back(std::move(record));
                }
                if (!controlled_.count(request.hosts))
                    return; // not under DDS control: requests go unanswered

                // A fault on the exact key wins over one on "*". The pointer refers into faults_
                // and is good only while the mutex is held.
                auto faultOf = [&](const std::string& key) -> const DdsFault* {
                    auto exact = faults_.find({request.hosts, key});
                    if (exact != faults_.end())
                        return &exact->second;
                    auto any = faults_.find({request.hosts, "*"});
                    return any != faults_.end() ? &any->second : nullptr;
                };

                const bool read =
                    request.values.empty() ||
                    (request.values.size() == 1 && request.values[0]._d() == ConfigurationTypeGet);
                for (std::size_t p = 0; p < request.path.size(); ++p) {
                    std::string host;
                    std::string key;
                    if (!splitPath(request.path[p], host, key) || host != request.hosts)
                        continue;
                    if (const DdsFault* fault = faultOf(key)) {
                        switch (fault->kind) {
                        case DdsFault::Kind::Silent:
                            // Drops the whole response, including values for other paths of the
                            // request; writes to paths before this one have already been applied.
                            return;
                        case DdsFault::Kind::Late:
                            // With several late keys the longest delay counts, not the sum: 100 ms
                            // and 300 ms give 300 ms. The path then still gets its normal value.
                            due = std::max(due, Clock::now() +
                                                    std::chrono::milliseconds(fault->delayMs));
                            break;
                        case DdsFault::Kind::Error:
                            response.values.push_back(errorValue(fault->code, fault->message));
                            continue;
                        default:
                            if (!shape)
                                shape = *fault;
                        }
                    }
                    CardModel& cards = *model->second;
                    if (read) {
                        CardModel::Param param;
                        bool directory = !key.empty() && key.back() == '/';
                        bool found = cards.find(key, param);
                        // A directory asked for without its trailing slash is found on this second
                        // try: "/card" missing leads to "/card/", which is then answered as a
                        // directory.
                        if (!found && !directory) {
                            found = cards.find(key + "/", param);
                            directory = found;
                        }
                        response.values.push_back(
                            found ? answerValue(param.value, directory)
                                  : errorValue(404, "Not Found: " + request.path[p]));
                        continue;
                    }
                    // Values pair with the paths, or one value goes to all.
                    const std::size_t count = request.values.size();
                    // With three paths, three values pair up and one value goes to all three,
                    // while two values give an Error 400 for each path. Pairing uses the position
                    // in the request, so paths naming another host still take up their place.
                    if (count != request.path.size() && count != 1) {
                        response.values.push_back(errorValue(400, "mismatched argument sizes"));
                        continue;
                    }
                    pilk::Object value;
                    try {
                        value = extract_value(request.values[count == 1 ? 0 : p]);
                    } catch (const std::exception& e) {
                        response.values.push_back(errorValue(400, e.what()));
                        continue;
                    }
                    // Success adds no value, so a request whose writes all succeed is answered
                    // with an empty list.
                    switch (cards.write(key, value)) {
                    case CardModel::Write::Done:
                        break;
                    case CardModel::Write::Missing:
                        response.values.push_back(errorValue(404, "Not Found: " + request.path[p]));
                        break;
                    case CardModel::Write::ReadOnly:
                        response.values.push_back(
                            errorValue(405, "Read-only parameter: " + request.path[p]));
                        break;
                    }
                }
            }
            answer->askerKnown =
                cyclone::publication_participant(requests.reader, info.publication_handle, answer->asker);
            if (!shape) {
                due_.emplace(due, std::move(answer));
                return;
            }
            // Counted from the possibly delayed due time: a Late fault of 100 ms and a Twice fault
            // of 50 ms on different keys send at 100 ms and 150 ms.
            const auto later = due + std::chrono::milliseconds(shape->delayMs);
            // The copy is altered and goes first, while the original stays as the true answer. For
            // equal due times the multimap keeps insertion order, so a Twice fault without delay
            // still sends both.
            auto odd = std::make_unique<Answer>(*answer);
            switch (shape->kind) {
            case DdsFault::Kind::Twice:
                due_.emplace(due, std::move(odd));
                due_.emplace(later, std::move(answer));
                return;
            case DdsFault::Kind::ForeignHost:
                odd->response.hosts = shape->host;
                break;
            default: // StaleSequence
                // A request numbered 7 is first answered as 6, which its sender should not accept
                // as the answer to 7.
                odd->response.sequenceNum = response.sequenceNum - 1;
                break;
            }
            due_.emplace(due, std::move(odd));
            if (shape->delayMs > 0)
                due_.emplace(later, std::move(answer));
        },
        requests.unread.get());
}

// Waits until the writer for this kind of answer has met the asker. The two lists are separate
// because each writer is matched on its own: having met one says nothing about the other.
bool DdsController::reachable(const dds_guid_t& asker, bool handshake)
{
    std::vector<dds_guid_t>& met = handshake ? metCommanders_ : metRequesters_;
    for (const dds_guid_t& known : met)
        if (same(known, asker))
            return true;
    const bool meets =
        handshake ? cyclone::wait_for_participant(nullptr, &topics_->messages->writer, asker, kMeetAsker)
                  : cyclone::wait_for_participant(nullptr, &topics_->requests->writer, asker, kMeetAsker);
    // Only a success is remembered, so later answers to this asker skip the wait, while one that
    // was not met is waited for again, up to kMeetAsker each time.
    if (meets)
        met.push_back(asker);
    return meets;
}

void DdsController::sendDue()
{
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now && !stopping_) {
        // Moved out and erased before the wait below, so the queue no longer holds an answer that
        // is being sent.
        std::unique_ptr<Answer> answer = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        // An answer written before the controller's writer has met the
        // asker would be lost: the topics are volatile.
        if (answer->askerKnown)
            reachable(answer->asker, answer->handshake);
        // Written even when the wait ran out or the asker is unknown; the wait improves the chance
        // of delivery but does not decide whether to send.
        if (answer->handshake)
            topics_->messages->writer.write(answer->reply);
        else
            topics_->requests->writer.write(answer->response);
    }
}

} // namespace sim
