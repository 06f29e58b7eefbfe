// Stream file writing speed: packets pushed to the disk writer (its record
// queues and writer thread, the file opened and closed) beside a
// bare batched packet-table append of the same records into the same
// layout, in the same run. Its goal is in bench/goals.txt ("throughput ...
// project/baseline" at the end of the output).
//
// Cases: 1, 16 and 128 streams of IF data packets of 1024 samples with
// class id, time stamps and trailer (1032 words, 4128 bytes), 32 MiB of
// packets in all, laid into 512-word card blocks (the socket geometry) and
// pushed stream by stream in turn, as card readers deliver them, by a
// reader thread of the case's own. The bare append gets the same records
// already back to back in memory and appends up to 1 MiB of one stream at a
// time, round robin, as the writer's passes do at best. Files go to the
// system's temporary folder.
#include "benchSupport.h"

#include "framework/errorManager.h"
#include "sim/streamBlocks.h"
#include "sim/vrtEncoder.h"
#include "streaming/HDFDiskManager.h"
#include "streaming/impHDFStreaming.h"
#include "streaming/impHDFStreamingChannel.h"
#include "streaming/impHDFStreamingInstrument.h"

#include <benchmark/benchmark.h>
#include <boost/thread/thread.hpp>

#include <H5Cpp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kSamples = 1024;
constexpr std::size_t kTotalBytes = std::size_t{32} << 20;

sim::VrtPacketFields packetOf(std::uint32_t stream, unsigned count)
{
    sim::VrtPacketFields f;
    f.type = 1;
    f.stream_id = stream;
    f.count = count % 16;
    f.class_id = sim::VrtClassId{0x123456, 1, 1};
    f.tsi = 1;
    f.integer_timestamp = 1000 + count;
    f.tsf = 2;
    f.fractional_timestamp = 12345;
    f.trailer = 0;
    f.body.resize(kSamples);
    for (unsigned i = 0; i < kSamples; ++i)
        f.body[i] = count * 7919u + i;
    return f;
}

// The packets of one case, in the order the cards deliver them, and each
// stream's records back to back.
struct Workload
{
    explicit Workload(unsigned streams) : pool(512, 4)
    {
        const std::size_t packetBytes = 4u * (kSamples + 8);
        const unsigned perStream =
            static_cast<unsigned>(kTotalBytes / packetBytes / streams);
        std::vector<std::uint32_t> wire;
        records.resize(streams);
        for (unsigned p = 0; p < perStream; ++p)
            for (unsigned s = 0; s < streams; ++s) {
                const std::vector<std::uint32_t> words =
                    sim::encode_wire(packetOf(id(s), p));
                wire.insert(wire.end(), words.begin(), words.end());
                records[s].insert(records[s].end(), words.begin(), words.end());
            }
        for (const auto& descriptor : sim::lay_out(pool, wire))
            packets.emplace_back(new VRTDataPacket(descriptor, 0, false));
        bytes = wire.size() * 4;
    }
    // Streams on cards 102, 103, ...: 16 channels a card.
    static std::uint32_t id(unsigned s) { return sim::stream_id(1, 2 + s / 16, 1 + s % 16); }

    CardBuffer pool;
    std::vector<boost::intrusive_ptr<VRTDataPacket>> packets;
    std::vector<std::vector<std::uint32_t>> records;
    std::size_t bytes = 0;
};

Workload& workload(unsigned streams)
{
    static std::map<unsigned, std::unique_ptr<Workload>> cases;
    auto& w = cases[streams];
    if (!w)
        w = std::make_unique<Workload>(streams);
    return *w;
}

std::string scratchFile(const char* name)
{
    return (std::filesystem::temp_directory_path() /
            (std::string("tamber-bench-") + std::to_string(getpid()) + "-" + name))
        .string();
}

// The card reader of the project's side: a thread of its own that lives
// through the whole case, as a card's reader lives through its connection,
// and pushes every packet of the workload each time it is handed a round.
// The thread that starts the writer (the host's, in the library) is not the
// one that pushes: a new thread starts on its creator's processor, and a
// writer born beside the thread that then pushes the whole burst shares
// that processor with it until the scheduler moves one of them (a tick or
// more, several milliseconds on a virtual machine), which would be timed as
// writing.
class CardReader
{
public:
    CardReader(HDFDiskManager& disk, const Workload& w)
        : thread([this, &disk, &w] {
              unsigned seen = 0;
              while (!quit.load()) {
                  const unsigned now = round.load();
                  if (now == seen) {
                      std::this_thread::yield();
                      continue;
                  }
                  seen = now;
                  for (const auto& packet : w.packets)
                      disk.push(packet);
                  done.store(seen);
              }
          })
    {
    }
    ~CardReader()
    {
        quit.store(true);
        thread.join();
    }

    // Pushes the workload once and returns when the last packet is queued.
    void deliver()
    {
        const unsigned mine = round.fetch_add(1) + 1;
        while (done.load() != mine)
            std::this_thread::yield();
    }

private:
    std::atomic<unsigned> round{0};
    std::atomic<unsigned> done{0};
    std::atomic<bool> quit{false};
    std::thread thread;
};

void diskProject(benchmark::State& state, unsigned streams)
{
    H5::Exception::dontPrint();
    Workload& w = workload(streams);
    ErrorManagerKR errors(nullptr);
    auto disk = std::make_unique<HDFDiskManager>(&errors);
    const std::string pattern = scratchFile("project_%#.h5");
    disk->filename(pattern);
    const std::string first = HDFDiskManager::file_name(pattern, 0);
    CardReader reader(*disk, w);
    for (auto _ : state) {
        // The last iteration's file goes first, so that no iteration pays
        // for emptying it.
        state.PauseTiming();
        std::filesystem::remove(first);
        state.ResumeTiming();
        disk->enable();
        boost::thread writer(boost::ref(*disk));
        // Recording starts once the writer has its file, as when disk
        // streaming is switched on before the cards stream.
        while (!disk->has_file() && disk->is_enabled())
            boost::this_thread::yield();
        reader.deliver();
        writer.interrupt();  // writes out what is queued, closes the file
        writer.join();
    }
    int code = 0;
    std::string message;
    errors.deQueue(code, message);
    if (code != 0)
        state.SkipWithError(message.c_str());
    std::filesystem::remove(first);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
}

void diskBaseline(benchmark::State& state, unsigned streams)
{
    H5::Exception::dontPrint();
    Workload& w = workload(streams);
    std::string name = scratchFile("baseline.h5");
    const std::size_t recordBytes = 4u * (kSamples + 8);
    const std::size_t perBatch = HDFDiskManager::kStagingBytes / recordBytes;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(name);
        state.ResumeTiming();
        auto file = std::make_unique<ImpHDFStreaming>(name);
        std::vector<FL_PacketTable*> tables;
        for (unsigned s = 0; s < streams; ++s) {
            const stream_id_t id(Workload::id(s));
            tables.push_back(file->AddInstrument(id)->AddChannel(id)->CreatePacketTable(
                VRT_CLASS_IF_MEAS_DATA, kSamples + 8));
        }
        std::vector<std::size_t> done(streams, 0);
        for (bool more = true; more;) {
            more = false;
            for (unsigned s = 0; s < streams; ++s) {
                const std::size_t total = w.records[s].size() * 4 / recordBytes;
                const std::size_t n = std::min(perBatch, total - done[s]);
                if (n == 0)
                    continue;
                tables[s]->AppendPackets(n, reinterpret_cast<unsigned char*>(
                                                w.records[s].data()) + done[s] * recordBytes);
                done[s] += n;
                more = more || done[s] < total;
            }
        }
        file.reset();
    }
    std::filesystem::remove(name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.bytes));
}

} // namespace

int main(int argc, char** argv)
{
    for (unsigned streams : {1u, 16u, 128u}) {
        const std::string name = "streams_" + std::to_string(streams);
        for (const bool project : {true, false}) {
            auto* b = benchmark::RegisterBenchmark(
                (name + (project ? "_project" : "_baseline")).c_str(),
                project ? diskProject : diskBaseline, streams);
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            // An iteration of many streams takes tens to hundreds of
            // milliseconds, its first one (cold page cache, tables and
            // segments made for the first time) much longer: both sides
            // warm up and then run for long enough that a figure is never
            // one cold iteration.
            if (streams > 1)
                b->MinWarmUpTime(0.3)->MinTime(2.0);
        }
    }
    return benchSupport::runWithRatios(argc, argv, false, true);
}
