// Sample conversion throughput beside memcpy of the same bytes, in the same
// run. The conversion reads big-endian 32-bit words and writes doubles (twice
// the bytes it reads); the baseline copies as many words with one memcpy.
// Its goals are in bench/goals.txt ("throughput ... project/baseline" at the
// end of the output).
//
// Cases, each at a size that stays in the caches and one that does not:
// - int: integer samples scaled by 2^-24 (unpack_subpacket);
// - float: single-precision samples (unpack_subpacket_floating_point);
// - packets: 1024-sample IF data packets laid into 512-word card blocks
//   (the socket geometry), decoded one after the other into one output as
//   a client read of every record queued decodes them (ReadConversion),
//   so that span walks, block boundaries and a large read's streaming are
//   counted.
// The packets' baseline is the same one memcpy of a contiguous buffer: the
// fastest copy of that many words on this machine (a copy span by span out
// of the card blocks is slower, as the C library copies a span-sized piece
// with vector loops and a long one with a string move that writes whole
// lines without reading them first).
#include "benchSupport.h"

#include "sim/streamBlocks.h"
#include "sim/vrtEncoder.h"
#include "streaming/cardIOManager.h"
#include "streaming/packetDecoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::uint32_t> randomWire(std::size_t words)
{
    std::mt19937 rng(7);
    std::vector<std::uint32_t> host(words);
    for (std::uint32_t& w : host)
        w = static_cast<std::uint32_t>(rng()) & 0x3FFFFFFFu;  // finite floats too
    return sim::to_wire(host);
}

void words_copied(benchmark::State& state, int words)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * words * 4);
}

void intProject(benchmark::State& state, int words)
{
    const std::vector<std::uint32_t> wire = randomWire(static_cast<std::size_t>(words));
    std::vector<double> out(wire.size());
    const int* in = reinterpret_cast<const int*>(wire.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(unpack_subpacket(out.data(), in, in + wire.size(), kSampleScale));
        benchmark::ClobberMemory();
    }
    words_copied(state, words);
}

void floatProject(benchmark::State& state, int words)
{
    const std::vector<std::uint32_t> wire = randomWire(static_cast<std::size_t>(words));
    std::vector<double> out(wire.size());
    const int* in = reinterpret_cast<const int*>(wire.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(unpack_subpacket_floating_point(out.data(), in, in + wire.size()));
        benchmark::ClobberMemory();
    }
    words_copied(state, words);
}

void memcpyBaseline(benchmark::State& state, int words)
{
    const std::vector<std::uint32_t> wire = randomWire(static_cast<std::size_t>(words));
    std::vector<std::uint32_t> out(wire.size());
    for (auto _ : state) {
        std::memcpy(out.data(), wire.data(), wire.size() * 4);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    words_copied(state, words);
}


// Packets of 1024 samples with class id, time stamps and trailer (1032
// words), laid back to back into 512-word blocks; range(0) words of
// samples in all.
void packetsProject(benchmark::State& state, int words)
{
    const unsigned samples = 1024;
    const unsigned packets = static_cast<unsigned>(words) / samples;
    sim::VrtPacketFields fields;
    fields.type = 1;
    fields.stream_id = sim::stream_id(1, 3, 5);
    fields.class_id = sim::VrtClassId{0x123456, 1, 1};
    fields.tsi = 1;
    fields.tsf = 2;
    fields.trailer = 0;
    std::vector<std::uint32_t> stream;
    const std::vector<std::uint32_t> payload = randomWire(samples);
    for (std::uint32_t w : payload)
        fields.body.push_back(load_be32(&w));
    for (unsigned p = 0; p < packets; ++p)
        sim::append_wire(stream, fields);

    CardBuffer pool(512, 4);
    std::vector<boost::intrusive_ptr<VRTDataPacket>> decoded;
    for (const auto& descriptor : sim::lay_out(pool, stream))
        decoded.emplace_back(new VRTDataPacket(descriptor, 0, false));

    std::vector<double> out(static_cast<std::size_t>(packets) * samples);
    for (auto _ : state) {
        double* at = out.data();
        // As a client read that takes every record queued: it knows what
        // it will write before its first packet.
        ReadConversion read;
        read.expect(out.size() * sizeof(double));
        for (const auto& packet : decoded)
            at = read.unpack_data_packet(at, samples, *packet, kSampleScale);
        read.finish();
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
    }
    words_copied(state, words);
}

constexpr int kCached = 16 * 1024;          // 64 KiB of words
constexpr int kUncached = 4 * 1024 * 1024;  // 16 MiB of words

} // namespace

int main(int argc, char** argv)
{
    using Case = void (*)(benchmark::State&, int);
    const struct
    {
        const char* name;
        Case project;
    } cases[] = {
        {"int", intProject}, {"float", floatProject}, {"packets", packetsProject}};
    for (const auto& c : cases) {
        for (int words : {kCached, kUncached}) {
            const std::string name =
                std::string(c.name) + (words == kCached ? "_64KiB" : "_16MiB");
            benchmark::RegisterBenchmark((name + "_project").c_str(), c.project, words);
            benchmark::RegisterBenchmark((name + "_baseline").c_str(), memcpyBaseline, words);
        }
    }
    return benchSupport::runWithRatios(argc, argv, false, true);
}
