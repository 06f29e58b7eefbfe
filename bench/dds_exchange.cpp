// put_Output and get_Output over DDS through the whole driver (call frame,
// card walk, connection manager, configuration exchange) against the
// simulated DDS chassis controller in a process of its own, beside a bare
// request and response of the same samples written and taken with Cyclone's
// C API on a participant of its own in this process, with the same QoS, to
// the same controller in the same run. Prints project/baseline ratios; their
// goal is in bench/goals.txt.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/benchSupport.h"
#include "dds/libDDSClient.h"
#include "dds/libDDSTypes.h"
#include "driver/libTamber.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "sim/httpTamberCard.h"

namespace {

const std::string kHost = "127.0.0.41";

// The controller with one tamber card of one channel, and a driver on it.
struct Bench
{
    Bench() : controller(domain.id())
    {
        controller.addTamberCard(kHost, "slot1_1", 0, 1);
        controller.record(false);
        driver.reset(LibTamber::Create());
        driver->Initialize(kHost, false, false,
                           "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, "
                           "ddsdomainid=" +
                               std::to_string(domain.id()));
        channel = driver->Channels->get_Item("CH1");
    }

    sim::DomainLease domain;
    sim::DdsControllerProcess controller;
    std::unique_ptr<LibTamber> driver;
    LibTamberChannel* channel = nullptr;
};

std::unique_ptr<Bench> bench;

// A participant of its own on the driver's domain, made with the same
// loopback configuration as every participant of the library (never
// Cyclone's default, which would announce itself on the real network);
// from there on Cyclone's C API alone: the topic, a reader and a writer with
// the configuration exchange's QoS, and the one request it sends, changed
// only in its sequence number.
class BareExchange
{
public:
    explicit BareExchange(bool write)
    {
        participant = client.participant();
        if (participant <= 0)
            throw std::runtime_error("no DDS participant on the bench's domain");
        topic = dds_create_topic(participant, &wire::QXVConfiguration_desc, "QXVConfiguration",
                                 nullptr, nullptr);
        dds_qos_t* qos = dds_create_qos();
        dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
        dds_qset_latency_budget(qos, 0);
        dds_qset_ignorelocal(qos, DDS_IGNORELOCAL_PARTICIPANT);
        reader = dds_create_reader(participant, topic, qos, nullptr);
        writer = dds_create_writer(participant, topic, qos, nullptr);
        dds_delete_qos(qos);
        unread = dds_create_readcondition(reader, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE |
                                                      DDS_ALIVE_INSTANCE_STATE);
        waitSet = dds_create_waitset(participant);
        dds_waitset_attach(waitSet, unread, 0);

        wire_text(request->hosts, kHost);
        wire::PathStr* path = wire_sequence<wire::PathStr>(request->path, 1);
        wire_text(*path, kHost + "/card/slot1_1/" + sim::tamberChannelPath("CH1", "resistance"));
        wire::ConfigurationValue* value = wire_sequence<wire::ConfigurationValue>(request->values, 1);
        if (write) {
            value->_d = ConfigurationTypeFloat;
            value->_u.floatValue = 2.5;
        } else {
            value->_d = ConfigurationTypeGet;
            value->_u.getValue = false;
        }
        request->type = QXVConfigurationRequest;
        request->sequenceNum = 1u << 31;

        // Met the controller's reader and writer before the first request.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        dds_publication_matched_status_t published{};
        dds_subscription_matched_status_t subscribed{};
        while (std::chrono::steady_clock::now() < deadline &&
               (published.current_count == 0 || subscribed.current_count == 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            dds_get_publication_matched_status(writer, &published);
            dds_get_subscription_matched_status(reader, &subscribed);
        }
    }

    // One request and its response; false when no response came in time.
    bool roundTrip()
    {
        const std::uint32_t sequence = ++request->sequenceNum;
        dds_write(writer, request.get());
        const dds_time_t deadline = dds_time() + DDS_SECS(12);
        for (;;) {
            if (dds_waitset_wait_until(waitSet, nullptr, 0, deadline) <= 0)
                return false;
            void* samples[8] = {};
            dds_sample_info_t infos[8];
            const dds_return_t n = dds_take(unread, samples, infos, 8, 8);
            bool answered = false;
            for (dds_return_t i = 0; i < n; ++i) {
                const auto* response = static_cast<const wire::QXVConfiguration*>(samples[i]);
                answered |= infos[i].valid_data && response->type == QXVConfigurationResponse &&
                            response->sequenceNum == sequence;
            }
            if (n > 0)
                dds_return_loan(unread, samples, n);
            if (answered)
                return true;
        }
    }

private:
    // Deletes the participant with everything it contains.
    DDSClient client{bench->domain.id(), "127.0.0.1"};
    dds_entity_t participant = 0;
    dds_entity_t topic = 0;
    dds_entity_t reader = 0;
    dds_entity_t writer = 0;
    dds_entity_t unread = 0;
    dds_entity_t waitSet = 0;
    Sample<wire::QXVConfiguration> request;
};

void bareRoundTrips(benchmark::State& state, bool write)
{
    BareExchange bare(write);
    for (auto _ : state) {
        if (!bare.roundTrip()) {
            state.SkipWithError("no response");
            break;
        }
    }
}

void PutOutput_baseline(benchmark::State& state) { bareRoundTrips(state, true); }
void GetOutput_baseline(benchmark::State& state) { bareRoundTrips(state, false); }

void PutOutput_project(benchmark::State& state)
{
    for (auto _ : state)
        bench->channel->put_Output(2.5);
}

void GetOutput_project(benchmark::State& state)
{
    double value = 0;
    for (auto _ : state) {
        bench->channel->get_Output(value);
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(PutOutput_baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(PutOutput_project)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetOutput_baseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetOutput_project)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    try {
        bench = std::make_unique<Bench>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "no DDS controller: %s\n", e.what());
        return 1;
    } catch (const Wardline::LUMOException& e) {
        std::fprintf(stderr, "driver error 0x%08X: %s\n", static_cast<unsigned>(e.code),
                     e.message.c_str());
        return 1;
    }
    const int result = benchSupport::runWithRatios(argc, argv, true);
    bench.reset();
    return result;
}
