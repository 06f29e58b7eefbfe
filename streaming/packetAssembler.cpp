#include "streaming/packetAssembler.h"

#include "framework/errorManager.h"
#include "streaming/HDFDiskManager.h"
#include "streaming/clientQueue.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/streamExceptions.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>

// ---- stream queues ------------------------------------------------------------------

void PacketAssembler::PacketRing::grow()
{
    // Rare once the queue has its depth.
    std::vector<DataPacketPtr> larger(slots.empty() ? 16 : slots.size() * 2);
    for (std::size_t i = 0; i < count; ++i)
        larger[i] = std::move(slots[(head + i) & (slots.size() - 1)]);
    slots.swap(larger);
    head = 0;
}

void PacketAssembler::PacketRing::push_exclusive(DataPacketPtr packet)
{
    if (count == slots.size())
        grow();
    slots[(head + count) & (slots.size() - 1)] = std::move(packet);
    ++count;
}

bool PacketAssembler::PacketRing::pop_exclusive(DataPacketPtr& packet)
{
    if (count == 0)
        return false;
    packet = std::move(slots[head]);
    head = (head + 1) & (slots.size() - 1);
    --count;
    return true;
}

bool PacketAssembler::PacketRing::try_pop(DataPacketPtr& packet)
{
    DataPacketPtr taken;
    {
        tbb::spin_mutex::scoped_lock hold(mutex);
        if (count == 0)
            return false;
        taken = std::move(slots[head]);
        head = (head + 1) & (slots.size() - 1);
        --count;
    }
    // What `packet` held is released outside the lock.
    packet.swap(taken);
    return true;
}

bool PacketAssembler::StreamQueue::try_pop(DataPacketPtr& packet)
{
    if (!packets.try_pop(packet))
        return false;
    size.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void PacketAssembler::StreamQueue::drain()
{
    // Pushes may go on meanwhile: the queue is emptied one packet at a time
    // rather than cleared, which the queue does not allow concurrently.
    // The kept packet goes too: its address, should a later packet be made
    // where it lay, must not spare that packet from the queue bound.
    newest_kept.store(nullptr, std::memory_order_relaxed);
    DataPacketPtr packet;
    while (try_pop(packet))
        packet.reset();
}

// ---- PacketAssembler --------------------------------------------------------------------

PacketAssembler::PacketAssembler(BaseClient* client_, const stream_id_set& enabled_)
    : client(client_), error_manager(client_ ? client_->error_manager : nullptr), enabled(enabled_)
{
    // The library's record clients queue every record as the base class
    // does; a class of its own (a host's, a test's) may not, and gets each
    // record through its push as it is formed.
    collect_records = client_ && (typeid(*client_) == typeid(DigitizerClient) ||
                                  typeid(*client_) == typeid(DioClient));
    Lock::scoped_lock writer(lock, true);
    update_stream_ids();
}

PacketAssembler::~PacketAssembler() = default;

bool PacketAssembler::push(const DataPacketPtr& packet)
{
    bool overflowed = false;
    bool formed = false;
    {
        Lock::scoped_lock writer(lock, true);
        try {
            formed = push_held(packet, overflowed);
        } catch (...) {
            hand_over_after_failure();
            throw;
        }
        hand_over_formed();
    }
    if (overflowed)
        warn_overflow(packet->descriptor->stream_id);
    return formed;
}

void PacketAssembler::push(DataPacketPtr* packets, std::size_t count, bool take)
{
    while (count > 0) {
        const std::size_t n = std::min(count, kPacketRunLimit);
        // Streams whose queue began to drop packets: warned of once the
        // lock is let go (the error queue takes a lock of its own).
        stream_id_t overflowing[kPacketRunLimit];
        std::size_t warnings = 0;
        {
            Lock::scoped_lock writer(lock, true);
            try {
                for (std::size_t i = 0; i < n; ++i) {
                    const stream_id_t id = packets[i]->descriptor->stream_id;
                    bool overflowed = false;
                    push_held(take ? std::move(packets[i]) : DataPacketPtr(packets[i]),
                              overflowed);
                    if (overflowed)
                        overflowing[warnings++] = id;
                }
            } catch (...) {
                hand_over_after_failure();
                throw;
            }
            hand_over_formed();
        }
        for (std::size_t i = 0; i < warnings; ++i)
            warn_overflow(overflowing[i]);
        packets += n;
        count -= n;
    }
}

bool PacketAssembler::push_held(DataPacketPtr packet, bool& overflowed)
{
    // The writer side at once: every push may form a record, which needs
    // it, and with it held nothing else touches the queues, so they need
    // neither their own locks nor atomic counts here.
    // A client listens to a few streams: a look along the lanes is
    // shorter than a walk down the tree.
    const stream_id_t id = packet->descriptor->stream_id;
    StreamQueue* found = nullptr;
    for (const Lane& lane : lanes)
        if (lane.id == id) {
            found = lane.queue;
            break;
        }
    if (!found)
        return false;
    StreamQueue& queue = *found;
    if (packet->assembler_keep_queued())
        queue.newest_kept.store(packet.get(), std::memory_order_relaxed);
    queue.packets.push_exclusive(std::move(packet));
    const std::size_t size = queue.size.load(std::memory_order_relaxed) + 1;
    queue.size.store(size, std::memory_order_relaxed);
    if (size > kStreamQueueLimit)
        overflowed = enforce_limit(queue);
    else if (size <= kStreamQueueLimit / 2 &&
             queue.overflow_reported.load(std::memory_order_relaxed))
        // Drained (records went on, or the queue was emptied): the next
        // overflow drops packets again and is reported again.
        queue.overflow_reported.store(false, std::memory_order_relaxed);
    return construct_record();
}

void PacketAssembler::warn_overflow(stream_id_t id)
{
    if (error_manager)
        error_manager->queueWarning(streamCodes::kStreamQueueOverflow,
                                    VRTPacket::channel_name(id, true),
                                    std::to_string(kStreamQueueLimit), "", "", "");
}

bool PacketAssembler::enforce_limit(StreamQueue& queue)
{
    // The packet at the head goes, a kept one too (a record puts a kept
    // packet back at the tail, so the head is the one that has waited
    // longest). The newest kept one goes back instead and the next goes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        DataPacketPtr oldest;
        if (!queue.try_pop(oldest))
            return false;
        if (oldest.get() != queue.newest_kept.load(std::memory_order_relaxed))
            return !queue.overflow_reported.exchange(true);
        queue.size.fetch_add(1, std::memory_order_relaxed);
        queue.packets.push_exclusive(std::move(oldest));
    }
    return false;
}

bool PacketAssembler::construct_record()
{
    if (!client || lanes.empty())
        return false;
    // The lanes are the queues of `active`, in the same order.
    for (const Lane& lane : lanes)
        if (lane.queue->size.load(std::memory_order_relaxed) == 0 && !lane.optional)
            return false;
    // Formed in place among the collected ones (which never outnumber the
    // packets of one taking of the writer side), or here for the client's
    // own push.
    if (collect_records && formed_count == kPacketRunLimit)
        hand_over_formed();
    record single;
    record& r = collect_records ? formed[formed_count] : single;
    r.reserve(lanes.size());
    for (const Lane& lane : lanes) {
        StreamQueue& queue = *lane.queue;
        DataPacketPtr packet;
        if (!queue.packets.pop_exclusive(packet))
            continue;
        if (packet->assembler_keep_queued())
            queue.packets.push_exclusive(packet);
        else
            queue.size.store(queue.size.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
        r.push_back(std::move(packet));
    }
    // Every stream optional and another thread took the packets first.
    if (r.empty())
        return false;
    if (collect_records)
        ++formed_count;
    else
        client->push(r);
    return true;
}

void PacketAssembler::hand_over_formed()
{
    if (formed_count == 0)
        return;
    // The records are let go of here even when queueing raises, as a
    // record whose push raised was.
    struct Release
    {
        record* records;
        std::size_t& count;
        ~Release()
        {
            for (std::size_t i = 0; i < count; ++i)
                records[i].clear();
            count = 0;
        }
    } release{formed, formed_count};
    client->records->push_each(formed, formed_count);
}

void PacketAssembler::hand_over_after_failure() noexcept
{
    if (formed_count == 0 && (!collect_records || formed[0].empty()))
        return;
    // A record cut short by the failure goes, as a record being formed
    // went; those formed before it still reach the client, as they would
    // have had each gone at once. Should queueing them fail too, they go
    // (hand_over_formed lets them go) and the first failure is the one
    // reported.
    if (formed_count < kPacketRunLimit)
        formed[formed_count].clear();
    try {
        hand_over_formed();
    } catch (...) {
    }
}

void PacketAssembler::update_stream_ids()
{
    active.clear();
    std::set_intersection(enabled.begin(), enabled.end(), packet_filter.begin(),
                          packet_filter.end(), std::inserter(active, active.end()));
    reset_packet_queues();
}

void PacketAssembler::reset_packet_queues()
{
    lanes.clear();
    lanes.reserve(active.size());
    queues.clear();
    for (stream_id_t id : active)
        queues.emplace(id, std::make_unique<StreamQueue>());
    for (const auto& entry : queues)
        lanes.push_back(Lane{entry.first, entry.second.get(), optional.count(entry.first) != 0});
}

void PacketAssembler::set_enabled_stream_ids(const stream_id_set& ids)
{
    Lock::scoped_lock writer(lock, true);
    enabled = ids;
    update_stream_ids();
}

void PacketAssembler::set_packet_filter(const stream_id_set& ids)
{
    Lock::scoped_lock writer(lock, true);
    packet_filter = ids;
    update_stream_ids();
}

void PacketAssembler::set_optional_stream_ids(const stream_id_set& ids)
{
    Lock::scoped_lock writer(lock, true);
    optional = ids;
    update_stream_ids();
}

stream_id_set PacketAssembler::get_enabled_stream_ids()
{
    Lock::scoped_lock reader(lock, false);
    return enabled;
}

stream_id_set PacketAssembler::get_packet_filter()
{
    Lock::scoped_lock reader(lock, false);
    return packet_filter;
}

stream_id_set PacketAssembler::get_optional_stream_ids()
{
    Lock::scoped_lock reader(lock, false);
    return optional;
}

bool PacketAssembler::is_active(stream_id_t id)
{
    Lock::scoped_lock reader(lock, false);
    return active.count(id) != 0;
}

void PacketAssembler::clear_queues()
{
    Lock::scoped_lock reader(lock, false);
    for (auto& entry : queues)
        entry.second->drain();
}

void PacketAssembler::clear_client_and_queues()
{
    // One reader hold for both: no record forms in between.
    Lock::scoped_lock reader(lock, false);
    if (client)
        client->clear();
    for (auto& entry : queues)
        entry.second->drain();
}

std::map<stream_id_t, int> PacketAssembler::packets_per_streamid()
{
    Lock::scoped_lock reader(lock, false);
    std::map<stream_id_t, int> counts;
    for (const auto& entry : queues)
        counts[entry.first] = static_cast<int>(entry.second->size.load(std::memory_order_relaxed));
    return counts;
}

void PacketAssembler::release_client(BaseClient* leaving)
{
    std::map<stream_id_t, std::unique_ptr<StreamQueue>> dropped;
    {
        Lock::scoped_lock writer(lock, true);
        if (client != leaving)
            return;
        client = nullptr;
        active.clear();
        lanes.clear();
        dropped.swap(queues);
    }
    // The queued packets are released outside the lock.
}

void PacketAssembler::stop_client()
{
    Lock::scoped_lock reader(lock, false);
    if (client) {
        client->stop();
        client->records->driver_gone();
    }
}

bool PacketAssembler::has_client()
{
    Lock::scoped_lock reader(lock, false);
    return client != nullptr;
}

// ---- WriterPreferringMutex ----------------------------------------------------------------

namespace {

void checkLock(int result, const char* what)
{
    if (result != 0)
        throw std::system_error(result, std::generic_category(), what);
}

} // namespace

WriterPreferringMutex::WriterPreferringMutex()
{
    pthread_rwlockattr_t attributes;
    checkLock(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    // Readers that arrive while a writer waits queue behind it.
    int result = pthread_rwlockattr_setkind_np(&attributes,
                                               PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (result == 0)
        result = pthread_rwlock_init(&rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
    checkLock(result, "pthread_rwlock_init");
}

WriterPreferringMutex::~WriterPreferringMutex() { pthread_rwlock_destroy(&rwlock); }

void WriterPreferringMutex::lock()
{
    checkLock(pthread_rwlock_wrlock(&rwlock), "pthread_rwlock_wrlock");
}

void WriterPreferringMutex::unlock() { pthread_rwlock_unlock(&rwlock); }

void WriterPreferringMutex::lock_shared()
{
    checkLock(pthread_rwlock_rdlock(&rwlock), "pthread_rwlock_rdlock");
}

void WriterPreferringMutex::unlock_shared() { pthread_rwlock_unlock(&rwlock); }

// ---- AssemblerManager ---------------------------------------------------------------------

AssemblerManager::AssemblerManager(HDFDiskManager* disk_manager_) : disk_manager(disk_manager_) {}

AssemblerManager::~AssemblerManager()
{
    std::unique_lock<WriterPreferringMutex> exclusive(mutex);
    for (auto& entry : assemblers)
        entry.second->stop_client();
}

void AssemblerManager::create_assembler(BaseClient* client)
{
    std::unique_lock<WriterPreferringMutex> exclusive(mutex);
    prune();
    std::lock_guard<std::mutex> client_lock(client->mutex);
    if (client->assembler)
        return;
    auto assembler = std::make_shared<PacketAssembler>(client, enabled);
    assemblers[client] = assembler;
    client->assembler = std::move(assembler);
}

void AssemblerManager::remove_assembler(BaseClient* client)
{
    std::unique_lock<WriterPreferringMutex> exclusive(mutex);
    client->stop();
    std::shared_ptr<PacketAssembler> assembler;
    {
        std::lock_guard<std::mutex> client_lock(client->mutex);
        assembler = std::move(client->assembler);
    }
    if (assembler)
        assembler->release_client(client);
    assemblers.erase(client);
    prune();
}

void AssemblerManager::prune()
{
    for (auto it = assemblers.begin(); it != assemblers.end();) {
        if (it->second->has_client())
            ++it;
        else
            it = assemblers.erase(it);
    }
}

void AssemblerManager::push(const DataPacketPtr& packet)
{
    DataPacketPtr held(packet);
    push(&held, 1);
}

void AssemblerManager::push(DataPacketPtr* packets, std::size_t count)
{
    // Whether the disk writer takes the run is settled once, before any
    // client may have taken the packets over.
    const bool to_disk = disk_manager && disk_manager->is_enabled();
    {
        std::shared_lock<WriterPreferringMutex> shared(mutex);
        // The last to keep the packets takes their references over.
        for (auto entry = assemblers.begin(); entry != assemblers.end();) {
            PacketAssembler& assembler = *entry->second;
            ++entry;
            assembler.push(packets, count, !to_disk && entry == assemblers.end());
        }
    }
    if (to_disk)
        for (std::size_t i = 0; i < count; ++i)
            disk_manager->push(packets[i]);
}

void AssemblerManager::set_enabled_stream_ids(const stream_id_set& ids)
{
    std::unique_lock<WriterPreferringMutex> exclusive(mutex);
    enabled = ids;
    for (auto& entry : assemblers)
        entry.second->set_enabled_stream_ids(ids);
}

void AssemblerManager::set_optional_stream_ids(const stream_id_set& ids)
{
    std::unique_lock<WriterPreferringMutex> exclusive(mutex);
    optional = ids;
    for (auto& entry : assemblers)
        entry.second->set_optional_stream_ids(ids);
}

stream_id_set AssemblerManager::get_enabled_stream_ids()
{
    std::shared_lock<WriterPreferringMutex> shared(mutex);
    return enabled;
}

stream_id_set AssemblerManager::get_optional_stream_ids()
{
    std::shared_lock<WriterPreferringMutex> shared(mutex);
    return optional;
}

void AssemblerManager::clear_queues()
{
    std::shared_lock<WriterPreferringMutex> shared(mutex);
    for (auto& entry : assemblers)
        entry.second->clear_client_and_queues();
}

void AssemblerManager::clear_queue(stream_id_t id)
{
    std::shared_lock<WriterPreferringMutex> shared(mutex);
    for (auto& entry : assemblers)
        if (entry.second->is_active(id))
            entry.second->clear_client_and_queues();
}

void AssemblerManager::clear_waiting_packets(stream_id_t id)
{
    std::shared_lock<WriterPreferringMutex> shared(mutex);
    for (auto& entry : assemblers)
        if (entry.second->is_active(id))
            entry.second->clear_queues();
}

std::size_t AssemblerManager::assembler_count()
{
    std::shared_lock<WriterPreferringMutex> shared(mutex);
    return assemblers.size();
}
