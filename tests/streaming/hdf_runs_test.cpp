// Disk streaming runs that follow one another: a host that starts a new run
// while the old one records and stops it soon after. Whatever order the
// writers of the two runs are stopped in, every packet the new run took is
// in its file, once and in order.
#include "streaming/diskHandOver.h"
#include "streaming/hdfTestUtil.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace hdfTest;

const std::uint32_t kCh1 = sim::stream_id(1, 2, 1);

using DiskRuns = DiskFixture;

// The new run's writer is stopped while the old run's writer may still be
// leaving (the stream manager starts the new one before it stops the old,
// and a host may stop the new run at once): the new writer was the only
// one left to write what its run took.
TEST_F(DiskRuns, ARunStoppedAsSoonAsItBeganKeepsWhatItTook)
{
    struct Case
    {
        const char* name;
        bool old_stopped_first;  // the stream manager's order
    };
    const Case cases[] = {{"old writer stopped first", true}, {"new writer stopped first", false}};
    constexpr int kRounds = 10;
    constexpr int kPackets = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            const std::string tag = std::string(c.old_stopped_first ? "o" : "n") +
                                    std::to_string(round);
            start("old_" + tag + "_%#.h5");
            auto old_writer = std::make_unique<WriterThread>(*disk);
            disk->push(packets.data(int_data(kCh1, 4, -1)));
            ASSERT_TRUE(written());

            start("new_" + tag + "_%#.h5");
            auto new_writer = std::make_unique<WriterThread>(*disk);
            for (int i = 0; i < kPackets; ++i)
                disk->push(packets.data(int_data(kCh1, 4, i)));
            if (c.old_stopped_first)
                old_writer.reset();
            new_writer.reset();
            old_writer.reset();
            // As the stream manager switches disk streaming off.
            disk->disable(false);

            const std::string name = dir.file("new_" + tag + "_0.h5");
            ASSERT_TRUE(std::filesystem::exists(name)) << "the run's packets went nowhere";
            Table t = File(name).table("/Slot 102/CH1/IF_MEAS_INT32");
            ASSERT_EQ(t.records, static_cast<std::size_t>(kPackets));
            for (int i = 0; i < kPackets; ++i)
                EXPECT_EQ(t.word(static_cast<std::size_t>(i), 7), static_cast<std::uint32_t>(i));
            EXPECT_TRUE(drain_queues(errors).empty());
        }
    }
}

// The hand-over itself: a body of the latest run interrupted while a body
// of an earlier run holds the turn takes the turn, stopped, once that body
// has left.
TEST(WriterHandOverStopped, ABodyOfTheLatestRunStoppedWhileTheOldLeavesTakesTheTurn)
{
    WriterHandOver hand_over;
    hand_over.begin_run();
    auto old = std::make_unique<WriterHandOver::Turn>(hand_over);
    ASSERT_TRUE(old->take());
    hand_over.begin_run();

    std::atomic<bool> counted{false};
    std::atomic<bool> took{false};
    std::atomic<bool> stopped{false};
    std::atomic<unsigned> run{0};
    boost::thread fresh([&] {
        WriterHandOver::Turn turn(hand_over);
        counted = true;
        if (!turn.take())
            return;
        took = true;
        stopped = turn.stopped();
        run = hand_over.run();
    });
    // Whatever fails below, the thread ends before the test does.
    struct Joined
    {
        boost::thread& thread;
        std::unique_ptr<WriterHandOver::Turn>& old;
        ~Joined()
        {
            old.reset();
            if (thread.joinable())
                thread.join();
        }
    } joined{fresh, old};
    ASSERT_TRUE(eventually([&] { return counted.load() && hand_over.others_waiting(); }));
    fresh.interrupt();
    // Still waiting: the old body has the turn.
    EXPECT_FALSE(fresh.try_join_for(boost::chrono::milliseconds(20)));
    EXPECT_FALSE(took);

    old.reset();
    if (fresh.joinable()) {
        ASSERT_TRUE(fresh.try_join_for(boost::chrono::seconds(20)));
    }
    EXPECT_TRUE(took);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(run, 2u);
}

} // namespace
