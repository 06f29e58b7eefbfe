// A host that starts and stops a card's stream with disk streaming on, run
// after run: two hundred runs leave no thread, socket, descriptor or HDF5
// handle behind, and the memory the program holds does not grow.
#include "cardsTestUtil.h"
#include "processFigures.h"

#include <gmock/gmock.h>
#include <hdf5.h>

namespace {

using namespace cardsTest;
using processFigures::InjectedLeak;
using processFigures::Memory;
using processFigures::memoryInUse;
using processFigures::memorySteady;

constexpr int kCycles = 200;
// Runs before the figures are taken: pools, caches and the HDF5 library's
// own state fill up over the first runs, then stay.
constexpr int kWarmUp = 50;

// What the process holds open: every descriptor, and of them the sockets.
struct Descriptors
{
    int all = 0;
    int sockets = 0;
    bool operator<=(const Descriptors& o) const { return all <= o.all && sockets <= o.sockets; }
};

std::ostream& operator<<(std::ostream& os, const Descriptors& d)
{
    return os << d.all << " descriptors (" << d.sockets << " sockets)";
}

Descriptors openDescriptors()
{
    Descriptors d;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            ++d.all;
            char target[64] = {0};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "socket:", 7) == 0)
                ++d.sockets;
        }
        ::closedir(dir);
    }
    return d;
}

long hdfHandles() { return static_cast<long>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)); }

// Every run streams the same packets: the packet objects and blocks a run
// leaves with its card (they go when the next run replaces it) then come to
// the same each run, not to what piled up before a loaded machine got round
// to the stop.
constexpr unsigned kRecordsPerRun = 8;

sim::StreamSourceConfig cycleStream()
{
    sim::StreamSourceConfig stream = defaultStream();
    stream.packets_per_second = 2000;
    stream.packet_count = kRecordsPerRun * stream.channels.size();
    return stream;
}

// One card streaming to one client, and the run the host repeats.
class StreamCycles : public ::testing::Test
{
protected:
    void cycle(int i)
    {
        const std::string name = "cycle" + std::to_string(i) + "_%#.h5";
        rig.streams().disk_manager.filename(folder.file(name));
        rig.streams().enable_disk_streaming();
        rig.start();
        ASSERT_TRUE(client->wait_for_records(kRecordsPerRun, 3000)) << "cycle " << i;
        rig.streams().stop();
        // The records not read keep their cards' blocks: how many came in
        // depends on the machine's speed, so they go, or memory would tell
        // the load rather than the library.
        client->clear();
        ASSERT_FALSE(rig.insides().disk_manager.has_file()) << "cycle " << i;
        const std::string file = folder.file("cycle" + std::to_string(i) + "_0.h5");
        ASSERT_TRUE(std::filesystem::exists(file)) << "cycle " << i;
        std::filesystem::remove(file);
        leak.run();
    }

    // The descriptors once the simulated card has closed its side of every
    // connection the host closed (it sees the close a moment later).
    Descriptors settledDescriptors()
    {
        EXPECT_TRUE(eventually([&] { return rig.source(0).serving() == 0; }, kSettleBound))
            << rig.source(0).serving() << " connections still served";
        return openDescriptors();
    }

    // The memory held, the blocks the HDF5 library keeps on free lists of
    // its own for reuse given back first: how many it keeps follows the
    // largest pass written so far, which is the machine's speed.
    static Memory held()
    {
        H5garbage_collect();
        return memoryInUse();
    }

    // What the process holds after `warmUp` runs (numbered from `from`),
    // after half of `runs` more and after the rest: each figure taken once
    // the simulated card has closed its side.
    struct Figures
    {
        Descriptors descriptorsFirst, descriptorsLast;
        Memory first, mid, last;
    };
    Figures run(int from, int warmUp, int runs)
    {
        Figures f;
        int i = from;
        const auto cycles = [&](int n) {
            for (const int end = i + n; i < end && !HasFatalFailure(); ++i)
                cycle(i);
            return !HasFatalFailure();
        };
        if (!cycles(warmUp))
            return f;
        f.descriptorsFirst = settledDescriptors();
        f.first = held();
        if (!cycles(runs / 2))
            return f;
        settledDescriptors();
        f.mid = held();
        if (!cycles(runs - runs / 2))
            return f;
        f.descriptorsLast = settledDescriptors();
        f.last = held();
        return f;
    }

    explicit StreamCycles(InjectedLeak::Through through = InjectedLeak::Through::none)
        : rig(1, cycleStream()), client(rig.digitizer()), leak(through)
    {
    }

    Rig rig;
    TempFolder folder;
    Ptr<DigitizerClient> client;
    InjectedLeak leak;
};

TEST_F(StreamCycles, StartAndStopWithDiskStreamingLeaveNothingBehind)
{
    const int threadsBefore = threadCount();
    const long handlesBefore = hdfHandles();
    // The first run settles what is made once; it leaves no thread and no
    // HDF5 handle.
    ASSERT_NO_FATAL_FAILURE(cycle(0));
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
    EXPECT_EQ(hdfHandles(), handlesBefore);

    Figures f;
    ASSERT_NO_FATAL_FAILURE(f = run(1, kWarmUp - 1, kCycles));
    std::printf("after %d runs: %d descriptors, %d sockets; %d runs later: %d descriptors, %d "
                "sockets\n",
                kWarmUp, f.descriptorsFirst.all, f.descriptorsFirst.sockets, kCycles,
                f.descriptorsLast.all, f.descriptorsLast.sockets);
    std::cout << "memory held: " << f.first << " -> " << f.mid << " -> " << f.last << "\n";
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
    EXPECT_TRUE(f.descriptorsLast <= f.descriptorsFirst)
        << f.descriptorsLast << " after, " << f.descriptorsFirst << " before the runs";
    EXPECT_EQ(hdfHandles(), handlesBefore);
    EXPECT_EQ(rig.insides().card_threads.size(), 0u);
    EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);
    EXPECT_THAT(drain(rig.errors()), ::testing::IsEmpty());
    EXPECT_TRUE(memorySteady(f.first, f.mid, f.last, kCycles / 2));
}

// The memory check is no formality: the same runs keeping 8 KiB each,
// taken from the C library or from the streaming allocator, fail it (a
// short run of them does; the allowance grows with the runs, a leak faster).
class StreamCyclesWithALeak : public StreamCycles,
                              public ::testing::WithParamInterface<InjectedLeak::Through>
{
protected:
    StreamCyclesWithALeak() : StreamCycles(GetParam()) {}
};

TEST_P(StreamCyclesWithALeak, FailTheMemoryCheck)
{
    constexpr int kLeakRuns = 16;
    Figures f;
    ASSERT_NO_FATAL_FAILURE(f = run(0, 3, kLeakRuns));
    EXPECT_FALSE(memorySteady(f.first, f.mid, f.last, kLeakRuns / 2));
}

INSTANTIATE_TEST_SUITE_P(Through, StreamCyclesWithALeak,
                         ::testing::Values(InjectedLeak::Through::malloc,
                                           InjectedLeak::Through::stream),
                         [](const ::testing::TestParamInfo<InjectedLeak::Through>& info) {
                             return std::string(processFigures::nameOf(info.param));
                         });

} // namespace
