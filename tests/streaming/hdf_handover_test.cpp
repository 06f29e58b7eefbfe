// The disk writer's hand-over between runs: one body at a time, a body
// superseded by a newer run, a waiting body that is interrupted.
#include "streaming/diskHandOver.h"

#include "hdfTestUtil.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A writer body of the latest run, on its own boost thread: what it saw
// once it had the turn.
struct Body
{
    explicit Body(WriterHandOver& hand_over)
        : thread([this, &hand_over] {
              WriterHandOver::Turn turn(hand_over);
              counted = true;
              if (!turn.take())
                  return;
              run = hand_over.run();
              superseded = hand_over.superseded();
              took = true;
          })
    {
    }
    ~Body()
    {
        if (thread.joinable()) {
            thread.interrupt();
            thread.join();
        }
    }
    bool ends() { return thread.try_join_for(boost::chrono::seconds(20)); }

    std::atomic<bool> counted{false};
    std::atomic<bool> took{false};
    std::atomic<unsigned> run{0};
    std::atomic<bool> superseded{true};
    boost::thread thread;
};

TEST(WriterHandOver, ANewRunsBodyTakesOverOnceTheOldOneHasLeft)
{
    WriterHandOver hand_over;
    hand_over.begin_run();
    auto old = std::make_unique<WriterHandOver::Turn>(hand_over);
    ASSERT_TRUE(old->take());
    EXPECT_EQ(hand_over.run(), 1u);
    EXPECT_FALSE(hand_over.superseded());
    EXPECT_FALSE(hand_over.others_waiting());

    hand_over.begin_run();  // the host starts run 2 before it stops run 1
    EXPECT_TRUE(hand_over.superseded());
    Body fresh(hand_over);
    ASSERT_TRUE(hdfTest::eventually([&] { return hand_over.others_waiting(); }));
    EXPECT_FALSE(fresh.took);  // the old body still holds the turn
    EXPECT_EQ(hand_over.run(), 1u);

    old.reset();  // the old body leaves
    ASSERT_TRUE(fresh.ends());
    EXPECT_TRUE(fresh.took);
    EXPECT_EQ(fresh.run, 2u);
    EXPECT_FALSE(fresh.superseded);
    EXPECT_FALSE(hand_over.others_waiting());
}

TEST(WriterHandOver, ABodyReplacedWhileItWaitsEndsWithoutTheTurn)
{
    WriterHandOver hand_over;
    hand_over.begin_run();
    auto holder = std::make_unique<WriterHandOver::Turn>(hand_over);
    ASSERT_TRUE(holder->take());
    {
        Body waiting(hand_over);
        ASSERT_TRUE(hdfTest::eventually([&] { return waiting.counted.load(); }));
        waiting.thread.interrupt();
        ASSERT_TRUE(waiting.ends());
        EXPECT_FALSE(waiting.took);
    }
    // The holder keeps its turn and its run; nobody waits any more.
    EXPECT_EQ(hand_over.run(), 1u);
    EXPECT_FALSE(hand_over.superseded());
    EXPECT_FALSE(hand_over.others_waiting());

    holder.reset();
    Body next(hand_over);
    ASSERT_TRUE(next.ends());
    EXPECT_TRUE(next.took);
    EXPECT_EQ(next.run, 1u);
}

} // namespace
