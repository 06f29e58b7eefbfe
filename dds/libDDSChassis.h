#pragma once

// One chassis of the chassis data topic: a reader of the samples whose
// parameterID is the chassis's folded address, and the queue its listener
// fills with one DDSOctetHandle per received sample.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "dds/libDDS.h"
#include "dds/libDDSHandle.h"

// Wakes the readers of a data topic when any of its chassis queues a
// handle.
class ChassisArrivals
{
public:
    ChassisArrivals() = default;
    ~ChassisArrivals();
    ChassisArrivals(const ChassisArrivals&) = delete;
    ChassisArrivals& operator=(const ChassisArrivals&) = delete;

    // After a handle was queued.
    void notify();

    // Waits until ready() holds or the deadline passes; the result is
    // ready() at the end. ready() is checked with the arrivals' lock held,
    // so no notification between a check and the wait is missed.
    template <class Ready>
    bool wait_until(std::chrono::steady_clock::time_point deadline, Ready&& ready)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiters;
        const bool result = condition.wait_until(lock, deadline, ready);
        --waiters;
        return result;
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    unsigned waiters = 0;
};

// The received handles of one chassis, oldest first, at most `capacity` of
// them: when the host does not read, the oldest handle is dropped for each
// new one and counted. The listener pushes on a DDS thread; any number of
// reading threads pop.
class ChassisQueue
{
public:
    explicit ChassisQueue(std::size_t capacity);

    void push(DDSOctetHandlePtr handle);
    bool try_pop(DDSOctetHandlePtr& handle);
    // Takes the oldest handle when accept(const DDSOctetHandle&) agrees;
    // otherwise it stays first in the queue.
    template <class Accept>
    bool try_pop_if(DDSOctetHandlePtr& handle, Accept&& accept)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (handles.empty() || !accept(static_cast<const DDSOctetHandle&>(*handles.front())))
            return false;
        take(handle);
        return true;
    }
    // The oldest handle, left queued; null when there is none.
    DDSOctetHandlePtr front() const;
    // Drops every handle (they are released after the lock; a handle a
    // reader holds stays valid).
    void clear();

    std::size_t size() const { return count.load(std::memory_order_acquire); }
    std::size_t capacity() const { return limit; }
    // Handles dropped to keep the bound.
    std::uint64_t dropped() const { return dropped_count.load(std::memory_order_acquire); }

private:
    void take(DDSOctetHandlePtr& handle);

    mutable std::mutex mutex;
    std::deque<DDSOctetHandlePtr> handles;
    const std::size_t limit;
    std::atomic<std::size_t> count{0};
    std::atomic<std::uint64_t> dropped_count{0};
};

class DDSChassis;

// The listener of a chassis's reader: every received sample with data
// becomes a handle on the chassis's queue.
class LibDDSChassisDataListener
{
public:
    explicit LibDDSChassisDataListener(DDSChassis& chassis);
    ~LibDDSChassisDataListener();
    LibDDSChassisDataListener(const LibDDSChassisDataListener&) = delete;
    LibDDSChassisDataListener& operator=(const LibDDSChassisDataListener&) = delete;

    // For a new reader; Cyclone copies the callbacks.
    const dds_listener_t* get() const { return listener; }

    // Called by Cyclone on one of its threads for the reader's new data.
    static void on_data_available(dds_entity_t reader, void* arg);

    const std::uint32_t chassis_id;

private:
    DDSChassis& chassis;
    dds_listener_t* listener;
};

class DDSChassis
{
public:
    // Reads, through a filtered entity of the topic `topic_name` of type
    // `type`, only the samples whose parameterID is `name` folded: the
    // reader is reliable, keeps all samples and has no latency budget.
    // Blocks for the start-up match wait. DDSException when the filtered
    // topic or the reader cannot be made.
    DDSChassis(std::string name, dds_entity_t participant, dds_entity_t subscriber,
               const dds_topic_descriptor_t& type, const std::string& topic_name,
               std::size_t queue_capacity, ChassisArrivals& arrivals,
               const MatchWaits& waits = default_waits());
    // The reader goes first, with its listener: no sample is queued after.
    ~DDSChassis();
    DDSChassis(const DDSChassis&) = delete;
    DDSChassis& operator=(const DDSChassis&) = delete;

    // A dotted address as one number: each '.'-separated piece (empty pieces
    // kept) read as a decimal number by strtol, its low 8 bits shifted in
    // from the right, in 32 bits. 10.0.0.1 gives 0x0A000001; pieces that
    // are no numbers count 0; a fifth piece shifts the first out.
    static std::uint32_t fold_address(const std::string& name);

    // Drops the queued handles.
    void clear() { handles.clear(); }

    ChassisQueue& queue() { return handles; }
    const ChassisQueue& queue() const { return handles; }

    // The match wait of chassis made from now on; tests shorten it.
    static void set_default_waits(const MatchWaits& waits);
    static MatchWaits default_waits();

    const std::uint32_t id;
    const std::string id_text;
    const std::string name;

private:
    friend class LibDDSChassisDataListener;

    // Filled by the listener from the moment the reader exists.
    ChassisQueue handles;
    ChassisArrivals& arrivals;
    dds_entity_t participant;
    dds_entity_t subscriber;
    cyclone::Entity filtered_topic;
    LibDDSChassisDataListener listener;
    // Declared last, deleted first.
    cyclone::Reader reader;
};
