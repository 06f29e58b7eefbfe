#pragma once

// Records for the clients: every data packet the packet handlers build goes
// to one PacketAssembler per client, which keeps a queue per stream the
// client listens to and, whenever every required stream has a packet
// waiting, takes one packet of each into a record for its client. Then the
// packet goes to the disk writer.
//
// Lock order on a card reader thread: the packet handler's lock, the
// manager's lock (shared side), an assembler's lock (writer side: every
// push may form a record), the client's record queue.

#include "streaming/streamId.h"
#include "streaming/streamMemory.h"
#include "streaming/vrtPacket.h"

#include <pthread.h>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive_ptr.hpp>
#include <tbb/spin_mutex.h>
#include <tbb/spin_rw_mutex.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <vector>

class BaseClient;
class ErrorManagerKR;
class HDFDiskManager;

using DataPacketPtr = boost::intrusive_ptr<VRTDataPacket>;

// One packet per active stream of a client, in stream id order; optional
// streams whose queue was empty are absent. Packets are shared, not copied.
// Records of up to four streams need no allocation of their own.
class record : public boost::container::small_vector<DataPacketPtr, 4,
                                                     streamMemory::Allocator<DataPacketPtr>>
{
public:
    using small_vector::small_vector;
};

// Packets a stream queue holds at most. A stream that a client requires
// and that never delivers would otherwise make the other streams' queues
// grow without end, pinning card blocks; past this the oldest packets are
// dropped. Context-only packets kept queued for every record count like
// the others (each pins its block for as long as it stays), except that the
// newest of them is never dropped: it stays available to later records.
constexpr std::size_t kStreamQueueLimit = 4096;

// The most packets a card reader thread hands on together: the locks on
// the way to the clients are taken once for them, and they wait that long
// on the reader thread before any client can have them.
constexpr std::size_t kPacketRunLimit = 64;

// The ordered stream id sets the assemblers work with.
using stream_id_set = std::set<stream_id_t>;

class PacketAssembler
{
public:
    // For `client`, whose error manager receives the assembler's warnings;
    // no stream is active until the client sets a packet filter.
    PacketAssembler(BaseClient* client, const stream_id_set& enabled);
    ~PacketAssembler();
    PacketAssembler(const PacketAssembler&) = delete;
    PacketAssembler& operator=(const PacketAssembler&) = delete;

    // Queues the packet when its stream is active here; true when that
    // completed a record for the client.
    bool push(const DataPacketPtr& packet);
    // The packets in order, each as push() would take it, under one taking
    // of the lock for every kPacketRunLimit of them. With `take` their
    // references move into the queues (each pointer is left null).
    void push(DataPacketPtr* packets, std::size_t count, bool take);

    // Each replaces its set and rebuilds the active streams, which empties
    // every queue.
    void set_enabled_stream_ids(const stream_id_set& ids);
    void set_packet_filter(const stream_id_set& ids);
    void set_optional_stream_ids(const stream_id_set& ids);
    stream_id_set get_enabled_stream_ids();
    stream_id_set get_packet_filter();
    stream_id_set get_optional_stream_ids();
    bool is_active(stream_id_t id);

    // Empties every stream queue (packets released).
    void clear_queues();
    // The client's records and every stream queue.
    void clear_client_and_queues();
    // Packets waiting per active stream.
    std::map<stream_id_t, int> packets_per_streamid();

    // The client lets go of its assembler: no record reaches it any more and
    // the queued packets are released. Waits for a record being formed.
    void release_client(BaseClient* client);
    // Stops the client, if it still has one, as its driver goes: returns
    // once no read of the client is using the driver any more.
    void stop_client();
    bool has_client();

private:
    // Packets in arrival order: a ring that doubles when full, so that a
    // queue that has reached its working depth allocates nothing more.
    // Card threads push under the assembler's writer side, with no lock of
    // the ring's own (push_exclusive); records and drains take under either
    // side: a small spin lock orders them.
    class PacketRing
    {
    public:
        bool try_pop(DataPacketPtr& packet);
        // For a caller that holds the assembler's writer side, which keeps
        // every other user of the ring out: no lock of the ring's own.
        void push_exclusive(DataPacketPtr packet);
        bool pop_exclusive(DataPacketPtr& packet);

    private:
        void grow();

        tbb::spin_mutex mutex;
        std::vector<DataPacketPtr> slots;
        std::size_t head = 0;
        std::size_t count = 0;
    };

    struct StreamQueue
    {
        PacketRing packets;
        // Packets in `packets`, kept apart: the queue's own size is only an
        // estimate while it is pushed and drained at once.
        std::atomic<std::size_t> size{0};
        std::atomic<bool> overflow_reported{false};
        // The newest packet queued to stay for every record; compared,
        // never followed.
        std::atomic<const VRTDataPacket*> newest_kept{nullptr};
        bool try_pop(DataPacketPtr& packet);
        void drain();
    };

    // With the writer side held: queues the packet when its stream is
    // active and forms a record when it can (true then); `overflowed` is set
    // when the queue began to drop packets.
    bool push_held(DataPacketPtr packet, bool& overflowed);
    void warn_overflow(stream_id_t id);
    // With the writer side held.
    bool construct_record();
    void update_stream_ids();
    void reset_packet_queues();
    // Queue bound: drops the oldest packet but the newest kept one; true the
    // first time the queue drops one.
    bool enforce_limit(StreamQueue& queue);

    using Lock = tbb::spin_rw_mutex;
    Lock lock;
    // Not a counted reference: the client owns its assembler, and a client
    // whose host lets go of it detaches itself (release_client) before it
    // is destroyed. Read and changed only under `lock`.
    BaseClient* client;
    ErrorManagerKR* error_manager;
    stream_id_set active;
    stream_id_set enabled;
    stream_id_set packet_filter;
    stream_id_set optional;
    // Changed, and pushed to, only under the writer side; records and
    // drains take from the queues under either side.
    std::map<stream_id_t, std::unique_ptr<StreamQueue>> queues;
    // The same queues in the same order, each with whether its stream is
    // optional: what every push looks up and every record walks, without a
    // tree walk or a set lookup per packet. Rebuilt with `queues`.
    struct Lane
    {
        stream_id_t id;
        StreamQueue* queue;
        bool optional;
    };
    std::vector<Lane> lanes;
    // For a client whose records queue just as BaseClient::push queues
    // them (set when the assembler is made): the records formed while the
    // writer side is held wait here and go to the client's queue together,
    // under one taking of its lock, before the writer side is let go.
    bool collect_records = false;
    record formed[kPacketRunLimit];
    std::size_t formed_count = 0;
    // With the writer side held: the collected records to the client.
    void hand_over_formed();
    // With the writer side held, as a push fails: the records formed
    // before the failure to the client, the one it cut short let go, so
    // that none is left behind when the writer side is let go.
    void hand_over_after_failure() noexcept;
};

// A reader/writer lock on which a waiting writer holds back new readers.
// Card reader threads take the shared side for every run of packets,
// without pause; a host changing the clients or the stream sets takes the
// exclusive side and must not wait for a moment when no card thread holds
// it, which under load may never come. Readers still share it with each
// other; the shared side costs what any reader/writer lock's does. Not recursive: a
// thread that holds the shared side must not take it again.
class WriterPreferringMutex
{
public:
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rwlock;
};

// One per stream manager: hands every data packet to the assembler of every
// client, then to the disk writer.
class AssemblerManager
{
public:
    // disk_manager may be null: packets then go to the clients only.
    explicit AssemblerManager(HDFDiskManager* disk_manager);
    // Stops the clients still attached: they may outlive the stream manager
    // whose settings they read.
    ~AssemblerManager();
    AssemblerManager(const AssemblerManager&) = delete;
    AssemblerManager& operator=(const AssemblerManager&) = delete;

    // Nothing when the client already has an assembler; otherwise a new one
    // with the enabled set, given to the client.
    void create_assembler(BaseClient* client);
    // Stops the client and takes its assembler away.
    void remove_assembler(BaseClient* client);

    void push(const DataPacketPtr& packet);
    // The packets in order, to every client and then, when it is enabled,
    // to the disk writer (settled once for the run), under one taking of
    // the shared side. Their references are taken over (each pointer may be
    // left null).
    void push(DataPacketPtr* packets, std::size_t count);

    void set_enabled_stream_ids(const stream_id_set& ids);
    void set_optional_stream_ids(const stream_id_set& ids);
    stream_id_set get_enabled_stream_ids();
    stream_id_set get_optional_stream_ids();

    // Every client's records and queued packets.
    void clear_queues();
    // The same, for the clients that listen to the stream.
    void clear_queue(stream_id_t id);
    // The packets waiting for their records in the queues of the clients
    // that listen to the stream; the records formed stay.
    void clear_waiting_packets(stream_id_t id);

    std::size_t assembler_count();

private:
    // Drops the entries of clients that let go of their assemblers; the
    // exclusive side held.
    void prune();

    WriterPreferringMutex mutex;
    std::map<BaseClient*, std::shared_ptr<PacketAssembler>> assemblers;
    stream_id_set enabled;
    stream_id_set optional;
    HDFDiskManager* const disk_manager;
};
