// Board temperature of four pilk cards through the driver, beside a baseline
// that sends the same requests straight through the transfer client: one
// batch GET of every card's "common/temperature". The driver reads the group
// once per call, so the ratio project / baseline is the driver's own cost
// (call frame, card walk, agreement check, unit conversion) on top of the
// network work; reading the group once per card would multiply it by the
// number of cards.

#include "driver/libTamber.h"
#include "sim/chassisSet.h"
#include "values/client.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

sim::ChassisSet& cardSet()
{
    static sim::ChassisSet set([] {
        sim::ChassisSetLayout layout;
        layout.httpCards = 4;
        layout.foreignCards = 0;
        layout.zkpSlots = {};
        return layout;
    }());
    return set;
}

void BoardTemperature_project(benchmark::State& state)
{
    sim::ChassisSet& set = cardSet();
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    // Both sides ask the cards every time: no reply cache.
    driver->Initialize(set.resource(), false, false, "cache=false");
    double value = 0;
    for (auto _ : state) {
        driver->BoardTemperature->get_BoardTemperature(value);
        benchmark::DoNotOptimize(value);
    }
    if (value != 25.0)
        state.SkipWithError("the cards' temperature was not read");
    driver->Close();
}

void BoardTemperature_baseline(benchmark::State& state)
{
    sim::ChassisSet& set = cardSet();
    pilk::Client client;
    std::deque<std::string> paths;
    for (const std::string& card : set.cardPaths())
        paths.push_back(card + "common/temperature");
    std::deque<pilk::Object> values;
    for (auto _ : state) {
        values.clear();
        client.get(paths, values);
        benchmark::DoNotOptimize(values.size());
    }
    if (values.size() != 4)
        state.SkipWithError("the baseline did not read four cards");
}

BENCHMARK(BoardTemperature_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(BoardTemperature_baseline)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then project / baseline for every pair.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto& entry : times) {
            const std::string& name = entry.first;
            const std::string suffix = "_project";
            if (name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string base = name.substr(0, name.size() - suffix.size());
            auto baseline = times.find(base + "_baseline");
            if (baseline == times.end() || baseline->second <= 0)
                continue;
            std::printf("ratio %-16s project/baseline = %.3f\n", base.c_str(),
                        entry.second / baseline->second);
        }
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
