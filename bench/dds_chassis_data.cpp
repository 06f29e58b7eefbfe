// Chassis data decoding throughput beside memcpy of the same sample words,
// in the same run. A handle holds one chassis data sample of 16 streams
// (kind 28, integers scaled by 2^-24) with an IF context packet each;
// unpack_data writes the doubles, names, time stamps and metadata of the
// whole sample. The baseline copies the payload words it reads. Goals: at
// least 0.5 of memcpy's throughput with 2500 words a stream and 0.2 with
// 256 ("throughput ... project/baseline" at the end of the output). The
// samples convert at the speed of the stream clients' conversion
// (bench_stream_samples), writing twice the bytes the baseline copies;
// each element's metadata is built once per content and afterwards found
// and referenced, which with its name and time stamps is a fixed cost per
// element that weighs most on short streams.
//
// Cases: samples of 256 and of 2500 words a stream.
#include "benchSupport.h"

#include "dds/libDDSHandle.h"
#include "sim/chassisData.h"
#include "sim/vrtEncoder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr unsigned kStreams = 16;

sim::ChassisDataSample chassisSample(unsigned words)
{
    std::mt19937 rng(7);
    sim::ChassisDataSample sample;
    sample.parameterID = sim::chassisParameterId("10.0.0.7");
    for (unsigned s = 0; s < kStreams; ++s) {
        sim::ChassisDataElement e;
        e.stream = sim::stream_id(7, 1 + s / 8, 1 + s % 8);
        e.kind = DataTypeEUFixedInt32;
        std::vector<std::uint32_t> values(words);
        for (std::uint32_t& w : values)
            w = static_cast<std::uint32_t>(rng());
        e.octets = sim::beOctets(values);
        e.seconds = 1700000000u;
        sample.data.push_back(std::move(e));

        sim::VrtIfContext rate;
        rate.sample_rate = 1000LL << 20;
        sim::VrtPacketFields fields;
        fields.type = 4;
        fields.stream_id = sample.data.back().stream;
        fields.body = rate.words();
        sample.ifContext.push_back({fields.stream_id, sim::beOctets(sim::encode(fields))});
    }
    return sample;
}

void bytes(benchmark::State& state, unsigned words)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreams * words * 4);
}

void decodeProject(benchmark::State& state, unsigned words)
{
    Sample<wire::MultiSampleParameterDataArray> received;
    sim::toWire(chassisSample(words), *received);
    DDSOctetHandle handle(*received);
    std::vector<double> samples(handle.sample_count());
    std::vector<double> seconds(handle.timestamp_count()), fractions(handle.timestamp_count());
    std::vector<std::string> names;
    for (auto _ : state) {
        names.clear();
        jansson::Owned data(json_array()), context(json_array());
        unsigned position = 0, timeIndex = 0;
        benchmark::DoNotOptimize(handle.unpack_data(samples.data(), position, names,
                                                    seconds.data(), fractions.data(), timeIndex,
                                                    data.get(), context.get(), false));
        benchmark::ClobberMemory();
    }
    bytes(state, words);
}

void memcpyBaseline(benchmark::State& state, unsigned words)
{
    const sim::ChassisDataSample sample = chassisSample(words);
    std::vector<std::uint8_t> out(words * 4);
    for (auto _ : state) {
        for (const sim::ChassisDataElement& e : sample.data)
            std::memcpy(out.data(), e.octets.data(), e.octets.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    bytes(state, words);
}

} // namespace

int main(int argc, char** argv)
{
    for (unsigned words : {256u, 2500u}) {
        const std::string name = "decode_" + std::to_string(words) + "_words";
        benchmark::RegisterBenchmark((name + "_project").c_str(), decodeProject, words);
        benchmark::RegisterBenchmark((name + "_baseline").c_str(), memcpyBaseline, words);
    }
    return benchSupport::runWithRatios(argc, argv, false, true);
}
