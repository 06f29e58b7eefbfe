#pragma once

// What the clients keep out of their host-facing header: the record queue
// between the card reader threads and the host's readers, and the helpers
// the clients share.

#include "streaming/clientQueue.h"
#include "streaming/packetAssembler.h"
#include "values/jansson_utils.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// While alive, the records this thread lets go (dropped or read) go back
// together when it ends: their objects to their pools, their spans' holds
// to their blocks. Nothing inside waits for a card's reader.
struct RecordReleases
{
    streamMemory::ReleaseBatch objects;
    SpanReleaseBatch spans;
};

// Records in arrival order, each with a weight (1, or the samples a
// tachometer record holds). One mutex guards the queue; it is the last lock
// on a card reader thread, held only to move a record in or out, and the
// waiters use it with the condition variable so that no push is missed.
class ClientRecordQueue
{
public:
    // What a record will fill in a reader's buffers: payload words, data
    // packets and the cold-junction values their context packets carry
    // (context-only packets add to none of them).
    struct RecordSize
    {
        std::uint64_t words = 0;
        std::uint64_t data = 0;
        std::uint64_t cjcs = 0;
    };
    static RecordSize size_of(const record& r);
    // The cold-junction values a data packet's context packets carry: what
    // a read claims room for and what it then writes.
    static unsigned cjc_count(const VRTDataPacket& packet);

    // The size is given by the pusher, on whose thread the packets were
    // just made and are still in its cache: a reader deciding under the
    // lock whether a record fits its buffers then needs not fetch them.
    void push(record&& r, std::uint64_t weight, RecordSize size);
    void push(record&& r, std::uint64_t weight)
    {
        const RecordSize size = size_of(r);
        push(std::move(r), weight, size);
    }

    // The n records in order, each as push(std::move(r[i]), 1) queues it,
    // under one taking of the lock, with one wake for them all; n at most
    // kPacketRunLimit. What was queued stays queued when a later record
    // cannot be (its packets are left in r).
    void push_each(record* r, std::size_t n);

    // Blocks until a record is queued, or returns with r empty once the
    // queue is stopped and holds none.
    void pop(record& r);
    // No record is to be waited for any more: a pop waiting now, or from
    // now on, ends (with the records still queued taken first). Timed waits
    // keep their deadlines.
    void stop();

    // Takes the oldest record when accept(record, weight) agrees; never
    // blocks.
    template <typename Accept>
    bool try_pop_if(record& r, Accept&& accept)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (count == 0 || !accept(static_cast<const record&>(ring[head].packets), ring[head].weight))
            return false;
        take(r);
        return true;
    }

    // What a batch taken by take_while needs to go back as it was: each
    // record's weight and size, and the queue's generation when it was
    // taken.
    struct Taken
    {
        std::uint64_t weight = 0;
        RecordSize size;
    };

    // Takes, under one lock, the oldest records one after the other into
    // out[0..most) while accept(record, size) agrees; never blocks. Returns
    // the number taken; when `taken_out` is given, it receives each record's
    // weight and size, and `generation` the queue's generation (see
    // put_back). A read of many records locks once per batch, not once per
    // record, so the card reader thread pushing meanwhile seldom finds the
    // lock held.
    template <typename Accept>
    std::size_t take_while(record* out, std::size_t most, Accept&& accept,
                           Taken* taken_out = nullptr, std::uint64_t* generation = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (generation)
            *generation = generation_;
        std::size_t taken = 0;
        while (taken < most && count != 0) {
            const Entry& slot = ring[head];
            if (!accept(static_cast<const record&>(slot.packets), slot.size))
                break;
            if (taken_out)
                taken_out[taken] = Taken{slot.weight, slot.size};
            take(out[taken++]);
        }
        return taken;
    }

    // Puts records that a read took with take_while and did not read back
    // in front of the queue, in their order and with the weights and sizes
    // take_while gave, as if they had not been taken. When the queue was
    // cleared since they were taken (`generation` differs) they are older
    // than what is queued now and are dropped, as the clear would have
    // dropped them; when the ring has no room for them and none can be had
    // they are dropped too. Dropped records are left in r for the caller to
    // release, after the lock.
    enum class PutBack
    {
        requeued,
        cleared,
        no_memory
    };
    PutBack put_back(record* r, const Taken* taken, std::size_t n, std::uint64_t generation);

    // Drops every record; the records are released after the lock. Records
    // a read has taken and not yet put back are not put back afterwards.
    void clear();

    bool empty() const { return records.load(std::memory_order_acquire) == 0; }
    std::uint64_t size() const { return records.load(std::memory_order_acquire); }
    std::uint64_t weight() const { return total_weight.load(std::memory_order_acquire); }
    // The payload words of the records queued (RecordSize::words).
    std::uint64_t words() const { return total_words.load(std::memory_order_acquire); }

    // Waits until size() (or weight()) reaches `wanted` or `deadline`
    // passes; the result is whether it did.
    bool wait_for(bool by_weight, std::uint64_t wanted,
                  std::chrono::steady_clock::time_point deadline);

    // The driver that made the client goes away while host threads may
    // still be reading the client. A read reaches the driver (its warning
    // queue, the stream manager's raw-data flag) only between
    // enter_driver(), which is false once the driver is going, and
    // leave_driver(); driver_gone() returns when no read is inside.
    bool enter_driver();
    void leave_driver();
    void driver_gone();

private:
    struct Entry
    {
        record packets;
        std::uint64_t weight = 0;
        RecordSize size;
    };
    // What a waiting reader waits for: records, or weight, reaching wanted.
    struct Waiter
    {
        bool by_weight;
        std::uint64_t wanted;
    };
    void take(record& r);
    // With the mutex held: the totals after `n` records of `weight` and
    // `words` in all came in (std::plus) or went out (std::minus).
    template <typename Op>
    void change_totals(Op op, std::uint64_t n, std::uint64_t weight, std::uint64_t words);
    void grow();
    // With the mutex held: whether some waiter's wait is over.
    bool waiter_satisfied() const;

    std::mutex mutex;
    std::condition_variable condition;
    // A ring that doubles when full: no allocation per record once it has
    // reached the depth the reader keeps it at. Its size is a power of two,
    // so positions wrap with a mask.
    std::vector<Entry> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    // The readers waiting now. A push wakes them only when one of them has
    // what it waits for: a reader waiting for many records is not woken
    // record by record.
    std::vector<const Waiter*> waiters;
    bool stopped = false;
    // Bumped by clear(), under the mutex.
    std::uint64_t generation_ = 0;
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> total_weight{0};
    std::atomic<std::uint64_t> total_words{0};
    std::atomic<int> driver_users{0};
    std::atomic<bool> driver_going{false};
};

// The stream ids whose 32-bit values the ints are (equal ids collapse),
// inserted into ids.
std::set<stream_id_t>& from_int32_vector(const std::vector<int>& values,
                                         std::set<stream_id_t>& ids);

// The JSON text of an array of the non-empty arrays among the elements of
// first, then of second (either may be null); "" when there are none.
std::string serialize_json(jansson::json_t* first, jansson::json_t* second);
// The same of the arrays themselves, whose counts it leaves alone.
std::string serialize_json(const std::vector<jansson::json_t*>& first,
                           const std::vector<jansson::json_t*>& second);

// Copies the text cut to capacity - 1 characters with its terminating
// zero; a capacity of 0 (or no buffer) writes nothing. Returns the
// characters copied.
unsigned copyCut(const std::string& text, char* out, unsigned capacity);

// Appends a name to a list joined with ",".
void appendName(std::string& joined, const std::string& name);

// Grows v to at least n elements (new ones 0); with `margin`, to n plus
// eight times the shortfall when that can be had. False when not even n
// can be had.
bool grow(std::vector<double>& v, std::uint64_t n, bool margin);
// The size grow(v, n, margin) first tries; v's storage moves when it
// exceeds v.capacity().
std::uint64_t grow_target(const std::vector<double>& v, std::uint64_t n, bool margin);
