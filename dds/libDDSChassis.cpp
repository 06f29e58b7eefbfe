#include "dds/libDDSChassis.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "dds/libDDSException.h"

// ---- arrivals -------------------------------------------------------------------------

ChassisArrivals::~ChassisArrivals()
{
    // After the last notification: the listeners that notified have ended.
    std::lock_guard<std::mutex> lock(mutex);
}

void ChassisArrivals::notify()
{
    bool wake = false;
    {
        // Taken between the push and the notification: a waiter checks its
        // condition with this lock held, so it either sees the handle or is
        // waiting when the notification comes.
        std::lock_guard<std::mutex> lock(mutex);
        wake = waiters != 0;
    }
    if (wake)
        condition.notify_all();
}

// ---- the queue -------------------------------------------------------------------------

ChassisQueue::ChassisQueue(std::size_t capacity) : limit(capacity > 0 ? capacity : 1) {}

void ChassisQueue::push(DDSOctetHandlePtr handle)
{
    DDSOctetHandlePtr dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (handles.size() >= limit) {
            dropped = std::move(handles.front());
            handles.pop_front();
            dropped_count.fetch_add(1, std::memory_order_acq_rel);
        } else {
            count.fetch_add(1, std::memory_order_acq_rel);
        }
        handles.push_back(std::move(handle));
    }
    // `dropped` goes here, outside the lock.
}

void ChassisQueue::take(DDSOctetHandlePtr& handle)
{
    handle = std::move(handles.front());
    handles.pop_front();
    count.fetch_sub(1, std::memory_order_acq_rel);
}

bool ChassisQueue::try_pop(DDSOctetHandlePtr& handle)
{
    return try_pop_if(handle, [](const DDSOctetHandle&) { return true; });
}

DDSOctetHandlePtr ChassisQueue::front() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return handles.empty() ? DDSOctetHandlePtr() : handles.front();
}

void ChassisQueue::clear()
{
    std::deque<DDSOctetHandlePtr> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped.swap(handles);
        count.store(0, std::memory_order_release);
    }
}

// ---- the listener ------------------------------------------------------------------------

LibDDSChassisDataListener::LibDDSChassisDataListener(DDSChassis& chassis_)
    : chassis_id(chassis_.id), chassis(chassis_), listener(dds_create_listener(this))
{
    dds_lset_data_available(listener, &LibDDSChassisDataListener::on_data_available);
}

LibDDSChassisDataListener::~LibDDSChassisDataListener()
{
    dds_delete_listener(listener);
}

void LibDDSChassisDataListener::on_data_available(dds_entity_t reader, void* arg)
{
    // What the call needs of its chassis, read before the first push: the
    // chassis may go as soon as the reader's deletion has waited for this
    // call, and its queue's lock orders these reads before that.
    DDSChassis& chassis = static_cast<LibDDSChassisDataListener*>(arg)->chassis;
    ChassisQueue& queue = chassis.handles;
    ChassisArrivals& arrivals = chassis.arrivals;
    // Taken into samples of our own, never lent: the handles keep their
    // arrays for as long as the host takes to read them. A notice without
    // data is passed over alone.
    std::vector<Sample<wire::MultiSampleParameterDataArray>> taken;
    if (cyclone::take_samples(reader, taken) == 0)
        return;
    for (auto& sample : taken)
        queue.push(DDSOctetHandlePtr(new DDSOctetHandle(*sample)));
    arrivals.notify();
}

// ---- the chassis ---------------------------------------------------------------------------

namespace {

ProcessDefault<MatchWaits>& defaultWaits()
{
    static ProcessDefault<MatchWaits> waits;
    return waits;
}

// The topic filter: this chassis's samples only. The folded address rides
// in the filter's argument itself, so that the filter, which Cyclone runs
// on its own threads and on writers' threads, reads nothing of the chassis
// whatever the order of a last delivery and the chassis's end.
void* chassis_filter_arg(std::uint32_t id)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

bool is_chassis_sample(const void* sample, void* id)
{
    return static_cast<const wire::MultiSampleParameterDataArray*>(sample)->parameterID ==
           static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(id));
}

} // namespace

void DDSChassis::set_default_waits(const MatchWaits& waits)
{
    defaultWaits().set(waits);
}

MatchWaits DDSChassis::default_waits()
{
    return defaultWaits().get();
}

std::uint32_t DDSChassis::fold_address(const std::string& name)
{
    std::uint32_t id = 0;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type dot = name.find('.', start);
        const std::string piece = name.substr(start, dot == std::string::npos ? dot : dot - start);
        const long value = std::strtol(piece.c_str(), nullptr, 10);
        id = (id << 8) | (static_cast<std::uint32_t>(value) & 0xFFu);
        if (dot == std::string::npos)
            return id;
        start = dot + 1;
    }
}

DDSChassis::DDSChassis(std::string name_, dds_entity_t participant_, dds_entity_t subscriber_,
                       const dds_topic_descriptor_t& type, const std::string& topic_name,
                       std::size_t queue_capacity, ChassisArrivals& arrivals_,
                       const MatchWaits& waits)
    : id(fold_address(name_)),
      id_text(std::to_string(id)),
      name(std::move(name_)),
      handles(queue_capacity),
      arrivals(arrivals_),
      participant(participant_),
      subscriber(subscriber_),
      listener(*this)
{
    // In Cyclone a filtered topic is a second entity of the topic's own
    // name, so it meets the chassis controllers' writers; the filter
    // compares the folded address itself, no expression text is parsed.
    filtered_topic = cyclone::make_filtered_topic(participant, type, topic_name, nullptr,
                                         &is_chassis_sample, chassis_filter_arg(id));
    if (!filtered_topic)
        throw DDSException("The chassis data topic of " + name + " could not be made");

    cyclone::Qos qos;
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, 0);
    dds_qset_latency_budget(qos.get(), 0);
    // Samples arrive from here on, also during the match wait.
    reader = cyclone::Reader(cyclone::Entity(dds_create_reader(subscriber, filtered_topic.get(), qos.get(),
                                             listener.get())));
    if (!reader)
        throw DDSException("The chassis data reader of " + name + " could not be made");
    DDSTopic::wait_for_matches(&reader, nullptr, waits);
}

DDSChassis::~DDSChassis()
{
    // Without its listener first: Cyclone lets a callback in progress end
    // before the listener is gone, and calls none after.
    if (reader)
        dds_set_listener(reader.get(), nullptr);
    reader.reset();
    // Under the queue's lock, after the last push: what the listener left
    // is released here, in order with its pushes.
    handles.clear();
}
