// The disk writer: queueing, batches through the staging buffer, record
// order, stream group names, file rotation and its limit, the error budget,
// bounded queues, stopping and restarting the writer.
#include "streaming/HDFDiskManager.h"

#include "streaming/hdfTestUtil.h"
#include "childProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct HDFDiskManagerAccess
{
    // The writer's count of passes in the current file, set as if the run
    // had gone on for days; under the file lock, which the writer holds for
    // a pass.
    static void set_file_passes(HDFDiskManager& disk, int passes)
    {
        std::lock_guard<std::mutex> lock(disk.file_mutex);
        disk.file_passes.store(passes);
    }
    // The run's count of data packets, set as if it had gone on for days.
    static void set_data_packet_count(HDFDiskManager& disk, std::uint64_t count)
    {
        std::lock_guard<std::mutex> lock(disk.file_mutex);
        disk.data_packet_count.store(count);
    }
    // Everything appended to the open file is written out.
    static bool written_out(const HDFDiskManager& disk)
    {
        return !disk.appended_since_write_out.load();
    }
};

namespace {

using namespace hdfTest;

const std::uint32_t kCh1 = sim::stream_id(1, 2, 1);

// What the writer queues, once, for the packets it refuses for their size.
const std::vector<Queued> kSizeRefused{
    {kInvalidFrame, "The device returned an invalid VRT data frame: Packet size is corrupted or "
                    "invalid"}};

// The first measurement word of a class-3 record: the mark meas_info put
// there (word 8 of the packet: 7 prologue words, then the indicator word).
std::uint32_t mark_of(const Table& t, std::size_t i)
{
    return t.word(i, 8);
}

TEST(DiskNames, FileNumberTakesTheFirstMarkOrGoesBeforeTheExtension)
{
    struct Row
    {
        const char* pattern;
        int index;
        const char* name;
    };
    for (const Row& r : {Row{"run_%#.h5", 0, "run_0.h5"}, Row{"run_%#.h5", 12, "run_12.h5"},
                         Row{"%#_%#", 0, "0_%#"}, Row{"/data/%#/x.h5", 3, "/data/3/x.h5"},
                         // Without the mark, later files do not re-create the first.
                         Row{"run.h5", 0, "run.h5"}, Row{"run.h5", 2, "run_2.h5"},
                         Row{"/a.b/run", 1, "/a.b/run_1"}, Row{"/tmp/.h5", 1, "/tmp/.h5_1"}})
        EXPECT_EQ(HDFDiskManager::file_name(r.pattern, r.index), r.name)
            << r.pattern << " " << r.index;
}

TEST(DiskNames, UniqueKeyIsStreamIdAndClass)
{
    vrt_packet_metadata_t m;
    m.stream_id = stream_id_t(0x80010203u);
    m.packet_class = 13;
    EXPECT_EQ(HDFDiskManager::get_packet_uniqueid(m), 0x80010203u + (13ull << 32));
    m.packet_class = 2;
    EXPECT_EQ(HDFDiskManager::get_packet_uniqueid(m), 0x80010203u + (2ull << 32));
}

using DiskWriter = DiskFixture;

TEST_F(DiskWriter, NothingIsQueuedWhileDisabledOrWithoutPattern)
{
    disk->push(packets.data(int_data(kCh1, 4)));
    EXPECT_EQ(disk->pending_packets(), 0u);
    EXPECT_EQ(disk->num_streamed_records(), 0u);

    disk->filename("");
    disk->enable();
    EXPECT_FALSE(disk->is_enabled());
    disk->push(packets.data(int_data(kCh1, 4)));
    EXPECT_EQ(disk->pending_packets(), 0u);
    // The writer thread ends at once.
    WriterThread writer(*disk);
    EXPECT_TRUE(writer.ends_within(std::chrono::seconds(5)));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(DiskWriter, StreamedRecordsCountDataPacketsPerStream)
{
    start("count_%#.h5");
    for (int i = 0; i < 100; ++i)
        disk->push(packets.data(int_data(sim::stream_id(1, 2, 1 + i % 3), 4, i),
                                {meas_info(sim::stream_id(1, 2, 1 + i % 3), 20)}));
    // 100 data packets on 3 streams; context packets are not records.
    EXPECT_EQ(disk->num_streamed_records(), 33u);
    // A run of days goes past 2^32 data packets, and the count goes on.
    HDFDiskManagerAccess::set_data_packet_count(*disk, (std::uint64_t{1} << 32) - 2);
    for (int i = 0; i < 6; ++i)
        disk->push(packets.data(int_data(sim::stream_id(1, 2, 1 + i % 3), 4, i)));
    EXPECT_EQ(disk->num_streamed_records(), ((std::uint64_t{1} << 32) + 4) / 3);
    // A new run starts the count afresh.
    disk->enable();
    EXPECT_EQ(disk->num_streamed_records(), 0u);
    EXPECT_EQ(disk->pending_packets(), 0u);
}

// 2000 packets of one stream and class waiting at once: a pass stages 1927
// records of 136 words (1,048,288 bytes); the next packet leads the next
// pass, so the records keep the order they came in.
TEST_F(DiskWriter, BatchesFillTheStagingBufferAndKeepArrivalOrder)
{
    start("order_%#.h5");
    disk->max_records(1);  // one pass per file
    for (std::uint32_t i = 0; i < 2000; ++i)
        disk->push(packets.data(int_data(kCh1, 4), {meas_info(kCh1, 20, i)}));
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    File first(dir.file("order_0.h5"));
    Table a = first.table("/Slot 102/CH1/EX_MEAS_INFO");
    ASSERT_EQ(a.records, 1927u);
    File second(dir.file("order_1.h5"));
    Table b = second.table("/Slot 102/CH1/EX_MEAS_INFO");
    ASSERT_EQ(b.records, 73u);
    for (std::uint32_t i = 0; i < 2000; ++i)
        ASSERT_EQ(i < 1927 ? mark_of(a, i) : mark_of(b, i - 1927), i) << i;
    // Stored records: the 20 packet words, then zeros.
    EXPECT_EQ(b.record(72), record_of(meas_info(kCh1, 20, 1999), 136));
    // The data packets went to their own table in the same passes.
    EXPECT_EQ(first.table("/Slot 102/CH1/IF_MEAS_INT32").records +
                  second.table("/Slot 102/CH1/IF_MEAS_INT32").records,
              2000u);
    EXPECT_TRUE(drain_queues(errors).empty());
}

// A stream that comes in slowly and then fast: however its waiting records
// were gathered, a pass writes as many of them as fit in 1 MiB, in order,
// and the next pass goes on from the first record left.
TEST_F(DiskWriter, AStreamThatSpeedsUpStillFillsItsBatches)
{
    start("speed_%#.h5");
    disk->max_records(1);  // one pass per file
    {
        WriterThread writer(*disk);
        disk->push(packets.data(int_data(kCh1, 4), {meas_info(kCh1, 20, 0)}));
        ASSERT_TRUE(written());
    }
    for (std::uint32_t i = 1; i <= 2000; ++i)
        disk->push(packets.data(int_data(kCh1, 4), {meas_info(kCh1, 20, i)}));
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    // The files of the passes, in order (a stopped writer may leave an
    // empty one behind).
    std::vector<Table> passes;
    for (int n = 0; std::filesystem::exists(dir.file("speed_" + std::to_string(n) + ".h5")); ++n) {
        Table t = File(dir.file("speed_" + std::to_string(n) + ".h5")).table(
            "/Slot 102/CH1/EX_MEAS_INFO");
        if (t.found)
            passes.push_back(std::move(t));
    }
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_EQ(passes[0].records, 1u);
    EXPECT_EQ(passes[1].records, 1927u);
    EXPECT_EQ(passes[2].records, 73u);
    std::uint32_t mark = 0;
    for (const Table& t : passes)
        for (std::size_t i = 0; i < t.records; ++i, ++mark)
            ASSERT_EQ(mark_of(t, i), mark);
    EXPECT_EQ(passes[2].record(72), record_of(meas_info(kCh1, 20, 2000), 136));
    EXPECT_TRUE(drain_queues(errors).empty());
}

// A stream whose packet size changes: the table keeps the record size of
// its first packet; a shorter packet is stored whole and zero-padded, a
// longer one cannot be and is refused once with the size error.
TEST_F(DiskWriter, PacketsOfDifferingSizeAreNotWrittenAtTheWrongSize)
{
    start("sizes_%#.h5");
    const std::vector<sim::VrtPacketFields> sent = {int_data(kCh1, 92, 0), int_data(kCh1, 52, 1),
                                                    int_data(kCh1, 132, 2), int_data(kCh1, 92, 3),
                                                    int_data(kCh1, 200, 4)};
    for (const auto& f : sent)
        disk->push(packets.data(f));
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    Table t = File(dir.file("sizes_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_EQ(t.record_bytes, 400u);
    ASSERT_EQ(t.records, 3u);
    EXPECT_EQ(t.record(0), record_of(sent[0], 100));
    EXPECT_EQ(t.record(1), record_of(sent[1], 100));
    EXPECT_EQ(t.record(2), record_of(sent[3], 100));
    EXPECT_EQ(drain_queues(errors), kSizeRefused);
}

// A data packet of 8 words or fewer leaves no room for a sample member of
// its own, but a table that a longer packet of its stream and class made
// holds it zero-padded like any shorter packet: the file keeps what the
// clients get. Only a short packet that would make the table is refused,
// once per stream, with the size error; no group is made for it.
TEST_F(DiskWriter, ShortDataPacketsGoIntoATableALongerPacketMade)
{
    start("short_%#.h5");
    const std::uint32_t dio = sim::stream_id(1, 2, 1, 0, true);
    const std::uint32_t ext = sim::stream_id(1, 2, 2);
    const std::uint32_t late = sim::stream_id(1, 2, 3);
    const auto float_data = [](std::uint32_t stream, std::vector<std::uint32_t> words) {
        return streamTest::dataOf(3, stream, 1, 13, std::move(words));
    };
    const auto bare_data = [](std::uint32_t stream, std::vector<std::int32_t> values) {
        return streamTest::dataOf(1, stream, 1, 1, sim::int_samples(values));
    };
    const std::vector<sim::VrtPacketFields> sent = {
        int_data(dio, 4, 10),                   // 12 words: the table's records
        bare_data(dio, {1, 2, 3, 4}),           // 8 words
        float_data(ext, {1, 2, 3, 4, 5, 6}),    // 10 words
        float_data(ext, {7, 8, 9}),             // 7 words
        bare_data(late, {5}),                   // 5 words: no table yet
        bare_data(late, {6}),
        int_data(late, 2, 20),                  // 10 words
        bare_data(late, {7, 8}),                // 6 words
    };
    for (const auto& f : sent)
        disk->push(packets.data(f));
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    File f(dir.file("short_0.h5"));
    EXPECT_EQ(f.children("/Slot 102"), (std::vector<std::string>{"CH2", "CH3", "DIO"}));
    const Table d = f.table("/Slot 102/DIO/IF_MEAS_INT32");
    ASSERT_EQ(d.records, 2u);
    EXPECT_EQ(d.record(0), record_of(sent[0], 12));
    EXPECT_EQ(d.record(1), record_of(sent[1], 12));
    const Table e = f.table("/Slot 102/CH2/IF_MEAS_FLOAT32");
    ASSERT_EQ(e.records, 2u);
    EXPECT_EQ(e.record(0), record_of(sent[2], 10));
    EXPECT_EQ(e.record(1), record_of(sent[3], 10));
    const Table l = f.table("/Slot 102/CH3/IF_MEAS_INT32");
    ASSERT_EQ(l.records, 2u);
    EXPECT_EQ(l.record(0), record_of(sent[6], 10));
    EXPECT_EQ(l.record(1), record_of(sent[7], 10));
    EXPECT_EQ(drain_queues(errors), kSizeRefused);
}

// The next file makes its tables anew: a short packet that comes first
// there would make its stream's table, and is refused.
TEST_F(DiskWriter, AShortPacketFirstInTheNextFileIsRefused)
{
    start("next_%#.h5");
    disk->max_records(1);  // one pass per file
    const sim::VrtPacketFields longer = int_data(kCh1, 4, 10);
    const sim::VrtPacketFields shorter =
        streamTest::dataOf(1, kCh1, 1, 1, sim::int_samples({1, 2, 3}));
    {
        WriterThread writer(*disk);
        disk->push(packets.data(longer));
        ASSERT_TRUE(written());
        disk->push(packets.data(shorter));
        ASSERT_TRUE(written());
        disk->push(packets.data(longer));
        ASSERT_TRUE(written());
    }
    EXPECT_EQ(File(dir.file("next_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32").records, 1u);
    EXPECT_TRUE(File(dir.file("next_1.h5")).children("/").empty());
    EXPECT_EQ(File(dir.file("next_2.h5")).table("/Slot 102/CH1/IF_MEAS_INT32").records, 1u);
    EXPECT_EQ(drain_queues(errors), kSizeRefused);
}

// Streams that the naming gives one name get distinct groups, in order of
// first appearance; the names hold in every file of the run.
TEST_F(DiskWriter, StreamGroupsNamedOncePerRun)
{
    start("names_%#.h5");
    disk->max_records(1);
    const std::uint32_t dio2 = sim::stream_id(1, 2, 2, 0, true);
    const std::uint32_t dio1 = sim::stream_id(1, 2, 1, 0, true);
    const std::uint32_t tach40 = sim::stream_id(1, 2, 40);
    const std::uint32_t tach10 = sim::stream_id(1, 2, 10);
    auto mfunc = [](std::uint32_t stream) {
        sim::VrtMfuncInfo info;
        info.record_count = 1;
        return streamTest::extContext(8, 12, stream, info.words());
    };
    auto round = [&] {
        disk->push(packets.data(int_data(dio2, 4)));
        disk->push(packets.data(int_data(dio1, 4)));
        disk->push(packets.event({mfunc(tach40)}));
        disk->push(packets.event({mfunc(tach10)}));
        disk->push(packets.data(int_data(sim::stream_id(0, 5, 3, 2), 4)));
    };
    // The first round waits for the writer: its first pass takes it whole
    // into file 0. The second may spread over the next files.
    round();
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
        round();
        ASSERT_TRUE(written());
    }
    const std::map<std::string, std::pair<std::string, std::uint32_t>> expected = {
        {"DIO", {"IF_MEAS_INT32", dio2}},
        {"DIO_2", {"IF_MEAS_INT32", dio1}},
        {"TACH0", {"MULTIFUNCTION_INFO", tach40}},
        {"TACH0_2", {"MULTIFUNCTION_INFO", tach10}}};
    std::set<std::string> later;
    for (int n = 0; std::filesystem::exists(dir.file("names_" + std::to_string(n) + ".h5")); ++n) {
        SCOPED_TRACE(n);
        File f(dir.file("names_" + std::to_string(n) + ".h5"));
        const std::vector<std::string> groups = f.children("/Slot 102");
        if (n == 0) {
            EXPECT_EQ(groups, (std::vector<std::string>{"DIO", "DIO_2", "TACH0", "TACH0_2"}));
        }
        for (const std::string& g : groups) {
            auto e = expected.find(g);
            ASSERT_NE(e, expected.end()) << g;
            Table t = f.table("/Slot 102/" + g + "/" + e->second.first);
            ASSERT_EQ(t.records, 1u) << g;
            EXPECT_EQ(t.word(0, 1), e->second.second) << g;
            if (n > 0)
                later.insert(g);
        }
    }
    EXPECT_EQ(later.size(), 4u);
    EXPECT_EQ(File(dir.file("names_0.h5")).table("/Slot 5/CH3.2/IF_MEAS_INT32").records, 1u);
    EXPECT_TRUE(drain_queues(errors).empty());
}

// A context-only event is its last context packet; pushed once per record
// it makes, it is still written once.
TEST_F(DiskWriter, AnEventPushedForSeveralRecordsIsWrittenOnce)
{
    start("event_%#.h5");
    sim::VrtMfuncInfo info;
    info.record_count = 3;
    DataPtr event = packets.event({meas_info(kCh1, 20, 5), streamTest::extContext(
                                                               8, 12, sim::stream_id(1, 2, 0),
                                                               info.words())});
    for (int i = 0; i < 3; ++i)
        disk->push(event);
    // A later packet of the same stream and class is a packet of its own.
    disk->push(packets.data(int_data(kCh1, 4), {meas_info(kCh1, 20, 6)}));
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    File f(dir.file("event_0.h5"));
    Table meas = f.table("/Slot 102/CH1/EX_MEAS_INFO");
    ASSERT_EQ(meas.records, 2u);
    EXPECT_EQ(mark_of(meas, 0), 5u);
    EXPECT_EQ(mark_of(meas, 1), 6u);
    EXPECT_EQ(f.table("/Slot 102/MfuncInfo/MULTIFUNCTION_INFO").records, 1u);
    EXPECT_EQ(disk->num_streamed_records(), 1u);  // one mfunc event and one data packet, 2 streams
}

// Queued packets are copies: once a quiet stream's packets are written and
// their holders let go, no card block stays in use for them, not even for
// the last packet of each stream and class (which a repeated push is told
// from). And a new packet that takes the place in memory of one just let go
// is a packet of its own.
TEST_F(DiskWriter, AQuietStreamHoldsNoCardBlock)
{
    start("quiet_%#.h5");
    std::vector<boost::intrusive_ptr<BlockHandle>> blocks;
    auto hold_blocks = [&](const DescriptorPtr& d) {
        ASSERT_TRUE(d->spans);
        for (const auto& span : *d->spans)
            blocks.push_back(span->block);
    };
    {
        DataPtr data = packets.data(int_data(kCh1, 4), {meas_info(kCh1, 20, 1)});
        sim::VrtMfuncInfo info;
        info.record_count = 2;
        DataPtr event = packets.event({streamTest::extContext(8, 12, sim::stream_id(1, 2, 0),
                                                              info.words())});
        for (const DataPtr& p : {data, event}) {
            hold_blocks(p->descriptor);
            for (const auto& c : p->context_packets)
                hold_blocks(c->descriptor);
        }
        disk->push(data);
        disk->push(event);
        disk->push(event);
    }
    // Packets made and let go one by one, each possibly where the last was.
    for (std::uint32_t i = 2; i < 40; ++i)
        disk->push(packets.data(int_data(kCh1, 4), {meas_info(kCh1, 20, i)}));
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
        // The streams are quiet now and the writer keeps running.
        for (const auto& block : blocks)
            EXPECT_EQ(block->in_use(), 0);
    }
    File f(dir.file("quiet_0.h5"));
    Table meas = f.table("/Slot 102/CH1/EX_MEAS_INFO");
    ASSERT_EQ(meas.records, 39u);
    for (std::uint32_t i = 0; i < 39; ++i)
        EXPECT_EQ(mark_of(meas, i), i + 1) << i;
    EXPECT_EQ(f.table("/Slot 102/MfuncInfo/MULTIFUNCTION_INFO").records, 1u);
}

// 600 packets of 30 samples in turn on CH1-CH4 of card 102, each packet's
// first sample its number.
void pushFourChannels(HDFDiskManager& disk, PacketSource& packets)
{
    for (std::uint32_t i = 0; i < 600; ++i)
        disk.push(packets.data(int_data(sim::stream_id(1, 2, 1 + i % 4), 30, static_cast<int>(i))));
}

// The file holds all of pushFourChannels: 150 records a channel, in order.
void expectFourChannels(const File& f)
{
    for (unsigned ch = 1; ch <= 4; ++ch) {
        Table t = f.table("/Slot 102/CH" + std::to_string(ch) + "/IF_MEAS_INT32");
        ASSERT_EQ(t.records, 150u) << ch;
        for (std::size_t i = 0; i < t.records; ++i)
            ASSERT_EQ(t.word(i, 7), ch - 1 + 4 * i) << ch << " " << i;  // first sample
    }
}

// Stopping the writer writes out what was queued, then closes the file.
TEST_F(DiskWriter, StoppingWritesOutWhatWasQueued)
{
    start("stop_%#.h5");
    {
        WriterThread writer(*disk);
        pushFourChannels(*disk, packets);
    }
    EXPECT_EQ(disk->pending_packets(), 0u);
    expectFourChannels(File(dir.file("stop_0.h5")));
}

// A host killed while it streams to disk (a crash, SIGKILL) leaves a file
// that opens and holds every record written out before: the writer writes
// its file out while records come, not only when it closes it. (Before, a
// killed host's file did not open at all: every record of it was lost.)
TEST_F(DiskWriter, AHostKilledWhileItWritesLeavesAFileWithWhatWasWrittenOut)
{
    disk->set_write_out_interval(std::chrono::milliseconds(50));
    start("killed_%#.h5");
    childProcess::Child host([&](childProcess::Report&) {
        WriterThread writer(*disk);
        pushFourChannels(*disk, packets);
        if (!written() || !eventually([&] { return HDFDiskManagerAccess::written_out(*disk); }))
            return 3;
        // The writer goes on waiting for more, its file open.
        raise(SIGKILL);
        return 4;
    });
    ASSERT_GE(host.pid(), 0);
    const childProcess::Ending ending = host.await(std::chrono::seconds(60));
    ASSERT_TRUE(ending.ended) << "the host did not end";
    ASSERT_TRUE(WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == SIGKILL)
        << "the host did not see its records written out (status " << ending.status << ")";
    expectFourChannels(File(dir.file("killed_0.h5")));
}

// A host that ends with exit() (or returns from main) while its recording
// runs, the writer thread still appending: the library's exit handlers run
// while the writer works. The file must open and hold only whole, correct
// records, in order; those still queued may be missing. The exit comes from
// the host's main thread or from another of its threads, with packets
// still coming.
TEST_F(DiskWriter, AHostThatExitsWhileItWritesLeavesOnlyWholeRecords)
{
    constexpr unsigned kSamples = 100;
    struct Case
    {
        const char* name;
        bool from_worker;
    };
    for (const Case& c : {Case{"main", false}, Case{"worker", true}}) {
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            const std::string pattern = std::string("exit_") + c.name + std::to_string(round) + "_%#.h5";
            start(pattern);
            childProcess::Child host([&](childProcess::Report&) {
                // Never stopped or joined: the host ends inside this block,
                // whose objects are never destroyed.
                WriterThread writer(*disk);
                std::atomic<std::uint32_t> pushed{0};
                std::thread feeder([&] {
                    PacketSource source;
                    for (std::uint32_t i = 0;; ++i) {
                        disk->push(source.data(int_data(kCh1, kSamples, static_cast<int>(i), i)));
                        pushed.store(i + 1);
                    }
                });
                // Exit once the writer has appended some and has a good
                // deal left to append.
                if (!eventually([&] {
                        return pushed.load() > 20000 && disk->pending_packets() + 1000 < pushed.load();
                    }))
                    return 3;
                if (c.from_worker) {
                    std::thread ender([] { std::exit(0); });
                    for (;;)
                        pause();
                }
                std::exit(0);
            });
            ASSERT_GE(host.pid(), 0);
            const childProcess::Ending ending = host.await(std::chrono::seconds(60));
            ASSERT_TRUE(ending.ended) << "the host hung at exit";
            ASSERT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0)
                << "status " << ending.status;
            File f(dir.file(HDFDiskManager::file_name(pattern, 0)));
            ASSERT_TRUE(f.ok());
            Table t = f.table("/Slot 102/CH1/IF_MEAS_INT32");
            ASSERT_TRUE(t.found);
            std::size_t wrong = 0;
            std::size_t first_wrong = 0;
            for (std::size_t i = 0; i < t.records; ++i) {
                const auto i32 = static_cast<std::uint32_t>(i);
                const std::vector<unsigned char> expected = record_of(
                    int_data(kCh1, kSamples, static_cast<int>(i32), i32), unsigned(t.record_bytes / 4));
                if (std::memcmp(expected.data(), t.bytes.data() + i * t.record_bytes, t.record_bytes) != 0 &&
                    wrong++ == 0)
                    first_wrong = i;
            }
            EXPECT_EQ(wrong, 0u) << "of " << t.records << " records; the first at " << first_wrong;
        }
    }
}

// A stop that comes while a pass lays records out again (a stream whose
// packets change size) loses none of them: what the pass had gathered is
// written with the rest of what was queued. The stop comes as soon as the
// first pass is in the table, when the second is being gathered.
TEST_F(DiskWriter, AStopWhileAPassGathersLosesNothing)
{
    constexpr std::uint32_t kPackets = 4000;  // about three passes of 800-byte records
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "gather" + std::to_string(round) + "_%#.h5";
        start(name);
        for (std::uint32_t i = 0; i < kPackets; ++i)
            disk->push(packets.data(int_data(kCh1, i % 2 ? 92 : 192, static_cast<int>(i))));
        {
            WriterThread writer(*disk);
            // Watched closely: a sleep would let the writer finish its pass.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (disk->pending_packets() == kPackets && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            ASSERT_LT(disk->pending_packets(), kPackets);
        }
        EXPECT_EQ(disk->pending_packets(), 0u);
        Table t = File(dir.file(HDFDiskManager::file_name(name, 0))).table(
            "/Slot 102/CH1/IF_MEAS_INT32");
        ASSERT_EQ(t.records, kPackets);
        for (std::size_t i = 0; i < t.records; ++i)
            ASSERT_EQ(t.word(i, 7), i) << i;  // first sample
    }
    EXPECT_TRUE(drain_queues(errors).empty());
}

// With `max_records` 3 and `file_count` 2, files 0, 1 and 2 get three passes
// each; every later pass still appends to file 2 and reports the limit; the
// tenth report spends the error budget: the file is closed, the writer
// disabled and its thread ends.
TEST_F(DiskWriter, RotationAndTheFileLimit)
{
    start("run_%#.h5");
    disk->max_records(3);
    disk->file_count(2);
    WriterThread writer(*disk);
    auto onePass = [&](int i) {
        disk->push(packets.data(int_data(kCh1, 4, i)));
        return written();
    };
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(onePass(i));
    EXPECT_EQ(disk->current_file_name(), dir.file("run_2.h5"));
    for (int i = 9; i < 18; ++i)
        ASSERT_TRUE(onePass(i));
    EXPECT_TRUE(writer.ends_within(std::chrono::seconds(10)));
    EXPECT_FALSE(disk->is_enabled());
    disk->push(packets.data(int_data(kCh1, 4)));
    EXPECT_EQ(disk->pending_packets(), 0u);

    std::vector<Queued> queued = drain_queues(errors);
    EXPECT_EQ(queued, std::vector<Queued>(10, Queued{kOutOfMemory, "Could not allocate necessary memory."}));
    const std::vector<std::size_t> expected = {3, 3, 12};
    int first = 0;
    for (int n = 0; n < 3; ++n) {
        Table t = File(dir.file("run_" + std::to_string(n) + ".h5")).table(
            "/Slot 102/CH1/IF_MEAS_INT32");
        ASSERT_EQ(t.records, expected[static_cast<std::size_t>(n)]) << n;
        for (std::size_t i = 0; i < t.records; ++i)
            EXPECT_EQ(t.word(i, 7), static_cast<std::uint32_t>(first + static_cast<int>(i)));
        first += static_cast<int>(t.records);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("run_3.h5")));
}

// A run with one file counts its writer's passes all along: a pass a packet
// at tens of thousands of packets a second is 2^31 passes within days. Past
// that the count must not wrap negative, or rotation switched on then would
// wait as many passes again before the file moved on.
TEST_F(DiskWriter, RotationSwitchedOnAfterDaysOfOneFileMovesOnAtOnce)
{
    start("long_%#.h5");
    WriterThread writer(*disk);
    int sample = 0;
    auto onePass = [&] {
        disk->push(packets.data(int_data(kCh1, 4, sample++)));
        return written();
    };
    ASSERT_TRUE(onePass());
    HDFDiskManagerAccess::set_file_passes(*disk, INT_MAX - 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(onePass());
    EXPECT_EQ(disk->current_file_name(), dir.file("long_0.h5"));

    disk->max_records(2);
    ASSERT_TRUE(onePass());
    EXPECT_TRUE(eventually([&] { return disk->current_file_name() == dir.file("long_1.h5"); }))
        << disk->current_file_name();
    writer.stop();
    EXPECT_EQ(File(dir.file("long_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32").records, 5u);
    EXPECT_TRUE(drain_queues(errors).empty());
}

TEST_F(DiskWriter, ANegativeFileLimitReportsAtTheFirstRotation)
{
    start("neg_%#.h5");
    disk->max_records(1);
    disk->file_count(-1);
    WriterThread writer(*disk);
    disk->push(packets.data(int_data(kCh1, 4)));
    ASSERT_TRUE(eventually([&] { return error_waits(errors); }));
    writer.stop();
    EXPECT_EQ(drain_queues(errors),
              (std::vector<Queued>{{kOutOfMemory, "Could not allocate necessary memory."}}));
    EXPECT_EQ(File(dir.file("neg_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32").records, 1u);
}

TEST_F(DiskWriter, APatternWithoutMarkDoesNotEmptyItsFirstFile)
{
    start("plain.h5");
    disk->max_records(2);
    {
        WriterThread writer(*disk);
        for (int i = 0; i < 5; ++i) {
            disk->push(packets.data(int_data(kCh1, 4, i)));
            ASSERT_TRUE(written());
        }
    }
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"plain.h5", 2}, {"plain_1.h5", 2}, {"plain_2.h5", 1}};
    for (const auto& [name, records] : files)
        EXPECT_EQ(File(dir.file(name)).table("/Slot 102/CH1/IF_MEAS_INT32").records, records)
            << name;
}

// A relative pattern names files in the folder the host worked in when it
// switched disk streaming on, for the whole run: a host that changes its
// working folder meanwhile (before the writer made the first file, or
// before it moves on to the next) still finds every file where it asked.
TEST_F(DiskWriter, ARelativePatternStaysInTheFolderTheRunBeganIn)
{
    struct Case
    {
        const char* name;
        bool before_first_file;
    };
    const Case cases[] = {{"before the first file", true}, {"before the next file", false}};
    // The test program's own working folder comes back however a case ends.
    struct WorkingFolderBack
    {
        const std::filesystem::path home = std::filesystem::current_path();
        ~WorkingFolderBack() { std::filesystem::current_path(home); }
    } back;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path began = dir.path() / (std::string(c.name) + " began");
        const std::filesystem::path moved = dir.path() / (std::string(c.name) + " moved");
        std::filesystem::create_directory(began);
        std::filesystem::create_directory(moved);
        std::filesystem::current_path(began);
        disk->filename("rel_%#.h5");
        disk->max_records(1);  // a file per pass
        disk->enable();
        if (c.before_first_file)
            std::filesystem::current_path(moved);
        {
            WriterThread writer(*disk);
            for (int i = 0; i < 3; ++i) {
                disk->push(packets.data(int_data(kCh1, 4, i)));
                ASSERT_TRUE(written());
                std::filesystem::current_path(moved);
            }
        }
        std::filesystem::current_path(back.home);
        EXPECT_TRUE(std::filesystem::is_empty(moved));
        for (int i = 0; i < 3; ++i) {
            Table t = File((began / ("rel_" + std::to_string(i) + ".h5")).string())
                          .table("/Slot 102/CH1/IF_MEAS_INT32");
            ASSERT_EQ(t.records, 1u) << i;
            EXPECT_EQ(t.word(0, 7), static_cast<std::uint32_t>(i));
        }
        EXPECT_TRUE(drain_queues(errors).empty());
    }
}

// Behind a slow disk (here: no writer yet) the queues keep the newest
// packets within their limit, in order, and one warning gives the count of
// the dropped; with a limit above a batch the dropping goes on through the
// oldest records however many there are.
struct QueueLimitCase
{
    const char* name;
    unsigned kept;
    unsigned pushed;
};

void PrintTo(const QueueLimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class DiskWriterQueueLimit : public DiskFixture,
                             public ::testing::WithParamInterface<QueueLimitCase>
{
};

TEST_P(DiskWriterQueueLimit, KeepsTheNewestInOrderWithOneWarning)
{
    const QueueLimitCase c = GetParam();
    start(std::string(c.name) + "_%#.h5");
    disk->set_queue_limit(c.kept * 400);  // packets of 100 words
    for (unsigned i = 0; i < c.pushed; ++i)
        disk->push(packets.data(int_data(kCh1, 92, static_cast<std::int32_t>(i))));
    EXPECT_EQ(disk->pending_packets(), c.kept);
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    Table t = File(dir.file(std::string(c.name) + "_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_EQ(t.records, c.kept);
    for (std::size_t i = 0; i < t.records; ++i)
        ASSERT_EQ(t.word(i, 7), c.pushed - c.kept + i) << i;
    EXPECT_EQ(drain_queues(errors),
              (std::vector<Queued>{{0x00044000, "The fifo experienced an overflow condition, and "
                                                "some data has been lost. " +
                                                    std::to_string(c.pushed - c.kept) +
                                                    " packets were dropped before they could be "
                                                    "written to the stream file."}}));
}

INSTANTIATE_TEST_SUITE_P(Limits, DiskWriterQueueLimit,
                         ::testing::Values(QueueLimitCase{"bounded", 10, 50},
                                           QueueLimitCase{"long", 3000, 6000}),
                         [](const ::testing::TestParamInfo<QueueLimitCase>& info) {
                             return std::string(info.param.name);
                         });

// The queue limit bounds the memory the queues hold: a short context
// packet is queued at its table's record size (136 words for 20), and is
// counted so.
TEST_F(DiskWriter, TheQueueLimitCountsRecordsAsQueued)
{
    start("padded_%#.h5");
    const std::size_t context_record = 4 * 136;
    disk->set_queue_limit(20 * context_record);
    for (int i = 0; i < 100; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i), {meas_info(kCh1, 20, i)}));
    // At most 20 context records fit, each with its data packet.
    EXPECT_LE(disk->pending_packets(), 40u);
    EXPECT_GE(disk->pending_packets(), 30u);
    {
        WriterThread writer(*disk);
        ASSERT_TRUE(written());
    }
    Table t = File(dir.file("padded_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_GE(t.records, 1u);
    EXPECT_EQ(t.word(t.records - 1, 7), 99u) << "the newest is kept";
}

// Memory of written records is kept for the records to come, up to the
// pool's limit; what is beyond it, and all of it on trim, is freed.
TEST(StagingPool, KeepsWrittenSegmentsUpToItsLimit)
{
    using diskStaging::Pool;
    using diskStaging::Segment;
    Pool pool(3 * Pool::kSmallest);
    std::set<Segment*> small;
    for (int i = 0; i < 4; ++i) {
        Segment* s = pool.take(Pool::kSmallest);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->capacity, Pool::kSmallest);
        small.insert(s);
    }
    for (Segment* s : small)
        pool.give(s);
    EXPECT_EQ(pool.kept_bytes(), 3 * Pool::kSmallest);  // the fourth was freed

    // A large request is not served by small kept segments; kept beyond
    // the limit, it is freed.
    Segment* large = pool.take(Pool::kLargest);
    EXPECT_EQ(large->capacity, Pool::kLargest);
    EXPECT_EQ(small.count(large), 0u);
    pool.give(large);
    EXPECT_EQ(pool.kept_bytes(), 3 * Pool::kSmallest);

    // A kept segment comes back empty.
    Segment* again = pool.take(Pool::kSmallest);
    EXPECT_EQ(small.count(again), 1u);
    EXPECT_EQ(again->records, 0u);
    EXPECT_EQ(again->end, 0u);
    EXPECT_EQ(pool.kept_bytes(), 2 * Pool::kSmallest);
    pool.give(again);
    pool.trim();
    EXPECT_EQ(pool.kept_bytes(), 0u);
}

// Records the writer could not take this pass go back ahead of the newer
// ones, even when drops emptied the segment being filled meanwhile and the
// next record needs a larger one.
TEST(StagingQueue, RecordsPutBackStayAheadOfALargerRecord)
{
    using diskStaging::Segment;
    diskStaging::Pool pool(0);  // keeps nothing: each segment has the size asked for
    diskStaging::RecordQueue queue(pool, VRT_CLASS_IF_MEAS_DATA);
    PacketSource packets;
    const auto first_sample = [](Segment* s) { return load_be32(s->front() + 28); };

    // A quiet stream: its segments shrink to the smallest.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.append(*packets.descriptor(int_data(kCh1, 4, 0))));
        Segment* written = queue.take();
        ASSERT_NE(written, nullptr);
        written->pop_front(written->records, VRT_CLASS_IF_MEAS_DATA);
        queue.put_back(written);
    }
    ASSERT_TRUE(queue.append(*packets.descriptor(int_data(kCh1, 4, 1))));
    Segment* held = queue.take();  // the writer's
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(queue.append(*packets.descriptor(int_data(kCh1, 4, 2))));
    EXPECT_EQ(queue.drop_oldest(), 12u);  // a full queue drops the newer one
    queue.put_back(held);                 // the writer could not write it
    // Larger than the segment being filled.
    ASSERT_TRUE(queue.append(*packets.descriptor(int_data(kCh1, 20000, 3))));

    Segment* s = queue.take();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->records, 1u);
    EXPECT_EQ(first_sample(s), 1u);
    pool.give(s);
    s = queue.take();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->records, 1u);
    EXPECT_EQ(first_sample(s), 3u);
    pool.give(s);
    EXPECT_EQ(queue.take(), nullptr);
}

// A stream's first segment is the smallest, so that many streams that
// trickle hold little beside their records; a stream that fills its segment
// before the writer comes gets segments twice as large, up to the largest.
TEST(StagingQueue, SegmentsStartSmallAndGrowForAStreamThatOutrunsTheWriter)
{
    using diskStaging::Pool;
    using diskStaging::Segment;
    Pool pool(0);  // keeps nothing: each segment has the size asked for
    diskStaging::RecordQueue queue(pool, VRT_CLASS_IF_MEAS_DATA);
    PacketSource packets;
    ASSERT_TRUE(queue.append(*packets.descriptor(int_data(kCh1, 4, 0))));
    Segment* first = queue.take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->capacity, Pool::kSmallest);
    pool.give(first);

    // 4000 words a packet: a 64 KiB segment holds three of them.
    std::size_t largest = 0;
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(queue.append(*packets.descriptor(int_data(kCh1, 4000, i))));
    while (Segment* s = queue.take()) {
        largest = std::max(largest, s->capacity);
        pool.give(s);
    }
    EXPECT_EQ(largest, Pool::kLargest);
}

// The writer forgets the records it has appended from the front of a
// segment and puts the rest back: the record after them must lead, whether
// the segment's records share one size (counted, not read) or not.
TEST(StagingQueue, DroppingFrontRecordsLeavesTheNextInFront)
{
    using diskStaging::Segment;
    struct Case
    {
        const char* name;
        std::vector<unsigned> samples;  // of each record, in order
        unsigned dropped;
    };
    const std::vector<Case> cases = {
        {"one size", {64, 64, 64, 64, 64}, 3},
        {"one size, all but the last", {1024, 1024, 1024}, 2},
        {"sizes differ", {64, 16, 200, 64, 8}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diskStaging::Pool pool(0);
        diskStaging::RecordQueue queue(pool, VRT_CLASS_IF_MEAS_DATA);
        PacketSource packets;
        for (std::size_t i = 0; i < c.samples.size(); ++i)
            ASSERT_TRUE(queue.append(
                *packets.descriptor(int_data(kCh1, c.samples[i], static_cast<std::int32_t>(i)))));
        Segment* s = queue.take();
        ASSERT_NE(s, nullptr);
        s->drop_front(c.dropped, VRT_CLASS_IF_MEAS_DATA);
        EXPECT_EQ(s->records, c.samples.size() - c.dropped);
        // Its size field and its first sample.
        EXPECT_EQ(diskStaging::packet_words_at(s->front()), c.samples[c.dropped] + 8);
        EXPECT_EQ(load_be32(s->front() + 28), c.dropped);
        queue.put_back(s);
        s = queue.take();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(load_be32(s->front() + 28), c.dropped);
        pool.give(s);
    }
}

// The stream manager starts the writer of a new run before it stops the old
// one. The old writer leaves its file and ends; the new one, left enabled,
// owns the next file and writes everything pushed afterwards.
TEST_F(DiskWriter, EnablingTwiceLeavesOneWriter)
{
    start("first_%#.h5");
    WriterThread first(*disk);
    for (int i = 0; i < 5; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i)));
    ASSERT_TRUE(written());
    disk->filename(dir.file("second_%#.h5"));
    disk->enable();
    WriterThread second(*disk);
    EXPECT_TRUE(first.ends_within(std::chrono::seconds(5)));
    first.stop();
    EXPECT_TRUE(disk->is_enabled());
    for (int i = 5; i < 10; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i)));
    ASSERT_TRUE(written());
    second.stop();

    Table a = File(dir.file("first_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    Table b = File(dir.file("second_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_EQ(a.records, 5u);
    ASSERT_EQ(b.records, 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(a.word(i, 7), i);
        EXPECT_EQ(b.word(i, 7), 5 + i);
    }
    EXPECT_TRUE(drain_queues(errors).empty());
}

// A writer idle when the next run begins, waiting for packets, takes none
// of the new run's: they wait for the new run's writer, and the old file
// keeps only its own run.
TEST_F(DiskWriter, AnIdleWriterOfAnEndedRunTakesNothingOfTheNext)
{
    start("first_%#.h5");
    WriterThread first(*disk);
    for (int i = 0; i < 5; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i)));
    ASSERT_TRUE(written());
    disk->filename(dir.file("second_%#.h5"));
    disk->enable();
    // At once, while the old writer still waits for packets.
    for (int i = 5; i < 10; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i)));
    EXPECT_TRUE(first.ends_within(std::chrono::seconds(5)));
    first.stop();
    EXPECT_EQ(disk->pending_packets(), 5u);
    WriterThread second(*disk);
    ASSERT_TRUE(written());
    second.stop();

    Table a = File(dir.file("first_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    Table b = File(dir.file("second_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    EXPECT_EQ(a.records, 5u);
    ASSERT_EQ(b.records, 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(b.word(i, 7), 5 + i);
    EXPECT_TRUE(drain_queues(errors).empty());
}

using HDFWriterThreads = DiskFixture;

// Card reader threads push while the writer writes: every stream's records
// arrive whole and in order.
TEST_F(HDFWriterThreads, ConcurrentPushersKeepEveryStreamInOrder)
{
    constexpr unsigned kCards = 4, kStreams = 4, kPackets = 200;
    std::vector<std::vector<DataPtr>> work(kCards);
    std::vector<std::unique_ptr<PacketSource>> sources;
    for (unsigned card = 0; card < kCards; ++card) {
        sources.push_back(std::make_unique<PacketSource>());
        for (unsigned i = 0; i < kPackets; ++i)
            for (unsigned ch = 1; ch <= kStreams; ++ch) {
                const std::uint32_t id = sim::stream_id(1, 2 + card, ch);
                std::vector<sim::VrtPacketFields> contexts;
                if (i % 10 == 0)
                    contexts.push_back(meas_info(id, 20, i));
                work[card].push_back(sources.back()->data(int_data(id, 40, static_cast<int>(i)),
                                                          contexts));
            }
    }
    disk->filename(dir.file("threads_%#.h5"));
    disk->enable();
    {
        WriterThread writer(*disk);
        std::vector<std::thread> readers;
        for (unsigned card = 0; card < kCards; ++card)
            readers.emplace_back([&, card] {
                for (const DataPtr& packet : work[card])
                    disk->push(packet);
            });
        while (disk->num_streamed_records() < kPackets)
            std::this_thread::yield();
        for (std::thread& t : readers)
            t.join();
    }
    File f(dir.file("threads_0.h5"));
    for (unsigned card = 0; card < kCards; ++card)
        for (unsigned ch = 1; ch <= kStreams; ++ch) {
            const std::string group =
                "/Slot " + std::to_string(102 + card) + "/CH" + std::to_string(ch);
            Table data = f.table(group + "/IF_MEAS_INT32");
            ASSERT_EQ(data.records, kPackets) << group;
            for (std::size_t i = 0; i < kPackets; ++i)
                ASSERT_EQ(data.word(i, 7), i) << group;
            Table meas = f.table(group + "/EX_MEAS_INFO");
            ASSERT_EQ(meas.records, kPackets / 10) << group;
            for (std::size_t i = 0; i < meas.records; ++i)
                ASSERT_EQ(mark_of(meas, i), 10 * i) << group;
        }
    EXPECT_TRUE(drain_queues(errors).empty());
}

// New runs and writers while a card keeps pushing: nothing is shared
// unsafely, and each run's file holds only whole records of that run:
// nothing pushed after the next run began.
TEST_F(HDFWriterThreads, NewRunsWhilePacketsArrive)
{
    std::vector<DataPtr> work;
    for (int i = 0; i < 3000; ++i)
        work.push_back(packets.data(int_data(kCh1, 12, i), {meas_info(kCh1, 20, 1)}));
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> pushed{0};
    disk->filename(dir.file("run0_%#.h5"));
    disk->enable();
    auto writer = std::make_unique<WriterThread>(*disk);
    std::thread reader([&] {
        for (const DataPtr& packet : work) {
            disk->push(packet);
            pushed.fetch_add(1);
        }
        done = true;
    });
    // Per run: the packets pushed by the time the next run had begun (the
    // one push under way then may have been the run's too).
    std::map<int, std::uint32_t> pushedBeforeNext;
    for (int run = 1; run <= 4 && !done; ++run) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        disk->filename(dir.file("run" + std::to_string(run) + "_%#.h5"));
        disk->enable();
        pushedBeforeNext[run - 1] = pushed.load();
        auto next = std::make_unique<WriterThread>(*disk);
        writer = std::move(next);  // the old one is stopped after the new one runs
    }
    reader.join();
    writer.reset();
    disk->disable();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        File f(entry.path().string());
        ASSERT_TRUE(f.ok()) << entry.path();
        const int run = std::stoi(entry.path().filename().string().substr(3));
        Table t = f.table("/Slot 102/CH1/IF_MEAS_INT32");
        for (std::size_t i = 0; i < t.records; ++i) {
            EXPECT_EQ(t.word(i, 1), kCh1);
            if (i > 0) {
                EXPECT_GT(t.word(i, 7), t.word(i - 1, 7));
            }
            if (pushedBeforeNext.count(run) != 0) {
                EXPECT_LE(t.word(i, 7), pushedBeforeNext[run])
                    << entry.path() << ": a packet of the next run";
            }
        }
    }
    for (const Queued& q : drain_queues(errors))
        EXPECT_EQ(q.code, 0x00044000) << q;  // only the discarded tails of earlier runs
}

// The host switches disk streaming off and on again and again while card
// threads keep pushing. A packet whose push was under way as streaming went
// off was never meant for a file, like every packet discarded with it: the
// next run must not report it as lost.
TEST_F(HDFWriterThreads, PacketsArrivingAsStreamingGoesOffAreNotReportedLost)
{
    constexpr int kPushers = 3;
    std::vector<std::vector<DataPtr>> work(kPushers);
    for (int p = 0; p < kPushers; ++p) {
        const std::uint32_t id = sim::stream_id(1, 2 + p, 1);
        for (int i = 0; i < 64; ++i)
            work[p].push_back(packets.data(int_data(id, 4, i), {meas_info(id, 20, i)}));
    }
    disk->filename(dir.file("toggled_%#.h5"));
    std::atomic<bool> done{false};
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p)
        pushers.emplace_back([&, p] {
            for (std::size_t i = 0; !done.load(); i = (i + 1) % work[p].size())
                disk->push(work[p][i]);
        });
    for (int round = 0; round < 300; ++round) {
        disk->enable();
        std::this_thread::yield();
        // As the stream manager switches off: the writer (none here) has
        // stopped, so what is queued was never meant for a file.
        disk->disable(false);
    }
    done = true;
    for (std::thread& t : pushers)
        t.join();
    disk->enable();
    disk->disable(false);
    for (const Queued& q : drain_queues(errors))
        ADD_FAILURE() << "reported: " << q;
}

// The stream manager may stop a writer whose thread has not started its
// work yet, while the writer of the same run is starting too: whichever
// runs first, the survivor owns the run's file and every packet lands in it.
TEST_F(HDFWriterThreads, AWriterReplacedBeforeItRuns)
{
    for (int round = 0; round < 10; ++round) {
        const std::string pattern = "round" + std::to_string(round) + "_%#.h5";
        disk->filename(dir.file(pattern));
        disk->enable();
        auto replaced = std::make_unique<WriterThread>(*disk);
        WriterThread survivor(*disk);
        if (round % 2 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        replaced.reset();
        for (int i = 0; i < 20; ++i)
            disk->push(packets.data(int_data(kCh1, 4, i)));
        ASSERT_TRUE(eventually([&] { return disk->pending_packets() == 0; })) << round;
        survivor.stop();
        // A replaced writer that got going alone closed the run's first file;
        // the survivor then went on with the next, never emptying the first.
        std::size_t records = 0;
        for (int n = 0; n < 2; ++n) {
            const std::string name = dir.file("round" + std::to_string(round) + "_" +
                                              std::to_string(n) + ".h5");
            if (std::filesystem::exists(name))
                records += File(name).table("/Slot 102/CH1/IF_MEAS_INT32").records;
        }
        EXPECT_EQ(records, 20u) << round;
    }
    EXPECT_TRUE(drain_queues(errors).empty());
}

} // namespace
