// put_Output and get_Output through the whole driver (call frame, card walk,
// transport), on one ZKP card and on one pilk card of the simulated
// chassis, beside the bare round trip to the same servers in the same run:
// the same ZKP frames written and read on a plain socket, and the same PUT
// and GET made with a plain libcurl handle. Prints driver/bare ratios; their
// goals are in bench/goals.txt.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/benchSupport.h"
#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"
#include "driver/libTamber.h"
#include "sim/httpTamberCard.h"
#include "sim/httpChassis.h"
#include "sim/zkpChassis.h"

namespace {

namespace op = zkwire::op;

constexpr int kZkpSlot = 3;

// One HTTP chassis with one tamber card, one ZKP chassis with one card, and a
// driver on each; started once for all benchmarks.
struct Bench {
    Bench()
    {
        http.start();
        http.recordRequests(false);
        sim::addTamberCard(http, "slot1_1", 0, 1);
        zkp = sim::startZkpChassisOnLoopback();
        if (zkp)
            zkp->addCard(kZkpSlot);
        pilkDriver.reset(LibTamber::Create());
        // The reply cache would answer the reads without a request: off, so
        // that every read is a round trip like the baseline's.
        pilkDriver->Initialize(http.host(), false, false, "Cache=false");
        if (zkp) {
            zkpDriver.reset(LibTamber::Create());
            zkpDriver->Initialize(zkp->address() + "::inst" + std::to_string(kZkpSlot), false,
                                  false);
        }
    }
    ~Bench()
    {
        pilkDriver.reset();
        zkpDriver.reset();
        if (zkp)
            zkp->stop();
        http.stop();
    }

    sim::HttpChassis http;
    std::unique_ptr<sim::ZkpChassis> zkp;
    std::unique_ptr<LibTamber> pilkDriver;
    std::unique_ptr<LibTamber> zkpDriver;
};

Bench& bench()
{
    static Bench* b = new Bench();
    return *b;
}

// ---- ZKP --------------------------------------------------------------------

void put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

using benchSupport::readAll;
using benchSupport::writeAll;

// A plain socket to the ZKP chassis that writes one operation's two frames
// and reads the reply's two frames, numbering frames as a client does.
class BareZkp
{
public:
    explicit BareZkp(const sim::ZkpChassis& chassis)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(chassis.port()));
        ::inet_pton(AF_INET, chassis.address().c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~BareZkp()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // payload: the request's packed arguments; replyPayload: the reply
    // payload's bytes expected.
    bool roundTrip(std::uint32_t opcode, const unsigned char* payload, std::size_t length,
                   std::size_t replyPayload)
    {
        unsigned char out[64];
        out[0] = zkwire::kMarker;
        out[1] = kZkpSlot;
        put16(out + 2, 8);
        put16(out + 4, static_cast<std::uint16_t>(frames_++ ^ zkwire::kSequenceXor));
        put16(out + 6, 1);
        put32(out + 8, opcode);
        out[12] = zkwire::kMarker;
        out[13] = kZkpSlot;
        put16(out + 14, static_cast<std::uint16_t>(length));
        std::memcpy(out + 16, payload, length);
        ++frames_;
        unsigned char in[64];
        return writeAll(fd_, out, 16 + length) && readAll(fd_, in, 12 + 4 + replyPayload);
    }

private:
    int fd_ = -1;
    std::uint32_t frames_ = 0;
};

// Round trips of one operation on the bare socket; the reply's payload has
// the fixed size of the operation's reply format.
void bareZkpRoundTrips(benchmark::State& state, const zkwire::Operation& operation,
                       const unsigned char* payload, std::size_t length)
{
    const auto replyPayload = static_cast<std::size_t>(zkwire::fixedPayloadSize(operation.reply));
    Bench& b = bench();
    if (!b.zkp) {
        state.SkipWithError("no ZKP chassis");
        return;
    }
    BareZkp bare(*b.zkp);
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!bare.ok() || !bare.roundTrip(operation.code, payload, length, replyPayload)) {
            state.SkipWithError("bare round trip failed");
            break;
        }
        if ((++n & 4095) == 0)
            b.zkp->clearRequests();
    }
}

void BM_BareZkpPut(benchmark::State& state)
{
    // channel 0, then 2.5 as a big-endian double
    const unsigned char payload[12] = {0, 0, 0, 0, 0x40, 0x04, 0, 0, 0, 0, 0, 0};
    static_assert(sizeof payload == zkwire::fixedPayloadSize(op::kPutOutput.request), "");
    bareZkpRoundTrips(state, op::kPutOutput, payload, sizeof payload);
}

void BM_BareZkpGet(benchmark::State& state)
{
    const unsigned char payload[4] = {0, 0, 0, 0};
    static_assert(sizeof payload == zkwire::fixedPayloadSize(op::kGetOutput.request), "");
    bareZkpRoundTrips(state, op::kGetOutput, payload, sizeof payload);
}

// The ZKP library alone, on a client of its own to the same card: what the
// driver adds lies between this and BM_DriverZkpPut.
void BM_LibraryZkpPut(benchmark::State& state)
{
    Bench& b = bench();
    if (!b.zkp) {
        state.SkipWithError("no ZKP chassis");
        return;
    }
    benchSupport::libraryZkpPuts(state, *b.zkp, kZkpSlot, 2.5);
}

// call(channel) once per iteration on the ZKP driver's channel.
template <typename Call>
void driverZkpCalls(benchmark::State& state, Call&& call)
{
    Bench& b = bench();
    if (!b.zkpDriver) {
        state.SkipWithError("no ZKP driver");
        return;
    }
    LibTamberChannel* ch = b.zkpDriver->Channels->get_Item("CH1");
    std::int64_t n = 0;
    for (auto _ : state) {
        call(ch);
        if ((++n & 4095) == 0)
            b.zkp->clearRequests();
    }
}

void BM_DriverZkpPut(benchmark::State& state)
{
    driverZkpCalls(state, [](LibTamberChannel* ch) { ch->put_Output(2.5); });
}

void BM_DriverZkpGet(benchmark::State& state)
{
    double value = 0;
    driverZkpCalls(state, [&](LibTamberChannel* ch) {
        ch->get_Output(value);
        benchmark::DoNotOptimize(value);
    });
}

// ---- pilk over HTTP ---------------------------------------------------------

using benchSupport::BareCurl;

std::string resistanceUrl()
{
    return bench().http.cardPath("slot1_1") + sim::tamberChannelPath("CH1", "resistance");
}

void BM_BareCurlPut(benchmark::State& state)
{
    BareCurl bare;
    bare.upload = sim::encodePilk(pilk::Object(2.5));
    std::string url = resistanceUrl();
    for (auto _ : state) {
        if (!bare.perform(url, true)) {
            state.SkipWithError("PUT failed");
            break;
        }
    }
}

void BM_BareCurlGet(benchmark::State& state)
{
    BareCurl bare;
    std::string url = resistanceUrl();
    for (auto _ : state) {
        if (!bare.perform(url, false)) {
            state.SkipWithError("GET failed");
            break;
        }
        benchmark::DoNotOptimize(bare.body);
    }
}

void BM_DriverPilkPut(benchmark::State& state)
{
    LibTamberChannel* ch = bench().pilkDriver->Channels->get_Item("CH1");
    for (auto _ : state)
        ch->put_Output(2.5);
}

void BM_DriverPilkGet(benchmark::State& state)
{
    LibTamberChannel* ch = bench().pilkDriver->Channels->get_Item("CH1");
    double value = 0;
    for (auto _ : state) {
        ch->get_Output(value);
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK(BM_BareZkpPut)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LibraryZkpPut)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DriverZkpPut)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BareZkpGet)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DriverZkpGet)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BareCurlPut)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DriverPilkPut)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BareCurlGet)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DriverPilkGet)->MinTime(1.0)->UseRealTime();

void printRatios(const benchSupport::CaseTimes& times)
{
    const char* pairs[][2] = {{"BM_LibraryZkpPut", "BM_BareZkpPut"},
                              {"BM_DriverZkpPut", "BM_BareZkpPut"},
                              {"BM_DriverZkpGet", "BM_BareZkpGet"},
                              {"BM_DriverPilkPut", "BM_BareCurlPut"},
                              {"BM_DriverPilkGet", "BM_BareCurlGet"}};
    for (const auto& pair : pairs) {
        const double driver = times.time(pair[0]);
        const double bare = times.time(pair[1]);
        if (driver < 0 || bare <= 0) {
            std::printf("ratio %-17s not available\n", pair[0]);
            continue;
        }
        std::printf("ratio %-17s / bare = %.3f\n", pair[0], driver / bare);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchSupport::CaseTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    return 0;
}
