// Cuts arbitrary words into packets the way a card reader does -- blocks
// filled with reads of random length, packets spanning block boundaries --
// and parses every packet in both descriptor forms. Whatever the words say,
// a descriptor is either refused with a stream exception or reads back
// exactly the words it was cut from, and both forms agree.
//
// Input layout: the first byte seeds the read lengths, the rest is the
// stream of big-endian words (a partial last word is dropped).
#include "streaming/cardIOManager.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/streamExceptions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct ReadLengths {
    std::uint32_t state;
    explicit ReadLengths(std::uint8_t seed) : state(0x2545F491u ^ seed) {}
    unsigned next(unsigned most) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        unsigned n = (state >> 8) % 9 + 1;
        return std::min(n, most);
    }
};

constexpr unsigned kBlockWords = 9;

// 0 when the packet is accepted (the descriptor in `out`), else the code of
// the stream exception that refused it.
template <typename Make>
int parse(Make make, boost::intrusive_ptr<PacketDescriptor>& out) {
    try {
        out.reset(make());
        return 0;
    } catch (const LUMOStreamException& e) {
        if (e.code == 0)
            std::abort();
        return e.code;
    }
}

void check(const PacketDescriptor& d, const std::uint32_t* host, unsigned size) {
    if (d.packet_size() != size)
        std::abort();
    for (unsigned i = 0; i < size; ++i)
        if (d[i] != host[i])
            std::abort();
    try {
        d[size];
        std::abort();
    } catch (const LUMOStreamException& e) {
        if (e.code != streamCodes::kInternalError)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 18))
        return 0;
    ReadLengths lengths(data[0]);
    const unsigned count = static_cast<unsigned>((size - 1) / 4);
    if (count == 0)
        return 0;  // no whole word: nothing to describe (and no buffer to copy into)
    std::vector<std::uint32_t> wire(count);
    std::memcpy(wire.data(), data + 1, count * 4u);
    std::vector<std::uint32_t> host(count);
    for (unsigned i = 0; i < count; ++i)
        host[i] = load_be32(&wire[i]);

    CardBuffer pool(kBlockWords, 4);
    span_list_ptr spans;
    unsigned start = 0, packetSize = 0, collected = 0, pos = 0;
    while (pos < count) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        unsigned n = lengths.next(count - pos);
        std::memcpy(block->data, &wire[pos], n * 4u);
        int* p = block->data;
        int* end = p + n;
        while (p < end) {
            if (!spans) {
                packetSize = load_be32(p) & 0xFFFFu;
                if (packetSize < 2)
                    return 0;  // the packetizer refuses it before any descriptor
                spans = make_span_list();
                collected = 0;
                start = pos + static_cast<unsigned>(p - block->data);
            }
            unsigned take = std::min(static_cast<unsigned>(end - p), packetSize - collected);
            spans->push_back(new SubPacket(block, p, take));
            collected += take;
            p += take;
            if (collected < packetSize)
                continue;

            boost::intrusive_ptr<PacketDescriptor> inBlocks, inBuffer;
            int spanOutcome = parse([&] { return new PacketDescriptor(spans); }, inBlocks);
            const int* first = reinterpret_cast<const int*>(&wire[start]);
            int bufferOutcome =
                parse([&] { return new PacketDescriptor(first, packetSize); }, inBuffer);
            if (spanOutcome != bufferOutcome)
                std::abort();
            if (inBlocks) {
                check(*inBlocks, &host[start], packetSize);
                check(*inBuffer, &host[start], packetSize);
            }
            spans.reset();
        }
        pos += n;
    }
    // Every packet let go: no block is still held.
    spans.reset();
    for (unsigned i = 0; i < pool.block_count(); ++i)
        if (pool.block(i)->in_use() != 0)
            std::abort();
    return 0;
}
