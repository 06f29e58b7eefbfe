// Card discovery and group reads of the connection manager against the
// simulated chassis, each beside a baseline that sends the same requests
// straight through the transfer client and the ZKP library. The ratio
// project / baseline is the manager's own cost on top of the network work.

#include "bench/benchSupport.h"
#include "connections/impHTTPClient.h"
#include "framework/resourceStrings.h"

#include <benchmark/benchmark.h>

#include <deque>
#include <string>

namespace {

using benchSupport::demoSet;
using sim::MinimalDriver;
using benchSupport::pilkCardSet;

void Discovery_project(benchmark::State& state)
{
    sim::ChassisSet& set = demoSet();
    MinimalDriver driver;
    HTTPClientManager manager(&driver);
    for (auto _ : state) {
        auto resources = splitResourceStrings(set.resource());
        manager.AddClients(resources);
        benchmark::DoNotOptimize(manager.cardPaths().size());
        manager.destroyZkpClient();
        manager.Disconnect();
    }
    if (manager.cardPaths().size() != 0)
        state.SkipWithError("Disconnect left cards behind");
}

// The requests of a discovery of the demo set, made directly.
void Discovery_baseline(benchmark::State& state)
{
    const benchSupport::ManualDiscovery discovery(demoSet());
    for (auto _ : state)
        benchmark::DoNotOptimize(discovery.run([](pilk::Client&) {}));
}

void GroupRead16_project(benchmark::State& state)
{
    sim::ChassisSet& set = pilkCardSet<16>();
    MinimalDriver driver;
    HTTPClientManager manager(&driver);
    auto resources = splitResourceStrings(set.resource());
    manager.AddClients(resources);
    if (manager.cardPaths().size() != 16) {
        state.SkipWithError("discovery did not find 16 cards");
        return;
    }
    for (auto _ : state) {
        std::deque<pilk::Object> values;
        manager.get(manager.commonGroup(), "serial", values);
        benchmark::DoNotOptimize(values.size());
    }
}

void GroupRead16_baseline(benchmark::State& state)
{
    sim::ChassisSet& set = pilkCardSet<16>();
    pilk::Client client;
    std::deque<std::string> paths;
    for (const std::string& dir : set.cardDirs())
        paths.push_back(set.http().cardPath(dir) + "common/serial");
    for (auto _ : state) {
        std::deque<pilk::Object> values;
        client.get(paths, values);
        benchmark::DoNotOptimize(values.size());
    }
}

BENCHMARK(Discovery_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(Discovery_baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(GroupRead16_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(GroupRead16_baseline)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return benchSupport::runWithRatios(argc, argv, true);
}
