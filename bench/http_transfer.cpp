// pilk::Client against the simulated chassis, beside bare libcurl doing the
// same requests to the same server in the same run. Prints client/baseline
// ratios of wall time at the end: of the medians of repetitions run in
// random order, as the requests wait on the simulated chassis's threads.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "bench/benchSupport.h"
#include "sim/httpChassis.h"
#include "values/client.h"

namespace {

// Built on the first call and shared by every benchmark here. The server is never deleted, so it
// keeps serving until the process ends.
sim::HttpChassis& chassis() {
    static sim::HttpChassis* server = [] {
        auto* s = new sim::HttpChassis();
        s->start();
        s->recordRequests(false);
        pilk::Object value;
        value["resistance"] = 1234.5;
        value["mode"] = "4-wire";
        // Seeds 16 cards with 4 parameters each, 64 in all, under the same names that url()
        // builds, so each target the benchmarks use has a value to return.
        for (int card = 0; card < 16; ++card) {
            for (int p = 0; p < 4; ++p)
                s->setParam("slot1_" + std::to_string(card + 1), "tamber/p" + std::to_string(p), value);
        }
        return s;
    }();
    return *server;
}

// Takes zero-based indexes but names cards from 1: url(0, 0) ends in tamber/p0 on slot1_1. Only
// cards 0 to 15 and p 0 to 3 have been given values.
std::string url(int card, int p) {
    return chassis().cardPath("slot1_" + std::to_string(card + 1)) + "tamber/p" + std::to_string(p);
}

using Bare = benchSupport::BareCurl;

void BM_ClientGet(benchmark::State& state) {
    pilk::Client client;
    std::string target = url(0, 0);
    pilk::Object value;
    for (auto _ : state) {
        client.get(target, value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ClientGet)->MinTime(0.2)->Repetitions(9)->UseRealTime();

void BM_CurlEasyGet(benchmark::State& state) {
    Bare bare;
    std::string target = url(0, 0);
    for (auto _ : state) {
        // The handle is set up anew inside the timed loop, so the baseline's figure includes that
        // work as well as the transfer.
        bare.prepare(target, false);
        if (curl_easy_perform(bare.easy) != CURLE_OK)
            state.SkipWithError("GET failed");
        benchmark::DoNotOptimize(bare.body);
    }
}
BENCHMARK(BM_CurlEasyGet)->MinTime(0.2)->Repetitions(9)->UseRealTime();

// Equal to the value each parameter was seeded with, so the PUT cases leave the chassis's content
// as it was for the reads, whatever order the repetitions run in.
pilk::Object putValue() {
    pilk::Object value;
    value["resistance"] = 1234.5;
    value["mode"] = "4-wire";
    return value;
}

void BM_ClientPut(benchmark::State& state) {
    pilk::Client client;
    std::string target = url(1, 0);
    pilk::Object value = putValue();
    for (auto _ : state)
        client.put(target, value);
}
BENCHMARK(BM_ClientPut)->MinTime(0.2)->Repetitions(9)->UseRealTime();

void BM_CurlEasyPut(benchmark::State& state) {
    Bare bare;
    // Encoded once, outside the timed loop: the baseline sends ready bytes, whereas the client is
    // handed the object on each round.
    bare.upload = sim::encodePilk(putValue());
    std::string target = url(1, 0);
    for (auto _ : state) {
        bare.prepare(target, true);
        if (curl_easy_perform(bare.easy) != CURLE_OK)
            state.SkipWithError("PUT failed");
    }
}
BENCHMARK(BM_CurlEasyPut)->MinTime(0.2)->Repetitions(9)->UseRealTime();

void BM_ClientBatch16x4(benchmark::State& state) {
    pilk::Client client;
    pilk::Client::paths_t paths;
    for (int card = 0; card < 16; ++card) {
        for (int p = 0; p < 4; ++p)
            paths.push_back(url(card, p));
    }
    for (auto _ : state) {
        // A fresh result container each round, so creating and freeing the 64 values counts
        // towards the client's time.
        pilk::Client::values_t values;
        client.get(paths, values);
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_ClientBatch16x4)->MinTime(0.2)->Repetitions(9)->UseRealTime();

// Sixteen easy handles on one multi handle working through the same 64
// requests, as many at once as there are handles.
void BM_CurlMultiBatch16x4(benchmark::State& state) {
    std::vector<std::string> targets;
    for (int card = 0; card < 16; ++card) {
        for (int p = 0; p < 4; ++p)
            targets.push_back(url(card, p));
    }
    CURLM* multi = curl_multi_init();
    // Lets the multi handle keep a connection open for each of the 16 easy handles, so that later
    // requests reuse them instead of connecting again.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 16L);
    std::vector<Bare> bares(16);
    for (auto _ : state) {
        std::size_t next = 0;
        int active = 0;
        // Starts the first 16 of the 64 targets. From here on, active counts the handles attached
        // to multi and next is the index of the first target not yet started.
        for (auto& bare : bares) {
            bare.prepare(targets[next++], false);
            curl_multi_add_handle(multi, bare.easy);
            ++active;
        }
        while (active > 0) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            bool started = false;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                if (message->data.result != CURLE_OK)
                    state.SkipWithError("batch GET failed");
                // The handle and the result are read before the removal, because libcurl's message
                // does not survive curl_multi_remove_handle. The removal is also what allows the
                // same handle to be added again.
                CURL* easy = message->easy_handle;
                curl_multi_remove_handle(multi, easy);
                --active;
                // No target is left, so this handle stays detached. Of the 64 completions, 48
                // start another request and the last 16 end here, which brings active to zero.
                if (next == targets.size())
                    continue;
                // The message carries only the CURL handle, so the Bare that owns it is looked up
                // in order to prepare its next request.
                for (auto& bare : bares) {
                    if (bare.easy == easy) {
                        bare.prepare(targets[next++], false);
                        curl_multi_add_handle(multi, easy);
                        ++active;
                        started = true;
                    }
                }
            }
            // Waits up to a second for socket activity, but not when a request was just added:
            // that one needs curl_multi_perform first to get going.
            if (!started && active > 0)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    // No handle is attached any more, as each was removed when its last transfer finished. The
    // bares themselves are destroyed only after this call.
    curl_multi_cleanup(multi);
}
BENCHMARK(BM_CurlMultiBatch16x4)->MinTime(0.2)->Repetitions(9)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchSupport::initializeInterleaved(argc, argv);
    // Starts and fills the server now, so that this does not fall into the first benchmark's time.
    chassis();
    benchSupport::CaseTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Prints nothing unless both cases have a positive time, as when a filter left one out. 30
    // against 25 prints 1.200; below 1 the client is the faster.
    auto ratio = [&](char const* name, char const* ours, char const* base) {
        double const a = reporter.time(ours), b = reporter.time(base);
        if (a > 0 && b > 0)
            std::printf("ratio %-12s client/baseline = %.3f\n", name, a / b);
    };
    ratio("GET", "BM_ClientGet", "BM_CurlEasyGet");
    ratio("PUT", "BM_ClientPut", "BM_CurlEasyPut");
    ratio("batch 16x4", "BM_ClientBatch16x4", "BM_CurlMultiBatch16x4");
    benchmark::Shutdown();
    return 0;
}
