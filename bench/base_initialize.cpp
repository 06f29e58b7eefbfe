// Initialize + Close of a driver on the framework base against the demo
// chassis set, beside a baseline that sends the same requests straight
// through the transfer client and the ZKP library: the card listing, the
// group read of the card directories, the failed listing of the ZKP host,
// the ZKP probe and the client of the cards found, one controller listing
// per pilk card and the "/dds/enabled" read. The ratio project / baseline
// is the framework's own cost on top of the network work.

#include "connections/impInherentClient.h"
#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "framework/impInherent.h"
#include "sim/chassisSet.h"
#include "values/client.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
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
    void cleanUp() override
    {
        if (clientManager != nullptr)
            clientManager->destroyZkpClient();
    }
};

sim::ChassisSet& demoSet()
{
    static sim::ChassisSet set;
    return set;
}

void InitializeClose_project(benchmark::State& state)
{
    sim::ChassisSet& set = demoSet();
    BenchDriver driver;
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

        // The controller of each pilk card, and the DDS question.
        for (std::size_t i = 0; i < set.cardDirs().size(); ++i) {
            std::deque<pilk::Object> controller;
            client.get(httpHost + "/card/", controller);
        }
        pilk::Object dds;
        client.get(httpHost + "/dds/enabled", dds);

        zkClientDestroy(cards);
        zkNodeRemoveAll(&nodes);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);
        benchmark::DoNotOptimize(found.size());
    }
}

BENCHMARK(InitializeClose_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(InitializeClose_baseline)->Unit(benchmark::kMicrosecond);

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
