#include "streaming/ddsDataClient.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "dds/libDDSChassis.h"
#include "framework/errorManager.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/streamExceptions.h"

namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        appendName(text, name);
    return text;
}

// What one read has collected. The metadata is gathered as the text of
// each sample's arrays, kept with them when they were built: the text is
// what serialize_json writes for the arrays, without writing them anew.
struct DDSReadState
{
    std::vector<std::string> names;
    DDSOctetHandle::MetadataText metadata_text;
    unsigned position = 0;
    unsigned time_index = 0;

    int unpack(DDSOctetHandle& handle, double* samples, double* seconds, double* fractions,
               bool raw)
    {
        return handle.unpack_data(samples, position, names, seconds, fractions, time_index,
                                  metadata_text, raw);
    }
    std::string metadata() const { return metadata_text.joined(); }
};

using ChassisList = std::vector<std::unique_ptr<DDSChassis>>;

// The chassis of a topic; none without one.
const ChassisList& chassis_of(const std::unique_ptr<DDSDataTopic>& topic)
{
    static const ChassisList none;
    return topic ? topic->chassis() : none;
}

// One pass over the chassis, measured before anything of it is taken: a
// pass is read whole or not at all, so that the passes of the chassis stay
// aligned. `heads` receives the sample at the head of each chassis' queue
// (null for an empty queue).
struct PassSize
{
    std::uint64_t samples = 0;
    std::uint64_t stamps = 0;
};

PassSize measure_pass(const ChassisList& list, std::vector<DDSOctetHandlePtr>& heads)
{
    PassSize size;
    for (std::size_t i = 0; i < list.size(); ++i) {
        heads[i] = list[i]->queue().front();
        if (heads[i]) {
            size.samples += heads[i]->sample_count();
            size.stamps += heads[i]->timestamp_count();
        }
    }
    return size;
}

// Takes the measured samples and hands each to `unpack`; only a sample
// still at the head is taken (another reader may have taken it).
template <class Unpack>
void take_pass(const ChassisList& list, const std::vector<DDSOctetHandlePtr>& heads, Unpack unpack)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        DDSOctetHandlePtr handle;
        if (heads[i] && list[i]->queue().try_pop_if(handle, [&](const DDSOctetHandle& next) {
                return &next == heads[i].get();
            }))
            unpack(*handle);
    }
}

} // namespace

DDSDataClient::DDSDataClient(std::unique_ptr<DDSDataTopic> topic, ErrorManagerKR* error_manager_)
    : data_topic(std::move(topic)), error_manager(error_manager_)
{
}

DDSDataClient::~DDSDataClient() = default;

void intrusive_ptr_add_ref(DDSDataClient* client)
{
    client->reference_count.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(DDSDataClient* client)
{
    if (client->reference_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete client;
}

std::uint64_t DDSDataClient::available_records() const
{
    const ChassisList& list = chassis_of(data_topic);
    if (list.empty())
        return 0;
    std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& chassis : list)
        fewest = std::min<std::uint64_t>(fewest, chassis->queue().size());
    return fewest;
}

std::uint64_t DDSDataClient::dropped_count() const
{
    std::uint64_t dropped = 0;
    for (const auto& chassis : chassis_of(data_topic))
        dropped += chassis->queue().dropped();
    return dropped;
}

void DDSDataClient::report_drops()
{
    if (!error_manager)
        return;
    const ChassisList& list = chassis_of(data_topic);
    std::lock_guard<std::mutex> lock(warned_mutex);
    warned.resize(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (warned[i] || list[i]->queue().dropped() == 0)
            continue;
        warned[i] = true;
        error_manager->queueWarning(streamCodes::kChassisDataDropped, list[i]->name,
                                    std::to_string(list[i]->queue().capacity()), "", "", "");
    }
}

bool DDSDataClient::wait_for_records(unsigned int records, unsigned int timeout_ms)
{
    if (timeout_ms == 0 || !data_topic)
        return false;
    report_drops();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return data_topic->arrivals().wait_until(deadline,
                                             [&] { return available_records() >= records; });
}

int DDSDataClient::read_records(int max_records, std::string& names,
                                std::vector<double>& samples, std::vector<double>& seconds,
                                std::vector<double>& fractions, std::string& metadata)
{
    report_drops();
    const std::uint64_t available = available_records();
    std::uint64_t passes = available;
    if (max_records != -1)
        passes = max_records < 0 ? 0 : std::min<std::uint64_t>(available, max_records);

    DDSReadState state;
    bool out_of_memory = false;
    std::uint64_t done = 0;
    const ChassisList& list = chassis_of(data_topic);
    std::vector<DDSOctetHandlePtr> heads(list.size());
    for (; done < passes; ++done) {
        // Room for the whole pass first.
        const PassSize pass = measure_pass(list, heads);
        const std::uint64_t samples_needed = state.position + pass.samples;
        const std::uint64_t stamps_needed = state.time_index + pass.stamps;
        if (!grow(samples, samples_needed, false) ||
            (pass.stamps != 0 &&
             !(grow(seconds, stamps_needed, false) && grow(fractions, stamps_needed, false)))) {
            out_of_memory = true;
            break;
        }
        take_pass(list, heads, [&](DDSOctetHandle& handle) {
            state.unpack(handle, samples.data(), seconds.data(), fractions.data(), raw);
        });
    }
    if (out_of_memory && error_manager)
        error_manager->queueWarning(streamCodes::kOutOfMemory, "", "", "", "", "");

    // Exactly what was read: a longer vector would hold an earlier read's
    // values past it.
    if (samples.size() > state.position)
        samples.resize(state.position);
    if (seconds.size() > state.time_index)
        seconds.resize(state.time_index);
    if (fractions.size() > state.time_index)
        fractions.resize(state.time_index);
    names = joined(state.names);
    metadata = state.metadata();
    return static_cast<int>(std::min<std::uint64_t>(done, std::numeric_limits<int>::max()));
}

int DDSDataClient::read_records(unsigned int max_records, char* names, unsigned int& names_size,
                                double* samples, unsigned int& samples_size, double* seconds,
                                unsigned int& seconds_size, double* fractions,
                                unsigned int& fractions_size, char* metadata,
                                unsigned int& metadata_size)
{
    report_drops();
    const std::uint64_t passes = std::min<std::uint64_t>(max_records, available_records());
    const std::uint64_t stamp_room = std::min(seconds_size, fractions_size);

    DDSReadState state;
    int result = 0;
    const ChassisList& list = chassis_of(data_topic);
    std::vector<DDSOctetHandlePtr> heads(list.size());
    for (std::uint64_t done = 0; done < passes; ++done) {
        // The samples of a pass must all fit, or they all stay queued for
        // the next read.
        const PassSize pass = measure_pass(list, heads);
        if (state.position + pass.samples > samples_size ||
            state.time_index + pass.stamps > stamp_room)
            break;
        int yielded = 0;
        take_pass(list, heads, [&](DDSOctetHandle& handle) {
            yielded += state.unpack(handle, samples, seconds, fractions, raw);
        });
        if (yielded > 0)
            ++result;
    }
    names_size = copyCut(joined(state.names), names, names_size);
    copyCut(state.metadata(), metadata, metadata_size);
    return result;
}
