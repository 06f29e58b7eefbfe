#pragma once

// Test support: lays a stream of wire words into the blocks of a card block
// pool and cuts it into span-form packet descriptors without copying, the
// way a card reader and its packetizer do. Tests and benchmarks use it to
// put packets across block boundaries at will. feed_blocks stands in for
// the card reader itself.

#include "streaming/cardIOManager.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/streamExceptions.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {

// Fills blocks taken from the pool in turn with the wire words, one span
// per block a packet touches. The first block is filled from word
// `first_offset` on, so a packet can start anywhere inside a block. A
// header with a size below 2 raises 0x8004400e "Not enough bytes given".
inline std::vector<boost::intrusive_ptr<PacketDescriptor>> lay_out(
    CardBuffer& pool, const std::vector<std::uint32_t>& wire, unsigned first_offset = 0)
{
    std::vector<boost::intrusive_ptr<PacketDescriptor>> packets;
    span_list_ptr spans;
    unsigned size = 0, collected = 0;
    std::size_t pos = 0;
    bool first = true;
    while (pos < wire.size()) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        const unsigned offset = first ? std::min(first_offset, block->length - 1) : 0;
        first = false;
        const unsigned n = static_cast<unsigned>(
            std::min<std::size_t>(block->length - offset, wire.size() - pos));
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), n,
                    reinterpret_cast<std::uint32_t*>(block->data) + offset);
        pos += n;
        int* p = block->data + offset;
        int* const end = p + n;
        while (p < end) {
            if (!spans) {
                size = load_be32(p) & 0xFFFFu;
                if (size < 2)
                    throw LUMOStreamException(streamCodes::kInvalidFrame,
                                              streamCodes::kNotEnoughBytes);
                collected = 0;
                spans = make_span_list();
            }
            const unsigned take =
                static_cast<unsigned>(std::min<std::ptrdiff_t>(end - p, size - collected));
            spans->push_back(new SubPacket(block, p, take));
            collected += take;
            p += take;
            if (collected == size) {
                packets.emplace_back(new PacketDescriptor(spans));
                spans.reset();
            }
        }
    }
    return packets;
}

// The card reader's loop without a card: fills blocks taken from the pool
// with at most `block_words` wire words each (never more than a block
// holds) and hands each block to sink.push_block(block, words), as the
// reader hands them to the card's packetizer.
template <typename Sink>
void feed_blocks(CardBuffer& pool, const std::vector<std::uint32_t>& wire, unsigned block_words,
                 Sink& sink)
{
    std::size_t pos = 0;
    while (pos < wire.size()) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        const unsigned n = static_cast<unsigned>(std::min<std::size_t>(
            std::min(block_words, block->length), wire.size() - pos));
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), n,
                    reinterpret_cast<std::uint32_t*>(block->data));
        pos += n;
        sink.push_block(block, n);
    }
}

} // namespace sim
