// IF context packets whose class id names the measurement info class: their
// indicator bits mean the IF fields (bit 27 an RF reference frequency, bit
// 24 a reference level), not the extension fields of that class (unit word,
// cold-junction value). Such a packet must not make samples raw nor pass as
// a cold-junction value.

#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace routingTest;

sim::VrtPacketFields ifContextOfClass3(std::uint32_t stream, unsigned count,
                                       const sim::VrtIfContext& fields)
{
    return classed(4, stream, count, 1, 3, fields.words());
}

TEST(IfContextOfMeasurementClass, AnRfReferenceFrequencyLeavesSamplesScaled)
{
    sim::VrtIfContext fields;
    fields.rf_reference_frequency = 5;
    fields.sample_rate = 1000LL << 20;
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(2)});
    Ptr<DigitizerClient> other = rig.client<DigitizerClient>({id(1)});
    rig.feed({ifContextOfClass3(sid(2), 0, fields), ifData(sid(2), 0, {1 << 24, -(1 << 23)}),
              ifContext(sid(1), 0), ifData(sid(1), 0, {1 << 24})});

    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    ASSERT_EQ(client->read_records(10, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(samples, (std::vector<double>{1.0, -0.5}));
    EXPECT_EQ(metadata, R"([[{"Sample Rate": 1000.0}]])");
    // Nor is any other stream of the manager read raw afterwards.
    EXPECT_FALSE(rig.streams.raw_data_flag.load());
    ASSERT_EQ(other->read_records(10, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(samples, (std::vector<double>{1.0}));
}

TEST(IfContextOfMeasurementClass, AReferenceLevelIsNoColdJunctionValue)
{
    sim::VrtIfContext fields;
    fields.reference_level = 128;  // 2.0
    const std::string expected = R"([[{"Reference Level": 2.0}]])";
    for (bool pointerForm : {false, true}) {
        SCOPED_TRACE(pointerForm ? "pointer form" : "vector form");
        Rig rig;
        Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(2)});
        rig.feed({ifContextOfClass3(sid(2), 0, fields), ifData(sid(2), 0, {1 << 24})});
        if (!pointerForm) {
            std::string names, metadata, cjcNames;
            std::vector<double> samples, seconds, fractions, cjcValues, cjcSeconds, cjcFractions;
            ASSERT_EQ(client->read_records_with_cjc(10, names, samples, seconds, fractions,
                                                    metadata, cjcNames, cjcValues, cjcSeconds,
                                                    cjcFractions),
                      1);
            EXPECT_EQ(metadata, expected);
            EXPECT_EQ(cjcNames, "");
            EXPECT_TRUE(cjcValues.empty());
            EXPECT_TRUE(cjcSeconds.empty());
            continue;
        }
        PointerBuffers b(2, 1, 256);
        ASSERT_EQ(b.readCjc(*client, 10), 1);
        EXPECT_EQ(PointerBuffers::text(b.metadata), expected);
        EXPECT_EQ(b.cjcCount, 0u);
        EXPECT_EQ(b.cjcNamesSize, 0u);
    }
}

} // namespace
