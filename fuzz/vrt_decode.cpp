// Decodes arbitrary words as a stream of context and data packets the way
// the packet handler does -- context packets kept pending until a data
// packet takes them -- and runs every decoder on each: JSON of both forms
// (and the metadata text written without it, which must be its dump),
// samples, time stamp pairs, time stamps. A packet may be refused only with
// the decoding failures; the samples of a packet laid across card blocks
// must equal those of the same packet in one buffer, bit for bit.
//
// Input layout: the first byte seeds the block sizes and flags, the rest is
// the stream of big-endian words (a partial last word is dropped).
#include "fuzzChoices.h"
#include "streaming/packetDecoder.h"
#include "streaming/streamExceptions.h"
#include "streaming/vrtPacket.h"
#include "values/jansson_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using DescriptorPtr = boost::intrusive_ptr<PacketDescriptor>;

void allowed(const LUMOStreamException& e) {
    if (e.code != streamCodes::kInvalidFrame && e.code != streamCodes::kInternalError)
        std::abort();
}

void allowed(const LUMOPacketDecodeException& e) {
    if (e.code != streamCodes::kInvalidFrame && e.code != streamCodes::kNewerRevision)
        std::abort();
}

// The same words in blocks of random sizes.
DescriptorPtr inBlocks(CardBuffer& pool, const std::uint32_t* wire, unsigned count,
                       Choices& choices) {
    span_list_ptr spans = make_span_list();
    for (unsigned at = 0; at < count;) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        unsigned n = std::min(count - at, choices.next(block->length) + 1);
        std::memcpy(block->data, wire + at, n * 4u);
        spans->push_back(new SubPacket(block, block->data, n));
        at += n;
    }
    return new PacketDescriptor(spans);
}

std::string written(VRTContextPacket& c) {
    std::string text;
    return c.append_json_text(text) ? text : "{}";
}

std::string written(VRTDataPacket& d, bool with_cjc) {
    std::string text;
    return d.append_json_text(text, with_cjc) ? text : "[]";
}

std::vector<double> samplesOf(const VRTDataPacket& packet, bool& decoded) {
    const unsigned length = packet.payload_length();
    std::vector<double> out(length);
    decoded = false;
    try {
        double* end = unpack_data_packet(out.data(), length, packet, kSampleScale);
        if (end && (end < out.data() || end > out.data() + length))
            std::abort();
        if (length > 0 && unpack_data_packet(out.data(), length - 1, packet, 1.0))
            std::abort();  // too small a buffer is never written
        decoded = end != nullptr;
    } catch (const LUMOPacketDecodeException& e) {
        allowed(e);
    }
    return out;
}

void dataPacket(const DescriptorPtr& one, const DescriptorPtr& split,
                context_packet_list& pending, Choices& choices) {
    const std::uint16_t expected = static_cast<std::uint16_t>(choices.next(16));
    const bool raw = choices.next(2) == 0;
    boost::intrusive_ptr<VRTDataPacket> a, b;
    if (pending.empty()) {
        a = new VRTDataPacket(one, expected, raw);
        b = new VRTDataPacket(split, expected, raw);
    } else {
        a = new VRTDataPacket(one, pending, expected, raw);
        b = new VRTDataPacket(split, pending, expected, raw);
        pending.clear();
    }
    bool decodedA = false, decodedB = false;
    std::vector<double> sa = samplesOf(*a, decodedA), sb = samplesOf(*b, decodedB);
    if (decodedA != decodedB ||
        (decodedA && std::memcmp(sa.data(), sb.data(), sa.size() * sizeof(double)) != 0))
        std::abort();

    std::vector<double> values, times;
    try {
        int pairs = unpack_timestamp_data_packet(values, times, *a);
        if (static_cast<std::size_t>(pairs) != values.size() || values.size() != times.size())
            std::abort();
    } catch (const LUMOPacketDecodeException& e) {
        allowed(e);
    }
    double seconds = 0, fraction = 0;
    unpack_data_timestamps(*a, seconds, fraction);
    std::string json = jansson::json_to_string(a->get_json());
    if (json != jansson::json_to_string(b->get_json()))
        std::abort();
    const std::string nonCjc = jansson::json_to_string(a->get_non_cjc_json());
    // The text the reads write straight from the fields is the arrays' dump.
    if (written(*b, true) != json || written(*b, false) != nonCjc)
        std::abort();
    a->is_newer_revision();
    a->payload_element_count();
    a->associated_context_packet_count();
    try {
        check_class_id(*one);
    } catch (const LUMOStreamException& e) {
        allowed(e);
    }
}

void contextPacket(const DescriptorPtr& one, context_packet_list& pending, Choices& choices) {
    boost::intrusive_ptr<VRTContextPacket> c(
        new VRTContextPacket(one, static_cast<std::uint16_t>(choices.next(16))));
    const bool junction = choices.next(2) == 0;
    const std::string built = jansson::json_to_string(c->get_json(junction));
    // Written straight from the fields of a twin that builds nothing, the
    // text is the dump of the object get_json(true) builds; once built, the
    // object is what is written.
    boost::intrusive_ptr<VRTContextPacket> twin(new VRTContextPacket(one, c->expected_packet_count));
    const std::string twinText = written(*twin);
    if ((junction && twinText != built) || written(*c) != built ||
        twin->is_newer_revision() != c->is_newer_revision())
        std::abort();
    double value = 0, seconds = 0, fraction = 0;
    c->unpack_cjc(value, seconds, fraction);
    pending.push_back(c);
    if (c->trigger_dropped || c->is_fifo_overflow() || choices.next(4) == 0) {
        boost::intrusive_ptr<VRTDataPacket> only(new VRTDataPacket(one, pending, 0));
        jansson::json_to_string(only->get_json());
        only->assembler_keep_queued();
        pending.clear();
    }
    if (pending.size() > 8)
        pending.erase(pending.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 18))
        return 0;
    Choices choices(data[0]);
    const unsigned count = static_cast<unsigned>((size - 1) / 4);
    // Exactly the words given, so that a read past them is seen.
    std::vector<std::uint32_t> wire(count);
    if (count != 0)
        std::memcpy(wire.data(), data + 1, count * 4u);

    CardBuffer pool(choices.next(12) + 1, 4);
    context_packet_list pending;
    for (unsigned pos = 0; pos < count;) {
        const unsigned left = count - pos;
        const unsigned claimed = load_be32(&wire[pos]) & 0xFFFFu;
        const unsigned given = std::min(std::max(claimed, 1u), left);
        try {
            DescriptorPtr one(new PacketDescriptor(reinterpret_cast<const int*>(&wire[pos]), given));
            DescriptorPtr split = inBlocks(pool, &wire[pos], given, choices);
            const unsigned type = one->packet_type();
            if (type == VRT_IF_CONTEXT || type == VRT_EXT_CONTEXT)
                contextPacket(one, pending, choices);
            else
                dataPacket(one, split, pending, choices);
        } catch (const LUMOStreamException& e) {
            allowed(e);
        }
        pos += given;
    }
    return 0;
}
