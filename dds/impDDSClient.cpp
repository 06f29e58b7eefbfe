#include "dds/impDDSClient.h"

#include "dds/ddsConversions.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/internalException.h"
#include "framework/resourceStrings.h"
#include "framework/textSplit.h"
#include "values/client.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using ddsNames::kReplyFailure;
using ddsNames::kReplySuccess;
using ddsNames::kResetCommand;

ProcessDefault<DDSWaits>& defaultWaitsRecord()
{
    static ProcessDefault<DDSWaits> waits;
    return waits;
}

template <typename List>
bool holds(const List& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The host a path names: its text before the first '/'; a path without
// '/' names none.
bool hostOf(const std::string& path, std::string& host)
{
    const std::string::size_type slash = path.find('/');
    if (slash == std::string::npos)
        return false;
    host = path.substr(0, slash);
    return true;
}

// The participants of this process whose handshake is under way. Their
// handshake readers and writers meet each other locally at once, long
// before any controller has been discovered: a start-up wait that another
// driver object's endpoints end would send the command while no controller
// reads it yet, and the command would be lost.
std::mutex& handshakingMutex()
{
    static std::mutex m;
    return m;
}

std::vector<dds_guid_t>& handshaking()
{
    static std::vector<dds_guid_t> participants;
    return participants;
}

std::vector<dds_guid_t> handshakingNow()
{
    std::lock_guard<std::mutex> lock(handshakingMutex());
    return handshaking();
}

// Notes a participant as handshaking for the life of this object.
class Handshaking
{
public:
    explicit Handshaking(dds_entity_t participant)
    {
        known_ = dds_get_guid(participant, &guid_) == DDS_RETCODE_OK;
        if (!known_)
            return;
        std::lock_guard<std::mutex> lock(handshakingMutex());
        handshaking().push_back(guid_);
    }
    ~Handshaking()
    {
        if (!known_)
            return;
        std::lock_guard<std::mutex> lock(handshakingMutex());
        std::vector<dds_guid_t>& all = handshaking();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (std::memcmp(it->v, guid_.v, sizeof guid_.v) == 0) {
                all.erase(it);
                break;
            }
    }
    Handshaking(const Handshaking&) = delete;
    Handshaking& operator=(const Handshaking&) = delete;

private:
    dds_guid_t guid_{};
    bool known_ = false;
};

std::vector<pilk::Object> valuesOf(const std::deque<pilk::Object>& values)
{
    return std::vector<pilk::Object>(values.begin(), values.end());
}

// The handshake's node messages: the topic "Message" (volatile, reliable,
// keeping the last sample of each node) with a publisher and a subscriber
// of its own; the reader reads "FilteredMessage", the messages addressed
// to this node. Every entity goes with the object.
class HandshakeTopic : public DDSTypedTopic<Message>
{
    // Declared before the reader, which goes first: the filter reads the
    // node id while the reader exists.
    cyclone::Qos topicQos;
    std::string node;
    cyclone::Entity filtered;

public:
    HandshakeTopic(dds_entity_t domainParticipant, std::string nodeName) : node(std::move(nodeName))
    {
        participant = domainParticipant;
        name = ddsNames::kMessageTopic;
        register_type();
        setHandshakeTopicQos(topicQos.get());
        init_topic(topicQos.get());
        init_sub_pub(nullptr, nullptr);
        // The writer takes its QoS from the topic. The reader has the
        // default reader QoS, set in full so that nothing of the topic's
        // reaches it: best-effort matches a controller's reliable writer and
        // its best-effort one alike, where a reliable reader would never
        // meet the latter. Neither meets the other: a match must be a
        // peer's, and this node's own command is never read as a reply (a
        // host may carry this node's id).
        cyclone::Qos readerQos;
        dds_qset_durability(readerQos.get(), DDS_DURABILITY_VOLATILE);
        dds_qset_reliability(readerQos.get(), DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(readerQos.get(), DDS_HISTORY_KEEP_LAST, 1);
        dds_qset_ignorelocal(readerQos.get(), DDS_IGNORELOCAL_PARTICIPANT);
        reader = cyclone::DDSReader<Message>(init_dr(readerQos.get()));
        cyclone::Qos writerQos;
        dds_qset_ignorelocal(writerQos.get(), DDS_IGNORELOCAL_PARTICIPANT);
        writer = cyclone::DDSWriter<Message>(init_dw(writerQos.get()));
    }

    cyclone::DDSReader<Message> reader;
    cyclone::DDSWriter<Message> writer;

protected:
    using DDSTypedTopic<Message>::init_dr;
    cyclone::Entity init_dr(const dds_listener_t* listener, const dds_qos_t* qos) override
    {
        filtered = cyclone::make_filtered_topic(participant, *type, name, topicQos.get(), &addressedHere,
                                       &node);
        return cyclone::Entity(dds_create_reader(subscriber.get(), filtered.get(), qos, listener));
    }

private:
    static bool addressedHere(const void* sample, void* node)
    {
        return wire_text(static_cast<const wire::Message*>(sample)->targetLogicalNodeID) ==
               *static_cast<const std::string*>(node);
    }
};

} // namespace

// ---- construction -------------------------------------------------------------------

DDSClientManager::DDSClientManager(ImpLumoInherent* driver)
    : ClientManager(driver), waits_(defaultWaits())
{
    requestTimeout = waits_.request;
    client = std::make_unique<DDSClient>(owner->options.ddsDomainId,
                                         owner->options.ddsNetworkInterface);
    if (client->participant() <= 0)
        owner->errorManager.raise(tamberCodes::kInternalError, "DDS failed to initialize");
    configurationTopic = std::make_unique<DDSConfigurationTopic>(client->participant());
    if (!configurationTopic->ready())
        owner->errorManager.raise(tamberCodes::kInternalError, "DDS failed to initialize");
}

DDSClientManager::~DDSClientManager() = default;

void DDSClientManager::setWaits(const DDSWaits& waits)
{
    waits_ = waits;
    requestTimeout = waits.request;
}

void DDSClientManager::setDefaultWaits(const DDSWaits& waits)
{
    defaultWaitsRecord().set(waits);
}

DDSWaits DDSClientManager::defaultWaits()
{
    return defaultWaitsRecord().get();
}

// ---- groups ---------------------------------------------------------------------------

void DDSClientManager::Disconnect()
{
    clearDiscovery();
    groups.clear();
}

int DDSClientManager::addGroup(std::deque<std::string> const& paths)
{
    DDSGroup added;
    for (const std::string& path : paths) {
        std::string host;
        if (hostOf(path, host) && !holds(added.targets, host))
            added.targets.push_back(host);
    }
    added.paths = paths;
    groups.push_back(std::move(added));
    return static_cast<int>(groups.size()) - 1;
}

const DDSGroup& DDSClientManager::group(int index) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= groups.size())
        owner->errorManager.raise(tamberCodes::kInternalError, "No group " + std::to_string(index));
    return groups[static_cast<std::size_t>(index)];
}

std::deque<std::string> DDSClientManager::getGroup(int index)
{
    return group(index).paths;
}

DDSGroup DDSClientManager::append_path(const DDSGroup& group, const std::string& suffix)
{
    DDSGroup out;
    out.targets = group.targets;
    out.paths = withSuffix(group.paths, suffix);
    return out;
}

DDSGroup DDSClientManager::append_paths(const DDSGroup& group,
                                        const std::deque<std::string>& suffixes)
{
    DDSGroup out;
    out.targets = group.targets;
    for (const std::string& path : group.paths)
        for (const std::string& suffix : suffixes)
            out.paths.push_back(path + suffix);
    return out;
}

// ---- the exchange -----------------------------------------------------------------------

std::vector<std::string> DDSClientManager::currentTargets() const
{
    // Hosts enabled by an earlier discovery are asked only when this
    // discovery names them too.
    std::vector<std::string> targets;
    for (const std::string& host : ddsEnabledHosts)
        if (holds(hostList, host) && !holds(targets, host))
            targets.push_back(host);
    return targets;
}

std::string DDSClientManager::nodeId() const
{
    return !owner->options.ddsNetworkInterface.empty() ? owner->options.ddsNetworkInterface
                                                        : ownAddress;
}

template <typename Step>
void DDSClientManager::mapped(Step&& step) const
{
    try {
        step();
    } catch (const DDSRemoteException& e) {
        handleDDSRemoteException(e);
    } catch (const DDSTimeoutException&) {
        owner->errorManager.raise(tamberCodes::kTimeout, tamberTexts::kTimeout);
    } catch (const DDSException& e) {
        // A failure without a code of its own (a value that cannot be read,
        // an answer of the wrong shape) is an internal error with its text:
        // code 0 would read "Success".
        const int failure = e.code != 0 ? e.code : tamberCodes::kInternalError;
        owner->errorManager.raise(failure, e.what());
    }
}

namespace {

std::int32_t remoteCode(const wire::ConfigurationValue& value)
{
    return value._u.errorValue.errorCode;
}

} // namespace

const wire::ConfigurationValue* DDSClientManager::reportedError(
    const std::vector<const wire::ConfigurationValue*>& values) const
{
    // A positive code of the driver's tables is raised as a warning; every
    // other code (0, a status, a negative code) reaches the host as an error.
    const wire::ConfigurationValue* first = nullptr;
    for (const wire::ConfigurationValue* value : values) {
        if (value->_d != ConfigurationTypeError)
            continue;
        const int code = remoteCode(*value);
        if (code <= 0 || !owner->errorManager.knowsCode(code))
            return value;
        if (first == nullptr)
            first = value;
    }
    return first;
}

namespace {

void requireSomethingToSend(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths)
{
    // Nothing would be awaited: a write would "succeed" and a read leave
    // the caller's value as it was.
    if (targets.empty())
        throw pilk::EmptyTransfer("no DDS host to send the request to");
    if (paths.empty())
        throw pilk::EmptyTransfer(pilk::kEmptyArgumentsText);
}

} // namespace

void DDSClientManager::send(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths,
                            const std::vector<pilk::Object>& values)
{
    requireSomethingToSend(targets, paths);
    mapped([&] {
        QXVConfiguration request = create_msg(targets, paths, values);
        const QXVConfigurationHandlePtr handle =
            configurationTopic->exchange(request, requestTimeout);
        std::vector<const wire::ConfigurationValue*> answers;
        for (std::size_t i = 0; i < handle->size(); ++i) {
            const wire::ValuesSeq& sequence = handle->response(i).values;
            for (std::uint32_t v = 0; v < sequence._length; ++v)
                answers.push_back(&sequence._buffer[v]);
        }
        if (const wire::ConfigurationValue* error = reportedError(answers))
            throw DDSRemoteException(error->_u.errorValue.errorMessage != nullptr
                                         ? error->_u.errorValue.errorMessage
                                         : "",
                                     remoteCode(*error));
    });
}

void DDSClientManager::read(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths, pilk::Object& value)
{
    requireSomethingToSend(targets, paths);
    mapped([&] {
        QXVConfiguration request = create_msg(targets, paths, std::vector<pilk::Object>());
        configurationTopic->get(request, requestTimeout, value);
    });
}

void DDSClientManager::read(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths,
                            std::deque<pilk::Object>& values)
{
    requireSomethingToSend(targets, paths);
    mapped([&] {
        QXVConfiguration request = create_msg(targets, paths, std::vector<pilk::Object>());
        const QXVConfigurationHandlePtr handle =
            configurationTopic->exchange(request, requestTimeout);

        // Each host answers one value per path that names it, in request
        // order; the values go back in the order of the paths, whatever
        // order the hosts answered in.
        std::vector<std::string> hosts(handle->size());
        std::vector<std::uint32_t> next(handle->size(), 0);
        for (std::size_t i = 0; i < handle->size(); ++i) {
            hosts[i] = handle->host(i);
            std::size_t named = 0;
            std::string host;
            for (const std::string& path : paths)
                named += hostOf(path, host) && host == hosts[i];
            const std::uint32_t answered = handle->response(i).values._length;
            if (answered != named)
                throw DDSException("Host " + hosts[i] + " answered " + std::to_string(answered) +
                                   " values for " + std::to_string(named) + " paths");
        }
        std::vector<const wire::ConfigurationValue*> answers;
        for (const std::string& path : paths) {
            std::string host;
            if (!hostOf(path, host))
                continue;
            const auto at = std::find(hosts.begin(), hosts.end(), host);
            if (at == hosts.end())
                continue;
            const std::size_t i = static_cast<std::size_t>(at - hosts.begin());
            answers.push_back(&handle->response(i).values._buffer[next[i]++]);
        }
        // A card's error after another card's warning is the one reported:
        // it is read out first (extract_value throws it).
        if (const wire::ConfigurationValue* error = reportedError(answers)) {
            const auto firstError =
                std::find_if(answers.begin(), answers.end(), [](const wire::ConfigurationValue* v) {
                    return v->_d == ConfigurationTypeError;
                });
            if (*firstError != error)
                extract_value(*error);
        }
        std::deque<pilk::Object> read;
        for (const wire::ConfigurationValue* answer : answers)
            read.push_back(extract_value(*answer));
        for (pilk::Object& v : read)
            values.push_back(std::move(v));
    });
}

[[noreturn]] void DDSClientManager::handleDDSRemoteException(const DDSRemoteException& e) const
{
    const int remote = e.code;
    if (remote == 404 || remote == 405)
        throw pilk::BadTransfer(e.what(), remote);
    // Code 0 would be raised as "Success"; the host reported a failure.
    if (remote == 0)
        owner->errorManager.raise(tamberCodes::kNetworkError, e.what());
    // A positive code that is none of the driver's (a status such as 500)
    // would be raised as a warning with no text; it is a failed transfer,
    // as the same status over HTTP is.
    if (remote > 0 && !owner->errorManager.knowsCode(remote))
        throw pilk::BadTransfer(e.what(), remote);

    const std::string text = e.what();
    std::string message;
    try {
        // The arguments of the code's text stand in parentheses after
        // "args"; without them the whole text is cut at its commas.
        std::string inner = text;
        const std::string::size_type args = text.find("args");
        if (args != std::string::npos) {
            const std::string::size_type open = text.find('(', args);
            if (open != std::string::npos) {
                const std::string::size_type close = text.find(')', open);
                inner = close != std::string::npos ? text.substr(open + 1, close - open - 1)
                                                   : text.substr(open + 1);
            }
        }
        std::vector<std::string> pieces = splitText<std::vector<std::string>>(inner, ',');
        pieces.resize(5);
        message = owner->errorManager.populateErrorString(remote, pieces[0], pieces[1],
                                                          pieces[2], pieces[3], pieces[4]);
    } catch (const std::exception&) {
        message = owner->errorManager.populateErrorString(remote, text);
    }
    throw InternalException(remote, message);
}

// ---- get and put ------------------------------------------------------------------------

void DDSClientManager::get(std::string const& path, pilk::Object& value)
{
    read(currentTargets(), {path}, value);
}

void DDSClientManager::get(std::string const& path, std::deque<pilk::Object>& values)
{
    read(currentTargets(), {path}, values);
}

void DDSClientManager::get(std::deque<std::string>& paths, std::deque<pilk::Object>& values)
{
    read(currentTargets(), paths, values);
}

void DDSClientManager::get(int index, std::string const& suffix, std::deque<pilk::Object>& values)
{
    const DDSGroup request = append_path(group(index), suffix);
    read(request.targets, request.paths, values);
}

void DDSClientManager::get(int index, std::string const& card, std::string const& suffix,
                           pilk::Object& value)
{
    const DDSGroup& chosen = group(index);
    std::deque<std::string> paths;
    for (const std::string& path : chosen.paths)
        if (matchesCard(path, card))
            paths.push_back(path + suffix);
    read(chosen.targets, paths, value);
}

void DDSClientManager::get(int index, std::deque<std::string>& suffixes,
                           std::deque<pilk::Object>& values)
{
    const DDSGroup request = append_paths(group(index), suffixes);
    read(request.targets, request.paths, values);
}

void DDSClientManager::put(std::string const& path, pilk::Object const& value)
{
    send(currentTargets(), {path}, {value});
}

void DDSClientManager::put(std::string const& path, std::deque<pilk::Object>& values)
{
    send(currentTargets(), {path}, valuesOf(values));
}

void DDSClientManager::put(std::deque<std::string>& paths, pilk::Object const& value)
{
    send(currentTargets(), paths, {value});
}

void DDSClientManager::put(std::deque<std::string>& paths, std::deque<pilk::Object>& values)
{
    send(currentTargets(), paths, valuesOf(values));
}

void DDSClientManager::put(int index, std::string const& suffix, pilk::Object const& value)
{
    const DDSGroup request = append_path(group(index), suffix);
    send(request.targets, request.paths, {value});
}

void DDSClientManager::put(int index, std::string const& suffix, std::deque<pilk::Object>& values)
{
    const DDSGroup request = append_path(group(index), suffix);
    send(request.targets, request.paths, valuesOf(values));
}

void DDSClientManager::put(int index, std::string const& card, std::string const& suffix,
                           pilk::Object const& value)
{
    const DDSGroup& chosen = group(index);
    std::deque<std::string> paths;
    for (const std::string& path : chosen.paths)
        if (matchesCard(path, card))
            paths.push_back(path + suffix);
    send(chosen.targets, paths, {value});
}

void DDSClientManager::put(int index, std::deque<std::string>& suffixes, pilk::Object const& value)
{
    const DDSGroup request = append_paths(group(index), suffixes);
    send(request.targets, request.paths, {value});
}

void DDSClientManager::put(int index, std::deque<std::string>& suffixes,
                           std::deque<pilk::Object>& values)
{
    const DDSGroup& chosen = group(index);
    const DDSGroup request = append_paths(chosen, suffixes);
    // The whole list once per group path: one value per suffix of each card.
    std::vector<pilk::Object> repeated;
    for (std::size_t i = 0; i < chosen.paths.size(); ++i)
        repeated.insert(repeated.end(), values.begin(), values.end());
    send(request.targets, request.paths, repeated);
}

void DDSClientManager::get(std::string const& host, std::string const& path,
                           std::deque<pilk::Object>& values)
{
    const std::vector<std::string> targets = host.empty() ? std::vector<std::string>()
                                                          : std::vector<std::string>{host};
    requireSomethingToSend(targets, {path});
    mapped([&] {
        QXVConfiguration request = create_msg(targets, {path}, std::vector<pilk::Object>());
        request.values.clear();
        configurationTopic->get(request, requestTimeout, values);
    });
}

// ---- handshake and discovery --------------------------------------------------------------

void DDSClientManager::FWEnableDDS(std::deque<std::string>& hosts)
{
    const dds_entity_t participant = client->participant();
    const std::string node = nodeId();
    // Outlives the handshake's entities, so that no other handshake counts
    // them once this participant is no longer noted.
    const Handshaking noted(participant);
    HandshakeTopic handshake(participant, node);

    // The start-up wait: settle, then the reader and the writer each up to
    // two of their waits, until they meet a peer that is no other
    // handshake of this process.
    dds_assert_liveliness(participant);
    std::this_thread::sleep_for(waits_.match.settle);
    cyclone::poll_until(
        [&] { return cyclone::matches_other_participant(handshake.reader, handshakingNow()); },
        2 * waits_.match.reader);
    cyclone::poll_until(
        [&] { return cyclone::matches_other_participant(handshake.writer, handshakingNow()); },
        2 * waits_.match.writer);
    dds_assert_liveliness(participant);

    Message message;
    message.sourceLogicalNodeID = node;
    message.messageBody = kResetCommand;
    message.myReferenceNumber = 0;
    message.yourReferenceNumber = 0;
    message.fragmentNumber = 1;
    message.moreFragments = false;

    // The participants that answered: the configuration topic must meet
    // them before the first request goes out.
    std::vector<dds_guid_t> answering;
    bool unknownAnswer = false;

    for (const std::string& host : hosts) {
        const cyclone::Entity unread = cyclone::make_read_condition(
            handshake.reader, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE);
        const auto sent = std::chrono::system_clock::now().time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sent);
        message.time.seconds = static_cast<std::uint32_t>(seconds.count());
        message.time.nanoseconds = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(sent - seconds).count());
        message.targetLogicalNodeID = host;
        handshake.writer.write(message);

        cyclone::WaitSet waitSet(participant);
        cyclone::Attachment attached(waitSet, unread.get());
        const auto deadline = std::chrono::steady_clock::now() + waits_.handshake;
        bool replied = false;
        while (!replied) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero() || waitSet.wait(left) <= 0)
                break;
            // Every reply taken now counts for this host: replies are not
            // checked for their source.
            handshake.reader.take_each(
                [&](const wire::Message& reply, const dds_sample_info_t& info) {
                    if (!info.valid_data)
                        return;
                    const std::string body = wire_text(reply.messageBody);
                    if (body == kReplyFailure)
                        throw DDSException("DDS Setup on " + host + " failed");
                    if (body != kReplySuccess)
                        throw DDSException("Recieved unexpected response from " + host + ": " +
                                           body);
                    replied = true;
                    if (!holds(ddsEnabledHosts, host))
                        ddsEnabledHosts.push_back(host);
                    ddsSilentHosts.erase(
                        std::remove(ddsSilentHosts.begin(), ddsSilentHosts.end(), host),
                        ddsSilentHosts.end());
                    dds_guid_t from;
                    if (cyclone::publication_participant(handshake.reader, info.publication_handle, from))
                        answering.push_back(from);
                    else
                        unknownAnswer = true;
                },
                unread.get());
        }
        // Settled at once: a refusal by a later host leaves this one settled.
        if (!replied && !holds(ddsSilentHosts, host))
            ddsSilentHosts.push_back(host);
    }
    handshakeDone = true;

    // The configuration topic's reader and writer meet every participant
    // that answered; with nobody answering no request will go out.
    const cyclone::DDSReader<QXVConfiguration>& reader = configurationTopic->reader();
    const cyclone::DDSWriter<QXVConfiguration>& writer = configurationTopic->writer();
    if (unknownAnswer) {
        DDSTopic::wait_for_matches(&reader, &writer, waits_.match);
    } else {
        const auto budget = 2 * (waits_.match.reader + waits_.match.writer);
        const auto deadline = std::chrono::steady_clock::now() + budget;
        for (const dds_guid_t& peer : answering) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            cyclone::wait_for_participant(&reader, &writer, peer,
                                 std::max(left, std::chrono::milliseconds(0)));
        }
    }
}

void DDSClientManager::pilkAdd(std::deque<std::string>& hosts, std::deque<std::string>& slots,
                               std::deque<std::string>& zkHosts, std::deque<std::string>& zkSlots)
{
    // Every host of this discovery that no handshake has asked yet (on the
    // first discovery that is every host), and any that refused: a host
    // that was asked and did not answer stays with the socket protocol for
    // the life of this manager, so a rack of such hosts pays the handshake
    // wait once.
    std::deque<std::string> pending;
    for (const std::string& host : hostList)
        if (!holds(ddsEnabledHosts, host) && !holds(ddsSilentHosts, host) &&
            !holds(pending, host))
            pending.push_back(host);
    if (!handshakeDone || !pending.empty())
        FWEnableDDS(pending);

    std::deque<std::string> candidates;
    std::deque<std::string> candidateSlots;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const std::string& host = hosts[i];
        const std::string slotText = i < slots.size() ? slots[i] : std::string();
        const auto handBack = [&] {
            zkHosts.push_back(host);
            zkSlots.push_back(slotText);
        };
        std::deque<pilk::Object> values;

        if (slotText.empty()) {
            std::string listing = host + "/" + pilk::kCardDirectory;
            fixDuplicatePathSeparators(listing);
            try {
                get(listing, values);
            } catch (...) {
                handBack();
                continue;
            }
            std::vector<std::string> names;
            for (const pilk::Object& value : values) {
                for (unsigned j = 0; j < value.length(); ++j) {
                    const std::string& entry = value.get(j).str();
                    // Listed names go into request paths: anything that is
                    // not a plain directory name is no card of ours.
                    const bool slash = !entry.empty() && entry.back() == '/';
                    if (!isPlainCardName(entry.substr(0, entry.size() - (slash ? 1 : 0))))
                        continue;
                    if (entry.find(pilk::kSlotWord) != std::string::npos ||
                        entry.find(pilk::kInstanceWord) != std::string::npos)
                        names.push_back(entry);
                }
            }
            if (names.empty()) {
                handBack();
                continue;
            }
            // A listing is a peer's answer: odd names can make slot_sort
            // inconsistent, which a stable sort survives and std::sort may
            // not.
            std::stable_sort(names.begin(), names.end(), slot_sort);
            for (const std::string& entry : names) {
                candidates.push_back(listing + "/" + entry);
                candidateSlots.push_back(std::string());
                std::string key = listing + "/" + entry + "/";
                fixDuplicatePathSeparators(key);
                pilkCandidates.emplace(key, entry);
            }
            continue;
        }

        const std::string base = hostCardDirectory(host);
        for (const std::string& piece : splitText<std::vector<std::string>>(slotText, ',')) {
            // The name goes into the probe's path as it is.
            if (!isPlainCardName(piece))
                owner->errorManager.raise(tamberCodes::kInternalError, invalidSlotText(piece));
            const std::string probe = base + piece + "/";
            bool answered = true;
            try {
                get(probe, values);
            } catch (...) {
                answered = false;
            }
            if (!answered || values.empty()) {
                handBack();
                break;
            }
            candidates.push_back(probe);
            candidateSlots.push_back(piece);
            pilkCandidates.emplace(probe, piece);
        }
    }
    if (candidates.empty())
        return;

    const int candidateGroup = addGroup(candidates);
    std::deque<pilk::Object> answers;
    get(candidateGroup, std::string(), answers);

    // A card's listing names its interfaces as they are ("tamber").
    acceptCards(candidates, candidateSlots, answers, std::string());
}
