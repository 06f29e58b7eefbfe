// Disk streaming end to end: a simulated card streams while the stream
// manager writes to a stream file; the file holds exactly the packets the
// card sent, in order, and the writer is switched on and off as the host
// asks.
#include "cardsTestUtil.h"
#include "failingThreads.h"
#include "hdfTestUtil.h"

#include <gmock/gmock.h>

namespace {

using namespace cardsTest;
using hdfTest::File;
using hdfTest::Table;

struct DiskRig : Rig
{
    static sim::StreamSourceConfig stream(std::uint64_t packets, double per_second)
    {
        sim::StreamSourceConfig config = defaultStream();
        config.packets_per_second = per_second;
        config.packet_count = packets;
        return config;
    }
    // `packets` 0: the card streams until it is stopped; the rate is over
    // all its channels.
    explicit DiskRig(std::uint64_t packets, double per_second = 2000)
        : Rig(1, stream(packets, per_second))
    {
    }

    TempFolder folder;
};

// The data table of a channel of card 101 holds round k of that channel as
// record k: stream id, count, time stamp and samples as the card sent them.
void expectRounds(const Table& table, const sim::StreamSourceConfig& config, unsigned channel,
                  std::size_t rounds)
{
    ASSERT_TRUE(table.found);
    ASSERT_EQ(table.records, rounds);
    const std::uint32_t id = sim::stream_ids(config).at(channel);
    for (std::size_t k = 0; k < rounds; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        EXPECT_EQ(table.word(k, 0) & 0xFFFFu, 7u + config.samples_per_packet);
        EXPECT_EQ((table.word(k, 0) >> 16) & 0xFu, k % 16);
        EXPECT_EQ(table.word(k, 1), id);
        std::uint32_t seconds = 0;
        std::uint64_t picoseconds = 0;
        sim::stream_time(config, k, seconds, picoseconds);
        EXPECT_EQ(table.word(k, 4), seconds);
        EXPECT_EQ((std::uint64_t{table.word(k, 5)} << 32) | table.word(k, 6), picoseconds);
        for (unsigned i = 0; i < config.samples_per_packet; ++i)
            ASSERT_EQ(static_cast<std::int32_t>(table.word(k, 7 + i)),
                      sim::stream_sample(k, channel, i))
                << "sample " << i;
    }
}

TEST(DiskStreaming, TheFileHoldsExactlyThePacketsTheCardSentInOrder)
{
    constexpr std::uint64_t kPackets = 1200;  // 600 rounds of two channels
    DiskRig rig(kPackets);
    const std::string pattern = rig.folder.file("run_%#.h5");
    rig.streams().disk_manager.filename(pattern);
    rig.streams().enable_disk_streaming();
    Ptr<DigitizerClient> client = rig.digitizer();
    rig.start();

    // Every round reached the client, so every packet passed the disk
    // writer's queue; stop() joins the readers, then the writer writes out
    // what is queued and closes its file.
    ASSERT_TRUE(client->wait_for_records(kPackets / 2, 10000));
    EXPECT_TRUE(eventually([&] { return rig.source(0).packets_sent() == kPackets; }));
    rig.streams().stop();
    EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);

    File file(rig.folder.file("run_0.h5"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.children("/"), std::vector<std::string>{"Slot 101"});
    for (unsigned channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("CH" + std::to_string(channel));
        const std::string group = "/Slot 101/CH" + std::to_string(channel);
        expectRounds(file.table(group + "/IF_MEAS_INT32"), rig.source(0).config(), channel,
                     kPackets / 2);
    }
    EXPECT_THAT(drain(rig.errors()), ::testing::IsEmpty());

    // What the host asks the writer, through the stream manager: the data
    // packets per stream, the file, and the key of a stream's data table.
    const HDFDiskSettings& writer = rig.streams().disk_manager;
    EXPECT_EQ(writer.num_streamed_records(), kPackets / 2);
    EXPECT_EQ(writer.generate_file_name(), rig.folder.file("run_0.h5"));
    vrt_packet_metadata_t metadata;
    metadata.stream_id = stream_id_t(sim::stream_ids(rig.source(0).config()).at(1));
    metadata.packet_class = 1;
    EXPECT_EQ(HDFDiskSettings::get_packet_uniqueid(metadata),
              metadata.stream_id.value | std::uint64_t{1} << 32);
}

// A card that goes away while its stream is written to disk: every round
// it sent whole before it went is in the file, exactly and in order, the
// packet it cut short is not, and the file is whole once the host stops.
struct CardLoss
{
    const char* name;
    sim::StreamFaults faults;
    bool reported;  // the loss is queued as "connection lost"
};

void PrintTo(const CardLoss& c, std::ostream* os) { *os << c.name; }

class CardGoesAway : public ::testing::TestWithParam<CardLoss>
{
};

// Whole rounds (two channels) before the card goes.
constexpr std::uint64_t kRoundsBeforeLoss = 30;

sim::StreamFaults lossAfter(bool midPacket, bool stall)
{
    sim::StreamFaults f;
    if (stall) {
        f.stall_after = 2 * kRoundsBeforeLoss;
    } else {
        f.reset_after = 2 * kRoundsBeforeLoss;
        f.reset_mid_packet = midPacket;
    }
    return f;
}

TEST_P(CardGoesAway, TheRoundsItSentBeforeAreAllInTheFile)
{
    const CardLoss& c = GetParam();
    DiskRig rig(0);
    rig.source(0).set_faults(c.faults);
    rig.streams().disk_manager.filename(rig.folder.file("loss_%#.h5"));
    rig.streams().enable_disk_streaming();
    Ptr<DigitizerClient> client = rig.digitizer();
    rig.start();

    ASSERT_TRUE(client->wait_for_records(kRoundsBeforeLoss, 10000));
    std::vector<Queued> reports;
    if (c.reported) {
        ASSERT_TRUE(eventually([&] {
            for (const Queued& q : drain(rig.errors()))
                reports.push_back(q);
            return !reports.empty();
        }));
        EXPECT_EQ(reports, (std::vector<Queued>{
                               {kNetworkError, "A network error has occurred: connection lost."}}));
    } else {
        EXPECT_TRUE(eventually(
            [&] { return rig.source(0).packets_sent() == 2 * kRoundsBeforeLoss; }));
    }
    rig.streams().stop();
    EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);

    File file(rig.folder.file("loss_0.h5"));
    ASSERT_TRUE(file.ok());
    for (unsigned channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE("CH" + std::to_string(channel));
        const std::string group = "/Slot 101/CH" + std::to_string(channel);
        expectRounds(file.table(group + "/IF_MEAS_INT32"), rig.source(0).config(), channel,
                     kRoundsBeforeLoss);
    }
    EXPECT_EQ(rig.streams().disk_manager.num_streamed_records(), kRoundsBeforeLoss);
    EXPECT_THAT(drain(rig.errors()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Losses, CardGoesAway,
    ::testing::Values(CardLoss{"resets_between_packets", lossAfter(false, false), true},
                      CardLoss{"resets_inside_a_packet", lossAfter(true, false), true},
                      CardLoss{"stops_sending_and_stays_connected", lossAfter(false, true), false}),
    [](const ::testing::TestParamInfo<CardLoss>& info) { return info.param.name; });

TEST(DiskStreaming, EnablingTwiceLeavesOneWriterAndDisablingEndsIt)
{
    DiskRig rig(0);
    rig.streams().disk_manager.filename(rig.folder.file("twice_%#.h5"));
    const int before = threadCount();
    rig.streams().enable_disk_streaming();
    rig.streams().enable_disk_streaming();
    EXPECT_EQ(threadCountSettles(before + 1), before + 1);
    rig.start();
    EXPECT_EQ(threadCountSettles(before + 2), before + 2);  // and the card's reader

    rig.streams().disable_disk_streaming();
    EXPECT_EQ(threadCountSettles(before + 1), before + 1);
    EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);
    EXPECT_FALSE(rig.insides().disk_manager.is_enabled());
    rig.streams().disable_disk_streaming();  // again: nothing to end

    // On again after a stop: a new run, a file of its own.
    rig.streams().stop();
    rig.streams().disk_manager.filename(rig.folder.file("again_%#.h5"));
    rig.streams().enable_disk_streaming();
    EXPECT_TRUE(eventually([&] { return rig.insides().disk_manager.has_file(); }));
    rig.streams().stop();
    const File again(rig.folder.file("again_0.h5"));
    EXPECT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(threadCountSettles(before), before);
    EXPECT_THAT(drain(rig.errors()), ::testing::IsEmpty());
}

// Disk streaming switched off as soon as it is on, again and again, while a
// card streams fast: a writer stopped before its first file writes what was
// queued at the stop, and with nothing queued it makes no file; either way
// the packets that come in while it ends are not the file's, and no loss is
// reported for them.
TEST(DiskStreaming, SwitchedOffAtOnceItReportsNoLossForPacketsThatCameAfterTheStop)
{
    DiskRig rig(0, 20000);
    rig.streams().disk_manager.filename(rig.folder.file("brief_%#.h5"));
    rig.start();
    Ptr<DigitizerClient> client = rig.digitizer(0);
    ASSERT_TRUE(client->wait_for_records(1, 5000));
    for (int round = 0; round < 200; ++round) {
        rig.streams().enable_disk_streaming();
        rig.streams().disable_disk_streaming();
    }
    rig.streams().stop();
    EXPECT_THAT(drain(rig.errors()), ::testing::IsEmpty());
}

// A writer thread that cannot be started leaves disk streaming off, whether
// it was to be the first writer or to take over from a running one: never
// switched on with no writer, taking in packets none will write. With
// threads to spare again, disk streaming comes on as asked.
TEST(DiskStreaming, AWriterThatCannotStartLeavesDiskStreamingOff)
{
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "a writer running" : "the first writer");
        DiskRig rig(0);
        rig.streams().disk_manager.filename(rig.folder.file("nothread_%#.h5"));
        if (running)
            rig.streams().enable_disk_streaming();
        bool refused = false;
        {
            failingThreads::Limit limit(0);
            try {
                rig.streams().enable_disk_streaming();
            } catch (const std::exception&) {
                refused = true;
            }
        }
        EXPECT_TRUE(refused);
        EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);
        EXPECT_FALSE(rig.insides().disk_manager.is_enabled());

        rig.streams().enable_disk_streaming();
        EXPECT_TRUE(rig.insides().disk_manager.is_enabled());
        EXPECT_TRUE(eventually([&] { return rig.insides().disk_manager.has_file(); }));
        rig.streams().stop();
    }
}

TEST(DiskStreaming, AResetSwitchesDiskStreamingOffAndForgetsThePattern)
{
    DiskRig rig(0);
    rig.streams().disk_manager.filename(rig.folder.file("reset_%#.h5"));
    rig.streams().enable_disk_streaming();
    rig.start();
    EXPECT_TRUE(eventually([&] { return rig.insides().disk_manager.has_file(); }));
    rig.streams().reset();
    EXPECT_EQ(rig.insides().disk_thread.load(), nullptr);
    EXPECT_FALSE(rig.insides().disk_manager.is_enabled());
    EXPECT_TRUE(rig.streams().is_connected());
    // Without a pattern a new run accepts nothing.
    rig.streams().enable_disk_streaming();
    EXPECT_FALSE(rig.insides().disk_manager.is_enabled());
    rig.streams().stop();
}

} // namespace
