// One ZKP operation round trip (put_Output: "%4 %8" out, "%4" back) against
// the simulated chassis, beside a bare TCP ping-pong of the same byte counts
// to a thread-per-connection server of the same kind. Prints the ratio.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"
#include "sim/zkpChassis.h"
#include "benchSupport.h"

namespace {

namespace op = zkwire::op;
using benchSupport::readAll;
using benchSupport::writeAll;

// Request: header frame (4 + 8) and payload frame (4 + 12); reply: header
// frame (4 + 8) and payload frame (4 + 4).
constexpr std::size_t kRequestBytes = 2 * zkwire::kFrameHeaderSize + zkwire::kOpHeaderSize +
                                      zkwire::fixedPayloadSize(op::kPutOutput.request);
constexpr std::size_t kReplyBytes = 2 * zkwire::kFrameHeaderSize + zkwire::kOpHeaderSize +
                                    zkwire::fixedPayloadSize(op::kPutOutput.reply);

bool pollReadAll(int fd, unsigned char* p, std::size_t n)
{
    while (n > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 25000) != 1) {
            return false;
        }
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

void BM_ZkpOperationRoundTrip(benchmark::State& state)
{
    sim::ZkpChassis chassis;
    if (chassis.start() != 0) {
        state.SkipWithError("chassis did not start");
        return;
    }
    chassis.addCard(3);
    benchSupport::libraryZkpPuts(state, chassis, 3, 1.0);
}

// The bare ping-pong; with waitWithPoll the client waits for each answer
// with poll() on a non-blocking socket, as the library does, instead of a
// blocking read: that shows what the wait alone costs.
void bareTcpPingPong(benchmark::State& state, bool waitWithPoll)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) {
        state.SkipWithError("listen failed");
        return;
    }
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        unsigned char in[kRequestBytes];
        unsigned char out[kReplyBytes] = {};
        while (readAll(fd, in, sizeof in) && writeAll(fd, out, sizeof out)) {
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
    } else {
        unsigned char out[kRequestBytes] = {};
        unsigned char in[kReplyBytes];
        if (waitWithPoll) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        for (auto _ : state) {
            if (!writeAll(fd, out, sizeof out) || !(waitWithPoll ? pollReadAll(fd, in, sizeof in) : readAll(fd, in, sizeof in))) {
                state.SkipWithError("ping-pong failed");
                break;
            }
        }
    }
    ::close(fd);
    server.join();
    ::close(listener);
}

// Repetitions of the two run interleaved in random order, so that a change of
// machine load hits both alike; the ratio is taken of the medians.
void BM_BareTcpPingPong(benchmark::State& state) { bareTcpPingPong(state, false); }
void BM_BareTcpPingPongPollWait(benchmark::State& state) { bareTcpPingPong(state, true); }

BENCHMARK(BM_BareTcpPingPong)->MinTime(0.2)->Repetitions(15)->UseRealTime();
BENCHMARK(BM_BareTcpPingPongPollWait)->MinTime(0.2)->Repetitions(15)->UseRealTime();
BENCHMARK(BM_ZkpOperationRoundTrip)->MinTime(0.2)->Repetitions(15)->UseRealTime();

void printRatios(const benchSupport::CaseTimes& times)
{
    const double bare = times.time("BM_BareTcpPingPong");
    const double polled = times.time("BM_BareTcpPingPongPollWait");
    const double zkp = times.time("BM_ZkpOperationRoundTrip");
    if (bare <= 0 || zkp < 0) {
        std::printf("ratio: not available\n");
        return;
    }
    std::printf("median ZKP round trip %.0f ns, bare TCP round trip %.0f ns, ratio %.3f\n", zkp, bare,
                zkp / bare);
    if (polled >= 0)
        std::printf("bare TCP round trip waiting with poll() %.0f ns, ratio to bare %.3f\n", polled,
                    polled / bare);
}

} // namespace

int main(int argc, char** argv)
{
    benchSupport::initializeInterleaved(argc, argv);
    benchSupport::CaseTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter);
    return 0;
}
