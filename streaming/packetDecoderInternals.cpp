#include "streaming/packetDecoderInternals.h"

#include "streaming/streamExceptions.h"

long double pico_to_fraction(unsigned upper, unsigned lower)
{
    std::uint64_t picoseconds = static_cast<std::uint64_t>(upper) << 32 | lower;
    return static_cast<long double>(picoseconds) * 1e-12L;
}

long double pico_to_fraction(timestamp_fraction_t fraction)
{
    return pico_to_fraction(fraction.upper, fraction.lower);
}

SubPacket::SubPacket(boost::intrusive_ptr<BlockHandle> block_, int* words_, unsigned count_)
    : block(std::move(block_)), words(words_), count(count_), region(block->region)
{
    block->in_use.fetch_add(1, std::memory_order_relaxed);
}

SubPacket::~SubPacket()
{
    // The reader refills the block once this reaches 0: every read of the
    // block's words happens before.
    block->in_use.fetch_sub(1, std::memory_order_release);
}

span_list_ptr make_span_list()
{
    return std::allocate_shared<span_list>(streamMemory::Allocator<span_list>());
}

PacketDescriptor::PacketDescriptor(span_list_ptr const& spans_) : spans(spans_)
{
    parse();
}

PacketDescriptor::PacketDescriptor(const int* words_, unsigned word_count_)
    : words(words_), word_count(word_count_)
{
    if (word_count == 0)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    parse();
}

void PacketDescriptor::parse()
{
    header.word = (*this)[0];
    const unsigned size = header.packet_size();
    if (size < 2)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kNotEnoughBytes);
    if (!spans && size > word_count)
        throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
    stream_id = stream_id_t((*this)[1]);
    unsigned next = 2;
    if (header.has_class_id()) {
        if (size < 4)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        class_oui = (*this)[2];
        class_codes = (*this)[3];
        next = 4;
    }
    if (header.tsi()) {
        if (size < next + 1)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        integer_timestamp = (*this)[next];
        next += 1;
    }
    if (header.tsf()) {
        if (size < next + 2)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
        fractional_timestamp.upper = (*this)[next];
        fractional_timestamp.lower = (*this)[next + 1];
    }
}

std::uint32_t PacketDescriptor::operator[](unsigned i) const
{
    // Word 0 is read before the size is known.
    const bool inside = i == 0 || i < header.packet_size();
    if (spans) {
        if (inside) {
            unsigned before = 0;
            for (const auto& span : *spans) {
                if (i < before + span->count)
                    return load_be32(span->words + (i - before));
                before += span->count;
            }
        }
    } else if (inside && i < word_count) {
        return load_be32(words + i);
    }
    throw LUMOStreamException(streamCodes::kInternalError, streamCodes::kIndexOutOfRange);
}

vrt_packet_metadata_t PacketDescriptor::metadata() const
{
    vrt_packet_metadata_t m;
    m.stream_id = stream_id;
    m.class_oui = class_oui;
    m.packet_class = static_cast<std::uint16_t>(packet_class());
    m.information_class = static_cast<std::uint16_t>(information_class());
    return m;
}
