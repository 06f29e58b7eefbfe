/*
 * Turns the payload of a data packet into doubles, reading the words where they lie. The packet's
 * type and class select the integer converter, the float converter or a routine that only checks
 * the room, and convertPayload then handles a packet in one piece or spread over spans. A null
 * result means too little room or no data packet, while a class that is not handled raises.
 * ReadConversion takes the same path but keeps a byte count across the packets of a read, which
 * decides when stores go unordered; finish() must then run before another thread uses the output.
 */
#include "streaming/packetDecoder.h"

#include "streaming/streamExceptions.h"

#include <algorithm>
#include <memory>

namespace {

[[noreturn]] void raiseFormat()
{
    throw LUMOPacketDecodeException(streamCodes::kNewerRevision, streamCodes::kPacketFormat);
}

// For a payload of the wrong shape, where raiseFormat is for a packet class the caller does not
// handle.
[[noreturn]] void raiseUnpack()
{
    throw LUMOPacketDecodeException(streamCodes::kInvalidFrame, streamCodes::kFailedToUnpack);
}

// Carried, not decoded.
double* carried(double* out, unsigned capacity, unsigned payload_length)
{
    // Returning `out` unmoved tells the caller that zero values were written, so null stays free
    // to mean too little room.
    return capacity < payload_length ? nullptr : out;
}

} // namespace

// No capacity is passed on, so `out` must have room for end - begin doubles.
double* unpack_subpacket(double* out, const int* begin, const int* end, double scale)
{
    return sampleConversion::fastest_converters().integers(out, begin, end, scale);
}

double* unpack_subpacket_floating_point(double* out, const int* begin, const int* end)
{
    return sampleConversion::fastest_converters().floats(out, begin, end);
}

namespace {

// The `length` payload words of the descriptor into doubles: in one piece,
// or span by span where the packet lies in card blocks, each span converted
// where it lies by the vector form (no copy gathers the spans). The output
// runs on from span to span.
// Streamed, through the converters that leave their stores unordered.
double* convertPayload(double* out, const PacketDescriptor& d, unsigned length, double scale,
                       bool integer, bool streamed = false)
{
    const sampleConversion::Converters& convert = sampleConversion::fastest_converters();
    // The payload begins after the prologue. Both forms skip it: the contiguous one by moving the
    // pointer, the span one by passing `first` as the starting word.
    const unsigned first = d.prologue_words();
    if (!d.spans) {
        const int* const begin = d.words + first;
        if (streamed)
            return integer ? convert.integers_streamed(out, begin, begin + length, scale)
                           : convert.floats_streamed(out, begin, begin + length);
        return integer ? convert.integers(out, begin, begin + length, scale)
                       : convert.floats(out, begin, begin + length);
    }
    double* stop;
    if (streamed)
        stop = integer ? convert.integer_spans_streamed(out, *d.spans, first, length, scale)
                       : convert.float_spans_streamed(out, *d.spans, first, length);
    else
        stop = integer ? convert.integer_spans(out, *d.spans, first, length, scale)
                       : convert.float_spans(out, *d.spans, first, length);
    // The descriptor holds every word its header claims, so this is never
    // reached; should the spans ever fall short, nothing past them is read.
    // No payload converts to `out` itself, which is null for a caller
    // without an output buffer: no shortfall.
    if (!stop && length != 0)
        throw LUMOStreamException(streamCodes::kInternalError, streamCodes::kIndexOutOfRange);
    return stop;
}

} // namespace

double* unpack_samples(double* out, unsigned capacity, const VRTDataPacket& packet, double scale,
                       bool integer)
{
    const unsigned length = packet.payload_length();
    if (capacity < length)
        return nullptr;
    // The packet's type and class are not looked at here; the caller's `integer` alone decides how
    // the words are read. unpack_timestamp_data_packet relies on this.
    return convertPayload(out, *packet.descriptor, length, scale, integer);
}

namespace {

// unpack_data_packet; `streamed`: through the converters that leave their
// stores unordered.
double* unpackData(double* out, unsigned capacity, const VRTDataPacket& packet, double scale,
                   bool streamed)
{
    // Room is checked before the class, so a short buffer gives null even for a class that would
    // otherwise raise.
    const unsigned length = packet.payload_length();
    if (capacity < length)
        return nullptr;
    const PacketDescriptor& d = *packet.descriptor;
    const unsigned prologue = d.prologue_words();
    switch (d.packet_type()) {
    case VRT_IF_DATA:
        switch (d.packet_class()) {
        case VRT_CLASS_IF_MEAS_DATA:
            return convertPayload(out, d, length, scale, true, streamed);
        case VRT_CLASS_IF_MEAS_FLOAT_DATA:
            // `scale` has no effect on this class: the float converters do not take it.
            return convertPayload(out, d, length, scale, false, streamed);
        default:
            raiseFormat();
        }
    case VRT_EXT_DATA:
        switch (d.packet_class()) {
        case VRT_CLASS_FREQ_COMPLEX_DATA:
            return unpack_freq_complex_samples(out, capacity, d, length, prologue, scale);
        case VRT_CLASS_FREQ_REAL_DATA:
            return unpack_freq_real_samples(out, capacity, d, length, prologue, scale);
        case VRT_CLASS_OCTAVE_WHOLE_DATA:
            return unpack_octave_whole_samples(out, capacity, d, length, prologue, scale);
        case VRT_CLASS_OCTAVE_THIRD_DATA:
            return unpack_octave_third_samples(out, capacity, d, length, prologue, scale);
        default:
            // Timestamp packets end up here too, since their class is not among the cases;
            // unpack_timestamp_data_packet takes those.
            raiseFormat();
        }
    default:
        return nullptr;
    }
}

} // namespace

double* unpack_data_packet(double* out, unsigned capacity, const VRTDataPacket& packet,
                           double scale)
{
    return unpackData(out, capacity, packet, scale, false);
}

// The flag is only ever set, so a later, smaller expectation does not undo it. With nothing
// written yet, exactly kStreamedBytes leaves it clear and one byte more sets it.
void ReadConversion::expect(std::uint64_t bytes)
{
    if (written_ + bytes > sampleConversion::kStreamedBytes)
        streaming_ = true;
}

double* ReadConversion::unpack_data_packet(double* out, unsigned capacity,
                                           const VRTDataPacket& packet, double scale)
{
    // `written_` does not yet include this packet, so the packet that reaches the threshold still
    // uses ordinary stores and the next one streams.
    const bool streamed = streaming_ || written_ >= sampleConversion::kStreamedBytes;
    // Marked first: should the conversion raise, what it streamed is still
    // ordered by finish().
    unordered_ = unordered_ || streamed;
    double* const stop = unpackData(out, capacity, packet, scale, streamed);
    // A failed conversion counts for nothing, and a carried packet adds 0 because its `stop`
    // equals `out`. 1000 samples add 8000 bytes.
    if (stop)
        written_ += static_cast<std::uint64_t>(stop - out) * sizeof(double);
    return stop;
}

void ReadConversion::finish()
{
    if (unordered_)
        sampleConversion::order_streamed_stores();
    // Only this flag is reset. `streaming_` and `written_` stay, so later packets may stream again
    // and need another finish(); a repeated call with nothing streamed does nothing.
    unordered_ = false;
}

int unpack_timestamp_data_packet(std::vector<double>& values, std::vector<double>& times,
                                 const VRTDataPacket& packet)
{
    if (packet.descriptor->packet_type() != VRT_EXT_DATA)
        return 0;
    if (packet.descriptor->packet_class() != VRT_CLASS_TIMESTAMP_DATA)
        raiseFormat();
    const unsigned length = packet.payload_length();
    if (length == 0 || length > 65536 || length % 2 != 0)
        raiseUnpack();
    // Converting into a scratch buffer and reserving both vectors before the first append means
    // that a failure adds no pair to either, so they stay in step.
    std::unique_ptr<double[]> words(new double[length]);
    if (!unpack_samples(words.get(), length, packet, 1.0, true))
        raiseUnpack();
    const unsigned pairs = length / 2;
    values.reserve(values.size() + pairs);
    times.reserve(times.size() + pairs);
    // Words alternate between value and nanoseconds: 7, 500000000, 8, 750000000 has length 4 and
    // gives 2 pairs, values 7 and 8 with times of about 0.5 and 0.75.
    for (unsigned k = 0; k < pairs; ++k) {
        values.push_back(words[2 * k]);
        times.push_back(words[2 * k + 1] * 1e-9);
    }
    return static_cast<int>(pairs);
}

int unpack_data_timestamps(const VRTDataPacket& packet, double& seconds, double& fraction)
{
    const PacketDescriptor& d = *packet.descriptor;
    int written = 0;
    if (d.header.tsi()) {
        seconds = d.integer_timestamp;
        written |= 1;
    }
    // The two stamps are independent: a packet with TSI 0 and TSF 2 returns 2, one with TSI 1 and
    // TSF 2 returns 3.
    if (d.header.tsf() == 2) {
        fraction = static_cast<double>(pico_to_fraction(d.fractional_timestamp));
        written |= 2;
    }
    return written;
}

double* unpack_freq_complex_samples(double* out, unsigned capacity, const PacketDescriptor&,
                                    unsigned payload_length, unsigned, double)
{
    return carried(out, capacity, payload_length);
}

double* unpack_freq_real_samples(double* out, unsigned capacity, const PacketDescriptor&,
                                 unsigned payload_length, unsigned, double)
{
    return carried(out, capacity, payload_length);
}

double* unpack_octave_whole_samples(double* out, unsigned capacity, const PacketDescriptor&,
                                    unsigned payload_length, unsigned, double)
{
    return carried(out, capacity, payload_length);
}

// unpackData has already compared the same capacity and length, so the check in these four matters
// to direct callers.
double* unpack_octave_third_samples(double* out, unsigned capacity, const PacketDescriptor&,
                                    unsigned payload_length, unsigned, double)
{
    return carried(out, capacity, payload_length);
}
