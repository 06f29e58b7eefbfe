// Initialize + Close of a driver on the framework base against the demo
// chassis set, beside a baseline that sends the same requests straight
// through the transfer client and the ZKP library: the card listing, the
// group read of the card directories, the failed listing of the ZKP host,
// the ZKP probe and the client of the cards found, one controller listing
// per pilk card and the "/dds/enabled" read. The ratio project / baseline
// is the framework's own cost on top of the network work.

#include "bench/benchSupport.h"

#include <benchmark/benchmark.h>

#include <deque>

namespace {

using benchSupport::demoSet;

void InitializeClose_project(benchmark::State& state)
{
    sim::ChassisSet& set = demoSet();
    sim::MinimalDriver driver;
    for (auto _ : state) {
        driver.Initialize(set.resource(), false, false, "");
        benchmark::DoNotOptimize(driver.clientManager->cardPaths().size());
        driver.Close();
    }
    driver.Initialize(set.resource(), false, false, "");
    if (driver.clientManager->cardPaths().size() != set.cardPaths().size())
        state.SkipWithError("Initialize did not find the demo set's cards");
}

void InitializeClose_baseline(benchmark::State& state)
{
    sim::ChassisSet& set = demoSet();
    const benchSupport::ManualDiscovery discovery(set);
    const std::string& httpHost = discovery.httpHost;

    for (auto _ : state) {
        std::size_t found = discovery.run([&](pilk::Client& client) {
            // The controller of each pilk card, and the DDS question.
            for (std::size_t i = 0; i < set.cardDirs().size(); ++i) {
                std::deque<pilk::Object> controller;
                client.get(httpHost + "/card/", controller);
            }
            pilk::Object dds;
            client.get(httpHost + "/dds/enabled", dds);
        });
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(InitializeClose_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(InitializeClose_baseline)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return benchSupport::runWithRatios(argc, argv);
}
