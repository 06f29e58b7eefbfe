#include "streaming/clientQueue.h"

#include "framework/errorManager.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/packetDecoder.h"
#include "streaming/streamExceptions.h"
#include "streaming/streamManager.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

// ---- record queue -----------------------------------------------------------------

namespace {

// `from`'s packets into `to`, `from` left empty. A record nearly always
// holds its few packets inside itself, and the queue's slots are empty with
// room for them: moving the packets one by one costs a fraction of the
// container's general move assignment, which every record would otherwise
// pay twice (into the queue and out of it).
inline void moveRecord(record& to, record& from)
{
    if (!to.empty() || from.size() > to.capacity()) {
        to = std::move(from);
        from.clear();
        return;
    }
    for (DataPacketPtr& packet : from)
        to.emplace_back(std::move(packet));
    from.clear();
}

} // namespace

unsigned ClientRecordQueue::cjc_count(const VRTDataPacket& packet)
{
    unsigned n = 0;
    for (const auto& context : packet.context_packets)
        if (context->is_cjc())
            ++n;
    return n;
}

ClientRecordQueue::RecordSize ClientRecordQueue::size_of(const record& r)
{
    RecordSize size;
    for (const auto& packet : r) {
        if (!packet || packet->context_only)
            continue;
        size.words += packet->payload_length();
        ++size.data;
        size.cjcs += cjc_count(*packet);
    }
    return size;
}

template <typename Op>
void ClientRecordQueue::change_totals(Op op, std::uint64_t n, std::uint64_t weight,
                                      std::uint64_t words)
{
    // Changed only under the mutex: plain stores, no locked read-modify-write
    // per record.
    const auto change = [op](std::atomic<std::uint64_t>& total, std::uint64_t amount) {
        total.store(op(total.load(std::memory_order_relaxed), amount), std::memory_order_release);
    };
    change(total_weight, weight);
    change(total_words, words);
    change(records, n);
}

void ClientRecordQueue::push(record&& r, std::uint64_t weight, RecordSize size)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (count == ring.size())
            grow();
        Entry& slot = ring[(head + count) & (ring.size() - 1)];
        moveRecord(slot.packets, r);
        slot.weight = weight;
        slot.size = size;
        ++count;
        change_totals(std::plus<>(), 1, weight, size.words);
        wake = !waiters.empty() && waiter_satisfied();
    }
    // Every waiter looks again: a reader waiting for a count and one waiting
    // for any record may wait side by side.
    if (wake)
        condition.notify_all();
}

void ClientRecordQueue::push_each(record* r, std::size_t n)
{
    RecordSize sizes[kPacketRunLimit];
    for (std::size_t i = 0; i < n; ++i)
        sizes[i] = size_of(r[i]);
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Woken for what was queued, also when a later record cannot be.
        struct Wake
        {
            ClientRecordQueue& queue;
            bool& wake;
            ~Wake() { wake = !queue.waiters.empty() && queue.waiter_satisfied(); }
        } check{*this, wake};
        for (std::size_t i = 0; i < n; ++i) {
            if (count == ring.size())
                grow();
            Entry& slot = ring[(head + count) & (ring.size() - 1)];
            moveRecord(slot.packets, r[i]);
            slot.weight = 1;
            slot.size = sizes[i];
            ++count;
            change_totals(std::plus<>(), 1, 1, sizes[i].words);
        }
    }
    if (wake)
        condition.notify_all();
}

bool ClientRecordQueue::waiter_satisfied() const
{
    for (const Waiter* waiter : waiters)
        if ((waiter->by_weight ? total_weight.load(std::memory_order_relaxed) : count) >=
            waiter->wanted)
            return true;
    return false;
}

void ClientRecordQueue::grow()
{
    std::vector<Entry> larger(ring.empty() ? 16 : ring.size() * 2);
    for (std::size_t i = 0; i < count; ++i)
        larger[i] = std::move(ring[(head + i) & (ring.size() - 1)]);
    ring.swap(larger);
    head = 0;
}

void ClientRecordQueue::take(record& r)
{
    Entry& slot = ring[head];
    moveRecord(r, slot.packets);
    change_totals(std::minus<>(), 1, slot.weight, slot.size.words);
    head = (head + 1) & (ring.size() - 1);
    --count;
}

ClientRecordQueue::PutBack ClientRecordQueue::put_back(record* r, const Taken* taken,
                                                       std::size_t n, std::uint64_t generation)
{
    if (n == 0)
        return PutBack::requeued;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (generation != generation_)
            return PutBack::cleared;
        try {
            while (ring.size() - count < n)
                grow();
        } catch (const std::bad_alloc&) {
            return PutBack::no_memory;
        }
        std::uint64_t weight_back = 0, words_back = 0;
        for (std::size_t i = n; i-- != 0;) {
            head = (head - 1) & (ring.size() - 1);
            ring[head].packets = std::move(r[i]);
            r[i].clear();
            ring[head].weight = taken[i].weight;
            ring[head].size = taken[i].size;
            weight_back += taken[i].weight;
            words_back += taken[i].size.words;
        }
        count += n;
        change_totals(std::plus<>(), n, weight_back, words_back);
        wake = !waiters.empty() && waiter_satisfied();
    }
    if (wake)
        condition.notify_all();
    return PutBack::requeued;
}

void ClientRecordQueue::pop(record& r)
{
    std::unique_lock<std::mutex> lock(mutex);
    const Waiter any{false, 1};
    waiters.push_back(&any);
    condition.wait(lock, [this] { return count != 0 || stopped; });
    waiters.erase(std::find(waiters.begin(), waiters.end(), &any));
    if (count == 0) {
        r.clear();
        return;
    }
    take(r);
}

void ClientRecordQueue::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            return;
        stopped = true;
    }
    condition.notify_all();
}

void ClientRecordQueue::clear()
{
    // The records are released outside the lock, a handful at a time, so
    // that dropping them allocates nothing; what was queued when the call
    // began goes (records pushed meanwhile may go too).
    constexpr std::size_t kBatch = 16;
    const RecordReleases released;
    record dropped[kBatch];
    std::size_t left;
    {
        std::lock_guard<std::mutex> lock(mutex);
        left = count;
        ++generation_;
    }
    while (left != 0) {
        std::size_t taken = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            while (taken < kBatch && taken < left && count != 0)
                take(dropped[taken++]);
        }
        if (taken == 0)
            return;
        for (std::size_t i = 0; i < taken; ++i)
            dropped[i].clear();
        left -= taken;
    }
}

bool ClientRecordQueue::wait_for(bool by_weight, std::uint64_t wanted,
                                 std::chrono::steady_clock::time_point deadline)
{
    auto reached = [&] { return (by_weight ? weight() : size()) >= wanted; };
    std::unique_lock<std::mutex> lock(mutex);
    const Waiter waiter{by_weight, wanted};
    waiters.push_back(&waiter);
    bool result = reached();
    while (!result) {
        if (condition.wait_until(lock, deadline) == std::cv_status::timeout) {
            result = reached();
            break;
        }
        result = reached();
    }
    waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
    return result;
}

bool ClientRecordQueue::enter_driver()
{
    // Sequentially consistent on both sides: either driver_gone() sees this
    // user, or this user sees the driver going.
    driver_users.fetch_add(1, std::memory_order_seq_cst);
    if (!driver_going.load(std::memory_order_seq_cst))
        return true;
    leave_driver();
    return false;
}

void ClientRecordQueue::leave_driver()
{
    driver_users.fetch_sub(1, std::memory_order_release);
}

void ClientRecordQueue::driver_gone()
{
    driver_going.store(true, std::memory_order_seq_cst);
    // A user is inside for one flag load or one queued warning.
    while (driver_users.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

// ---- shared helpers ---------------------------------------------------------------

std::set<stream_id_t>& from_int32_vector(const std::vector<int>& values,
                                         std::set<stream_id_t>& ids)
{
    for (int value : values)
        ids.insert(stream_id_t(value));
    return ids;
}

std::string serialize_json(const std::vector<jansson::json_t*>& first,
                           const std::vector<jansson::json_t*>& second)
{
    // The text json_dumps gives for an array of these arrays, written
    // element by element: the packets' own arrays are shared between client
    // threads, and taking references on them would change their counts
    // concurrently with their owners.
    std::string text;
    const auto append = [](const char* buffer, std::size_t size, void* out) {
        static_cast<std::string*>(out)->append(buffer, size);
        return 0;
    };
    for (const auto* list : {&first, &second}) {
        for (jansson::json_t* element : *list) {
            if (!json_is_array(element) || json_array_size(element) == 0)
                continue;
            text += text.empty() ? "[" : ", ";
            // Straight into the text: no buffer of jansson's own per array.
            json_dump_callback(element, append, &text, JSON_PRESERVE_ORDER);
        }
    }
    if (!text.empty())
        text += ']';
    return text;
}

std::string serialize_json(jansson::json_t* first, jansson::json_t* second)
{
    std::vector<jansson::json_t*> elements[2];
    for (int i = 0; i < 2; ++i) {
        jansson::json_t* source = i == 0 ? first : second;
        if (!json_is_array(source))
            continue;
        std::size_t index;
        jansson::json_t* element;
        json_array_foreach(source, index, element) { elements[i].push_back(element); }
    }
    return serialize_json(elements[0], elements[1]);
}

// ---- BaseClient ---------------------------------------------------------------------

BaseClient::BaseClient(ErrorManagerKR* error_manager_, StreamManager* stream_manager_)
    : error_manager(error_manager_),
      stream_manager(stream_manager_),
      records(new ClientRecordQueue())
{
}

BaseClient::~BaseClient()
{
    stop();
    // Released through its count the client has left its assembler already;
    // deleted otherwise, it leaves it now.
    detach();
}

void BaseClient::push(record& r)
{
    const ClientRecordQueue::RecordSize size = ClientRecordQueue::size_of(r);
    records->push(std::move(r), 1, size);
}

void BaseClient::pop(record& r)
{
    records->pop(r);
}

void BaseClient::clear()
{
    records->clear();
}

void BaseClient::stop()
{
    running.store(false, std::memory_order_seq_cst);
    // Timed waits run to their deadlines; a blocking pop, which has none,
    // would otherwise wait for good for a record that no longer comes.
    records->stop();
}

bool BaseClient::is_running() const
{
    return running.load(std::memory_order_seq_cst);
}

namespace {

// A use of the driver from a client call, left however the call ends.
class DriverUse
{
public:
    explicit DriverUse(ClientRecordQueue& queue) : queue_(queue), inside_(queue.enter_driver()) {}
    ~DriverUse()
    {
        if (inside_)
            queue_.leave_driver();
    }
    DriverUse(const DriverUse&) = delete;
    DriverUse& operator=(const DriverUse&) = delete;
    explicit operator bool() const { return inside_; }

private:
    ClientRecordQueue& queue_;
    bool inside_;
};

} // namespace

void BaseClient::warn(int code, const std::string& message)
{
    if (!error_manager)
        return;
    const DriverUse use(*records);
    if (use)
        error_manager->queueWarning(code, message, "", "", "", "");
}

bool BaseClient::raw_data() const
{
    if (!stream_manager)
        return false;
    const DriverUse use(*records);
    return use && stream_manager->raw_data_flag.load(std::memory_order_seq_cst);
}

std::shared_ptr<PacketAssembler> BaseClient::current_assembler()
{
    std::lock_guard<std::mutex> lock(mutex);
    return assembler;
}

void BaseClient::set_packet_filter(const std::set<stream_id_t>& ids)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (assembler)
        assembler->set_packet_filter(ids);
}

void BaseClient::set_packet_filter(const std::vector<int>& ids)
{
    std::set<stream_id_t> set;
    set_packet_filter(from_int32_vector(ids, set));
}

void BaseClient::set_optional_stream_ids(const std::set<stream_id_t>& ids)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (assembler)
        assembler->set_optional_stream_ids(ids);
}

void BaseClient::set_optional_stream_ids(const std::vector<int>& ids)
{
    std::set<stream_id_t> set;
    set_optional_stream_ids(from_int32_vector(ids, set));
}

namespace {

void appendIds(const std::set<stream_id_t>& ids, std::vector<int>& out)
{
    for (stream_id_t id : ids)
        out.push_back(id.as_int());
}

} // namespace

void BaseClient::get_packet_filter(std::vector<int>& ids)
{
    if (auto attached = current_assembler())
        appendIds(attached->get_packet_filter(), ids);
}

void BaseClient::get_optional_stream_ids(std::vector<int>& ids)
{
    if (auto attached = current_assembler())
        appendIds(attached->get_optional_stream_ids(), ids);
}

std::map<stream_id_t, int> BaseClient::packets_per_streamid()
{
    if (auto attached = current_assembler())
        return attached->packets_per_streamid();
    return {};
}

void BaseClient::detach()
{
    std::shared_ptr<PacketAssembler> attached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        attached = std::move(assembler);
    }
    if (attached)
        attached->release_client(this);
}

void intrusive_ptr_add_ref(BaseClient* client)
{
    client->reference_count.fetch_add(1, std::memory_order_relaxed);
}

void intrusive_ptr_release(BaseClient* client)
{
    if (client->reference_count.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    // Off the assembler before any part of the client is destroyed: a card
    // reader thread may be forming a record for it right now.
    client->detach();
    delete client;
}
