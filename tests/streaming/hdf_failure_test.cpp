// What the disk writer does when the disk or the data will not do: a folder
// that takes no file, packets of a class that has no table or too short to
// hold a sample, a disk that fills. Every failure is queued as an
// asynchronous error with its exact text; the writer waits rather than
// spins, and ends once its error budget is spent.
#include "streaming/HDFDiskManager.h"

#include "streaming/hdfTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace hdfTest;

const std::uint32_t kCh1 = sim::stream_id(1, 2, 1);

// Takes from the calling thread (and the threads it starts afterwards) the
// capabilities that let root write into any folder, so that a folder's
// permissions hold in a test run as root. Restored when it ends.
class FolderPermissionsHold
{
public:
    FolderPermissionsHold()
    {
        if (syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~FolderPermissionsHold()
    {
        if (changed_)
            syscall(SYS_capset, &header_, saved_);
    }
    FolderPermissionsHold(const FolderPermissionsHold&) = delete;
    FolderPermissionsHold& operator=(const FolderPermissionsHold&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool changed_ = false;
};

bool can_create_in(const std::filesystem::path& folder)
{
    const std::string probe = (folder / "probe").string();
    const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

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

// A disk that fills: the process may write no more than a few hundred
// kilobytes to any file, so that the writes of the library fail the way
// they do on a full disk. Every failed append is reported with the
// library's text and costs budget; the tenth ends the writer.
TEST_F(DiskFailure, ADiskThatFills)
{
    struct FileSizeLimit
    {
        rlimit saved{};
        void (*handler)(int) = nullptr;
        explicit FileSizeLimit(rlim_t bytes)
        {
            handler = signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit low = saved;
            low.rlim_cur = bytes;
            setrlimit(RLIMIT_FSIZE, &low);
        }
        ~FileSizeLimit()
        {
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, handler);
        }
    };

    start("full_%#.h5");
    std::size_t passes = 0;
    {
        FileSizeLimit limit(256 * 1024);
        WriterThread writer(*disk);
        // 32 KB a pass until the writer gives up. Failed writes leave
        // chunks in the library's cache that later passes flush, so some
        // appends still succeed between the failures.
        while (passes < 1000 && disk->is_enabled()) {
            for (int i = 0; i < 8; ++i)
                disk->push(packets.data(int_data(kCh1, 992, static_cast<int>(passes))));
            ++passes;
            ASSERT_TRUE(written());
        }
        EXPECT_TRUE(writer.ends_within(std::chrono::seconds(10)));
    }
    EXPECT_LT(passes, 1000u);
    // The packets of a pass that came in as the writer gave up are counted
    // in a warning; the errors are the ten failed appends.
    std::vector<Queued> failures;
    for (const Queued& q : drain_queues(errors)) {
        if (q.code < 0)
            failures.push_back(q);
        else
            EXPECT_EQ(q.code, 0x00044000) << q;
    }
    EXPECT_EQ(failures,
              std::vector<Queued>(10, Queued{kFileWrite, "Error writing file: Failed to append "
                                                         "data - Write failed."}));
}

} // namespace
