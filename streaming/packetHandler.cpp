#include "streaming/packetHandler.h"

#include "framework/errorManager.h"
#include "streaming/packetAssembler.h"
#include "streaming/streamExceptions.h"

#include <iterator>
#include <string>
#include <utility>

PacketHandler::PacketHandler(stream_id_t stream_id_, AssemblerManager& assembler_manager_,
                             ErrorManagerKR& error_manager_, std::atomic<bool>& raw_data_flag_)
    : stream_id(stream_id_),
      assembler_manager(assembler_manager_),
      error_manager(error_manager_),
      raw_data_flag(raw_data_flag_)
{
    packet_counts.fill(-1);
}

PacketHandler::~PacketHandler() = default;

std::uint8_t PacketHandler::old_packet_count(const PacketDescriptor& descriptor)
{
    const unsigned type = descriptor.packet_type();
    const unsigned count = descriptor.packet_count();
    const std::int8_t stored = packet_counts[type];
    // The first packet of a type always carries the count it is expected to.
    const std::uint8_t previous =
        stored < 0 ? static_cast<std::uint8_t>((count + 15) % 16) : static_cast<std::uint8_t>(stored);
    packet_counts[type] = static_cast<std::int8_t>(count);
    return previous;
}

void PacketHandler::push_packet(const boost::intrusive_ptr<PacketDescriptor>& descriptor)
{
    push_packet(boost::intrusive_ptr<PacketDescriptor>(descriptor));
}

void PacketHandler::push_packet(boost::intrusive_ptr<PacketDescriptor>&& descriptor)
{
    try {
        push_in_run(std::move(descriptor));
    } catch (...) {
        end_run();
        throw;
    }
    end_run();
}

void PacketHandler::push_in_run(boost::intrusive_ptr<PacketDescriptor>&& descriptor)
{
    if (!run_lock.owns_lock())
        run_lock.lock();
    if (clearing.load(std::memory_order_seq_cst) != 0) {
        // The clear waits for the lock: what the run made before goes on,
        // and the lock goes to the clear.
        end_run();
        return;
    }
    const std::uint16_t expected = static_cast<std::uint16_t>((old_packet_count(*descriptor) + 1) % 16);
    switch (descriptor->packet_type()) {
    case VRT_IF_CONTEXT:
    case VRT_EXT_CONTEXT: {
        const bool multifunction = descriptor->packet_type() == VRT_EXT_CONTEXT &&
                                   descriptor->information_class() == 8 &&
                                   descriptor->packet_class() == VRT_CLASS_MFUNC_INFO;
        // The descriptor's reference moves into the packet, and the
        // packet's one reference into the list.
        boost::intrusive_ptr<VRTContextPacket> made =
            streamMemory::adopt(new VRTContextPacket(std::move(descriptor), expected));
        VRTContextPacket* const context = made.get();
        // The oldest goes first: it describes a time that no data packet
        // came in, and the newest say what the next data packet is.
        if (pending_context.size() >= kPendingContextLimit)
            pending_context.erase(pending_context.begin());
        pending_context.push_back(std::move(made));
        if (context->is_eu_none())
            raw_data_flag.store(true, std::memory_order_seq_cst);
        if (context->trigger_dropped || context->fifo_overflow || multifunction)
            push_context_only(context->descriptor, expected);
        break;
    }
    case VRT_IF_DATA:
    case VRT_EXT_DATA: {
        const bool raw = raw_data_flag.load(std::memory_order_seq_cst);
        boost::intrusive_ptr<VRTDataPacket> packet;
        if (!pending_context.empty()) {
            // The packets move out of the pending list, which keeps its
            // room for the next data packet's.
            packet = streamMemory::adopt(new VRTDataPacket(
                VRTDataPacket::TakePackets{}, std::move(descriptor), pending_context, expected,
                raw));
        } else if (descriptor->packet_type() == VRT_EXT_DATA) {
            packet = streamMemory::adopt(new VRTDataPacket(std::move(descriptor), expected, raw));
        } else {
            // IF data needs its context packets: without them it is dropped.
            return;
        }
        hand_on(std::move(packet));
        break;
    }
    default:
        break;
    }
}

void PacketHandler::end_run()
{
    if (!run_lock.owns_lock())
        return;
    struct Unlock
    {
        std::unique_lock<std::mutex>& lock;
        ~Unlock() { lock.unlock(); }
    } unlock{run_lock};
    flush_run();
}

void PacketHandler::hand_on(boost::intrusive_ptr<VRTDataPacket>&& packet)
{
    if (run_count == kPacketRunLimit)
        flush_run();
    run[run_count++] = std::move(packet);
}

void PacketHandler::flush_run()
{
    // The run's packets are let go of here even when the push raises:
    // none stays behind to be handed on twice or to keep its card blocks.
    struct Release
    {
        boost::intrusive_ptr<VRTDataPacket>* packets;
        std::size_t count;
        ~Release()
        {
            for (std::size_t i = 0; i < count; ++i)
                packets[i].reset();
        }
    } release{run.data(), run_count};
    run_count = 0;
    if (release.count != 0)
        assembler_manager.push(release.packets, release.count);
}

void PacketHandler::push_context_only(const boost::intrusive_ptr<PacketDescriptor>& descriptor,
                                      std::uint16_t expected)
{
    const std::uint32_t asked = pending_context.back()->record_count;
    boost::intrusive_ptr<VRTDataPacket> packet = streamMemory::adopt(
        new VRTDataPacket(descriptor, take_pending_context(), expected));
    std::uint32_t pushes = asked == 0 ? 1 : asked;
    if (pushes > kRecordCountLimit) {
        // The count drives a loop on the reader thread: a corrupt one must
        // neither stall the card's stream nor flood the queues.
        if (!record_count_reported) {
            record_count_reported = true;
            // The run's earlier packets first, so that warnings they raise
            // come before this one, as the packets came.
            flush_run();
            error_manager.queueWarning(streamCodes::kRecordCountLimited,
                                       VRTPacket::channel_name(stream_id, true),
                                       std::to_string(asked), std::to_string(kRecordCountLimit),
                                       "", "");
        }
        pushes = kRecordCountLimit;
    }
    for (std::uint32_t i = 0; i < pushes; ++i)
        hand_on(boost::intrusive_ptr<VRTDataPacket>(packet));
}

context_packet_list PacketHandler::take_pending_context()
{
    // The packets move, not the list: moving a list whose packets lie on
    // the heap would take its storage and leave pending_context with no
    // room at all (not even its inline room), so that every later packet's
    // list would allocate as it grows.
    context_packet_list taken(std::make_move_iterator(pending_context.begin()),
                              std::make_move_iterator(pending_context.end()));
    pending_context.clear();
    return taken;
}

void PacketHandler::clear()
{
    clearing.fetch_add(1, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(mutex);
    pending_context.clear();
    record_count_reported = false;
    clearing.fetch_sub(1, std::memory_order_seq_cst);
}

std::size_t PacketHandler::pending_context_count()
{
    std::lock_guard<std::mutex> lock(mutex);
    return pending_context.size();
}
