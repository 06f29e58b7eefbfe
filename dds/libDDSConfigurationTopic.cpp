#include "dds/libDDSConfigurationTopic.h"

#include <algorithm>
#include <random>

#include "dds/ddsConversions.h"
#include "dds/libDDSException.h"
#include "framework/textSplit.h"

namespace {

// The filter of the reader's topic: responses only.
bool is_response(const void* sample, void*)
{
    return static_cast<const wire::QXVConfiguration*>(sample)->type == QXVConfigurationResponse;
}

// The responses of one host the reader keeps unread.
constexpr std::int32_t kResponsesKept = 1024;

std::uint32_t first_sequence_num()
{
    // Seeded from the system's entropy source, never from the process-wide
    // generator that any library may reseed.
    std::random_device entropy;
    std::mt19937 generator(entropy());
    return std::uniform_int_distribution<std::uint32_t>(0, 2147483647u)(generator);
}

} // namespace

pilk::Object extract_value(const wire::ConfigurationValue& value)
{
    ConfigurationValue plain;
    from_wire(value, plain);
    return extract_value(plain);
}

DDSConfigurationTopic::DDSConfigurationTopic(dds_entity_t domainParticipant)
    : sequence_num(first_sequence_num())
{
    create(domainParticipant, ddsNames::kConfigurationTopic);

    // Reliable, with no latency budget: a response is delivered the moment
    // it arrives.
    cyclone::Qos qos;
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_latency_budget(qos.get(), 0);
    // The reader reads peers' responses only; its own writer's requests
    // would only be filtered away.
    dds_qset_ignorelocal(qos.get(), DDS_IGNORELOCAL_PARTICIPANT);
    // The reader sees a host's responses to every client on the domain,
    // all of one instance: a short history would let responses to other
    // clients, arriving before the exchange has taken its own, push it
    // out, and the exchange would wait out its time-out for an answer that
    // came. That happens whenever the exchange's thread waits for a
    // processor while another client goes on exchanging with the host (on
    // a busy machine a history of 64 lost one answer in a few hundred
    // sessions of two drivers); 1024 answers of some hundred bytes each
    // cover a wait of the order of a second, and the history stays
    // bounded while nothing is taken.
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, kResponsesKept);
    reader_ = cyclone::DDSReader<QXVConfiguration>(init_dr(qos.get()));
    // The writer keeps the last request of each host.
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 1);
    writer_ = cyclone::DDSWriter<QXVConfiguration>(init_dw(qos.get()));
    // Of any instance state: a host that answers and then goes (its writer
    // deleted, the controller restarting) leaves its instance no longer
    // alive, but the answer it sent is still the exchange's.
    read_condition = cyclone::make_read_condition(
        reader_, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE);
}

DDSConfigurationTopic::~DDSConfigurationTopic() = default;

cyclone::Entity DDSConfigurationTopic::init_dr(const dds_listener_t* listener, const dds_qos_t* qos)
{
    // "FilteredQXVConfiguration": in Cyclone a filtered topic is a second
    // entity of the same topic name, so it meets the peers' "QXVConfiguration".
    filtered_topic = cyclone::make_filtered_topic(participant, *type, name, nullptr, &is_response, nullptr);
    return cyclone::Entity(dds_create_reader(subscriber.get(), filtered_topic.get(), qos, listener));
}

bool DDSConfigurationTopic::ready() const
{
    return topic && publisher && subscriber && filtered_topic && reader_ && writer_ &&
           read_condition;
}

std::uint32_t DDSConfigurationTopic::next_sequence_num()
{
    return sequence_num++;
}

QXVConfigurationHandlePtr DDSConfigurationTopic::wait_for_responses(
    const QXVConfiguration& request, unsigned expected, std::chrono::nanoseconds timeout)
{
    std::vector<std::string> targets;
    for (std::string& host : splitText<std::vector<std::string>>(request.hosts, ','))
        if (std::find(targets.begin(), targets.end(), host) == targets.end())
            targets.push_back(std::move(host));
    expected = std::min<unsigned>(expected, static_cast<unsigned>(targets.size()));

    // Encoded once; only the host changes from sample to sample.
    QXVConfiguration unaddressed = request;
    unaddressed.hosts.clear();
    Sample<wire::QXVConfiguration> sample;
    if (!to_wire(unaddressed, *sample))
        throw DDSException("Configuration request exceeds the bounds of its type");
    for (const std::string& host : targets)
        if (host.size() > ddsBounds::hosts)
            throw DDSException("Host name longer than " + std::to_string(ddsBounds::hosts) +
                               " characters: " + host);
    for (const std::string& host : targets) {
        wire_text(sample->hosts, host);
        dds_write(writer_.get(), sample.get());
    }

    QXVConfigurationHandlePtr handle(new QXVConfigurationHandle);
    std::vector<const wire::QXVConfiguration*> byTarget(targets.size(), nullptr);
    unsigned answered = 0;

    cyclone::WaitSet waitSet(participant);
    cyclone::Attachment attached(waitSet, read_condition.get());
    std::chrono::nanoseconds remaining = timeout;
    while (answered < expected) {
        if (remaining.count() < 0)
            throw DDSTimeoutException();
        const auto before = std::chrono::steady_clock::now();
        const dds_return_t woken = waitSet.wait(remaining);
        const auto after = std::chrono::steady_clock::now();
        if (woken == 0)
            throw DDSTimeoutException();
        if (woken < 0)
            throw DDSException("Waiting for configuration responses failed (" +
                               std::to_string(woken) + ")");

        for (;;) {
            auto loan = std::make_unique<cyclone::Loan>(read_condition.get(), cyclone::kTakeBatch);
            bool kept = false;
            for (std::uint32_t i = 0; i < loan->size(); ++i) {
                if (!loan->info(i).valid_data)
                    continue;
                const auto* response = static_cast<const wire::QXVConfiguration*>(loan->sample(i));
                if (response->sequenceNum != request.sequenceNum ||
                    response->type != QXVConfigurationResponse)
                    continue;
                const std::string host = wire_text(response->hosts);
                const auto at = std::find(targets.begin(), targets.end(), host);
                if (at == targets.end())
                    continue;
                const std::size_t slot = static_cast<std::size_t>(at - targets.begin());
                if (byTarget[slot] != nullptr)
                    continue;
                byTarget[slot] = response;
                ++answered;
                kept = true;
            }
            const bool more = loan->size() == cyclone::kTakeBatch;
            if (kept)
                handle->loans.push_back(std::move(loan));
            if (!more)
                break;
        }
        remaining -= std::chrono::duration_cast<std::chrono::nanoseconds>(after - before);
    }

    for (const wire::QXVConfiguration* response : byTarget)
        if (response != nullptr)
            handle->responses.push_back(response);
    return handle;
}

QXVConfigurationHandlePtr DDSConfigurationTopic::exchange(QXVConfiguration& request,
                                                          std::chrono::nanoseconds timeout)
{
    const unsigned expected = request.sequenceNum;
    request.sequenceNum = next_sequence_num();
    return wait_for_responses(request, expected, timeout);
}

void DDSConfigurationTopic::put(QXVConfiguration& request, std::chrono::nanoseconds timeout)
{
    const QXVConfigurationHandlePtr handle = exchange(request, timeout);
    for (std::size_t i = 0; i < handle->size(); ++i) {
        const wire::ValuesSeq& values = handle->response(i).values;
        for (std::uint32_t v = 0; v < values._length; ++v) {
            const wire::ConfigurationValue& value = values._buffer[v];
            if (value._d == ConfigurationTypeError)
                throw DDSRemoteException(
                    value._u.errorValue.errorMessage != nullptr ? value._u.errorValue.errorMessage
                                                                : "",
                    value._u.errorValue.errorCode);
        }
    }
}

void DDSConfigurationTopic::get(QXVConfiguration& request, std::chrono::nanoseconds timeout,
                                pilk::Object& result)
{
    const QXVConfigurationHandlePtr handle = exchange(request, timeout);
    bool found = false;
    pilk::Object first;
    for (std::size_t i = 0; i < handle->size(); ++i) {
        const wire::ValuesSeq& values = handle->response(i).values;
        if (values._length == 0)
            continue;
        if (values._length > 1)
            throw DDSException("Expected 1 result but got " + std::to_string(values._length));
        pilk::Object value = extract_value(values._buffer[0]);
        if (!found) {
            first = std::move(value);
            found = true;
        }
    }
    // No value to deliver: a read that answered nothing must not look like
    // one that read the caller's old value.
    if (!found)
        throw DDSException("No response holds a value");
    result = std::move(first);
}

void DDSConfigurationTopic::get(QXVConfiguration& request, std::chrono::nanoseconds timeout,
                                std::deque<pilk::Object>& results)
{
    const QXVConfigurationHandlePtr handle = exchange(request, timeout);
    // Converted in full before anything is appended: a value that cannot
    // be read leaves the caller's list as it was.
    std::deque<pilk::Object> read;
    for (std::size_t i = 0; i < handle->size(); ++i) {
        const wire::ValuesSeq& values = handle->response(i).values;
        for (std::uint32_t v = 0; v < values._length; ++v)
            read.push_back(extract_value(values._buffer[v]));
    }
    for (pilk::Object& value : read)
        results.push_back(std::move(value));
}
