// A data packet's trailer can announce up to 127 associated context packets
// (a 7-bit count). However many of them a card sends before the data packet,
// up to that count, the data packet carries every one: their cold-junction
// values, their metadata, and no warning that any is missing.
#include "routingTestUtil.h"

#include "streaming/packetHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace routingTest;

class AnnouncedContext : public ::testing::TestWithParam<unsigned>
{
};

TEST_P(AnnouncedContext, EveryContextPacketTheTrailerAnnouncesIsRead)
{
    const unsigned n = GetParam();
    Rig rig;
    Ptr<DigitizerClient> cjcReader = rig.client<DigitizerClient>({id(1)});
    Ptr<DigitizerClient> reader = rig.client<DigitizerClient>({id(1)});

    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < n; ++k)
        sim::append_wire(words, cjcContext(sid(1), k % 16, static_cast<float>(k) + 0.5f, 100 + k));
    sim::VrtPacketFields data = ifData(sid(1), 0, {1 << 24});
    data.trailer = sim::VrtTrailer{0, 0, n}.word();
    sim::append_wire(words, data);
    rig.feed(words);

    std::string names, metadata, cjcNames;
    std::vector<double> samples, seconds, fractions, values, cjcSeconds, cjcFractions;
    ASSERT_EQ(cjcReader->read_records_with_cjc(1, names, samples, seconds, fractions, metadata,
                                               cjcNames, values, cjcSeconds, cjcFractions),
              1);
    EXPECT_EQ(samples, (std::vector<double>{1.0}));
    ASSERT_EQ(values.size(), n);
    for (unsigned k = 0; k < n; ++k) {
        EXPECT_EQ(values[k], k + 0.5) << "value " << k;
        EXPECT_EQ(cjcSeconds[k], 100.0 + k) << "value " << k;
    }
    EXPECT_EQ(metadata.find("WARNING"), std::string::npos) << metadata;

    ASSERT_EQ(reader->read_records(1, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(metadata.find("WARNING"), std::string::npos) << metadata;
    // One object per context packet, the last the newest.
    std::size_t objects = 0;
    for (std::size_t at = 0; (at = metadata.find("\"Reference Junction\"", at)) != std::string::npos;
         ++at)
        ++objects;
    EXPECT_EQ(objects, n);
    EXPECT_TRUE(drain(rig.errors).empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, AnnouncedContext, ::testing::Values(1u, 64u, 65u, 127u));

} // namespace
