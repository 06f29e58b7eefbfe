#pragma once

// Cuts the word stream of one card into VITA-49 packets. The card reader
// thread hands over every filled block; a packet may begin in one block and
// end in a later one. Each complete packet becomes a PacketDescriptor over
// spans of the blocks (no word is copied) and goes to the PacketHandler of
// its stream.

#include "streaming/cardIOManager.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/streamId.h"

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class AssemblerManager;
class ErrorManagerKR;
class PacketHandler;

class Packetizer
{
public:
    Packetizer(int card_id, std::atomic<bool>& raw_data_flag, AssemblerManager& assembler_manager,
               ErrorManagerKR& error_manager);
    ~Packetizer();
    Packetizer(const Packetizer&) = delete;
    Packetizer& operator=(const Packetizer&) = delete;

    // The `words` words of the block from word `offset` on are fresh stream
    // words. Raises 0x8004400e "Not enough bytes given" for a header whose
    // size is below 2; the failures of descriptors, handlers and decoding
    // pass through.
    void push_block(const boost::intrusive_ptr<BlockHandle>& block, unsigned words,
                    unsigned offset = 0);
    // The `words` fresh words of one read over consecutive blocks, from word
    // `offset` of the first on, each block filled to its end before the
    // next: as push_block for each block in turn, under one taking of the
    // lock, with a stream's run of packets carried from one block into the
    // next. The caller keeps the blocks (by a run or references) through
    // the call; the packets cut take references of their own.
    void push_blocks(BlockHandle* const* blocks, unsigned count, unsigned words,
                     unsigned offset);
    // Filters and dispatches one complete packet (under the packetizer's
    // lock, like a block).
    void push_packet(const boost::intrusive_ptr<PacketDescriptor>& descriptor);
    bool filter_packet(const PacketDescriptor& descriptor) const;

    // A handler for every stream id of this card; ids of other cards are
    // skipped. The ints convert byte for byte.
    void init_packet_handlers(const std::vector<int>& stream_ids);
    void init_packet_handlers(const std::set<stream_id_t>& stream_ids);
    void clear_packet_handlers();
    void clear_packet_handler(stream_id_t id);

    // Forgets the packet in progress and which unknown streams were
    // reported.
    void reset();
    // Returns once the blocks being cut and routed now, if any, are through
    // (their packets handed on).
    void wait_for_routing();

    // The streams let through while filtering is on (taken under the
    // packetizer's lock, so never in the middle of a block).
    void set_filter(const std::set<stream_id_t>& ids);
    void set_filter_enabled(bool enabled);

    int get_card_id() const { return card_id; }
    std::size_t handler_count() const { return handlers.size(); }

private:
    // The packets of the block's words [p, end), with the lock held.
    void cut(BlockHandle* handle, BlockHolds& holds, int* p, int* end);
    // push_packet with the lock held, taking the caller's reference over;
    // the packet joins its handler's run.
    void route(boost::intrusive_ptr<PacketDescriptor>&& descriptor);
    // Ends the open run, if any (its packets go on to the clients).
    void end_run();
    // Routes (with the lock held), then ends the run left open, also when
    // routing raises.
    template <typename Routing>
    void in_runs(Routing&& routing);
    // One error per unknown stream, within the bound below.
    void report_unknown(stream_id_t id);

    // The spans of the packet being collected; moved into the packet's
    // descriptor once it is complete (the list keeps its room for the
    // next packet).
    span_list current_spans;
    const int card_id;
    // Spans, span lists, descriptors, decoded packets and their lists are
    // made from this pool while a block is cut and routed; they go back to
    // it when released, on whatever thread. Closed by the destructor.
    streamMemory::PacketPool* pool;
    std::mutex mutex;
    bool at_packet_start = true;
    std::uint32_t packet_size = 0;
    std::uint32_t words_collected = 0;
    std::atomic<bool>& raw_data_flag;
    std::map<stream_id_t, std::unique_ptr<PacketHandler>> handlers;
    // The handler of the last packet routed, or null; under the lock, and
    // forgotten whenever the map changes.
    PacketHandler* last_handler = nullptr;
    // The handler whose run is open: only while a block or a packet is
    // being routed, under the lock.
    PacketHandler* open_run = nullptr;
    AssemblerManager& assembler_manager;
    ErrorManagerKR& error_manager;
    std::atomic<bool> filter_enabled{false};
    std::set<stream_id_t> filter;
    // Unknown streams already reported since the last reset: one error each,
    // not one per packet (which would fill the driver's error queue). A
    // stream out of step reads garbage ids, mostly distinct: past
    // kUnknownStreamReports of them one error says so and the rest go
    // unreported, so neither the error queue nor this set fills up.
    static constexpr std::size_t kUnknownStreamReports = 16;
    std::set<stream_id_t> reported_unknown;
    bool unknown_reports_exhausted = false;
};
