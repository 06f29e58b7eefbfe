// The tachometer client: pairs counted per sample, whole records, appended
// outputs, decode failures and the one-shot FIFO overflow report.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace routingTest;

using Pairs = std::vector<std::pair<std::int32_t, std::uint32_t>>;

// Each test gets a fresh rig with one client on stream 10, so queues and errors never carry over
// between tests.
struct Tach : ::testing::Test
{
    Rig rig;
    Ptr<TachClient> client = rig.client<TachClient>({id(10)});
    // Goes on counting across a test's feeds; modulo 16 it becomes the packet count, so the
    // seventeenth packet carries 0 again.
    unsigned count = 0;

    void feedPairs(const Pairs& pairs) { rig.feed({tachData(sid(10), count++ % 16, pairs)}); }
};

TEST_F(Tach, CountsPairsAndReadsWholeRecordsOnly)
{
    // A pair is a value and a time in nanoseconds: 500000000 is read back as 0.5 seconds. The
    // three feeds make records of 2, 3 and 1 pairs.
    feedPairs({{1, 500000000}, {2, 1000000000}});
    feedPairs({{3, 1500000000}, {4, 2000000000}, {5, 250000000}});
    feedPairs({{6, 3}});
    EXPECT_EQ(client->sample_count(), 6u);
    EXPECT_EQ(client->count(), 6u);
    // With a zero timeout the wait just tells whether enough pairs are queued now: 6 of 6 pass, 7
    // do not.
    EXPECT_TRUE(client->wait_for_counts(6, 0));
    EXPECT_FALSE(client->wait_for_counts(7, 0));

    std::vector<double> values, times;
    // The second record would pass 4 pairs: it stays.
    EXPECT_EQ(client->read_tach(4, values, times), 2);
    EXPECT_EQ(values, (std::vector<double>{1, 2}));
    EXPECT_EQ(times, (std::vector<double>{0.5, 1.0}));
    EXPECT_EQ(client->sample_count(), 4u);
    // The first record waiting is too large: nothing.
    EXPECT_EQ(client->read_tach(2, values, times), 0);
    EXPECT_EQ(client->read_tach(0, values, times), 0);
    EXPECT_EQ(values.size(), 2u);
    // Appended after what the vectors held.
    EXPECT_EQ(client->read_tach(100, values, times), 4);
    EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // The vectors are compared exactly, so the last two times are written as products with 1e-9; a
    // decimal literal could differ in the last bit.
    EXPECT_EQ(times, (std::vector<double>{0.5, 1.0, 1.5, 2.0, 250000000 * 1e-9, 3 * 1e-9}));
    EXPECT_EQ(client->sample_count(), 0u);
    EXPECT_EQ(client->read_tach(100, values, times), 0);
}

TEST_F(Tach, VectorsOfDifferentSizesEachKeepTheirContent)
{
    feedPairs({{7, 1000000000}});
    // Sizes 3 and 0, with spare capacity in only one: the append position has to come from each
    // vector's own size, not from the other's or from its capacity.
    std::vector<double> values{9, 9, 9}, times;
    times.reserve(1000);
    EXPECT_EQ(client->read_tach(10, values, times), 1);
    EXPECT_EQ(values, (std::vector<double>{9, 9, 9, 7}));
    EXPECT_EQ(times, (std::vector<double>{1.0}));
}

TEST_F(Tach, APacketThatDoesNotDecodeAddsNoPairs)
{
    // A class the client does not decode is a warning; the pairs of the
    // others are taken, and nothing stands in for the failed ones.
    sim::VrtPacketFields other = tachData(sid(10), 0, {{1, 1}});
    other.class_id->packet_class = 4;
    other.class_id->information_class = 3;
    rig.feed({other});
    feedPairs({{2, 2000000000}});
    std::vector<double> values{5}, times{5};
    EXPECT_EQ(client->read_tach(10, values, times), 1);
    EXPECT_EQ(values, (std::vector<double>{5, 2}));
    EXPECT_EQ(times, (std::vector<double>{5, 2.0}));
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{0x44001, "A newer revision of the VRT Packet Format has been "
                                             "detected - it is advisable to upgrade this product"}}));
}

TEST_F(Tach, ADecodeErrorIsRaised)
{
    sim::VrtPacketFields odd = tachData(sid(10), 0, {{1, 1}});
    // One pair takes two words, so the third leaves half a pair. Feeding it raises nothing; the
    // failure appears only when the record is read.
    odd.body.push_back(3);  // three words: no whole pairs
    rig.feed({odd});
    std::vector<double> values, times;
    EXPECT_EQ(failure_of([&] { client->read_tach(10, values, times); }),
              (Failure{code(0x8004400EU), "Failed to unpack data"}));
    EXPECT_TRUE(values.empty());
}

TEST_F(Tach, FifoOverflowIsReportedOnceAfterTheQueueDrains)
{
    const Failure overflow{code(0x8004400DU),
                           R"([[{"Sample Rate": 1000.0, "Fifo Overflow": "103!CH10"}]])"};
    // Both rounds use the same rig, so the second also shows that a new overflow context arms the
    // report again after it was given once.
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "queue cleared" : "queue read");
        rig.feed({ifContext(sid(10), cleared ? 1 : 0, 1000, 1u << 3)});
        feedPairs({{1, 1}});
        feedPairs({{2, 2}});
        std::vector<double> values, times;
        // A limit of 1 takes the first packet's pair and leaves the second queued, which holds the
        // overflow back.
        EXPECT_EQ(client->read_tach(1, values, times), 1);
        // Data from before the overflow is still queued.
        EXPECT_EQ(failure_of([&] { client->check_fifo_overflow(); }), kNoFailure);
        // Clearing drops the queued pair but not the pending overflow, so both ways of emptying
        // the queue lead to the same report.
        if (cleared)
            client->clear();
        else
            EXPECT_EQ(client->read_tach(1, values, times), 1);
        EXPECT_EQ(failure_of([&] { client->check_fifo_overflow(); }), overflow);
        EXPECT_EQ(failure_of([&] { client->check_fifo_overflow(); }), kNoFailure);
    }
    ErrorManagerKR errors(nullptr);
    EXPECT_EQ(errors.populateErrorString(overflow.code, overflow.message),
              "The fifo experienced an overflow condition and acquisition has been halted" +
                  overflow.message + ".");
}

TEST_F(Tach, StoppedClientReadsNothing)
{
    feedPairs({{1, 1}});
    client->stop();
    std::vector<double> values{3}, times;
    EXPECT_EQ(client->read_tach(10, values, times), 0);
    EXPECT_EQ(values, std::vector<double>{3});
    // Even a wait for zero pairs fails once the client is stopped, although the count alone would
    // satisfy it.
    EXPECT_FALSE(client->wait_for_counts(0, 0));
}

} // namespace
