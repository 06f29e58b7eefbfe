/*
 * Turns tables of optional fields into packet words in host order and then into big-endian wire
 * words. A context builder's words() result, or a sample payload, becomes the body of a packet;
 * encode puts the header, class and time stamps before it and the trailer behind it, and to_wire
 * swaps the result into wire order. The context builders share one collector that sets an
 * indicator bit together with the words it announces. Values too wide for a header field are
 * masked, not rejected.
 */
#include "sim/vrtEncoder.h"

#include <cstring>

namespace sim {

namespace {

std::uint32_t floatBits(float value)
{
    // Copies the bit pattern without converting the number: 1.0f becomes 0x3F800000.
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Collects an indicator word and the fields behind it.
class Fields
{
public:
    void one(unsigned bit, const std::optional<std::uint32_t>& value)
    {
        // Presence decides, not the value: a field holding 0 still sets its bit and writes its
        // word.
        if (value)
            add(bit, {*value});
    }
    void two(unsigned bit, const std::optional<std::uint64_t>& value)
    {
        if (value)
            add(bit, split(*value));
    }
    void add(unsigned bit, const std::vector<std::uint32_t>& words)
    {
        // Words are kept in call order and not sorted by bit, so callers must add fields from the
        // highest bit down to match the order the indicator word implies.
        indicators_ |= 1u << bit;
        fields_.insert(fields_.end(), words.begin(), words.end());
    }
    static std::vector<std::uint32_t> split(std::uint64_t value)
    {
        // Upper word first: 0x0000000100000002 gives 1, then 2.
        return {static_cast<std::uint32_t>(value >> 32), static_cast<std::uint32_t>(value)};
    }
    std::vector<std::uint32_t> words(std::uint32_t other_indicators,
                                     const std::vector<std::uint32_t>& trailing) const
    {
        // The extra indicator bits bring no words of their own; whatever they announce has to be
        // in the trailing words, which follow all collected fields.
        std::vector<std::uint32_t> out{indicators_ | other_indicators};
        out.insert(out.end(), fields_.begin(), fields_.end());
        out.insert(out.end(), trailing.begin(), trailing.end());
        return out;
    }

private:
    std::uint32_t indicators_ = 0;
    std::vector<std::uint32_t> fields_;
};

} // namespace

std::vector<std::uint32_t> encode(const VrtPacketFields& p)
{
    // The header starts as 0 and is filled in last, when the word count is known.
    std::vector<std::uint32_t> words{0, p.stream_id};
    if (p.class_id) {
        words.push_back(p.class_id->oui & 0x00FFFFFFu);
        words.push_back((p.class_id->information_class & 0xFFFFu) << 16 |
                        (p.class_id->packet_class & 0xFFFFu));
    }
    // The whole value is tested here while the header keeps two bits, so tsi and tsf must stay
    // within 0 to 3; a tsi of 4 would write a time stamp word that the header does not announce.
    if (p.tsi)
        words.push_back(p.integer_timestamp);
    if (p.tsf) {
        words.push_back(static_cast<std::uint32_t>(p.fractional_timestamp >> 32));
        words.push_back(static_cast<std::uint32_t>(p.fractional_timestamp));
    }
    words.insert(words.end(), p.body.begin(), p.body.end());
    if (p.trailer)
        words.push_back(*p.trailer);
    // The size counts every word, header and trailer included. An explicit size changes only the
    // header field, not the words written, so a packet can announce a length it does not have.
    const unsigned size = p.size ? *p.size : static_cast<unsigned>(words.size());
    // Type 1 with one body word and no options has three words and the header 0x10000003; a
    // trailer makes it four words and 0x14000004.
    words[0] = (p.type & 0xFu) << 28 | (p.class_id ? 1u : 0u) << 27 |
               (p.trailer ? 1u : 0u) << 26 | (p.timestamp_mode ? 1u : 0u) << 24 |
               (p.tsi & 3u) << 22 | (p.tsf & 3u) << 20 | (p.count & 0xFu) << 16 |
               (size & 0xFFFFu);
    return words;
}

std::vector<std::uint32_t> to_wire(const std::vector<std::uint32_t>& words)
{
    std::vector<std::uint32_t> wire(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t w = words[i];
        // Shifts pick the bytes by value, so the memory order is the same on any host: 0x11223344
        // is stored as 11 22 33 44.
        const unsigned char bytes[4] = {static_cast<unsigned char>(w >> 24),
                                        static_cast<unsigned char>(w >> 16),
                                        static_cast<unsigned char>(w >> 8),
                                        static_cast<unsigned char>(w)};
        std::memcpy(&wire[i], bytes, 4);
    }
    return wire;
}

std::vector<std::uint32_t> encode_wire(const VrtPacketFields& packet)
{
    return to_wire(encode(packet));
}

void append_wire(std::vector<std::uint32_t>& stream, const VrtPacketFields& packet)
{
    std::vector<std::uint32_t> wire = encode_wire(packet);
    stream.insert(stream.end(), wire.begin(), wire.end());
}

std::vector<std::uint32_t> int_samples(const std::vector<std::int32_t>& samples)
{
    // Negative samples keep their two's complement bits: -1 becomes 0xFFFFFFFF.
    return std::vector<std::uint32_t>(samples.begin(), samples.end());
}

std::vector<std::uint32_t> float_samples(const std::vector<float>& samples)
{
    std::vector<std::uint32_t> words;
    words.reserve(samples.size());
    for (float s : samples)
        words.push_back(floatBits(s));
    return words;
}

std::vector<std::uint32_t> timestamp_pairs(
    const std::vector<std::pair<std::int32_t, std::uint32_t>>& pairs)
{
    std::vector<std::uint32_t> words;
    for (const auto& [value, nanoseconds] : pairs) {
        words.push_back(static_cast<std::uint32_t>(value));
        words.push_back(nanoseconds);
    }
    return words;
}

std::uint32_t VrtTrailer::word() const
{
    std::uint32_t w = static_cast<std::uint32_t>(enables) << 24 |
                      static_cast<std::uint32_t>(indicators) << 12;
    // Bit 7 marks the count as present, so a count of 0 gives 0x80 and a count of 5 gives 0x85,
    // while no count leaves the low byte 0. Counts above 127 wrap.
    if (context_count)
        w |= 0x80u | (*context_count & 0x7Fu);
    return w;
}

std::vector<std::uint32_t> VrtIfContext::words() const
{
    Fields f;
    f.one(30, reference_point);
    f.two(29, bandwidth);
    f.two(28, if_reference_frequency);
    f.two(27, rf_reference_frequency);
    f.two(26, rf_reference_offset);
    f.two(25, if_band_offset);
    f.one(24, reference_level);
    f.one(23, gain);
    f.one(22, over_range_count);
    // The rate is signed, so it is converted here before the split; a negative rate keeps its
    // bits. A rate of 1 Hz, held as 2^20, gives the words 0 and 0x00100000.
    if (sample_rate)
        f.add(21, Fields::split(static_cast<std::uint64_t>(*sample_rate)));
    f.two(20, timestamp_adjustment);
    f.one(19, timestamp_calibration);
    f.one(18, temperature);
    f.two(17, device_identifier);
    f.one(16, state_event);
    return f.words(other_indicators, trailing_words);
}

std::vector<std::uint32_t> VrtMeasInfo::words() const
{
    Fields f;
    f.one(30, measurement);
    f.one(29, measurement2);
    f.one(28, weighting);
    if (unit) {
        // Type 2 with three further words gives 0x00020003. The count is cut to 8 bits but all the
        // words are appended, so the two agree only up to 255 words.
        std::vector<std::uint32_t> w{(unit->type & 0xFFu) << 16 |
                                     static_cast<std::uint32_t>(unit->words.size() & 0xFFu)};
        w.insert(w.end(), unit->words.begin(), unit->words.end());
        f.add(27, w);
    }
    if (extension) {
        // The count goes in the upper half of the second word: two further words with a low half
        // of 5 give 0x00020005.
        std::vector<std::uint32_t> w{
            extension->first,
            static_cast<std::uint32_t>(extension->words.size() & 0xFFFFu) << 16 |
                extension->second_low};
        w.insert(w.end(), extension->words.begin(), extension->words.end());
        f.add(26, w);
    }
    if (trigger) {
        // Three words: the seconds, then the upper and lower halves of the picoseconds.
        std::vector<std::uint32_t> w{trigger->seconds};
        for (std::uint32_t half : Fields::split(trigger->picoseconds))
            w.push_back(half);
        f.add(25, w);
    }
    if (cjc)
        f.add(24, {floatBits(*cjc)});
    return f.words(other_indicators, trailing_words);
}

std::vector<std::uint32_t> VrtTachInfo::words() const
{
    Fields f;
    f.one(30, decimation);
    f.two(29, holdoff);
    return f.words(other_indicators, trailing_words);
}

std::vector<std::uint32_t> VrtMfuncInfo::words() const
{
    Fields f;
    if (trigger)
        f.add(30, {trigger->seconds, trigger->nanoseconds});
    f.one(29, trigger_source);
    if (rpm) {
        // The leading count is of pairs, not words: two entries write 2 and then four words. A
        // list that is present but empty still sets bit 28 and writes a count of 0.
        std::vector<std::uint32_t> w{static_cast<std::uint32_t>(rpm->size())};
        for (const auto& [id, value] : *rpm) {
            w.push_back(id);
            w.push_back(floatBits(value));
        }
        f.add(28, w);
    }
    if (dio) {
        std::vector<std::uint32_t> w{static_cast<std::uint32_t>(dio->size())};
        for (const auto& [id, value] : *dio) {
            w.push_back(id);
            w.push_back(value);
        }
        f.add(27, w);
    }
    f.one(26, record_count);
    return f.words(other_indicators, trailing_words);
}

std::vector<std::uint32_t> indicator_only(std::uint32_t indicators,
                                          std::vector<std::uint32_t> following)
{
    // The indicator word is passed through as given; the caller has to make the following words
    // match its bits.
    std::vector<std::uint32_t> words{indicators};
    words.insert(words.end(), following.begin(), following.end());
    return words;
}

std::uint32_t stream_id(unsigned chassis, unsigned slot, unsigned channel,
                        unsigned sub_channel, bool dio)
{
    // Chassis 1, slot 2, channel 3 gives 0x00010203, and 0x80010203 with the DIO flag. The
    // sub-channel has only seven bits because the flag takes bit 31.
    return (channel & 0xFFu) | (slot & 0xFFu) << 8 | (chassis & 0xFFu) << 16 |
           (sub_channel & 0x7Fu) << 24 | (dio ? 0x80000000u : 0u);
}

} // namespace sim
