// Packets per second from card blocks to a client, beside memcpy of the
// same bytes in the same run ("throughput ... project/baseline" at the end).
//
// Project: the words of one card -- per data packet an IF context packet
// (5 words) and an IF data packet of 16, 64, 1024 or 65535 words -- are
// copied into runs of 512-word card blocks, as much at a time as the card
// reader reads at once (the socket geometry; the copy stands in for the
// engine's read) and handed to the packetizer a read at a time; its packet
// handler pairs each data packet with its context packet and the assembler
// forms one record per packet for one digitizer client.
// - route/<size>: the records reach the client's queue (then dropped);
// - read/<size>: the host also reads them with the pointer form: samples,
//   time stamps, names and the metadata text.
// Baseline: memcpy of the same words.
//
// "allocs/packet" counts every allocation on the road per data packet:
// malloc and its aligned forms (and so operator new and jansson), the
// scalable allocator and oneTBB's cache-aligned pages. The program checks
// first that each of them is seen and stops if one is not.
#include "benchSupport.h"

#include "framework/errorManager.h"
#include "sim/vrtEncoder.h"
#include "streaming/HDFDiskManager.h"
#include "streaming/cardIOManager.h"
#include "streaming/clientQueue.h"
#include "streaming/packetAssembler.h"
#include "streaming/packetizer.h"
#include "streaming/streamManager.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <tbb/cache_aligned_allocator.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---- allocation counting ------------------------------------------------------------

namespace {

// The road runs on the benchmark's thread alone: a plain per-thread count
// costs the allocations it counts next to nothing.
thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

inline void count()
{
    if (counting)
        ++allocations;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t bytes)
{
    count();
    return __libc_malloc(bytes);
}

void* calloc(std::size_t n, std::size_t bytes)
{
    count();
    return __libc_calloc(n, bytes);
}

void* realloc(void* p, std::size_t bytes)
{
    count();
    return __libc_realloc(p, bytes);
}

// The aligned forms do not go through malloc (aligned operator new takes
// aligned_alloc).
int posix_memalign(void** out, std::size_t alignment, std::size_t bytes)
{
    count();
    void* p = __libc_memalign(alignment, bytes);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

void* aligned_alloc(std::size_t alignment, std::size_t bytes)
{
    count();
    return __libc_memalign(alignment, bytes);
}

void* memalign(std::size_t alignment, std::size_t bytes)
{
    count();
    return __libc_memalign(alignment, bytes);
}

void* scalable_calloc(std::size_t n, std::size_t bytes)
{
    static auto real = next<void* (*)(std::size_t, std::size_t)>("scalable_calloc");
    count();
    return real(n, bytes);
}

void* scalable_realloc(void* p, std::size_t bytes)
{
    static auto real = next<void* (*)(void*, std::size_t)>("scalable_realloc");
    count();
    return real(p, bytes);
}

void* scalable_malloc(std::size_t bytes)
{
    static auto real = next<void* (*)(std::size_t)>("scalable_malloc");
    count();
    return real(bytes);
}

void* scalable_aligned_malloc(std::size_t bytes, std::size_t alignment)
{
    static auto real = next<void* (*)(std::size_t, std::size_t)>("scalable_aligned_malloc");
    count();
    return real(bytes, alignment);
}
}

namespace tbb::detail::r1 {
void* cache_aligned_allocate(std::size_t bytes)
{
    static auto real =
        next<void* (*)(std::size_t)>("_ZN3tbb6detail2r122cache_aligned_allocateEm");
    count();
    return real(bytes);
}
} // namespace tbb::detail::r1

namespace {

// The count is only worth printing if it sees every road an allocation can
// take: one of each, made the way the library makes them, must count once.
bool countingSeesEveryAllocator()
{
    struct Probe
    {
        const char* what;
        void (*run)();
    };
    const Probe probes[] = {
        {"malloc",
         [] {
             void* p = std::malloc(24);
             benchmark::DoNotOptimize(p);
             std::free(p);
         }},
        {"operator new",
         [] {
             auto* text = new std::string(64, 'x');
             benchmark::DoNotOptimize(text);
             delete text;
         }},
        {"aligned operator new",
         [] {
             struct alignas(128) Wide
             {
                 char bytes[128];
             };
             Wide* wide = new Wide;
             benchmark::DoNotOptimize(wide);
             delete wide;
         }},
        {"scalable allocator", [] { streamMemory::release(streamMemory::allocate(24), 24); }},
        {"scalable aligned allocator",
         [] { streamMemory::release_aligned(streamMemory::allocate_aligned(256, 64), 256); }},
        {"oneTBB cache-aligned pages",
         [] {
             tbb::cache_aligned_allocator<char> pages;
             pages.deallocate(pages.allocate(256), 256);
         }},
    };
    bool all = true;
    for (const Probe& probe : probes) {
        allocations = 0;
        counting = true;
        probe.run();
        counting = false;
        if (allocations == 0) {
            std::fprintf(stderr, "allocs/packet would not see the %s\n", probe.what);
            all = false;
        }
    }
    allocations = 0;
    return all;
}

} // namespace

// ---- the road ---------------------------------------------------------------------------

namespace {

constexpr unsigned kBlockWords = 512;
// The most words the card reader takes in one read (its run of blocks).
constexpr unsigned kReadWords = CardIOManager::kRunWords;
const std::uint32_t kStream = sim::stream_id(1, 3, 1);

// A pass: what a host reading every few milliseconds finds queued -- about
// 64 KiB of words, and never fewer than 16 packets, so that every packet
// count comes round and the counts run on from pass to pass.
unsigned packetsPerPass(unsigned size)
{
    return std::max(16u, (16384u / (size + 5) + 15) / 16 * 16);
}

std::vector<std::uint32_t> cardWords(unsigned size, unsigned packets)
{
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < packets; ++k) {
        sim::VrtIfContext context;
        context.sample_rate = 1000LL << 20;
        sim::VrtPacketFields c;
        c.type = 4;
        c.stream_id = kStream;
        c.count = k % 16;
        c.body = context.words();
        sim::append_wire(words, c);
        sim::VrtPacketFields d;
        d.type = 1;
        d.stream_id = kStream;
        d.count = k % 16;
        d.class_id = sim::VrtClassId{0x00ABCDEF, 1, 1};
        d.body.assign(size - 4, 0x00123456u);
        sim::append_wire(words, d);
    }
    return words;
}

struct Road
{
    Road()
    {
        packetizer.init_packet_handlers(std::vector<int>{static_cast<int>(kStream)});
        assemblers.set_enabled_stream_ids({stream_id_t(kStream)});
        client.reset(new DigitizerClient(&errors, &streams));
        assemblers.create_assembler(client.get());
        client->set_packet_filter({stream_id_t(kStream)});
    }

    // One pass: every word through a card block into the packetizer, then
    // the host reads every record (or drops them); the records taken.
    int pass(const std::vector<std::uint32_t>& words, bool read)
    {
        std::size_t pos = 0;
        while (pos < words.size()) {
            // As the card reader reads: into a run of blocks that lie one
            // behind the other, up to kReadWords at once.
            BlockRun run;
            const unsigned blocks = pool.take_blocks(run, kReadWords / kBlockWords);
            const unsigned n = static_cast<unsigned>(
                std::min<std::size_t>(std::size_t{blocks} * kBlockWords, words.size() - pos));
            std::memcpy(run[0]->data, words.data() + pos, n * sizeof(std::uint32_t));
            packetizer.push_blocks(run.blocks(), blocks, n, 0);
            pos += n;
        }
        if (!read) {
            const int queued = static_cast<int>(client->record_count());
            client->clear();
            return queued;
        }
        unsigned namesSize = static_cast<unsigned>(names.size()),
                 samplesCount = static_cast<unsigned>(samples.size()),
                 secondsCount = static_cast<unsigned>(seconds.size()),
                 fractionsCount = static_cast<unsigned>(fractions.size()),
                 metadataSize = static_cast<unsigned>(metadata.size());
        return client->read_records(records, names.data(), namesSize, samples.data(),
                                    samplesCount, seconds.data(), secondsCount, fractions.data(),
                                    fractionsCount, metadata.data(), metadataSize);
    }

    void size_for(unsigned packets, unsigned size)
    {
        records = packets;
        names.resize(packets * 16);
        metadata.resize(packets * 64);
        samples.resize(static_cast<std::size_t>(packets) * size);
        seconds.resize(packets);
        fractions.resize(packets);
    }

    ErrorManagerKR errors{nullptr};
    StreamManager streams{errors, nullptr};
    // As a stream manager's: a disk writer beside the clients, not writing.
    HDFDiskManager disk{&errors};
    AssemblerManager assemblers{&disk};
    Packetizer packetizer{103, streams.raw_data_flag, assemblers, errors};
    CardBuffer pool{kBlockWords, 384};
    boost::intrusive_ptr<DigitizerClient> client;
    unsigned records = 0;
    std::vector<char> names, metadata;
    std::vector<double> samples, seconds, fractions;
};

void project(benchmark::State& state, unsigned size, bool read)
{
    const unsigned packets = packetsPerPass(size);
    const std::vector<std::uint32_t> words = cardWords(size, packets);
    Road road;
    road.size_for(packets, size);
    // The pool and the queues grow to their working depth first.
    for (int warm = 0; warm < 2; ++warm)
        if (road.pass(words, read) != static_cast<int>(packets))
            state.SkipWithError("records lost");
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        allocations = 0;
        counting = true;
        const int taken = road.pass(words, read);
        counting = false;
        allocs += allocations;
        if (taken != static_cast<int>(packets)) {
            state.SkipWithError("records lost");
            break;
        }
    }
    const double total = static_cast<double>(state.iterations()) * packets;
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(words.size() * 4));
    state.counters["allocs/packet"] = total > 0 ? static_cast<double>(allocs) / total : 0;
}

void baseline(benchmark::State& state, unsigned size)
{
    const unsigned packets = packetsPerPass(size);
    const std::vector<std::uint32_t> words = cardWords(size, packets);
    std::vector<std::uint32_t> copy(words.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), words.data(), words.size() * sizeof(std::uint32_t));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * packets);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(words.size() * 4));
}

void registerAll()
{
    for (bool read : {false, true}) {
        for (unsigned size : {16u, 64u, 1024u, 65535u}) {
            const std::string name = (read ? "read/" : "route/") + std::to_string(size);
            benchmark::RegisterBenchmark((name + "_project").c_str(),
                                         [size, read](benchmark::State& s) {
                                             project(s, size, read);
                                         });
            benchmark::RegisterBenchmark((name + "_baseline").c_str(),
                                         [size](benchmark::State& s) { baseline(s, size); });
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (!countingSeesEveryAllocator())
        return 1;
    registerAll();
    return benchSupport::runWithRatios(argc, argv, false, true);
}
