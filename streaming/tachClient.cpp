/*
 * Queues the records of a tachometer stream, each weighted by its (value, time) pairs, and hands
 * those pairs to readers as two parallel vectors. push() sets the weight that sample_count(),
 * wait_for_counts() and read_tach() work with, so all of them reckon in pairs, not records.
 * read_tach() also gathers the metadata of context-only packets, with an overflow flag, under
 * overflow_mutex; check_fifo_overflow() later raises both as one exception, once the queue is
 * empty.
 */
#include "streaming/clientQueue.h"

#include "streaming/clientQueueInternals.h"
#include "streaming/packetDecoder.h"
#include "streaming/streamExceptions.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// The (value, time) pairs a record holds.
std::uint64_t sampleCount(const record& r)
{
    std::uint64_t n = 0;
    for (const auto& packet : r)
        n += packet->payload_element_count();
    return n;
}

[[noreturn]] void raiseNoMemory()
{
    throw LUMOStreamException(streamCodes::kOutOfMemory, streamCodes::kNoMemory);
}

// Room for `wanted` elements, with eight times the shortfall on top when
// that can be had; raises 0x80047056 when not even `wanted` can.
void reserveFor(std::vector<double>& v, std::uint64_t wanted)
{
    if (v.capacity() >= wanted)
        return;
    const std::uint64_t limit = v.max_size();
    if (wanted > limit)
        raiseNoMemory();
    // Cannot wrap: the capacity is below `wanted` here, and the size is never above the capacity.
    const std::uint64_t shortfall = wanted - v.size();
    // Dividing the headroom by 8 keeps the product from overflowing. With 1000 elements held and
    // 1100 wanted, the shortfall is 100 and the target 1100 + 800 = 1900, so a run of small
    // records does not reallocate each time.
    const std::uint64_t target = shortfall > (limit - wanted) / 8 ? limit : wanted + 8 * shortfall;
    try {
        v.reserve(static_cast<std::size_t>(target));
        return;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    try {
        v.reserve(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
        raiseNoMemory();
    } catch (const std::length_error&) {
        raiseNoMemory();
    }
}

} // namespace

TachClient::TachClient(ErrorManagerKR* error_manager_, StreamManager* stream_manager_)
    : BaseClient(error_manager_, stream_manager_)
{
}

TachClient::~TachClient()
{
    json_decref(pending_overflow_metadata);
}

void TachClient::push(record& r)
{
    // Counted before the record is given up: after the move `r` may be empty.
    const std::uint64_t samples = sampleCount(r);
    records->push(std::move(r), samples);
}

std::uint64_t TachClient::sample_count()
{
    return records->weight();
}

std::uint64_t TachClient::count()
{
    return sample_count();
}

bool TachClient::wait_for_counts(unsigned int samples, unsigned int timeout_ms)
{
    if (!is_running())
        return false;
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return records->wait_for(true, samples, deadline);
}

int TachClient::read_tach(unsigned int max_samples, std::vector<double>& values,
                          std::vector<double>& times)
{
    if (!is_running() || max_samples == 0)
        return 0;
    // The vectors keep what they held; the pairs go after it.
    const std::uint64_t values_before = values.size();
    const std::uint64_t times_before = times.size();
    std::uint64_t taken = 0;    // pairs appended
    std::uint64_t counted = 0;  // pairs in the records taken
    try {
        // Takes what is queued without waiting for more. With max_samples 100 and records of 60
        // and 50 pairs, the first is taken and the second stays, as 110 would pass the limit: 60
        // is returned. A first record above the limit gives 0.
        while (taken < max_samples) {
            record r;
            // A record is never split: one that would pass max_samples stays.
            if (!records->try_pop_if(r, [&](const record&, std::uint64_t samples) {
                    return taken + samples <= max_samples;
                }))
                break;
            // A running total over all records of this call, since the room is reckoned from the
            // sizes at entry: with 10 elements held, records of 100 and 50 pairs ask for 110, then
            // 160.
            counted += sampleCount(r);
            reserveFor(values, values_before + counted);
            reserveFor(times, times_before + counted);
            for (const auto& packet : r) {
                if (packet->context_only) {
                    // A copy: the packet's own array is shared with other
                    // clients' threads and must keep its count to itself.
                    jansson::json_t* copy = json_deep_copy(packet->get_json());
                    if (!copy)
                        raiseNoMemory();
                    bool overflow = false;
                    for (const auto& context : packet->context_packets)
                        overflow = overflow || context->is_fifo_overflow();
                    std::lock_guard<std::mutex> lock(overflow_mutex);
                    if (!pending_overflow_metadata)
                        pending_overflow_metadata = json_array();
                    if (!pending_overflow_metadata) {
                        // The array does not own the copy yet, so it is released here.
                        json_decref(copy);
                        raiseNoMemory();
                    }
                    // On failure the array has released the copy.
                    if (json_array_append_new(pending_overflow_metadata, copy) != 0)
                        raiseNoMemory();
                    // Set only after the append and under the same lock, so check_fifo_overflow()
                    // never finds the flag without its metadata.
                    if (overflow)
                        fifo_overflow = true;
                    continue;
                }
                try {
                    taken += static_cast<std::uint64_t>(
                        unpack_timestamp_data_packet(values, times, *packet));
                } catch (const LUMOPacketDecodeException& e) {
                    // Codes of zero and below end the read; a positive one is only a warning, and
                    // the next packet follows.
                    if (e.code <= 0)
                        throw LUMOStreamException(e.code, e.message);
                    warn(e.code, e.message);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        raiseNoMemory();
    }
    return static_cast<int>(taken);
}

void TachClient::check_fifo_overflow()
{
    jansson::json_t* metadata = nullptr;
    {
        // One reader takes the report; the others find it gone.
        std::lock_guard<std::mutex> lock(overflow_mutex);
        // While records remain queued the report waits, so readers can first take the data that is
        // still there.
        if (!fifo_overflow || !records->empty())
            return;
        metadata = pending_overflow_metadata;
        pending_overflow_metadata = nullptr;
        fifo_overflow = false;
    }
    std::string text;
    try {
        // Serialised outside the lock: the array was detached above and belongs to this call
        // alone, which must release it on both ways out.
        text = serialize_json(metadata, nullptr);
    } catch (...) {
        json_decref(metadata);
        throw;
    }
    json_decref(metadata);
    throw LUMOStreamException(streamCodes::kFifoOverflow, text);
}
