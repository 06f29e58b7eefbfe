#pragma once

// What the streaming tests share: laying a stream of wire words into pool
// blocks and cutting it into span-form descriptors the way a card reader
// does, descriptors over one buffer, and matchers for stream exceptions.

#include "streaming/cardIOManager.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/streamExceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace streamTest {

using DescriptorPtr = boost::intrusive_ptr<PacketDescriptor>;

constexpr int code(unsigned value) { return static_cast<int>(value); }

// Fills blocks taken from the pool in turn with the wire words and cuts the
// packets out of them without copying: one span per block a packet touches.
// The first block is filled from word `first_offset` on, so a packet can
// start anywhere inside a block. A header with a size below 2 raises
// 0x8004400e "Not enough bytes given".
inline std::vector<DescriptorPtr> lay_out(CardBuffer& pool, const std::vector<std::uint32_t>& wire,
                                          unsigned first_offset = 0)
{
    std::vector<DescriptorPtr> packets;
    span_list_ptr spans;
    unsigned size = 0, collected = 0;
    std::size_t pos = 0;
    bool first = true;
    while (pos < wire.size()) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        unsigned offset = first ? std::min(first_offset, block->length - 1) : 0;
        first = false;
        unsigned n = static_cast<unsigned>(std::min<std::size_t>(block->length - offset, wire.size() - pos));
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), n,
                    reinterpret_cast<std::uint32_t*>(block->data) + offset);
        pos += n;
        int* p = block->data + offset;
        int* end = p + n;
        while (p < end) {
            if (!spans) {
                size = load_be32(p) & 0xFFFFu;
                if (size < 2)
                    throw LUMOStreamException(code(0x8004400EU), "Not enough bytes given");
                collected = 0;
                spans = make_span_list();
            }
            unsigned take = static_cast<unsigned>(std::min<std::ptrdiff_t>(end - p, size - collected));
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

// The words of a descriptor through operator[], host order.
inline std::vector<std::uint32_t> words_of(const PacketDescriptor& d)
{
    std::vector<std::uint32_t> out;
    for (unsigned i = 0; i < d.packet_size(); ++i)
        out.push_back(d[i]);
    return out;
}

// Host-order words of wire words.
inline std::vector<std::uint32_t> host_words(const std::vector<std::uint32_t>& wire)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t w : wire)
        out.push_back(load_be32(&w));
    return out;
}

inline const int* as_words(const std::vector<std::uint32_t>& wire)
{
    return reinterpret_cast<const int*>(wire.data());
}

// The code and message of the stream exception `action` raises; code 0 and
// "none" when it raises nothing.
struct Failure
{
    int code = 0;
    std::string message = "none";
    bool operator==(const Failure& o) const { return code == o.code && message == o.message; }
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f)
{
    return os << std::hex << "0x" << static_cast<unsigned>(f.code) << std::dec << " \""
              << f.message << "\"";
}

inline Failure failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const LUMOStreamException& e) {
        return {e.code, e.message};
    } catch (const LUMOPacketDecodeException& e) {
        return {e.code, "decode: " + e.message};
    }
    return {};
}

inline const Failure kNoFailure{};
inline const Failure kNotEnoughBytes{code(0x8004400EU), "Not enough bytes given"};
inline const Failure kSizeCorrupt{code(0x8004400EU), "Packet size is corrupted or invalid"};
inline const Failure kOutOfRange{code(0x80044000U), "Packet Index out of Range"};
inline const Failure kNoMemory{code(0x80047056U), "Could not allocate necessary memory."};

} // namespace streamTest
