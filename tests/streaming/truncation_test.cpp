// No packet from a card, however cut or however its header lies, makes the
// decoder read outside it: every truncation of every test packet is refused
// with one of the specified failures (and the sanitizer legs see no stray
// read).
#include "streaming/packetDecoder.h"

#include "streaming/vrtTestPackets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace streamTest;

// Every encoded packet of the decoding tables.
std::vector<std::vector<std::uint32_t>> everyPacket()
{
    std::vector<std::vector<std::uint32_t>> packets;
    for (const ContextCase& c : context_cases())
        packets.push_back(sim::encode(c.fields));
    for (const DataCase& c : data_cases())
        packets.push_back(sim::encode(c.data));
    return packets;
}

// The whole decoding road of one packet: its decoded form, its JSON, its
// samples, pairs and time stamps.
void decodeAll(const DescriptorPtr& d)
{
    const unsigned type = d->packet_type();
    if (type == 4 || type == 5) {
        boost::intrusive_ptr<VRTContextPacket> c(new VRTContextPacket(d, 0));
        jansson::json_to_string(c->get_json(true));
        return;
    }
    boost::intrusive_ptr<VRTDataPacket> p(new VRTDataPacket(d, 0, false));
    jansson::json_to_string(p->get_json());
    double seconds = 0, fraction = 0;
    unpack_data_timestamps(*p, seconds, fraction);
    std::vector<double> out(p->payload_length());
    unpack_data_packet(out.data(), p->payload_length(), *p, kSampleScale);
}

void decodePairs(const DescriptorPtr& d)
{
    boost::intrusive_ptr<VRTDataPacket> p(new VRTDataPacket(d, 0, false));
    std::vector<double> values, times;
    unpack_timestamp_data_packet(values, times, *p);
}

// A descriptor over the first `present` words, in spans of three words.
DescriptorPtr cutInBlocks(CardBuffer& pool, const std::vector<std::uint32_t>& wire, unsigned present)
{
    span_list_ptr spans = make_span_list();
    for (unsigned at = 0; at < present; at += 3) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        unsigned n = std::min(3u, present - at);
        std::memcpy(block->data, &wire[at], n * 4u);
        spans->push_back(new SubPacket(block, block->data, n));
    }
    return new PacketDescriptor(spans);
}

bool isSpecified(const Failure& f)
{
    return f == kNotEnoughBytes || f == kSizeCorrupt || f == kOutOfRange ||
           f == Failure{code(0x8004400EU), "decode: Failed to unpack data"};
}

TEST(Truncation, EveryCutOfEveryPacketIsRefused)
{
    CardBuffer pool(3, 8);
    int cuts = 0;
    for (const std::vector<std::uint32_t>& words : everyPacket()) {
        const std::vector<std::uint32_t> wire = sim::to_wire(words);
        for (unsigned present = 0; present < words.size(); ++present, ++cuts) {
            SCOPED_TRACE(testing::Message() << std::hex << "header 0x" << words[0] << std::dec
                                            << ", " << present << " of " << words.size()
                                            << " words");
            // Exactly the words present, so that a stray read is seen.
            std::vector<std::uint32_t> buffer(wire.begin(), wire.begin() + present);
            Failure inBuffer = failure_of([&] {
                decodeAll(new PacketDescriptor(as_words(buffer), present));
            });
            EXPECT_TRUE(isSpecified(inBuffer)) << inBuffer;
            if (present > 0) {
                Failure inBlocks = failure_of([&] { decodeAll(cutInBlocks(pool, wire, present)); });
                EXPECT_TRUE(isSpecified(inBlocks)) << inBlocks;
            }
        }
    }
    EXPECT_GT(cuts, 200);
}

// The header's size cut down with the packet: what is left either decodes or
// is refused with a specified failure, never read past.
TEST(Truncation, HeadersThatLieAboutTheirFieldsAreRefusedOrDecoded)
{
    for (const std::vector<std::uint32_t>& words : everyPacket()) {
        for (unsigned size = 2; size < words.size(); ++size) {
            SCOPED_TRACE(testing::Message() << std::hex << "header 0x" << words[0] << std::dec
                                            << " cut to " << size << " words");
            std::vector<std::uint32_t> cut(words.begin(), words.begin() + size);
            cut[0] = (cut[0] & 0xFFFF0000u) | size;
            const std::vector<std::uint32_t> wire = sim::to_wire(cut);
            const Failure f = failure_of([&] {
                DescriptorPtr d(new PacketDescriptor(as_words(wire), size));
                decodeAll(d);
                if (d->packet_type() == 3 && d->packet_class() == 10)
                    decodePairs(d);
            });
            const Failure format{0x44001, "decode: VRT Packet Format"};
            EXPECT_TRUE(f == kNoFailure || f == format || isSpecified(f)) << f;
        }
    }
}

} // namespace
