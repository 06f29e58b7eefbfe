#pragma once

// The DDS participant, topics, readers and writers: a thin layer over
// Cyclone DDS's C API. Every Cyclone entity is held by an owning handle that
// deletes it (and what it contains) when the handle goes; samples taken on
// loan go back to the reader when their Loan goes. The handles, readers,
// writers, loans and wait sets are in namespace cyclone; the topics' base
// and the process-wide settings are not.

#include <dds/dds.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dds/libDDSClient.h"
#include "dds/libDDSTypes.h"

namespace cyclone {

// ---- owning handles ---------------------------------------------------------

// One Cyclone entity (participant, topic, publisher, subscriber, reader,
// writer, wait set, condition), deleted with its children when the handle
// goes. An empty handle holds 0; a failed creation leaves it empty.
class Entity
{
public:
    Entity() = default;
    explicit Entity(dds_entity_t handle) : handle_(handle > 0 ? handle : 0) {}
    ~Entity() { reset(); }
    Entity(Entity&& o) noexcept : handle_(o.handle_) { o.handle_ = 0; }
    Entity& operator=(Entity&& o) noexcept
    {
        if (this != &o) {
            reset();
            handle_ = o.handle_;
            o.handle_ = 0;
        }
        return *this;
    }
    Entity(const Entity&) = delete;
    Entity& operator=(const Entity&) = delete;

    dds_entity_t get() const { return handle_; }
    explicit operator bool() const { return handle_ > 0; }
    void reset()
    {
        if (handle_ > 0)
            dds_delete(handle_);
        handle_ = 0;
    }

private:
    dds_entity_t handle_ = 0;
};

// A QoS record to fill with Cyclone's dds_qset_* calls.
class Qos
{
public:
    Qos() : qos_(dds_create_qos()) {}
    ~Qos() { dds_delete_qos(qos_); }
    Qos(const Qos&) = delete;
    Qos& operator=(const Qos&) = delete;

    dds_qos_t* get() const { return qos_; }

private:
    dds_qos_t* qos_;
};

// A reader or a writer; the typed forms below add taking and writing.
class Reader : public Entity
{
public:
    Reader() = default;
    explicit Reader(Entity e) : Entity(std::move(e)) {}
};

class Writer : public Entity
{
public:
    Writer() = default;
    explicit Writer(Entity e) : Entity(std::move(e)) {}
};

// The samples that one take lends out, given back when it goes.
class Loan
{
public:
    // Takes up to `max` samples of any state from `from` (a reader or one
    // of its conditions).
    Loan(dds_entity_t from, std::uint32_t max);
    ~Loan();
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;

    // The number of samples lent; 0 when there were none or the take failed.
    std::uint32_t size() const { return count_ > 0 ? static_cast<std::uint32_t>(count_) : 0; }
    const void* sample(std::uint32_t i) const { return samples_[i]; }
    const dds_sample_info_t& info(std::uint32_t i) const { return infos_[i]; }

private:
    dds_entity_t from_;
    std::vector<void*> samples_;
    std::vector<dds_sample_info_t> infos_;
    dds_return_t count_;
};

// How many samples one take lends at most; takes repeat until one returns
// fewer.
constexpr std::uint32_t kTakeBatch = 64;

// Takes every sample that `source` (a reader or one of its conditions)
// holds into samples the caller owns -- Cyclone decodes straight into them,
// nothing is lent -- and appends the ones that carry data; a notice without
// data (a dispose or an unregistration) is dropped alone, the samples beside
// it are kept. Returns how many it appended.
template <class W>
std::size_t take_samples(dds_entity_t source, std::vector<Sample<W>>& out)
{
    const std::size_t before = out.size();
    for (;;) {
        std::vector<Sample<W>> batch(kTakeBatch);
        std::vector<void*> buffers(kTakeBatch);
        std::vector<dds_sample_info_t> infos(kTakeBatch);
        for (std::uint32_t i = 0; i < kTakeBatch; ++i)
            buffers[i] = batch[i].get();
        const dds_return_t n = dds_take(source, buffers.data(), infos.data(), kTakeBatch, kTakeBatch);
        for (dds_return_t i = 0; i < n; ++i)
            if (infos[i].valid_data)
                out.push_back(std::move(batch[i]));
        if (n < static_cast<dds_return_t>(kTakeBatch))
            return out.size() - before;
    }
}

template <class T>
class DDSWriter : public Writer
{
public:
    DDSWriter() = default;
    explicit DDSWriter(Entity e) : Writer(std::move(e)) {}

    // Writes one sample. A value type is measured against every bound of
    // its IDL type first: a text or sequence past its bound fails the write
    // with DDS_RETCODE_BAD_PARAMETER and nothing is sent.
    dds_return_t write(const T& sample) const
    {
        if constexpr (is_value_type<T>) {
            Sample<typename DDSType<T>::wire_type> w;
            if (!to_wire(sample, *w))
                return DDS_RETCODE_BAD_PARAMETER;
            return dds_write(get(), w.get());
        } else {
            static_assert(!wire_has_texts<T>::value,
                          "structs with inline texts are written from their value type");
            return dds_write(get(), &sample);
        }
    }
};

template <class T>
class DDSReader : public Reader
{
public:
    using wire_type = typename DDSType<T>::wire_type;

    DDSReader() = default;
    explicit DDSReader(Entity e) : Reader(std::move(e)) {}

    // Takes every sample that `from` (this reader when 0, or one of its read
    // conditions) holds, calling visit(const wire_type&, const
    // dds_sample_info_t&) for each on loan; notices without data are
    // passed too (info.valid_data false, the sample holds at most the key).
    template <class Visit>
    std::size_t take_each(Visit&& visit, dds_entity_t from = 0) const
    {
        const dds_entity_t source = from != 0 ? from : get();
        std::size_t taken = 0;
        for (;;) {
            Loan loan(source, kTakeBatch);
            for (std::uint32_t i = 0; i < loan.size(); ++i)
                visit(*static_cast<const wire_type*>(loan.sample(i)), loan.info(i));
            taken += loan.size();
            if (loan.size() < kTakeBatch)
                return taken;
        }
    }

    // Takes every sample from `from` as take_each does and appends the ones
    // that carry data, copied out of the loan; returns how many it appended.
    std::size_t take(std::vector<T>& out, dds_entity_t from = 0) const
    {
        static_assert(is_value_type<T>, "wire structs are taken into Sample<>");
        const std::size_t before = out.size();
        take_each(
            [&out](const wire_type& sample, const dds_sample_info_t& info) {
                if (info.valid_data) {
                    out.emplace_back();
                    from_wire(sample, out.back());
                }
            },
            from);
        return out.size() - before;
    }

    // Takes every sample from `from` into samples the caller owns; see
    // take_samples.
    std::size_t take(std::vector<Sample<wire_type>>& out, dds_entity_t from = 0) const
    {
        return take_samples(from != 0 ? from : get(), out);
    }
};

} // namespace cyclone

// ---- the participant ---------------------------------------------------------

// The Cyclone configuration of a participant bound to `address`, built here
// and nowhere else (no file, no environment variable):
//  - an address in 127.0.0.0/8: the loopback interface, no multicast at
//    all, discovery by unicast to loopback peers with room for a few dozen
//    processes per domain;
//  - another IPv4 address (a ":port" after it is ignored): that interface,
//    multicast on;
//  - empty: the interface Cyclone chooses, multicast on.
// Participant discovery is resent every 2 s. Cyclone traces the categories
// of `traceMask` (DDS_LC_* bits, see dds_trace_mask) to standard error; 0
// leaves tracing off. "" for an address that is no IPv4 address text
// (nothing of it reaches the configuration then).
std::string cyclone_configuration(const std::string& address, std::uint32_t traceMask = 0);

// The name of the local network interface whose IPv4 address, in dotted
// decimal, equals `address`; "" when none does or the list cannot be read.
std::string lookup_interface(std::string address);

// ---- tracing ------------------------------------------------------------------------

// Cyclone's trace categories for the driver's two DDS debug levels, each
// level adding to the one below (a level below 0 counts as 0):
//   DDS level 1: fatal, error, warning, info and config (the configuration
//                each domain starts with)
//             2: + discovery and topic (participants, readers and writers
//                found and matched; topic definitions)
//             3: + trace, data and content (every entity and sample, with
//                sample contents)
//          4 up: + whc, rhc and timing (the history caches; each thread's
//                load)
//   transport level 1: fatal, error and warning, + traffic, tcp and throttle
//                      (outgoing traffic, TCP connections, writers held back)
//                   2: + plist (every discovery parameter list received)
//                3 up: + radmin (the receive buffers)
// Both at 0: none; both at their top: every category Cyclone has.
std::uint32_t dds_trace_mask(int ddsLevel, int transportLevel);

// The categories of a mask as Cyclone's configuration names them, comma
// separated, in Cyclone's order; "" for none.
std::string dds_trace_categories(std::uint32_t traceMask);

// Sets the DDS debug levels of the whole process: Cyclone's process-wide log
// mask at once (errors, warnings and notices of every domain and Cyclone's
// messages outside a domain; both levels 0 give back Cyclone's own default,
// errors and warnings), and the tracing of every domain this process
// configures from now on. A domain already configured keeps its tracing
// until its last participant goes. Everything goes to standard error.
void set_dds_debug_levels(int ddsLevel, int transportLevel);

// The trace mask domains configured now are given.
std::uint32_t dds_domain_trace_mask();

// ---- process-wide settings -----------------------------------------------------

// A setting of the whole process that tests change (how long waits last):
// read and written under a lock of its own.
template <class T>
class ProcessDefault
{
public:
    void set(const T& v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = v;
    }
    T get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// ---- topics -------------------------------------------------------------

// How long the start-up wait before a first exchange lasts: a settling
// pause, then up to two waits for the reader's match and up to two for the
// writer's. Tests inject short ones.
struct MatchWaits
{
    std::chrono::milliseconds settle{2000};
    std::chrono::milliseconds reader{4000};
    std::chrono::milliseconds writer{8000};
};

// The base of the program's topics: one topic with its own publisher and
// subscriber on a participant that outlives it. The derived topic sets
// `participant` and `name`, then calls the creation steps; its
// register_type names the type.
class DDSTopic
{
public:
    virtual ~DDSTopic();
    DDSTopic(const DDSTopic&) = delete;
    DDSTopic& operator=(const DDSTopic&) = delete;

    // Waits up to `timeout` for a change of the reader's subscription-matched
    // (the writer's publication-matched) status; true when one came, which
    // is then read (clearing it).
    static bool wait_for_match(const cyclone::Reader& reader, std::chrono::milliseconds timeout);
    static bool wait_for_match(const cyclone::Writer& writer, std::chrono::milliseconds timeout);
    // The start-up wait before a first exchange on a new reader and writer
    // (either may be null): settle, then the reader's wait and once more if
    // it found nothing, then the writer's likewise. Never fails.
    static void wait_for_matches(const cyclone::Reader* reader, const cyclone::Writer* writer,
                                 const MatchWaits& waits = MatchWaits());

protected:
    DDSTopic() = default;

    // The usual start of a derived topic: `participant` and `name` set, the
    // type registered, the topic made with `topicQos`, then its subscriber
    // and publisher with the default QoS.
    void create(dds_entity_t participant_, std::string name_, const dds_qos_t* topicQos = nullptr);

    // Names the topic's data type (sets `type`).
    virtual void register_type() = 0;
    // The topic `name` of type `type` on `participant`.
    void init_topic(const dds_qos_t* qos);
    // Its subscriber, then its publisher.
    void init_sub_pub(const dds_qos_t* subscriberQos, const dds_qos_t* publisherQos);
    // A new reader of the subscriber on the topic; nothing is stored.
    virtual cyclone::Entity init_dr(const dds_qos_t* qos);
    virtual cyclone::Entity init_dr(const dds_listener_t* listener, const dds_qos_t* qos);
    // A new writer of the publisher on the topic; nothing is stored.
    virtual cyclone::Entity init_dw(const dds_qos_t* qos);

    std::string name;
    dds_entity_t participant = 0;
    const dds_topic_descriptor_t* type = nullptr;
    // Destroyed bottom up: the subscriber and publisher with their readers
    // and writers before the topic.
    cyclone::Entity topic;
    cyclone::Entity publisher;
    cyclone::Entity subscriber;
};

// A topic whose data type is T (a value type or a wire struct).
template <class T>
class DDSTypedTopic : public DDSTopic
{
protected:
    void register_type() override
    {
        type = &wire_descriptor<typename DDSType<T>::wire_type>();
    }
};

namespace cyclone {

// ---- waiting ----------------------------------------------------------------

class WaitSet : public Entity
{
public:
    explicit WaitSet(dds_entity_t participant);

    dds_return_t attach(dds_entity_t condition) const;
    dds_return_t detach(dds_entity_t condition) const;
    // The number of triggered conditions, 0 on time-out, below 0 on failure.
    dds_return_t wait(std::chrono::nanoseconds timeout) const;
};

// A condition attached to a wait set for the life of this object.
class Attachment
{
public:
    Attachment(const WaitSet& waitSet, dds_entity_t condition);
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    const WaitSet& waitSet_;
    dds_entity_t condition_;
};

// A read condition of a reader for the given sample, view and instance
// states (DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | ...).
Entity make_read_condition(const Reader& reader, std::uint32_t mask);

// ---- content filters ----------------------------------------------------------

// A second entity of the topic `name` of type `type` on `participant` whose
// readers keep only the samples accept(sample, arg) lets through: Cyclone's
// form of a content-filtered topic. The filter sees the decoded wire struct;
// `arg` must outlive the entity.
Entity make_filtered_topic(dds_entity_t participant, const dds_topic_descriptor_t& type,
                           const std::string& name, const dds_qos_t* qos,
                           dds_topic_filter_sample_arg_fn accept, void* arg);

// ---- remote participants ----------------------------------------------------------

// The participant of the remote writer whose sample a reader took (the
// sample info's publication handle); false when the reader no longer knows
// that writer.
bool publication_participant(const Reader& reader, dds_instance_handle_t publication,
                             dds_guid_t& participant);

// Whether a writer is matched with a reader of that participant (a reader
// with a writer of it).
bool matches_participant(const Writer& writer, const dds_guid_t& participant);
bool matches_participant(const Reader& reader, const dds_guid_t& participant);

// Whether a writer is matched with a reader (a reader with a writer) of a
// participant that none of `excluded` names.
bool matches_other_participant(const Writer& writer, const std::vector<dds_guid_t>& excluded);
bool matches_other_participant(const Reader& reader, const std::vector<dds_guid_t>& excluded);

// Polls until `met()` holds or `timeout` has passed; whether it held.
// Matching is done by Cyclone's discovery threads; a short poll keeps the
// wait close to the moment it happens.
template <class Met>
bool poll_until(const Met& met, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (met())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits up to `timeout` until the reader and the writer (either may be null)
// each match an endpoint of the participant; true when they do.
bool wait_for_participant(const Reader* reader, const Writer* writer,
                          const dds_guid_t& participant, std::chrono::milliseconds timeout);

} // namespace cyclone
