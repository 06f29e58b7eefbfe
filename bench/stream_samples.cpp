// Sample conversion throughput beside memcpy of the same bytes, in the same
// run. The conversion reads big-endian 32-bit words and writes doubles (twice
// the bytes it reads); the baseline copies the words it reads, from where
// the conversion reads them. Its goals are in bench/goals.txt ("throughput
// ... project/baseline" at the end of the output).
//
// Cases, each at a size that stays in the caches and one that does not:
// - int: integer samples scaled by 2^-24 (unpack_subpacket);
// - float: single-precision samples (unpack_subpacket_floating_point);
//   both beside one memcpy of the whole buffer;
// - packets: 1024-sample IF data packets laid into 512-word card blocks
//   (the socket geometry), decoded one after the other into one output as
//   a client read decodes them (ReadConversion), so that span walks, block
//   boundaries and a large read's streaming are counted. The baseline
//   copies the same payload words out of the same card blocks, span by
//   span, into one output: the words the read reads, where they lie. (The
//   C library copies a piece of a span's size with vector loads and stores,
//   and one of many KiB with a string move that writes whole lines without
//   reading them first: one memcpy of a contiguous buffer is the faster
//   copy, but not of the words the read reads.)
#include "benchSupport.h"

#include "sim/streamBlocks.h"
#include "sim/vrtEncoder.h"
#include "streaming/cardIOManager.h"
#include "streaming/packetDecoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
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
// words), laid back to back into 512-word blocks; `words` words of samples
// in all. Made once per size, so that both sides of a case read the same
// memory.
struct LaidPackets
{
    static constexpr unsigned kSamples = 1024;

    explicit LaidPackets(int words) : pool(512, 4)
    {
        const unsigned packets = static_cast<unsigned>(words) / kSamples;
        sim::VrtPacketFields fields;
        fields.type = 1;
        fields.stream_id = sim::stream_id(1, 3, 5);
        fields.class_id = sim::VrtClassId{0x123456, 1, 1};
        fields.tsi = 1;
        fields.tsf = 2;
        fields.trailer = 0;
        std::vector<std::uint32_t> stream;
        const std::vector<std::uint32_t> payload = randomWire(kSamples);
        for (std::uint32_t w : payload)
            fields.body.push_back(load_be32(&w));
        for (unsigned p = 0; p < packets; ++p)
            sim::append_wire(stream, fields);
        for (const auto& descriptor : sim::lay_out(pool, stream))
            decoded.emplace_back(new VRTDataPacket(descriptor, 0, false));
    }

    static const LaidPackets& of(int words)
    {
        static std::map<int, std::unique_ptr<LaidPackets>> made;
        std::unique_ptr<LaidPackets>& laid = made[words];
        if (!laid)
            laid.reset(new LaidPackets(words));
        return *laid;
    }

    CardBuffer pool;
    std::vector<boost::intrusive_ptr<VRTDataPacket>> decoded;
};

void packetsProject(benchmark::State& state, int words)
{
    const LaidPackets& laid = LaidPackets::of(words);
    std::vector<double> out(laid.decoded.size() * LaidPackets::kSamples);
    for (auto _ : state) {
        double* at = out.data();
        ReadConversion read;
        for (const auto& packet : laid.decoded)
            at = read.unpack_data_packet(at, LaidPackets::kSamples, *packet, kSampleScale);
        read.finish();
        benchmark::DoNotOptimize(at);
        benchmark::ClobberMemory();
    }
    words_copied(state, words);
}

// Each packet's payload words as they lie in its spans, copied on into one
// output.
void packetsBaseline(benchmark::State& state, int words)
{
    const LaidPackets& laid = LaidPackets::of(words);
    std::vector<std::uint32_t> out(laid.decoded.size() * LaidPackets::kSamples);
    for (auto _ : state) {
        std::uint32_t* at = out.data();
        for (const auto& packet : laid.decoded) {
            unsigned skip = packet->descriptor->prologue_words();
            unsigned length = packet->payload_length();
            for (const auto& span : *packet->descriptor->spans) {
                if (skip >= span->count) {
                    skip -= span->count;
                    continue;
                }
                const unsigned n = std::min(span->count - skip, length);
                std::memcpy(at, span->words + skip, std::size_t{n} * 4);
                at += n;
                length -= n;
                skip = 0;
                if (length == 0)
                    break;
            }
        }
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
        Case baseline;
    } cases[] = {{"int", intProject, memcpyBaseline},
                 {"float", floatProject, memcpyBaseline},
                 {"packets", packetsProject, packetsBaseline}};
    for (const auto& c : cases) {
        for (int words : {kCached, kUncached}) {
            const std::string name =
                std::string(c.name) + (words == kCached ? "_64KiB" : "_16MiB");
            benchmark::RegisterBenchmark((name + "_project").c_str(), c.project, words);
            benchmark::RegisterBenchmark((name + "_baseline").c_str(), c.baseline, words);
        }
    }
    return benchSupport::runWithRatios(argc, argv, false, true);
}
