#pragma once

// One stream of one card: tracks the packet count of every packet type,
// keeps context packets pending until the data packet they describe
// arrives, and hands every data packet -- and the context-only events
// (trigger dropped, FIFO overflow, multifunction info) -- to the assembler
// manager.

#include "streaming/packetAssembler.h"
#include "streaming/streamId.h"
#include "streaming/vrtPacket.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class ErrorManagerKR;

// The most records one multifunction info packet is delivered to. The
// count comes from the wire; a real card asks for a handful.
constexpr std::uint32_t kRecordCountLimit = 4096;

// The most context packets a stream keeps waiting for its next data packet:
// as many as a data packet's trailer can announce (its count has 7 bits),
// so that none that a data packet may be read with is dropped. A card sends
// one or a few before each data packet; a stream that sends context packets
// and no data would otherwise hold them, and the card blocks they lie in,
// without end.
constexpr std::size_t kPendingContextLimit = 127;

class PacketHandler
{
public:
    PacketHandler(stream_id_t stream_id, AssemblerManager& assembler_manager,
                  ErrorManagerKR& error_manager, std::atomic<bool>& raw_data_flag);
    ~PacketHandler();
    PacketHandler(const PacketHandler&) = delete;
    PacketHandler& operator=(const PacketHandler&) = delete;

    // One packet of this stream (card reader thread; the packetizer's lock,
    // or a handler no packetizer routes to, keeps every packet and run of a
    // handler on one thread at a time). Packets that arrive while a clear
    // is pending are dropped.
    void push_packet(const boost::intrusive_ptr<PacketDescriptor>& descriptor);
    // The same taking the caller's reference over.
    void push_packet(boost::intrusive_ptr<PacketDescriptor>&& descriptor);
    // A run of packets, as push_packet takes them one by one, under one
    // taking of the handler's lock: the run's data packets go on together
    // (kPacketRunLimit at a time) when it ends, so that the locks on the
    // way to the clients are taken once for them. The reader ends the run
    // before it takes another handler's and before it waits for more
    // words; a pending clear ends it at the next packet. end_run() lets the
    // lock go even when handing on raises (the packets not handed on are
    // dropped then).
    void push_in_run(boost::intrusive_ptr<PacketDescriptor>&& descriptor);
    void end_run();
    // The previous count of the packet's type (one below the packet's own
    // for the first packet of a type); records the packet's count.
    std::uint8_t old_packet_count(const PacketDescriptor& descriptor);
    // Drops the pending context packets; the packet counts stay.
    void clear();

    stream_id_t stream() const { return stream_id; }
    std::size_t pending_context_count();

private:
    void push_context_only(const boost::intrusive_ptr<PacketDescriptor>& descriptor,
                           std::uint16_t expected);
    // The pending context packets in a list of their own; pending_context
    // is left empty with its room.
    context_packet_list take_pending_context();
    // Into the run, which goes on first when it is full.
    void hand_on(boost::intrusive_ptr<VRTDataPacket>&& packet);
    void flush_run();

    // Taken for every run of packets by the card's reader and now and then
    // by a clear. It is held while packets are handed on, which can block (the
    // assembler, client and disk queues, the error queue, and up to the
    // record-count limit of pushes for one packet): a waiter sleeps rather
    // than spins.
    std::mutex mutex;
    // Holds `mutex` while a run is open (the card reader thread's alone).
    std::unique_lock<std::mutex> run_lock{mutex, std::defer_lock};
    std::array<boost::intrusive_ptr<VRTDataPacket>, kPacketRunLimit> run;
    std::size_t run_count = 0;
    // Clears waiting for the lock (two hosts may clear at once: the run
    // gives way while any waits).
    std::atomic<unsigned> clearing{0};
    const stream_id_t stream_id;
    AssemblerManager& assembler_manager;
    ErrorManagerKR& error_manager;
    // Per packet type (header bits 31-28): the last count seen, or -1.
    std::array<std::int8_t, 16> packet_counts;
    context_packet_list pending_context;
    std::atomic<bool>& raw_data_flag;
    bool record_count_reported = false;
};
