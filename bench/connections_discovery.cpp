// Card discovery and group reads of the connection manager against the
// simulated chassis, each beside a baseline that sends the same requests
// straight through the transfer client and the ZKP library. The ratio
// project / baseline is the manager's own cost on top of the network work.

#include "connections/impHTTPClient.h"
#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "framework/impInherent.h"
#include "framework/resourceStrings.h"
#include "sim/chassisSet.h"
#include "values/client.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class BenchDriver : public ImpLumoInherent
{
public:
    BenchDriver() : ImpLumoInherent(std::make_unique<State>()) {}
    std::vector<std::string> getInterfaces() override
    {
        return {"tamber", "Variable Resistance", "7"};
    }
    void populateIVISpecificDriverMessages() override {}
    void parseDriverSetupOption(std::string, std::string) override {}
    void init(bool) override {}
    void cleanUp() override {}
};

sim::ChassisSet& demoSet()
{
    static sim::ChassisSet set;
    return set;
}

sim::ChassisSet& sixteenCards()
{
    static sim::ChassisSet set([] {
        sim::ChassisSetLayout layout;
        layout.httpCards = 16;
        layout.foreignCards = 0;
        layout.zkpSlots.clear();
        return layout;
    }());
    return set;
}

void Discovery_project(benchmark::State& state)
{
    sim::ChassisSet& set = demoSet();
    BenchDriver driver;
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

// The requests of a discovery of the demo set, made directly: the HTTP
// chassis' listing and one group read of its card directories, the failed
// listing of the ZKP host, the ZKP probe of every unit and the client of
// the cards found.
void Discovery_baseline(benchmark::State& state)
{
    sim::ChassisSet& set = demoSet();
    const std::string httpHost = set.http().host();
    const std::string zkpHost = set.zkp()->address();
    const int discover = static_cast<int>(zkwire::op::kDiscover);
    const int reply = static_cast<int>(zkwire::replyOpcode(zkwire::op::kDiscover));

    for (auto _ : state) {
        pilk::Client client;
        pilk::Object listing;
        client.get(httpHost + "/card/", listing);
        std::deque<std::string> dirs;
        for (unsigned i = 0; i < listing.length(); ++i) {
            const std::string& entry = listing.get(i).str();
            if (entry.size() > 1 && entry.back() == '/')
                dirs.push_back(httpHost + "/card/" + entry);
        }
        int group = client.addGroup(dirs);
        std::deque<pilk::Object> replies;
        client.get(group, std::string(), replies);
        pilk::Object none;
        try {
            client.get(zkpHost + "/card/", none);
        } catch (const pilk::BadTransfer&) {
        }

        zkList nodes, ok, failed;
        zkListInit(&nodes);
        zkListInit(&ok);
        zkListInit(&failed);
        for (int unit = 0; unit < 255; ++unit)
            zkNodeAddAddress(&nodes, (zkpHost + " 7117 " + std::to_string(unit)).c_str());
        zkClient* probe = nullptr;
        zkClientInit(&probe, 0, &nodes, &ok, &failed);
        for (int unit = 0; unit < 255; ++unit)
            zkOpSend(probe, unit, discover, "");
        std::vector<int> found;
        for (int unit = 0; unit < 255; ++unit) {
            int index = unit, status = 0, type = -1;
            if (zkOpRecv(probe, &index, reply, "%4 %4", &status, &type) != 2)
                break;
            if (type == 7)
                found.push_back(unit);
        }
        zkClientDestroy(probe);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);

        for (int unit : found)
            zkNodeAddAddress(&nodes, (zkpHost + " 7117 " + std::to_string(unit)).c_str());
        zkNodeAddAddress(&nodes, (zkpHost + " 7117 0").c_str());
        zkClient* cards = nullptr;
        zkClientInit(&cards, 0x20, &nodes, &ok, &failed);
        zkClientDestroy(cards);
        zkNodeRemoveAll(&nodes);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);
        benchmark::DoNotOptimize(found.size());
    }
}

void GroupRead16_project(benchmark::State& state)
{
    sim::ChassisSet& set = sixteenCards();
    BenchDriver driver;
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
    sim::ChassisSet& set = sixteenCards();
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

// Prints the usual table, then project / baseline for every pair.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred)
                times[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                               run.GetAdjustedCPUTime()};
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
            if (baseline == times.end() || baseline->second.first <= 0 ||
                baseline->second.second <= 0)
                continue;
            std::printf("ratio %-14s project/baseline = %.3f (real time), %.3f (CPU time)\n",
                        base.c_str(), entry.second.first / baseline->second.first,
                        entry.second.second / baseline->second.second);
        }
    }

private:
    // name -> {real time, CPU time} per iteration
    std::map<std::string, std::pair<double, double>> times;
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
