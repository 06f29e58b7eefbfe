// Board temperature of four pilk cards through the driver, beside a baseline
// that sends the same requests straight through the transfer client: one
// batch GET of every card's "common/temperature". The driver reads the group
// once per call, so the ratio project / baseline is the driver's own cost
// (call frame, card walk, agreement check, unit conversion) on top of the
// network work; reading the group once per card would multiply it by the
// number of cards.

#include "bench/benchSupport.h"
#include "driver/libTamber.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

namespace {

using benchSupport::pilkCardSet;

void BoardTemperature_project(benchmark::State& state)
{
    sim::ChassisSet& set = pilkCardSet<4>();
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
    sim::ChassisSet& set = pilkCardSet<4>();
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

} // namespace

int main(int argc, char** argv)
{
    return benchSupport::runWithRatios(argc, argv);
}
