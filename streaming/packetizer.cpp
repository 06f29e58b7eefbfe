#include "streaming/packetizer.h"

#include "framework/errorManager.h"
#include "streaming/packetHandler.h"
#include "streaming/streamExceptions.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// The spans the words from p to end are cut into, for the block's holds:
// the rest of the packet in progress (`remaining` words), then one per
// packet that starts before `end`, as its headers tell. Exact, so that
// none are given back, for the few packets a block of long ones holds;
// past kHeadersLooked headers, one more per two words (no packet is
// shorter). A header too short to be a packet ends the cut: its span is
// counted, never made.
int spans_ahead(const int* p, const int* end, std::uint32_t remaining)
{
    constexpr int kHeadersLooked = 4;
    const std::size_t available = static_cast<std::size_t>(end - p);
    std::size_t at = remaining;
    int spans = 1;
    for (int k = 0; k < kHeadersLooked && at < available; ++k) {
        ++spans;
        const std::uint32_t size = vrt_packet_header_t{load_be32(p + at)}.packet_size();
        if (size < 2)
            return spans;
        at += size;
    }
    if (at < available)
        spans += static_cast<int>((available - at) / 2 + 1);
    return spans;
}

} // namespace

Packetizer::Packetizer(int card_id_, std::atomic<bool>& raw_data_flag_,
                       AssemblerManager& assembler_manager_, ErrorManagerKR& error_manager_)
    : card_id(card_id_),
      pool(new streamMemory::PacketPool()),
      raw_data_flag(raw_data_flag_),
      assembler_manager(assembler_manager_),
      error_manager(error_manager_)
{
}

Packetizer::~Packetizer()
{
    // Handlers first: each releases its pending context packets.
    last_handler = nullptr;
    handlers.clear();
    current_spans.clear();
    current_spans.shrink_to_fit();
    // Packets still held elsewhere keep the pool until they are released.
    pool->close();
}

template <typename Routing>
void Packetizer::in_runs(Routing&& routing)
{
    try {
        routing();
    } catch (...) {
        // What was routed before the failure still goes on.
        end_run();
        throw;
    }
    end_run();
}

void Packetizer::push_block(const boost::intrusive_ptr<BlockHandle>& block, unsigned words,
                            unsigned offset)
{
    BlockHandle* const handle = block.get();
    push_blocks(&handle, 1, words, offset);
}

void Packetizer::push_blocks(BlockHandle* const* blocks, unsigned count, unsigned words,
                             unsigned offset)
{
    std::lock_guard<std::mutex> lock(mutex);
    const streamMemory::PoolScope scope(pool);
    in_runs([&] {
        for (unsigned i = 0; i < count && words > 0; ++i, offset = 0) {
            BlockHandle* const handle = blocks[i];
            const unsigned n = std::min(words, handle->length - offset);
            // The spans' holds on the block are taken for several spans at
            // once (spans_ahead).
            BlockHolds holds(handle);
            int* const p = handle->data + offset;
            cut(handle, holds, p, p + n);
            words -= n;
        }
    });
}

void Packetizer::cut(BlockHandle* handle, BlockHolds& holds, int* p, int* const end)
{
    while (p < end) {
        if (at_packet_start) {
            packet_size = vrt_packet_header_t{load_be32(p)}.packet_size();
            words_collected = 0;
            current_spans.clear();
            if (packet_size < 2)
                throw LUMOStreamException(streamCodes::kInvalidFrame,
                                          streamCodes::kNotEnoughBytes);
            at_packet_start = false;
        }
        const std::uint32_t remaining = packet_size - words_collected;
        const std::uint32_t available = static_cast<std::uint32_t>(end - p);
        if (!holds.held())
            holds.reserve(spans_ahead(p, end, remaining));
        if (available < remaining) {
            current_spans.push_back(streamMemory::adopt(new SubPacket(holds, handle, p, available)));
            words_collected += available;
            break;
        }
        boost::intrusive_ptr<PacketDescriptor> descriptor;
        if (current_spans.empty()) {
            // The whole packet lies in this block: its span is made inside
            // the descriptor. Should the descriptor refuse the packet, the
            // span is made on its own and kept, as for any refused packet
            // (a reset lets the block go).
            try {
                descriptor =
                    streamMemory::adopt(new PacketDescriptor(holds, handle, p, remaining));
            } catch (...) {
                current_spans.push_back(
                    streamMemory::adopt(new SubPacket(holds, handle, p, remaining)));
                throw;
            }
        } else {
            current_spans.push_back(
                streamMemory::adopt(new SubPacket(holds, handle, p, remaining)));
            // The spans move into the descriptor (the list gets them back
            // when that raises).
            descriptor = streamMemory::adopt(new PacketDescriptor(std::move(current_spans)));
        }
        // Back at a packet start before the packet goes on: a failure
        // further down leaves the next word read as a header.
        at_packet_start = true;
        p += remaining;
        route(std::move(descriptor));
    }
}

void Packetizer::push_packet(const boost::intrusive_ptr<PacketDescriptor>& descriptor)
{
    std::lock_guard<std::mutex> lock(mutex);
    in_runs([&] { route(boost::intrusive_ptr<PacketDescriptor>(descriptor)); });
}

void Packetizer::end_run()
{
    PacketHandler* const handler = open_run;
    open_run = nullptr;
    if (handler)
        handler->end_run();
}

void Packetizer::route(boost::intrusive_ptr<PacketDescriptor>&& descriptor)
{
    if (!filter_packet(*descriptor))
        return;
    const stream_id_t id = descriptor->stream_id;
    // A card streams few streams, mostly in runs: the last one's handler
    // is remembered (the map is changed only under the lock held here).
    if (!last_handler || last_handler->stream() != id) {
        auto handler = handlers.find(id);
        if (handler == handlers.end()) {
            report_unknown(id);
            return;
        }
        last_handler = handler->second.get();
    }
    // Packets of one stream in a row share a run; another stream's packet
    // ends it, so that packets reach the clients in the order they came.
    if (open_run != last_handler) {
        end_run();
        open_run = last_handler;
    }
    last_handler->push_in_run(std::move(descriptor));
}

void Packetizer::report_unknown(stream_id_t id)
{
    if (unknown_reports_exhausted || reported_unknown.count(id) != 0)
        return;
    if (reported_unknown.size() < kUnknownStreamReports) {
        reported_unknown.insert(id);
        error_manager.queueAsyncError(streamCodes::kInvalidFrame,
                                      "Received packet from unknown stream ID " +
                                          std::to_string(id.as_int()),
                                      "", "", "", "");
        return;
    }
    unknown_reports_exhausted = true;
    error_manager.queueAsyncError(streamCodes::kInvalidFrame,
                                  "Received packet from more than " +
                                      std::to_string(kUnknownStreamReports) +
                                      " unknown stream IDs; further ones are not reported "
                                      "until the card is reset",
                                  "", "", "", "");
}

bool Packetizer::filter_packet(const PacketDescriptor& descriptor) const
{
    if (!filter_enabled.load(std::memory_order_acquire))
        return true;
    return filter.count(descriptor.stream_id) != 0;
}

void Packetizer::init_packet_handlers(const std::vector<int>& stream_ids)
{
    std::set<stream_id_t> ids;
    for (int id : stream_ids)
        ids.insert(stream_id_t(id));
    init_packet_handlers(ids);
}

void Packetizer::init_packet_handlers(const std::set<stream_id_t>& stream_ids)
{
    std::lock_guard<std::mutex> lock(mutex);
    last_handler = nullptr;
    for (stream_id_t id : stream_ids) {
        if (id.card_id() != card_id)
            continue;
        handlers[id].reset(
            new PacketHandler(id, assembler_manager, error_manager, raw_data_flag));
    }
}

void Packetizer::clear_packet_handlers()
{
    for (auto& entry : handlers)
        entry.second->clear();
}

void Packetizer::clear_packet_handler(stream_id_t id)
{
    auto handler = handlers.find(id);
    if (handler != handlers.end())
        handler->second->clear();
}

void Packetizer::reset()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A partial or refused packet's spans would keep their card blocks in
    // use until the next block came; they go back now. (Spans may be let
    // go on any thread.)
    current_spans.clear();
    at_packet_start = true;
    packet_size = 0;
    words_collected = 0;
    reported_unknown.clear();
    unknown_reports_exhausted = false;
}

void Packetizer::wait_for_routing()
{
    // Blocks are routed under the lock, and nothing waits for a card while
    // holding it.
    std::lock_guard<std::mutex> lock(mutex);
}

void Packetizer::set_filter(const std::set<stream_id_t>& ids)
{
    std::lock_guard<std::mutex> lock(mutex);
    filter = ids;
}

void Packetizer::set_filter_enabled(bool enabled)
{
    filter_enabled.store(enabled, std::memory_order_seq_cst);
}
