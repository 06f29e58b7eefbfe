// A host that starts and stops a card's stream with disk streaming on, run
// after run: two hundred runs leave no thread, socket, descriptor or HDF5
// handle behind, and the process does not grow.
#include "cardsTestUtil.h"
#include "processFigures.h"

#include <gmock/gmock.h>
#include <hdf5.h>

namespace {

using namespace cardsTest;
using processFigures::kMemoryFiguresMeaningful;
using processFigures::residentKiB;

constexpr int kCycles = 200;
// Runs before the figures are taken: the C library's per-thread memory
// arenas and the allocators' caches fill up over the first runs, each new
// reader and writer thread taking whichever arena is free, then stay.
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

// The simulated card closes its side a moment after the host closed its
// own: wait for the count to come back down.
Descriptors settledDescriptors(const Descriptors& expected)
{
    Descriptors now = openDescriptors();
    for (int i = 0; i < 200 && !(now <= expected); ++i) {
        std::this_thread::sleep_for(5ms);
        now = openDescriptors();
    }
    return now;
}

long hdfHandles() { return static_cast<long>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL)); }

TEST(StreamCycles, StartAndStopWithDiskStreamingLeaveNothingBehind)
{
    sim::StreamSourceConfig stream = defaultStream();
    stream.packets_per_second = 2000;
    Rig rig(1, stream);
    TempFolder folder;
    Ptr<DigitizerClient> client = rig.digitizer();

    const auto cycle = [&](int i) {
        const std::string name = "cycle" + std::to_string(i) + "_%#.h5";
        rig.streams().disk_manager.filename(folder.file(name));
        rig.streams().enable_disk_streaming();
        rig.start();
        ASSERT_TRUE(client->wait_for_records(2, 3000)) << "cycle " << i;
        rig.streams().stop();
        // The records not read keep their cards' blocks: how many came in
        // depends on the machine's speed, so they go, or memory would tell
        // the load rather than the library.
        client->clear();
        ASSERT_FALSE(rig.insides().disk_manager.has_file()) << "cycle " << i;
        const std::string file = folder.file("cycle" + std::to_string(i) + "_0.h5");
        ASSERT_TRUE(std::filesystem::exists(file)) << "cycle " << i;
        std::filesystem::remove(file);
    };

    const int threadsBefore = threadCount();
    const long handlesBefore = hdfHandles();
    // The first runs settle what is made once (pools, caches, the HDF5
    // library's own state, memory arenas); the others must add nothing.
    ASSERT_NO_FATAL_FAILURE(cycle(0));
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
    EXPECT_EQ(hdfHandles(), handlesBefore);
    for (int i = 1; i < kWarmUp; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    const Descriptors descriptorsFirst = settledDescriptors(openDescriptors());
    const long residentFirst = residentKiB();

    for (int i = kWarmUp; i < kWarmUp + kCycles / 2; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));
    const long residentMid = residentKiB();
    for (int i = kWarmUp + kCycles / 2; i < kWarmUp + kCycles; ++i)
        ASSERT_NO_FATAL_FAILURE(cycle(i));

    const Descriptors descriptorsLast = settledDescriptors(descriptorsFirst);
    const long residentLast = residentKiB();
    std::printf("after %d runs: VmRSS %ld KiB, %d descriptors, %d sockets; %d runs later: "
                "VmRSS %ld KiB, %d descriptors, %d sockets\n",
                kWarmUp, residentFirst, descriptorsFirst.all, descriptorsFirst.sockets, kCycles,
                residentLast, descriptorsLast.all, descriptorsLast.sockets);
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
    EXPECT_TRUE(descriptorsLast <= descriptorsFirst)
        << descriptorsLast << " after, " << descriptorsFirst << " before the runs";
    EXPECT_EQ(hdfHandles(), handlesBefore);
    EXPECT_EQ(rig.insides().card_threads.size(), 0u);
    EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);
    EXPECT_THAT(drain(rig.errors()), ::testing::IsEmpty());
    if (kMemoryFiguresMeaningful) {
        EXPECT_TRUE(processFigures::residentSteady(residentFirst, residentMid, residentLast));
    }
}

} // namespace
