// What the disk writer does when the disk or the data will not do: a folder
// that takes no file, packets of a class that has no table or too short to
// hold a sample, a disk that fills. Every failure is queued as an
// asynchronous error with its exact text; the writer waits rather than
// spins, and ends once its error budget is spent.
#include "streaming/HDFDiskManager.h"

#include "streaming/diskFaults.h"
#include "streaming/hdfTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>


namespace {

using namespace hdfTest;
using namespace diskFaults;

const std::uint32_t kCh1 = sim::stream_id(1, 2, 1);

using DiskFailure = DiskFixture;

// A folder that takes no file: each attempt is reported, the writer waits
// the retry interval between attempts instead of spinning, and after ten
// failed attempts it gives up.
TEST_F(DiskFailure, AFolderThatTakesNoFile)
{
    struct Case
    {
        const char* name;
        std::string pattern;
        bool read_only;
    };
    const std::filesystem::path locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    const Case cases[] = {{"read-only folder", (locked / "run_%#.h5").string(), true},
                          {"missing folder", dir.file("missing/run_%#.h5"), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderPermissionsHold permissions;
        std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
        if (c.read_only && can_create_in(locked))
            GTEST_SKIP() << "folder permissions do not hold for this user";
        const auto interval = std::chrono::milliseconds(30);
        disk->set_retry_interval(interval);
        disk->filename(c.pattern);
        disk->enable();
        const auto began = std::chrono::steady_clock::now();
        WriterThread writer(*disk);
        disk->push(packets.data(int_data(kCh1, 4)));
        ASSERT_TRUE(writer.ends_within(std::chrono::seconds(20)));
        EXPECT_GE(std::chrono::steady_clock::now() - began, 9 * interval);
        EXPECT_FALSE(disk->is_enabled());
        std::vector<Queued> queued = drain_queues(errors);
        // The queued packet could not be written: one warning says so.
        ASSERT_EQ(queued.size(), 11u);
        EXPECT_EQ(queued[0],
                  (Queued{0x00044000, "The fifo experienced an overflow condition, and some data "
                                      "has been lost. 1 packets were dropped before they could "
                                      "be written to the stream file."}));
        for (std::size_t i = 1; i < queued.size(); ++i)
            EXPECT_EQ(queued[i], (Queued{kFileWrite, "Error writing file: Unable to open file"}));
        EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
        EXPECT_TRUE(std::filesystem::is_empty(locked));
    }
}

// A stop while no file can be made: the packets queued then cannot be
// written any more, and the host is told how many, as when the writer gives
// up.
TEST_F(DiskFailure, AStopWhileNoFileCanBeMadeCountsWhatWasQueuedAsDropped)
{
    disk->set_retry_interval(std::chrono::hours(1));
    disk->filename(dir.file("missing/run_%#.h5"));
    disk->enable();
    WriterThread writer(*disk);
    for (int i = 0; i < 5; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i)));
    ASSERT_TRUE(eventually([&] { return error_waits(errors); }));
    writer.stop();
    const Queued unopened{kFileWrite, "Error writing file: Unable to open file"};
    // The count, then the failures: the first attempt and the stop's own.
    EXPECT_EQ(drain_queues(errors),
              (std::vector<Queued>{
                  {0x00044000, "The fifo experienced an overflow condition, and some data has "
                               "been lost. 5 packets were dropped before they could be written "
                               "to the stream file."},
                  unopened, unopened}));
    EXPECT_EQ(disk->pending_packets(), 0u);
}

// The folder takes files again before the budget is spent: the writer
// creates the file at its next attempt and writes what was queued.
TEST_F(DiskFailure, TheWriterRecoversWhenTheFolderTakesFilesAgain)
{
    const std::filesystem::path locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    FolderPermissionsHold permissions;
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_exec);
    if (can_create_in(locked))
        GTEST_SKIP() << "folder permissions do not hold for this user";
    disk->set_retry_interval(std::chrono::milliseconds(20));
    disk->filename((locked / "run_%#.h5").string());
    disk->enable();
    WriterThread writer(*disk);
    for (int i = 0; i < 5; ++i)
        disk->push(packets.data(int_data(kCh1, 4, i)));
    ASSERT_TRUE(eventually([&] { return error_waits(errors); }));
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    ASSERT_TRUE(written());
    writer.stop();
    std::vector<Queued> queued = drain_queues(errors);
    EXPECT_GE(queued.size(), 1u);
    EXPECT_LT(queued.size(), 10u);
    Table t = File((locked / "run_0.h5").string()).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_EQ(t.records, 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(t.word(i, 7), i);
}

// Packets the file format cannot hold are refused when queued, reported
// once per stream, and cost the writer nothing: the other streams are
// written on.
TEST_F(DiskFailure, PacketsWithoutATableAreRefusedOncePerStream)
{
    start("refused_%#.h5");
    const std::uint32_t freq = sim::stream_id(1, 2, 5);
    const std::uint32_t bare = sim::stream_id(1, 2, 6);
    const std::uint32_t shorty = sim::stream_id(1, 2, 7);
    {
        WriterThread writer(*disk);
        for (int i = 0; i < 30; ++i) {
            // Frequency data (class 4), a packet without class id (class 0),
            // and IF data with no room for a sample.
            disk->push(packets.data(streamTest::dataOf(3, freq, 3, 4, {1, 2, 3, 4})));
            sim::VrtPacketFields noClass = int_data(bare, 4);
            noClass.class_id.reset();
            disk->push(packets.data(noClass));
            disk->push(packets.data(int_data(shorty, 0)));
            disk->push(packets.data(int_data(kCh1, 4, i)));
            ASSERT_TRUE(written());
        }
    }
    File f(dir.file("refused_0.h5"));
    EXPECT_EQ(f.children("/Slot 102"), std::vector<std::string>{"CH1"});
    EXPECT_EQ(f.table("/Slot 102/CH1/IF_MEAS_INT32").records, 30u);
    EXPECT_EQ(drain_queues(errors),
              (std::vector<Queued>{
                  {kFileWrite, "Error writing file: Unsupported packet type"},
                  {kFileWrite, "Error writing file: Unsupported packet type"},
                  {kInvalidFrame, "The device returned an invalid VRT data frame: Packet size is "
                                  "corrupted or invalid"}}));
}

// ---- a disk that fills ------------------------------------------------------------------

std::string hex(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(code));
    return text;
}

// Pushes eight 4 KB packets a pass, each pass written before the next,
// until the writer gives up or `stop` says so; the passes made.
std::size_t fill(HDFDiskManager& disk, PacketSource& packets, const std::function<bool()>& stop)
{
    std::size_t passes = 0;
    while (passes < 1000 && disk.is_enabled() && !stop()) {
        for (int i = 0; i < 8; ++i)
            disk.push(packets.data(int_data(kCh1, 992, static_cast<int>(passes))));
        ++passes;
        if (!eventually([&] { return disk.pending_packets() == 0; }))
            break;
    }
    return passes;
}

const std::string kAppendFailed = "Error writing file: Failed to append data - Write failed.";

// Runs `record` in a child process whose `folder` is a file system of
// 256 KiB of its own, with a disk writer recording into files named
// `pattern` there, written out only as a file ends (so that appends meet
// the full disk, not a write-out between them). What `record` returns comes
// back, then the errors queued, one a line, with the child's exit status.
std::pair<int, std::string> recordOnASmallDisk(
    const std::filesystem::path& folder, const std::string& pattern,
    const std::function<std::string(HDFDiskManager&, PacketSource&)>& record)
{
    std::filesystem::create_directory(folder);
    return in_small_filesystem(folder.string(), [&] {
        ErrorManagerKR errors(nullptr);
        HDFDiskManager disk(&errors);
        PacketSource packets;
        disk.set_write_out_interval(std::chrono::hours(1));
        disk.filename((folder / pattern).string());
        disk.enable();
        std::string report = record(disk, packets);
        for (const Queued& q : drain_queues(errors))
            report += hex(q.code) + " " + q.message + "\n";
        return report;
    });
}

// The disk fills while the writer records: every failed append is reported
// with the library's text and costs budget; the tenth closes the file and
// ends the writer. What was written before stays readable, and the process
// ends cleanly.
TEST_F(DiskFailure, ADiskThatFills)
{
    const std::filesystem::path folder = dir.path() / "small";
    auto [status, text] = recordOnASmallDisk(folder, "full_%#.h5", [&](HDFDiskManager& disk,
                                                                       PacketSource& packets) {
        std::string report;
        {
            WriterThread writer(disk);
            const std::size_t passes = fill(disk, packets, [] { return false; });
            report += "passes " + std::to_string(passes) + "\n";
            report += std::string("ended ") +
                      (writer.ends_within(std::chrono::seconds(10)) ? "yes" : "no") + "\n";
        }
        // What was written before the disk filled can still be read.
        Table t = File((folder / "full_0.h5").string()).table("/Slot 102/CH1/IF_MEAS_INT32");
        report += "readable " + std::to_string(t.records) + "\n";
        return report;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no small file system of its own on this machine; see DiskFillsInjected";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << "\n" << text;
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> failures;
    while (std::getline(lines, line)) {
        if (line.rfind("passes ", 0) == 0)
            EXPECT_LT(std::stoul(line.substr(7)), 1000u);
        else if (line.rfind("ended ", 0) == 0)
            EXPECT_EQ(line, "ended yes");
        else if (line.rfind("readable ", 0) == 0)
            EXPECT_GT(std::stoul(line.substr(9)), 8u) << line;
        else if (line.rfind("8004401a ", 0) == 0)
            failures.push_back(line.substr(9));
        else  // the packets of a pass that came in as the writer gave up
            EXPECT_EQ(line.rfind("00044000 ", 0), 0u) << line;
    }
    // After the first refused append the file is named once: records
    // appended before it may be missing too.
    std::vector<std::string> expected(10, kAppendFailed);
    expected.insert(expected.begin() + 1, "Error writing file: Failed to write out " +
                                              (folder / "full_0.h5").string() + " - Write failed.");
    EXPECT_EQ(failures, expected) << text;
}

// A file the full disk leaves unwritten when the writer closes it (the
// appends of two streams fill the disk between write-outs) must not end the
// process: the HDF5 library's own clean-up at process end would close that
// file and crash on its failed writes. The file keeps what reached the disk.
TEST_F(DiskFailure, AFileTheFullDiskLeftUnwrittenLetsTheProcessEnd)
{
    const std::filesystem::path folder = dir.path() / "small";
    auto [status, text] = recordOnASmallDisk(folder, "left_%#.h5", [&](HDFDiskManager& disk,
                                                                       PacketSource& packets) {
        WriterThread writer(disk);
        for (int i = 0; i < 120; ++i)
            for (std::uint32_t stream : {kCh1, sim::stream_id(1, 2, 2)})
                disk.push(packets.data(int_data(stream, 1024, i)));
        eventually([&] { return disk.pending_packets() == 0; });
        return std::string();
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no small file system of its own on this machine";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status << "\n" << text;
    // The case it stands for: the file could not be written out as it closed.
    EXPECT_NE(text.find("Failed to write out " + (folder / "left_0.h5").string()),
              std::string::npos)
        << text;
}

// The same failure injected, for machines where no file system of its own
// can be made: the process may write no more than 256 KiB to any file, so
// the library's writes fail as on a full disk. Once failures are in, the
// limit goes again (the disk has room): the writer carries on and closes its
// file. (A file that cannot be closed under such a limit is left to the
// library, which would fail on it again when the process ends.)
TEST_F(DiskFailure, DiskFillsInjected)
{
    // The appends meet the limit, not a write-out between them.
    disk->set_write_out_interval(std::chrono::hours(1));
    start("full_%#.h5");
    WriterThread writer(*disk);
    {
        FileSizeLimit limit(256 * 1024);
        fill(*disk, packets, [&] { return error_waits(errors); });
    }
    ASSERT_TRUE(disk->is_enabled());
    for (int i = 0; i < 8; ++i)
        disk->push(packets.data(int_data(kCh1, 992, 5000 + i)));
    ASSERT_TRUE(written());
    writer.stop();

    std::vector<Queued> failures;
    unsigned long lost = 0;
    for (const Queued& q : drain_queues(errors)) {
        if (q.code < 0) {
            failures.push_back(q);
            continue;
        }
        EXPECT_EQ(q.code, kDataLost) << q;
        std::smatch count;
        if (std::regex_search(q.message, count, std::regex("(\\d+) packets were dropped")))
            lost += std::stoul(count[1]);
    }
    // Nothing waited long enough to be dropped: what the host is told the
    // file lacks are the packets of the refused appends, at least one each.
    std::size_t refused = 0;
    for (const Queued& q : failures)
        refused += q == Queued{kFileWrite, kAppendFailed};
    EXPECT_GE(lost, refused);
    // The first refused append, then the file named once: the library
    // drops the records it fails to write from its caches, so records
    // appended (and taken as written) before the refusal may be missing
    // from the file too; then any further refused appends.
    ASSERT_GE(failures.size(), 2u);
    EXPECT_LT(failures.size(), 11u);
    EXPECT_EQ(failures[0], (Queued{kFileWrite, kAppendFailed}));
    EXPECT_EQ(failures[1], (Queued{kFileWrite, "Error writing file: Failed to write out " +
                                                   dir.file("full_0.h5") + " - Write failed."}));
    for (std::size_t i = 2; i < failures.size(); ++i)
        EXPECT_EQ(failures[i], (Queued{kFileWrite, kAppendFailed}));
    Table t = File(dir.file("full_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_GE(t.records, 8u);
    EXPECT_EQ(t.word(t.records - 1, 7), 5007u);
}

// Records appended while the disk has room in the library's caches only
// reach the disk when the file is written out as it ends: the writer
// stopped, or moving on to the next file. A disk full then leaves them out
// of the file, and the host is told which file, never a file end reported as
// success.
TEST_F(DiskFailure, AFileTheDiskCannotTakeWhenItEndsIsReported)
{
    struct Case
    {
        const char* name;
        int passes_per_file;
    };
    const Case cases[] = {{"the writer stops", 0}, {"the writer moves on", 1}};
    // No write-out while the records come: only the file's end meets the
    // limit.
    disk->set_write_out_interval(std::chrono::hours(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = std::string(c.passes_per_file ? "next" : "stop") + "_%#.h5";
        disk->max_records(c.passes_per_file);
        start(pattern);
        WriterThread writer(*disk);
        {
            // Room for the file's beginning, not for its 32 KB of records.
            FileSizeLimit limit(8 * 1024);
            for (int i = 0; i < 8; ++i)
                disk->push(packets.data(int_data(kCh1, 992, i)));
            ASSERT_TRUE(written());
            // Every record is in the table: only the end of the file fails.
            if (c.passes_per_file == 0) {
                EXPECT_TRUE(drain_queues(errors).empty());
            }
            writer.stop();
        }
        std::vector<Queued> queued = drain_queues(errors);
        ASSERT_FALSE(queued.empty());
        const std::string first = "Error writing file: Failed to write out " +
                                  dir.file(HDFDiskManager::file_name(pattern, 0)) +
                                  " - Write failed.";
        EXPECT_EQ(queued[0], (Queued{kFileWrite, first}));
        // Moving on, each file that ends under the limit is reported by name.
        for (std::size_t i = 1; i < queued.size(); ++i)
            EXPECT_EQ(queued[i].message.rfind("Error writing file: Failed to write out " +
                                                  dir.file(pattern.substr(0, 5)),
                                              0),
                      0u)
                << queued[i];
        if (c.passes_per_file == 0) {
            EXPECT_EQ(queued.size(), 1u);
        }
    }
}

// A write-out the disk refuses while the writer records (the file's records
// only in the library's caches), then room again: the records of that
// write-out may never reach the file's index however the later write-outs
// go, so the host is told then, by the file's name, and once per file. The
// records that come afterwards are written as usual.
TEST_F(DiskFailure, AWriteOutTheDiskRefusedIsReportedWhenALaterOneSucceeds)
{
    disk->set_write_out_interval(std::chrono::milliseconds(10));
    start("unwritten_%#.h5");
    WriterThread writer(*disk);
    {
        // Room for the file's beginning, not for its 32 KB of records.
        FileSizeLimit limit(8 * 1024);
        for (int i = 0; i < 8; ++i)
            disk->push(packets.data(int_data(kCh1, 992, i)));
        ASSERT_TRUE(written());
        ASSERT_TRUE(eventually([&] { return error_waits(errors); }, std::chrono::seconds(10)))
            << "a refused write-out went unreported";
    }
    for (int i = 8; i < 16; ++i)
        disk->push(packets.data(int_data(kCh1, 992, i)));
    ASSERT_TRUE(written());
    writer.stop();
    EXPECT_EQ(drain_queues(errors),
              (std::vector<Queued>{{kFileWrite, "Error writing file: Failed to write out " +
                                                    dir.file("unwritten_0.h5") +
                                                    " - Write failed."}}));
    Table t = File(dir.file("unwritten_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_EQ(t.records, 16u);
    // The records that came after the disk had room again are all there.
    for (std::size_t i = 10; i < 16; ++i)
        EXPECT_EQ(t.word(i, 7), i);
}

// The writer spends its budget on a filling disk just as the host starts a
// new run (the tenth failure is still being handled): the old writer closes
// its own file and ends, and the new run stays enabled and writes what it
// is given.
TEST_F(DiskFailure, AWriterGivingUpLeavesANewRunAlone)
{
    // Only the appends' failures, each of which costs budget, are counted.
    disk->set_write_out_interval(std::chrono::hours(1));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const std::string run = std::to_string(round);
        start("old" + run + "_%#.h5");
        auto old = std::make_unique<WriterThread>(*disk);
        {
            FileSizeLimit limit(256 * 1024);
            int failures = 0;
            for (int pass = 0; failures < HDFDiskManager::kErrorBudget && pass < 1000; ++pass) {
                for (int i = 0; i < 8; ++i)
                    disk->push(packets.data(int_data(kCh1, 992, pass)));
                // Until the pass is written or has failed; a failure is
                // seen as soon as it is reported.
                eventually(
                    [&] {
                        for (const Queued& q : drain_queues(errors))
                            failures += q.code == kFileWrite ? 1 : 0;
                        return failures >= HDFDiskManager::kErrorBudget ||
                               disk->pending_packets() == 0;
                    },
                    std::chrono::seconds(10));
                for (const Queued& q : drain_queues(errors))
                    failures += q.code == kFileWrite ? 1 : 0;
            }
            ASSERT_EQ(failures, HDFDiskManager::kErrorBudget);
            disk->filename(dir.file("new" + run + "_%#.h5"));
            disk->enable();
            ASSERT_TRUE(old->ends_within(std::chrono::seconds(10)));
        }
        WriterThread fresh(*disk);
        EXPECT_TRUE(disk->is_enabled());
        for (int i = 0; i < 5; ++i)
            disk->push(packets.data(int_data(kCh1, 4, i)));
        ASSERT_TRUE(written());
        fresh.stop();
        Table t = File(dir.file("new" + run + "_0.h5")).table("/Slot 102/CH1/IF_MEAS_INT32");
        ASSERT_EQ(t.records, 5u);
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(t.word(i, 7), i);
        for (const Queued& q : drain_queues(errors))
            EXPECT_EQ(q.code, kDataLost) << q;  // what the old run could not write
    }
}

} // namespace
