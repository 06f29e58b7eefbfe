#pragma once

// Sample and time stamp decoding: the payload of a data packet into doubles
// for the clients, read where it lies (in the card blocks, or in one
// buffer) and written into caller buffers.

#include "streaming/packetDecoderInternals.h"
#include "streaming/vrtPacket.h"

#include <vector>

// Scale of engineering-unit samples: 2^-24.
constexpr double kSampleScale = 1.0 / 16777216.0;

// Each big-endian word in [begin, end) as a signed 32-bit integer times
// `scale`; returns out advanced by the number of words. No alignment needed.
double* unpack_subpacket(double* out, const int* begin, const int* end, double scale);
// Each big-endian word as an IEEE single-precision value, widened.
double* unpack_subpacket_floating_point(double* out, const int* begin, const int* end);

// The whole payload of the packet through one of the two converters; the
// position after the last value, or null (nothing written) when `capacity`
// is below payload_length().
double* unpack_samples(double* out, unsigned capacity, const VRTDataPacket& packet, double scale,
                       bool integer);

// The samples of one read, packet after packet into one run of output, as
// unpack_data_packet writes them (same values, same results). Once the read
// has written more than the caches hold, or from the start when it is known
// to write that much (expect), the rest goes past them (streaming stores),
// as one large conversion does; those stores are ordered once, when the
// read ends: finish() (or the destructor) comes before the output is handed
// to another thread.
class ReadConversion
{
public:
    ReadConversion() = default;
    ReadConversion(const ReadConversion&) = delete;
    ReadConversion& operator=(const ReadConversion&) = delete;
    ~ReadConversion() { finish(); }

    // The read will write at least `bytes` more of samples: when that and
    // what it wrote outweigh the caches, the packets from the next one on
    // go past them.
    void expect(std::uint64_t bytes);
    double* unpack_data_packet(double* out, unsigned capacity, const VRTDataPacket& packet,
                               double scale);
    // Orders the streamed stores made so far; the next packets go on as
    // before.
    void finish();

private:
    std::uint64_t written_ = 0;  // bytes of output so far
    bool streaming_ = false;     // the rest of the read goes past the caches
    bool unordered_ = false;     // streamed stores since the last finish()
};

// By packet type and class: IF data of class 1 (integers times `scale`) and
// 13 (floats); extension data of the frequency and octave classes (nothing
// decoded, out returned unchanged). Null when `capacity` is below the
// payload length or the packet is no data packet. Any other class raises
// LUMOPacketDecodeException 0x44001 "VRT Packet Format".
double* unpack_data_packet(double* out, unsigned capacity, const VRTDataPacket& packet,
                           double scale);

// Appends the (value, nanoseconds × 1e-9) pairs of a timestamp data packet
// and returns their number; 0 for a packet that is no extension data.
// Another class raises 0x44001 "VRT Packet Format", an empty, odd or
// oversized payload 0x8004400e "Failed to unpack data" (both as
// LUMOPacketDecodeException).
int unpack_timestamp_data_packet(std::vector<double>& values, std::vector<double>& times,
                                 const VRTDataPacket& packet);

// The packet's integer seconds (TSI nonzero) and real-time fraction (TSF 2);
// bit 0 of the result set when `seconds` was written, bit 1 when `fraction`
// was. An output not written keeps its value.
int unpack_data_timestamps(const VRTDataPacket& packet, double& seconds, double& fraction);

// Frequency and octave data are carried, not decoded: null when `capacity`
// is below the payload length, otherwise out unchanged.
double* unpack_freq_complex_samples(double* out, unsigned capacity, const PacketDescriptor& packet,
                                    unsigned payload_length, unsigned prologue, double scale);
double* unpack_freq_real_samples(double* out, unsigned capacity, const PacketDescriptor& packet,
                                 unsigned payload_length, unsigned prologue, double scale);
double* unpack_octave_whole_samples(double* out, unsigned capacity, const PacketDescriptor& packet,
                                    unsigned payload_length, unsigned prologue, double scale);
double* unpack_octave_third_samples(double* out, unsigned capacity, const PacketDescriptor& packet,
                                    unsigned payload_length, unsigned prologue, double scale);
