// Client reads of records whose packets are at the edges of what a card
// may send.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace routingTest;

// A data packet without samples (the size field is just its prologue) is a
// packet like any other: read into vectors that have no storage yet, as into
// vectors that have, it gives its name and time stamps and no samples.
TEST(ClientReadsEmptyPayload, VectorFormReadsADataPacketWithoutSamples)
{
    for (const bool storage : {false, true}) {
        SCOPED_TRACE(storage ? "vectors with storage" : "vectors without storage");
        Rig rig;
        Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
        rig.feed({ifContext(sid(1), 0), ifData(sid(1), 0, {}, 100, 500000000000ULL)});
        rig.feed({ifContext(sid(1), 1), ifData(sid(1), 1, {1 << 23}, 101)});
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        if (storage) {
            samples.reserve(4);
            seconds.reserve(4);
            fractions.reserve(4);
        }
        int read = -1;
        EXPECT_NO_THROW(
            read = client->read_records(1, names, samples, seconds, fractions, metadata));
        EXPECT_EQ(read, 1);
        EXPECT_EQ(names, "103!CH1");
        EXPECT_TRUE(samples.empty());
        EXPECT_EQ(seconds, (std::vector<double>{100}));
        EXPECT_EQ(fractions, (std::vector<double>{0.5}));
        // The next record is read after it as usual.
        EXPECT_EQ(client->read_records(1, names, samples, seconds, fractions, metadata), 1);
        EXPECT_EQ(samples, (std::vector<double>{0.5}));
        EXPECT_EQ(client->record_count(), 0u);
        EXPECT_TRUE(drain(rig.errors).empty());
    }
}

// The same in the pointer form: a caller with no room for samples (and no
// buffer for them) reads the records that have none.
TEST(ClientReadsEmptyPayload, PointerFormReadsADataPacketWithoutSamplesIntoNoSampleBuffer)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    rig.feed({ifContext(sid(1), 0), ifData(sid(1), 0, {}, 100)});
    rig.feed({ifContext(sid(1), 1), ifData(sid(1), 1, {1 << 23}, 101)});
    std::vector<char> names(64, 'x'), metadata(256, 'x');
    double seconds[2] = {-1, -1}, fractions[2] = {-1, -1};
    unsigned namesSize = 64, samplesCount = 0, secondsCount = 2, fractionsCount = 2,
             metadataSize = 256;
    int read = -1;
    EXPECT_NO_THROW(read = client->read_records(2, names.data(), namesSize, nullptr, samplesCount,
                                                seconds, secondsCount, fractions,
                                                fractionsCount, metadata.data(), metadataSize));
    // The record with a sample stays queued: there is no room for it.
    EXPECT_EQ(read, 1);
    EXPECT_EQ(std::string(names.data()), "103!CH1");
    EXPECT_EQ(samplesCount, 0u);
    EXPECT_EQ(secondsCount, 1u);
    EXPECT_EQ(seconds[0], 100);
    EXPECT_EQ(client->record_count(), 1u);
    EXPECT_TRUE(drain(rig.errors).empty());
}

} // namespace
