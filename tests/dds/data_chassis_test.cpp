// The chassis data topic and its chassis readers, fed by a writer of the
// same participant: the filter on the folded address, one handle per
// sample in order, notices without data, the bounded queue with its dropped
// count, clearing, and a topic destroyed while samples arrive.

#include "chassisDataUtil.h"
#include "ddsTestUtil.h"

#include "dds/libDDSDataTopic.h"
#include "dds/libDDSException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace chassistest;

const std::string kA = "127.0.0.41";
const std::string kB = "127.0.0.42";

// The sample numbers of the handles queued on a chassis, oldest first
// (emptying the queue): the seconds of a simulated sample's elements count
// up from 1700000000 with its number.
std::vector<unsigned> drainIndices(DDSChassis& chassis)
{
    std::vector<unsigned> out;
    DDSOctetHandlePtr handle;
    while (chassis.queue().try_pop(handle)) {
        const auto& data = handle->arrays->dataArray;
        out.push_back(data._length > 0 ? data._buffer[0].time.seconds - 1700000000u : ~0u);
    }
    return out;
}

// Waits until the chassis has queued n handles (local samples arrive at
// once, but nothing here relies on it).
bool queued(const DDSChassis& chassis, std::size_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (chassis.queue().size() < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct ChassisTopic : ::testing::Test
{
    ChassisTopic() { DDSChassis::set_default_waits(ddstest::fastWaits()); }
    void SetUp() override { ASSERT_GT(client.participant(), 0); }

    DDSChassis& chassis(std::size_t i) { return *topic->chassis().at(i); }

    DDSClient client{ddstest::testDomain(), "127.0.0.1"};
    // Made before the readers: their match wait then ends at once.
    ChassisDataWriter writer{client.participant()};
    std::unique_ptr<DDSDataTopic> topic{new DDSDataTopic(client, 8)};
};

} // namespace

TEST_F(ChassisTopic, EachChassisReceivesItsOwnSamplesInOrder)
{
    topic->add_chassis_topic(kA);
    topic->add_chassis_topic(kB);
    topic->add_chassis_topic(kA);
    topic->add_chassis_topic("127.0.0.041");
    topic->add_chassis_topic("127.00.0.41");
    ASSERT_EQ(topic->chassis().size(), 2u)
        << "a second add of the same address, however written, adds nothing";
    EXPECT_EQ(chassis(0).name, kA);
    EXPECT_EQ(chassis(0).id, 0x7F000029u);
    EXPECT_EQ(chassis(0).id_text, "2130706473");

    for (unsigned i = 0; i < 3; ++i)
        writer.write(kA, i);
    writer.write(kB, 7);
    writer.write("127.0.0.43", 9);  // no reader's chassis
    ASSERT_TRUE(queued(chassis(0), 3));
    ASSERT_TRUE(queued(chassis(1), 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(drainIndices(chassis(0)), (std::vector<unsigned>{0, 1, 2}));
    EXPECT_EQ(drainIndices(chassis(1)), std::vector<unsigned>{7});

    // A handle holds the whole sample: its streams are chassis 41's.
    writer.write(kA, 4);
    ASSERT_TRUE(queued(chassis(0), 1));
    DDSOctetHandlePtr handle;
    ASSERT_TRUE(chassis(0).queue().try_pop(handle));
    EXPECT_EQ(handle->stream_ids().size(), 6u);
    EXPECT_EQ(handle->stream_ids().begin()->chassis(), 41u);
}

TEST_F(ChassisTopic, NoticesWithoutDataAreDroppedAlone)
{
    topic->add_chassis_topic(kA);
    writer.write(kA, 0);
    writer.dispose(sim::chassisParameterId(kA));
    writer.write(kA, 1);
    ASSERT_TRUE(queued(chassis(0), 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(drainIndices(chassis(0)), (std::vector<unsigned>{0, 1}));

    // One take of valid samples with a notice among them keeps the valid
    // ones.
    cyclone::Qos qos;
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, 0);
    ddstest::LocalTopic<wire::MultiSampleParameterDataArray> plain(
        client.participant(), "MultiSampleParameterDataArray", qos.get());
    for (unsigned i = 0; i < 2; ++i) {
        Sample<wire::MultiSampleParameterDataArray> s;
        sim::toWire(sim::chassisDataSample(kB, i), *s);
        plain.writer.write(*s);
    }
    Sample<wire::MultiSampleParameterDataArray> key;
    key->parameterID = sim::chassisParameterId(kB);
    dds_dispose(plain.writer.get(), key.get());
    Sample<wire::MultiSampleParameterDataArray> last;
    sim::toWire(sim::chassisDataSample(kB, 2), *last);
    plain.writer.write(*last);
    std::vector<Sample<wire::MultiSampleParameterDataArray>> taken;
    EXPECT_EQ(cyclone::take_samples(plain.reader.get(), taken), 3u);
}

TEST_F(ChassisTopic, AFullQueueDropsItsOldestAndCountsThem)
{
    topic->add_chassis_topic(kA);
    ChassisQueue& queue = chassis(0).queue();
    EXPECT_EQ(queue.capacity(), 8u);
    for (unsigned i = 0; i < 20; ++i)
        writer.write(kA, i);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queue.dropped() < 12 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(queue.dropped(), 12u);
    EXPECT_EQ(queue.size(), 8u);
    EXPECT_EQ(drainIndices(chassis(0)), (std::vector<unsigned>{12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.dropped(), 12u);
}

TEST_F(ChassisTopic, ClearLeavesTakenHandlesValid)
{
    topic->add_chassis_topic(kA);
    for (unsigned i = 0; i < 3; ++i)
        writer.write(kA, i);
    ASSERT_TRUE(queued(chassis(0), 3));
    DDSOctetHandlePtr taken;
    ASSERT_TRUE(chassis(0).queue().try_pop(taken));
    chassis(0).clear();
    EXPECT_EQ(chassis(0).queue().size(), 0u);
    DDSOctetHandlePtr none;
    EXPECT_FALSE(chassis(0).queue().try_pop(none));
    EXPECT_EQ(taken->sample_count(), 26u);

    // Gone with its topic, the chassis leaves a taken handle whole too.
    writer.write(kA, 5);
    ASSERT_TRUE(queued(chassis(0), 1));
    topic.reset();
    EXPECT_EQ(taken->timestamp_count(), 6u);
}

TEST_F(ChassisTopic, DestroyedWhileSamplesArrive)
{
    topic->add_chassis_topic(kA);
    topic->add_chassis_topic(kB);
    std::atomic<bool> stop{false};
    std::thread writing([&] {
        for (unsigned i = 0; !stop; ++i) {
            writer.write(kA, i);
            writer.write(kB, i);
        }
    });
    ASSERT_TRUE(queued(chassis(1), 4));
    topic.reset();
    stop = true;
    writing.join();
}

TEST(ChassisDataTopic, RefusesAClientWithoutParticipant)
{
    DDSClient none(ddstest::testDomain(), "not an address");
    ASSERT_EQ(none.participant(), 0);
    try {
        DDSDataTopic topic(none);
        ADD_FAILURE() << "a topic needs a participant";
    } catch (const DDSException& e) {
        EXPECT_EQ(e.message, "No DDS participant for the chassis data topic");
    }
}
