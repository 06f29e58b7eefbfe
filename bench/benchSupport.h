#pragma once

// What the benchmark programs share: the chassis sets they run against, the
// baselines that make the library's requests by hand (a discovery through
// the transfer client and the ZKP library, puts through the ZKP library
// alone, a request on a bare socket or a bare libcurl handle), and the
// reporter that prints project / baseline ratios.

#include "bench/caseTimes.h"
#include "connections/impInherentClient.h"
#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"
#include "sim/chassisSet.h"
#include "sim/minimalDriver.h"
#include "values/client.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace benchSupport {

// The demo chassis set, started on first use.
inline sim::ChassisSet& demoSet()
{
    static sim::ChassisSet set;
    return set;
}

// A set of `Cards` driver cards in one HTTP chassis and nothing else,
// started on first use.
template <int Cards>
sim::ChassisSet& pilkCardSet()
{
    static sim::ChassisSet set([] {
        sim::ChassisSetLayout layout;
        layout.httpCards = Cards;
        layout.foreignCards = 0;
        layout.zkpSlots.clear();
        return layout;
    }());
    return set;
}

// The requests of a discovery of a chassis set, made directly: the HTTP
// chassis' listing and one group read of its card directories, the failed
// listing of the ZKP host, the ZKP probe of every unit and the client of
// the cards found.
class ManualDiscovery
{
public:
    explicit ManualDiscovery(sim::ChassisSet& set)
        : httpHost(set.http().host()), zkpHost(set.zkp()->address())
    {
    }

    // One discovery; whileOpen(client) runs while the client of the cards
    // found is open. Returns the number of ZKP cards found.
    template <typename WhileOpen>
    std::size_t run(WhileOpen&& whileOpen) const
    {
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
            zkNodeAddAddress(&nodes, nodeAddress(unit).c_str());
        zkClient* probe = nullptr;
        zkClientInit(&probe, 0, &nodes, &ok, &failed);
        for (int unit = 0; unit < 255; ++unit)
            zkOpSend(probe, unit, discover.requestCode(), discover.request);
        std::vector<int> found;
        for (int unit = 0; unit < 255; ++unit) {
            int index = unit, status = 0, type = -1;
            if (zkOpRecv(probe, &index, discover.replyCode(), discover.reply, &status, &type) != 2)
                break;
            if (type == zkwire::kCardTypeTamber)
                found.push_back(unit);
        }
        zkClientDestroy(probe);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);

        for (int unit : found)
            zkNodeAddAddress(&nodes, nodeAddress(unit).c_str());
        zkNodeAddAddress(&nodes, nodeAddress(0).c_str());
        zkClient* cards = nullptr;
        zkClientInit(&cards, ZK_FLAG_SKIP_MISMATCH, &nodes, &ok, &failed);
        whileOpen(client);
        zkClientDestroy(cards);
        zkNodeRemoveAll(&nodes);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);
        return found.size();
    }

    const std::string httpHost;
    const std::string zkpHost;

private:
    // The node address of a unit of the ZKP host, on the endpoint's port.
    std::string nodeAddress(int unit) const
    {
        return zkpHost + " " + std::to_string(zkwire::kDefaultPort) + " " + std::to_string(unit);
    }

    static constexpr const zkwire::Operation& discover = zkwire::op::kDiscover;
};

// Blocking reads and writes of exactly n bytes on a socket; false when the
// peer closes or the call fails.
inline bool readAll(int fd, unsigned char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

inline bool writeAll(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Puts of channel 0's output through the ZKP library alone, on a client of
// its own to `slot` of `chassis`: one round trip an iteration.
inline void libraryZkpPuts(benchmark::State& state, sim::ZkpChassis& chassis, int slot, double value)
{
    namespace op = zkwire::op;
    zkList nodes, ok, failed;
    zkListInit(&nodes);
    zkNodeAddAddress(&nodes, chassis.nodeAddress(slot).c_str());
    zkClient* client = nullptr;
    if (zkClientInit(&client, 0, &nodes, &ok, &failed) != 0 || zkNodeFirst(&failed)) {
        state.SkipWithError("client init failed");
        return;
    }
    std::int32_t channel = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        zkOpSend(client, 0, op::kPutOutput.requestCode(), op::kPutOutput.request, &channel, &value);
        int index = 0;
        std::int32_t status = -1;
        if (zkOpRecv(client, &index, op::kPutOutput.replyCode(), op::kPutOutput.reply, &status) != 1 ||
            status != 0) {
            state.SkipWithError("operation failed");
            break;
        }
        if ((++n & 4095) == 0)
            chassis.clearRequests(); // the log is not what is measured
    }
    zkClientDestroy(client);
    zkNodeRemoveAll(&ok);
    zkNodeRemoveAll(&failed);
}

// A plain libcurl handle kept alive across requests, with the headers and
// the time-out the transfer client sets.
struct BareCurl {
    BareCurl()
    {
        easy = curl_easy_init();
        headers = pilk::Client::requestHeaders();
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, pilk::Client::transferTimeoutSeconds);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BareCurl::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &BareCurl::read);
        curl_easy_setopt(easy, CURLOPT_READDATA, static_cast<void*>(this));
    }
    ~BareCurl()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
    BareCurl(const BareCurl&) = delete;
    BareCurl& operator=(const BareCurl&) = delete;

    static size_t write(char* data, size_t size, size_t count, void* self)
    {
        static_cast<BareCurl*>(self)->body.append(data, size * count);
        return size * count;
    }
    static size_t read(char* buffer, size_t size, size_t count, void* self)
    {
        BareCurl* bare = static_cast<BareCurl*>(self);
        size_t n = std::min(size * count, bare->upload.size() - bare->sent);
        std::copy_n(bare->upload.data() + bare->sent, n, buffer);
        bare->sent += n;
        return n;
    }

    // Sets up the next request; a PUT sends `upload` chunked, as the
    // transfer client does.
    void prepare(const std::string& url, bool put)
    {
        body.clear();
        sent = 0;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_UPLOAD, put ? 1L : 0L);
    }

    // One request, a PUT sent chunked like the transfer client's, so both
    // sides put the same bytes on the wire; true on status 200.
    bool perform(const std::string& url, bool put)
    {
        prepare(url, put);
        long status = 0;
        return curl_easy_perform(easy) == CURLE_OK &&
               curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
               status == 200;
    }

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::string upload;
    size_t sent = 0;
};

// Prints the usual table, then for every pair "<name>_project" and
// "<name>_baseline" the ratio project / baseline of the real time and, when
// asked, of the CPU time; or, for throughput goals, the project's throughput
// relative to the baseline's (baseline time / project time).
class RatioReporter : public CaseTimes
{
public:
    explicit RatioReporter(bool withCpuTime, bool throughput = false)
        : withCpuTime_(withCpuTime), throughput_(throughput)
    {
    }

    void Finalize() override
    {
        CaseTimes::Finalize();
        for (const auto& entry : all()) {
            const std::string& name = entry.first;
            const std::string suffix = "_project";
            if (name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            std::string base = name.substr(0, name.size() - suffix.size());
            const double baseline = time(base + "_baseline");
            if (baseline <= 0)
                continue;
            if (throughput_ && entry.second.first > 0) {
                std::printf("throughput %-16s project/baseline = %.3f\n", base.c_str(),
                            baseline / entry.second.first);
            } else if (!withCpuTime_) {
                std::printf("ratio %-16s project/baseline = %.3f\n", base.c_str(),
                            entry.second.first / baseline);
            } else if (cpuTime(base + "_baseline") > 0) {
                std::printf("ratio %-14s project/baseline = %.3f (real time), %.3f (CPU time)\n",
                            base.c_str(), entry.second.first / baseline,
                            entry.second.second / cpuTime(base + "_baseline"));
            }
        }
    }

private:
    bool withCpuTime_;
    bool throughput_;
};

// Initializes the library with the repetitions of all cases run in random
// order, so that a change of the machine's load meets a case and its
// baseline alike, and with only their aggregates reported; arguments given
// on the command line still override both. For programs whose cases wait
// on a server on the loopback interface, where single repetitions swing the
// most.
inline void initializeInterleaved(int argc, char** argv)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, {interleave, aggregates});
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
}

// The main of a program of _project / _baseline pairs.
inline int runWithRatios(int argc, char** argv, bool withCpuTime = false, bool throughput = false)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(withCpuTime, throughput);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace benchSupport
