// Sustained words per second from a simulated card's data stream over TCP
// on loopback, beside a bare TCP read loop of the same bytes from the same
// card in the same run ("throughput ... project/baseline" at the end).
//
// The card sends, as fast as the connection takes them, one channel of IF
// data packets of <size> 32-bit samples, each behind its IF context packet.
// - socket/<size>_project: the stream manager reads the card through its
//   socket engine into pooled blocks (one reader thread), cuts and routes
//   the packets, and a digitizer client receives one record per packet;
//   the host thread waits for records in batches and reads them with the
//   pointer form (samples as doubles, time stamps, names, metadata);
// - socket/<size>_baseline: a plain blocking recv loop into a 64 KiB
//   buffer on a connection of its own to the same card, after the greeting.
// Both count the stream's words by the wall clock.
#include "benchSupport.h"

#include "connections/impInherentClient.h"
#include "sim/chassisSet.h"
#include "sim/httpStreamCard.h"
#include "sim/minimalDriver.h"
#include "streaming/clientQueue.h"
#include "streaming/streamManager.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Words a single iteration moves: enough for the stream to settle.
constexpr std::uint64_t kWordsPerIteration = 8u << 20;

// One simulated card per packet size, started on first use and switched on
// only while a benchmark reads it.
struct Card
{
    explicit Card(unsigned samples_)
        : samples(samples_), chassis([samples_] {
              sim::ChassisSetLayout layout;
              layout.httpCards = 1;
              layout.foreignCards = 0;
              layout.zkpSlots.clear();
              layout.streamingCards = 1;
              layout.stream.channels = {0};
              layout.stream.samples_per_packet = samples_;
              layout.stream.packets_per_second = 0;
              return layout;
          }())
    {
        driver.Initialize(chassis.resource(), false, false, "");
    }

    void enable(bool on)
    {
        chassis.http().setParam(chassis.cardDirs()[0], "common/stream/enable", pilk::Object(on));
    }
    // IF context packet (header, stream id, class id, sample rate), then the
    // data packet: header, stream id, class id,
    // three time stamp words and the samples.
    std::uint64_t wordsPerPacket() const
    {
        return 7 + 7 + samples;
    }

    const unsigned samples;
    sim::ChassisSet chassis;
    sim::MinimalDriver driver;
};

Card& card(unsigned samples)
{
    static std::map<unsigned, std::unique_ptr<Card>> cards;
    auto& slot = cards[samples];
    if (!slot)
        slot.reset(new Card(samples));
    return *slot;
}

void project(benchmark::State& state, unsigned samples)
{
    Card& c = card(samples);
    StreamManager& streams = *c.driver.streamManager;
    ClientManager& cards = *c.driver.clientManager;
    const std::string path = cards.cardPaths().at(0);
    const int id = cards.resourceFor(path).id;
    std::vector<int> ids;
    for (std::uint32_t stream : sim::stream_ids(c.chassis.streamSource(0).config()))
        ids.push_back(static_cast<int>(stream));
    streams.set_enabled_streamids(ids);
    boost::intrusive_ptr<DigitizerClient> client = streams.get_digitizer_client();
    client->set_packet_filter(ids);
    c.enable(true);
    streams.init_card_engines(cards, {{id, path}}, ids, {{path, 1}});

    // What a host reading every few milliseconds takes at once: about 64 Ki
    // samples.
    const unsigned batch = std::max(1u, 65536u / samples);
    std::vector<double> values(static_cast<std::size_t>(batch) * samples);
    std::vector<double> seconds(batch), fractions(batch);
    std::vector<char> names(32 * batch), metadata(64 * batch);
    const std::uint64_t perPacket = c.wordsPerPacket();
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::uint64_t words = 0;
        while (words < kWordsPerIteration) {
            if (!client->wait_for_records(batch, 5000)) {
                state.SkipWithError("the stream stalled");
                break;
            }
            unsigned namesSize = static_cast<unsigned>(names.size());
            unsigned valuesCount = static_cast<unsigned>(values.size());
            unsigned secondsCount = batch, fractionsCount = batch;
            unsigned metadataSize = static_cast<unsigned>(metadata.size());
            const int read = client->read_records(batch, names.data(), namesSize, values.data(),
                                                  valuesCount, seconds.data(), secondsCount,
                                                  fractions.data(), fractionsCount,
                                                  metadata.data(), metadataSize);
            words += static_cast<std::uint64_t>(read) * perPacket;
        }
        total += words;
    }
    streams.stop();
    c.enable(false);
    state.SetBytesProcessed(static_cast<std::int64_t>(total * 4));
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void baseline(benchmark::State& state, unsigned samples)
{
    Card& c = card(samples);
    c.enable(true);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(c.chassis.streamSource(0).port());
    unsigned char greeting[12];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !benchSupport::readAll(fd, greeting, sizeof greeting)) {
        state.SkipWithError("no connection to the card");
        ::close(fd);
        return;
    }
    std::vector<unsigned char> buffer(65536);
    std::uint64_t total = 0;
    for (auto _ : state) {
        std::uint64_t bytes = 0;
        while (bytes < kWordsPerIteration * 4) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                state.SkipWithError("the card closed the stream");
                break;
            }
            bytes += static_cast<std::uint64_t>(n);
        }
        benchmark::DoNotOptimize(buffer.data());
        total += bytes / 4;
    }
    ::close(fd);
    c.enable(false);
    state.SetBytesProcessed(static_cast<std::int64_t>(total * 4));
    state.SetItemsProcessed(static_cast<std::int64_t>(total));
    state.counters["words/s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void registerAll()
{
    for (unsigned samples : {256u, 1024u, 8192u, 60000u}) {
        const std::string name = "socket/" + std::to_string(samples);
        benchmark::RegisterBenchmark((name + "_project").c_str(),
                                     [samples](benchmark::State& s) { project(s, samples); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "_baseline").c_str(),
                                     [samples](benchmark::State& s) { baseline(s, samples); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    return benchSupport::runWithRatios(argc, argv, false, true);
}
