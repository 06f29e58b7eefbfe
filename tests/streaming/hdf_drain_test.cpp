// The disk writer's stop: what was queued when it came reaches the file,
// while the cards go on pushing until disk streaming is switched off.
#include "streaming/HDFDiskManager.h"

#include "streaming/hdfTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace hdfTest;

using DiskDrainThreads = DiskFixture;

// A stream with a backlog of several passes, and a second stream whose
// card keeps pushing small packets while the writer is stopped: the stop
// writes out every packet of the first stream queued before it. (Before,
// the stop counted the second stream's newer packets against what was
// queued, ended early, and the first stream's last passes were lost
// without a word.)
TEST_F(DiskDrainThreads, AStopWritesEveryStreamsBacklogWhileAnotherKeepsComing)
{
    const std::uint32_t backlog = sim::stream_id(1, 2, 1);
    const std::uint32_t busy = sim::stream_id(1, 2, 2);
    constexpr std::uint32_t kPackets = 8000;  // about 8 passes of 1 KiB records
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "drain" + std::to_string(round) + "_%#.h5";
        start(name);
        for (std::uint32_t i = 0; i < kPackets; ++i)
            disk->push(packets.data(int_data(backlog, 248, static_cast<int>(i))));
        ASSERT_EQ(disk->pending_packets(), kPackets);

        // Two packets taken in turn: each push is a packet of its own.
        const DataPtr small[2] = {packets.data(int_data(busy, 1, 0)),
                                  packets.data(int_data(busy, 1, 1))};
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        std::thread card([&] {
            while (!go.load())
                std::this_thread::yield();
            // Bounded: far below the queue limit, so nothing is dropped.
            for (unsigned i = 0; i < 1000000 && !done.load(); ++i)
                disk->push(small[i % 2]);
        });
        {
            boost::thread writer(boost::ref(*disk));
            writer.interrupt();
            go.store(true);
            writer.join();
        }
        done.store(true);
        card.join();
        // As the stream manager switches disk streaming off after the stop.
        disk->disable(false);

        Table t = File(dir.file(HDFDiskManager::file_name(name, 0)))
                      .table("/Slot 102/CH1/IF_MEAS_INT32");
        ASSERT_EQ(t.records, kPackets);
        for (std::size_t i = 0; i < t.records; ++i)
            ASSERT_EQ(t.word(i, 7), i) << i;  // first sample
    }
    EXPECT_TRUE(drain_queues(errors).empty());
}

} // namespace
