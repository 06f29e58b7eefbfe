// Chassis data from the simulated DDS chassis controller (a process of its
// own, on loopback): each chassis receives its own samples only, both read
// forms give what the controller encoded, and a host that stops reading
// keeps a bounded queue and sees what was dropped.

#include "chassisDataUtil.h"

#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "streaming/ddsDataClient.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace chassistest;

const std::string kA = "127.0.0.51";
const std::string kB = "127.0.0.52";
const std::string kC = "127.0.0.53";

struct ChassisData : ::testing::Test
{
    ChassisData()
    {
        MatchWaits waits;
        waits.settle = std::chrono::milliseconds(0);
        waits.reader = std::chrono::milliseconds(5000);
        DDSChassis::set_default_waits(waits);
    }
    void SetUp() override { ASSERT_GT(ddsClient.participant(), 0); }

    boost::intrusive_ptr<DDSDataClient> make(
        std::vector<std::string> chassis,
        std::size_t capacity = DDSDataTopic::kDefaultQueueCapacity)
    {
        std::unique_ptr<DDSDataTopic> topic(new DDSDataTopic(ddsClient, capacity));
        for (const std::string& name : chassis)
            topic->add_chassis_topic(name);
        topic->add_chassis_topic(chassis.front());
        EXPECT_EQ(topic->chassis().size(), chassis.size()) << "a second add adds nothing";
        return boost::intrusive_ptr<DDSDataClient>(new DDSDataClient(std::move(topic)));
    }

    sim::DomainLease domain;
    sim::DdsControllerProcess controller{domain.id()};
    DDSClient ddsClient{domain.id(), "127.0.0.1"};
};

Decoded decoded(const std::vector<std::string>& chassis, unsigned from, unsigned to)
{
    Decoded d;
    for (unsigned i = from; i < to; ++i)
        for (const std::string& c : chassis)
            d.add(sim::chassisDataSample(c, i));
    return d;
}

std::vector<unsigned> indices(unsigned chassis, unsigned from, unsigned to)
{
    std::vector<unsigned> out;
    for (unsigned i = from; i < to; ++i)
        for (unsigned c = 0; c < chassis; ++c)
            out.push_back(i);
    return out;
}

} // namespace

TEST_F(ChassisData, AChassisReceivesOnlyItsOwnSamples)
{
    auto client = make({kA});
    controller.publishChassisData({kB, kA, kC}, 0, 5, 1);
    EXPECT_EQ(controller.waitPublished(10000), 15u);
    ASSERT_TRUE(client->wait_for_records(5, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client->available_records(), 5u) << "chassis 52 and 53 filtered out";

    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 5);
    const Decoded expected = decoded({kA}, 0, 5);
    EXPECT_EQ(names, expected.joinedNames());
    EXPECT_EQ(names.substr(0, 8), "5101!CH1");
    EXPECT_EQ(samples, expected.samples);
    EXPECT_EQ(seconds, expected.seconds);
    EXPECT_EQ(fractions, expected.fractions);
    EXPECT_EQ(metadata, simulatedMetadataText(indices(1, 0, 5)));
}

TEST_F(ChassisData, BothReadFormsGiveWhatTheControllerEncoded)
{
    auto client = make({kA, kB});
    controller.publishChassisData({kA, kB}, 200, 6, 2);
    // As soon as both chassis have four samples, while more are coming.
    ASSERT_TRUE(client->wait_for_records(4, 10000));
    EXPECT_GE(client->available_records(), 4u);
    EXPECT_EQ(controller.waitPublished(10000), 12u);
    ASSERT_TRUE(client->wait_for_records(6, 10000));

    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    EXPECT_EQ(client->read_records(3, names, samples, seconds, fractions, metadata), 3);
    Decoded expected = decoded({kA, kB}, 0, 3);
    EXPECT_EQ(samples, expected.samples);
    EXPECT_EQ(seconds, expected.seconds);
    EXPECT_EQ(fractions, expected.fractions);
    EXPECT_EQ(names, expected.joinedNames());
    EXPECT_EQ(metadata, simulatedMetadataText(indices(2, 0, 3)));

    expected = decoded({kA, kB}, 3, 6);
    std::vector<double> samplesOut(expected.samples.size()), secondsOut(expected.seconds.size()),
        fractionsOut(expected.fractions.size());
    std::vector<char> namesOut(4096), metadataOut(16384);
    unsigned namesSize = 4096, samplesSize = static_cast<unsigned>(samplesOut.size()),
             secondsSize = static_cast<unsigned>(secondsOut.size()), fractionsSize = secondsSize,
             metadataSize = 16384;
    EXPECT_EQ(client->read_records(10, namesOut.data(), namesSize, samplesOut.data(), samplesSize,
                                   secondsOut.data(), secondsSize, fractionsOut.data(),
                                   fractionsSize, metadataOut.data(), metadataSize),
              3);
    EXPECT_EQ(samplesOut, expected.samples);
    EXPECT_EQ(secondsOut, expected.seconds);
    EXPECT_EQ(fractionsOut, expected.fractions);
    EXPECT_EQ(std::string(namesOut.data()), expected.joinedNames());
    EXPECT_EQ(namesSize, expected.joinedNames().size());
    EXPECT_EQ(std::string(metadataOut.data()), simulatedMetadataText(indices(2, 3, 6)));
    EXPECT_EQ(client->available_records(), 0u);
}

TEST_F(ChassisData, AHostThatStopsReadingKeepsABoundedQueue)
{
    auto client = make({kA}, 16);
    controller.publishChassisData({kA}, 0, 200, 1);
    EXPECT_EQ(controller.waitPublished(10000), 200u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client->dropped_count() + client->available_records() < 200 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(client->available_records(), 16u);
    EXPECT_EQ(client->dropped_count(), 184u);

    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 16);
    EXPECT_EQ(samples, decoded({kA}, 184, 200).samples) << "the newest samples are kept";
}

// A slow run ends the moment it is told to, not at its next round: the
// controller is asked for nothing else until it answers, and a controller
// that is stopped during a run leaves the domain in order.
TEST_F(ChassisData, AStoppedRunEndsAtOnceWhateverItsRate)
{
    auto client = make({kA});
    // One round every 100 s: the first goes out at once, the second not
    // within this test.
    controller.publishChassisData({kA}, 0.01, 5, 1);
    ASSERT_TRUE(client->wait_for_records(1, 10000));
    // The answer is due within the controller's answer time (15 s).
    EXPECT_NO_THROW(controller.stopPublishing());
    EXPECT_EQ(controller.waitPublished(1000), 1u);
    // Another run may start at once and ends as asked.
    controller.publishChassisData({kA}, 0, 2, 1);
    EXPECT_EQ(controller.waitPublished(10000), 2u);
    ASSERT_TRUE(client->wait_for_records(3, 10000));
}
