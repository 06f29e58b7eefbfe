// A card stream of the largest data packets (size field 65535 words) over
// the socket (512-word blocks, many per packet) and a device (65536-word
// blocks, which a packet fills but for one word): every sample and time
// stamp of every record as the card sent it.
#include "cardsTestUtil.h"

namespace {

using namespace cardsTest;

struct LimitTransport
{
    const char* name;
    bool device;
    unsigned block_words;
};

void PrintTo(const LimitTransport& c, std::ostream* os) { *os << c.name; }

class LargestPackets : public ::testing::TestWithParam<LimitTransport>
{
};

TEST_P(LargestPackets, EverySampleOfEveryRecordArrives)
{
    sim::StreamSourceConfig stream = defaultStream();
    // Header, stream id, class id, both time stamps, then the samples.
    stream.samples_per_packet = 65535 - 7;
    stream.packets_per_second = 0;
    // Eight records: one read of them all outweighs the caches.
    constexpr unsigned kRecords = 8;
    stream.packet_count = 2 * kRecords;
    TempFolder folder;
    Rig rig(1, stream, GetParam().device ? "DriverSetup=preferpcieconnection=true" : "");
    if (GetParam().device) {
        const std::string device = folder.file("card101");
        rig.source(0).open_device(device);
        rig.chassis.http().setParam("slot1_1", "common/stream/pxifile", pilk::Object(device));
    }
    Ptr<DigitizerClient> client = rig.digitizer();
    rig.start();
    ASSERT_TRUE(client->wait_for_records(kRecords, 10000));
    std::vector<char> names(1024), metadata(4096);
    const unsigned per_packet = stream.samples_per_packet;
    std::vector<double> samples(std::size_t{2} * kRecords * per_packet), seconds(2 * kRecords),
        fractions(2 * kRecords);
    unsigned names_size = 1024, samples_count = static_cast<unsigned>(samples.size()),
             seconds_count = 2 * kRecords, fractions_count = 2 * kRecords, metadata_size = 4096;
    ASSERT_EQ(client->read_records(kRecords, names.data(), names_size, samples.data(),
                                   samples_count, seconds.data(), seconds_count,
                                   fractions.data(), fractions_count, metadata.data(),
                                   metadata_size),
              static_cast<int>(kRecords));
    ASSERT_EQ(samples_count, samples.size());
    ASSERT_EQ(seconds_count, 2 * kRecords);
    for (unsigned r = 0; r < kRecords; ++r)
        for (unsigned channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(testing::Message() << "record " << r << " channel " << channel);
            const std::size_t packet = r * 2 + channel;
            std::uint32_t whole = 0;
            std::uint64_t picoseconds = 0;
            sim::stream_time(stream, r, whole, picoseconds);
            EXPECT_EQ(seconds[packet], whole);
            EXPECT_DOUBLE_EQ(fractions[packet], picoseconds * 1e-12);
            unsigned wrong = 0;
            for (unsigned i = 0; i < per_packet; ++i)
                if (samples[packet * per_packet + i] !=
                    sim::stream_sample(r, channel, i) / 16777216.0)
                    ++wrong;
            EXPECT_EQ(wrong, 0u);
        }
    EXPECT_EQ(rig.insides().cards.at(0)->get_buffer().block_words(), GetParam().block_words);
    EXPECT_TRUE(drain(rig.errors()).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, LargestPackets,
                         ::testing::Values(LimitTransport{"socket", false, 512},
                                           LimitTransport{"device", true, 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
