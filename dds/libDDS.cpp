#include "dds/libDDS.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// ---- configuration ------------------------------------------------------------

namespace {

// Loopback participants find each other by unicast to these ports of the
// loopback address: one participant index per process and domain, so this
// many processes can share a domain. Ports stay inside a domain's range for
// domains 0 to 232.
constexpr int kLoopbackParticipants = 40;

// The dotted IPv4 text of `address` (its part before any ':'), or "" when
// that is no IPv4 address.
std::string ipv4_of(const std::string& address)
{
    const std::string host = address.substr(0, address.find(':'));
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1)
        return std::string();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &parsed, text, sizeof text);
    return text;
}

bool is_loopback(const std::string& ipv4)
{
    return ipv4.compare(0, 4, "127.") == 0;
}

} // namespace

std::string cyclone_configuration(const std::string& address, std::uint32_t traceMask)
{
    std::string general;
    std::string discovery;
    if (address.empty()) {
        general = "<AllowMulticast>true</AllowMulticast>";
    } else {
        const std::string ipv4 = ipv4_of(address);
        if (ipv4.empty())
            return std::string();
        if (is_loopback(ipv4)) {
            // Every address of 127.0.0.0/8 is this host's loopback.
            general = "<Interfaces><NetworkInterface address=\"127.0.0.1\" multicast=\"false\"/>"
                      "</Interfaces><AllowMulticast>false</AllowMulticast>";
            discovery = "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>" +
                        std::to_string(kLoopbackParticipants - 1) +
                        "</MaxAutoParticipantIndex>"
                        "<Peers><Peer Address=\"127.0.0.1\"/></Peers>";
        } else {
            general = "<Interfaces><NetworkInterface address=\"" + ipv4 +
                      "\"/></Interfaces><AllowMulticast>true</AllowMulticast>";
        }
    }
    const std::string categories = dds_trace_categories(traceMask);
    const std::string tracing = categories.empty()
                                    ? "<Verbosity>none</Verbosity>"
                                    : "<Category>" + categories +
                                          "</Category><OutputFile>stderr</OutputFile>";
    return "<CycloneDDS><Domain Id=\"any\"><General>" + general +
           "</General><Discovery>" + discovery +
           "<SPDPInterval>2 s</SPDPInterval></Discovery>"
           "<Tracing>" + tracing + "</Tracing></Domain></CycloneDDS>";
}

// ---- tracing ------------------------------------------------------------------------

namespace {

// Cyclone's categories as its configuration names them, in its order.
struct TraceCategory
{
    const char* name;
    std::uint32_t code;
};
constexpr TraceCategory kTraceCategories[] = {
    {"fatal", DDS_LC_FATAL},         {"error", DDS_LC_ERROR},     {"warning", DDS_LC_WARNING},
    {"info", DDS_LC_INFO},           {"config", DDS_LC_CONFIG},   {"discovery", DDS_LC_DISCOVERY},
    {"data", DDS_LC_DATA},           {"radmin", DDS_LC_RADMIN},   {"timing", DDS_LC_TIMING},
    {"traffic", DDS_LC_TRAFFIC},     {"topic", DDS_LC_TOPIC},     {"tcp", DDS_LC_TCP},
    {"plist", DDS_LC_PLIST},         {"whc", DDS_LC_WHC},         {"throttle", DDS_LC_THROTTLE},
    {"rhc", DDS_LC_RHC},             {"content", DDS_LC_CONTENT}, {"trace", DDS_LC_TRACE},
};

constexpr std::uint32_t kProblems = DDS_LC_FATAL | DDS_LC_ERROR | DDS_LC_WARNING;

// What each level adds; the last entry stands for every level above it.
constexpr std::uint32_t kDdsLevels[] = {
    kProblems | DDS_LC_INFO | DDS_LC_CONFIG,
    DDS_LC_DISCOVERY | DDS_LC_TOPIC,
    DDS_LC_TRACE | DDS_LC_DATA | DDS_LC_CONTENT,
    DDS_LC_WHC | DDS_LC_RHC | DDS_LC_TIMING,
};
constexpr std::uint32_t kTransportLevels[] = {
    kProblems | DDS_LC_TRAFFIC | DDS_LC_TCP | DDS_LC_THROTTLE,
    DDS_LC_PLIST,
    DDS_LC_RADMIN,
};

template <std::size_t N>
std::uint32_t levelMask(const std::uint32_t (&levels)[N], int level)
{
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < N && static_cast<long>(i) < level; ++i)
        mask |= levels[i];
    return mask;
}

ProcessDefault<std::uint32_t>& domainTraceMask()
{
    static ProcessDefault<std::uint32_t> mask;
    return mask;
}

} // namespace

std::uint32_t dds_trace_mask(int ddsLevel, int transportLevel)
{
    return levelMask(kDdsLevels, ddsLevel) | levelMask(kTransportLevels, transportLevel);
}

std::string dds_trace_categories(std::uint32_t traceMask)
{
    std::string names;
    for (const TraceCategory& c : kTraceCategories)
        if ((traceMask & c.code) != 0)
            names += (names.empty() ? "" : ",") + std::string(c.name);
    return names;
}

void set_dds_debug_levels(int ddsLevel, int transportLevel)
{
    const std::uint32_t mask = dds_trace_mask(ddsLevel, transportLevel);
    domainTraceMask().set(mask);
    dds_set_log_mask(mask != 0 ? mask : kProblems);
}

std::uint32_t dds_domain_trace_mask()
{
    return domainTraceMask().get();
}

std::string lookup_interface(std::string address)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::string();
    std::string name;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr && address == text) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

// ---- the participant ---------------------------------------------------------

namespace {

// The domains this process has configured: the Cyclone domain entity, the
// configuration it was made with (without its tracing, which does not stop
// another client from joining) and the clients that use it.
struct DomainUse
{
    dds_entity_t domain;
    std::string configuration;
    int clients;
};

std::mutex& domainsMutex()
{
    static std::mutex m;
    return m;
}

std::map<dds_domainid_t, DomainUse>& domains()
{
    static std::map<dds_domainid_t, DomainUse> d;
    return d;
}

} // namespace

namespace {

// Cyclone waits on the sockets of a domain with select(): a socket numbered
// FD_SETSIZE or above makes it abort the whole process inside
// dds_create_domain. Nor does it survive running out of descriptors part
// way through making the domain (it crashes as it undoes its start). So
// the descriptors it is about to open (a few sockets and a pipe) must all
// be there, with numbers below that: the lowest free ones are taken for a
// moment and given back.
bool descriptors_for_select()
{
    constexpr int kDomainDescriptors = 8;
    int taken[kDomainDescriptors];
    int count = 0;
    bool low = true;
    for (; count < kDomainDescriptors; ++count) {
        taken[count] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (taken[count] < 0) {
            low = false;
            break;
        }
        if (taken[count] >= FD_SETSIZE) {
            low = false;
            ++count;
            break;
        }
    }
    for (int i = 0; i < count; ++i)
        ::close(taken[i]);
    return low;
}

// Cyclone starts the threads of a domain as it makes it (six with our
// configuration) and ends the whole process when one cannot be started.
// Whether that many, and a few more, can run at once: as many are started
// for a moment, each waiting until all are there, and ended.
struct ThreadProbe
{
    std::mutex mutex;
    std::condition_variable done;
    bool over = false;

    static void* wait(void* data)
    {
        auto* probe = static_cast<ThreadProbe*>(data);
        std::unique_lock<std::mutex> lock(probe->mutex);
        probe->done.wait(lock, [probe] { return probe->over; });
        return nullptr;
    }
};

bool threads_for_domain()
{
    constexpr int kDomainThreads = 8;
    ThreadProbe probe;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    pthread_t started[kDomainThreads];
    int count = 0;
    while (count < kDomainThreads &&
           pthread_create(&started[count], &attributes, &ThreadProbe::wait, &probe) == 0)
        ++count;
    pthread_attr_destroy(&attributes);
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.over = true;
    }
    probe.done.notify_all();
    for (int i = 0; i < count; ++i)
        pthread_join(started[i], nullptr);
    return count == kDomainThreads;
}

// Cyclone reports its own errors and warnings on the process's standard
// error. In a host run as a service that descriptor may be closed, and its
// number then one of our files or connections, or a pipe nobody reads, on
// which the write never returns. They are dropped: each failure reaches
// the host as the driver's own error, and the tracing that the debug
// levels ask for still goes where the domain's configuration sends it.
void discard_log(void* /*data*/, const dds_log_data_t* /*message*/) {}

void quiet_cyclone_log()
{
    static std::once_flag once;
    std::call_once(once, [] { dds_set_log_sink(&discard_log, nullptr); });
}

} // namespace

DDSClient::DDSClient(int domain, std::string address)
    : domain_id_(domain == -1 ? 0 : domain), counted(false)
{
    const std::string configuration = cyclone_configuration(address);
    if (configuration.empty())
        return;
    const auto id = static_cast<dds_domainid_t>(domain_id_);

    std::lock_guard<std::mutex> lock(domainsMutex());
    auto it = domains().find(id);
    if (it == domains().end()) {
        // Always made here with our configuration first: a participant on a
        // domain Cyclone has not been given would be configured from the
        // environment. A host whose low descriptors are all taken, or that
        // cannot start the domain's threads, gets no participant rather
        // than an abort.
        if (!descriptors_for_select() || !threads_for_domain())
            return;
        quiet_cyclone_log();
        const std::string traced = cyclone_configuration(address, dds_domain_trace_mask());
        const dds_entity_t made = dds_create_domain(id, traced.c_str());
        if (made < 0)
            return;
        it = domains().emplace(id, DomainUse{made, configuration, 0}).first;
    } else if (it->second.configuration != configuration) {
        return;
    }

    const dds_entity_t created = dds_create_participant(id, nullptr, nullptr);
    if (created <= 0) {
        if (it->second.clients == 0) {
            dds_delete(it->second.domain);
            domains().erase(it);
        }
        return;
    }
    ++it->second.clients;
    participant_ = created;
    counted = true;
}

DDSClient::~DDSClient()
{
    if (!counted)
        return;
    std::lock_guard<std::mutex> lock(domainsMutex());
    // With everything it contains: topics not deleted yet go with it.
    dds_delete(participant_);
    participant_ = 0;
    auto it = domains().find(static_cast<dds_domainid_t>(domain_id_));
    if (it != domains().end() && --it->second.clients == 0) {
        dds_delete(it->second.domain);
        domains().erase(it);
    }
}

// ---- topics -------------------------------------------------------------------

DDSTopic::~DDSTopic() = default;

void DDSTopic::create(dds_entity_t participant_, std::string name_, const dds_qos_t* topicQos)
{
    participant = participant_;
    name = std::move(name_);
    register_type();
    init_topic(topicQos);
    init_sub_pub(nullptr, nullptr);
}

void DDSTopic::init_topic(const dds_qos_t* qos)
{
    topic = cyclone::Entity(dds_create_topic(participant, type, name.c_str(), qos, nullptr));
}

void DDSTopic::init_sub_pub(const dds_qos_t* subscriberQos, const dds_qos_t* publisherQos)
{
    subscriber = cyclone::Entity(dds_create_subscriber(participant, subscriberQos, nullptr));
    publisher = cyclone::Entity(dds_create_publisher(participant, publisherQos, nullptr));
}

cyclone::Entity DDSTopic::init_dr(const dds_qos_t* qos) { return init_dr(nullptr, qos); }

cyclone::Entity DDSTopic::init_dr(const dds_listener_t* listener, const dds_qos_t* qos)
{
    return cyclone::Entity(dds_create_reader(subscriber.get(), topic.get(), qos, listener));
}

cyclone::Entity DDSTopic::init_dw(const dds_qos_t* qos)
{
    return cyclone::Entity(dds_create_writer(publisher.get(), topic.get(), qos, nullptr));
}

namespace {

// Waits for `status` of `entity` with a wait set of its own; the entity's
// status mask is restored afterwards.
bool wait_for_status(dds_entity_t entity, std::uint32_t status, std::chrono::milliseconds timeout)
{
    std::uint32_t mask = 0;
    if (entity <= 0 || dds_get_status_mask(entity, &mask) < 0)
        return false;
    dds_set_status_mask(entity, status);
    dds_return_t triggered = 0;
    {
        cyclone::WaitSet waitSet(dds_get_participant(entity));
        cyclone::Attachment attached(waitSet, entity);
        triggered = waitSet.wait(timeout);
    }
    dds_set_status_mask(entity, mask);
    return triggered > 0;
}

} // namespace

bool DDSTopic::wait_for_match(const cyclone::Reader& reader, std::chrono::milliseconds timeout)
{
    if (!wait_for_status(reader.get(), DDS_SUBSCRIPTION_MATCHED_STATUS, timeout))
        return false;
    dds_subscription_matched_status_t status;
    dds_get_subscription_matched_status(reader.get(), &status);
    return true;
}

bool DDSTopic::wait_for_match(const cyclone::Writer& writer, std::chrono::milliseconds timeout)
{
    if (!wait_for_status(writer.get(), DDS_PUBLICATION_MATCHED_STATUS, timeout))
        return false;
    dds_publication_matched_status_t status;
    dds_get_publication_matched_status(writer.get(), &status);
    return true;
}

void DDSTopic::wait_for_matches(const cyclone::Reader* reader, const cyclone::Writer* writer,
                                const MatchWaits& waits)
{
    std::this_thread::sleep_for(waits.settle);
    if (reader != nullptr && !wait_for_match(*reader, waits.reader))
        wait_for_match(*reader, waits.reader);
    if (writer != nullptr && !wait_for_match(*writer, waits.writer))
        wait_for_match(*writer, waits.writer);
}

// ---- waiting and loans --------------------------------------------------------

cyclone::WaitSet::WaitSet(dds_entity_t participant) : cyclone::Entity(dds_create_waitset(participant)) {}

dds_return_t cyclone::WaitSet::attach(dds_entity_t condition) const
{
    return dds_waitset_attach(get(), condition, 0);
}

dds_return_t cyclone::WaitSet::detach(dds_entity_t condition) const
{
    return dds_waitset_detach(get(), condition);
}

dds_return_t cyclone::WaitSet::wait(std::chrono::nanoseconds timeout) const
{
    if (!*this)
        return DDS_RETCODE_BAD_PARAMETER;
    const dds_duration_t ns = timeout.count() < 0 ? 0 : timeout.count();
    return dds_waitset_wait(get(), nullptr, 0, ns);
}

cyclone::Attachment::Attachment(const cyclone::WaitSet& waitSet, dds_entity_t condition)
    : waitSet_(waitSet), condition_(condition)
{
    waitSet_.attach(condition_);
}

cyclone::Attachment::~Attachment() { waitSet_.detach(condition_); }

cyclone::Entity cyclone::make_read_condition(const cyclone::Reader& reader, std::uint32_t mask)
{
    return cyclone::Entity(dds_create_readcondition(reader.get(), mask));
}

cyclone::Loan::Loan(dds_entity_t from, std::uint32_t max)
    : from_(from), samples_(max, nullptr), infos_(max), count_(0)
{
    // A null first buffer asks Cyclone to lend its own samples.
    count_ = dds_take(from_, samples_.data(), infos_.data(), max, max);
}

cyclone::Loan::~Loan()
{
    if (count_ > 0)
        dds_return_loan(from_, samples_.data(), count_);
}

// ---- content filters ----------------------------------------------------------

cyclone::Entity cyclone::make_filtered_topic(dds_entity_t participant, const dds_topic_descriptor_t& type,
                           const std::string& name, const dds_qos_t* qos,
                           dds_topic_filter_sample_arg_fn accept, void* arg)
{
    cyclone::Entity filtered(dds_create_topic(participant, &type, name.c_str(), qos, nullptr));
    if (!filtered)
        return filtered;
    // Set before any reader exists on the entity: Cyclone does not guard a
    // filter against samples being delivered while it changes.
    dds_topic_filter filter{};
    filter.mode = DDS_TOPIC_FILTER_SAMPLE_ARG;
    filter.f.sample_arg = accept;
    filter.arg = arg;
    if (dds_set_topic_filter_extended(filtered.get(), &filter) != DDS_RETCODE_OK)
        filtered.reset();
    return filtered;
}

// ---- remote participants ----------------------------------------------------------

namespace {

using MatchedHandles = dds_return_t (*)(dds_entity_t, dds_instance_handle_t*, size_t);
using MatchedData = dds_builtintopic_endpoint_t* (*)(dds_entity_t, dds_instance_handle_t);

bool same_guid(const dds_guid_t& a, const dds_guid_t& b)
{
    return std::memcmp(a.v, b.v, sizeof a.v) == 0;
}

// Whether one of the endpoints `entity` is matched with belongs to a
// participant that `wanted` accepts.
template <class Wanted>
bool matched_with(dds_entity_t entity, MatchedHandles handles, MatchedData data,
                  const Wanted& wanted)
{
    if (entity <= 0)
        return false;
    std::vector<dds_instance_handle_t> matched(8);
    for (;;) {
        const dds_return_t n = handles(entity, matched.data(), matched.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) <= matched.size()) {
            matched.resize(static_cast<std::size_t>(n));
            break;
        }
        matched.resize(static_cast<std::size_t>(n));
    }
    for (dds_instance_handle_t handle : matched) {
        dds_builtintopic_endpoint_t* endpoint = data(entity, handle);
        if (endpoint == nullptr)
            continue;
        const bool found = wanted(endpoint->participant_key);
        dds_builtintopic_free_endpoint(endpoint);
        if (found)
            return true;
    }
    return false;
}

bool matched_with(dds_entity_t entity, const dds_guid_t& participant, MatchedHandles handles,
                  MatchedData data)
{
    return matched_with(entity, handles, data,
                        [&](const dds_guid_t& key) { return same_guid(key, participant); });
}

bool matched_outside(dds_entity_t entity, const std::vector<dds_guid_t>& excluded,
                     MatchedHandles handles, MatchedData data)
{
    return matched_with(entity, handles, data, [&](const dds_guid_t& key) {
        for (const dds_guid_t& other : excluded)
            if (same_guid(key, other))
                return false;
        return true;
    });
}

} // namespace

bool cyclone::publication_participant(const cyclone::Reader& reader, dds_instance_handle_t publication,
                             dds_guid_t& participant)
{
    dds_builtintopic_endpoint_t* endpoint =
        dds_get_matched_publication_data(reader.get(), publication);
    if (endpoint == nullptr)
        return false;
    participant = endpoint->participant_key;
    dds_builtintopic_free_endpoint(endpoint);
    return true;
}

bool cyclone::matches_participant(const cyclone::Writer& writer, const dds_guid_t& participant)
{
    return matched_with(writer.get(), participant, &dds_get_matched_subscriptions,
                        &dds_get_matched_subscription_data);
}

bool cyclone::matches_participant(const cyclone::Reader& reader, const dds_guid_t& participant)
{
    return matched_with(reader.get(), participant, &dds_get_matched_publications,
                        &dds_get_matched_publication_data);
}

bool cyclone::matches_other_participant(const cyclone::Writer& writer,
                                        const std::vector<dds_guid_t>& excluded)
{
    return matched_outside(writer.get(), excluded, &dds_get_matched_subscriptions,
                           &dds_get_matched_subscription_data);
}

bool cyclone::matches_other_participant(const cyclone::Reader& reader,
                                        const std::vector<dds_guid_t>& excluded)
{
    return matched_outside(reader.get(), excluded, &dds_get_matched_publications,
                           &dds_get_matched_publication_data);
}

bool cyclone::wait_for_participant(const cyclone::Reader* reader, const cyclone::Writer* writer,
                          const dds_guid_t& participant, std::chrono::milliseconds timeout)
{
    return poll_until(
        [&] {
            return (reader == nullptr || cyclone::matches_participant(*reader, participant)) &&
                   (writer == nullptr || cyclone::matches_participant(*writer, participant));
        },
        timeout);
}
