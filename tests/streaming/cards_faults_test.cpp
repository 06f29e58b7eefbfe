// Every fault a card, its device, the disk or the host can bring while data
// flows, as one table of cases against the simulated cards with disk
// streaming on: what the driver's error manager reports (code and text),
// within what time, and that the next operation works (records arrive
// again, a new stream file takes them).
#include "cardsTestUtil.h"
#include "diskFaults.h"
#include "hdfTestUtil.h"

#include <hdf5.h>

#include <algorithm>
#include <optional>

namespace {

using namespace cardsTest;
using namespace diskFaults;

const std::string kConnectionLost = "A network error has occurred: connection lost.";
const std::string kFifoOverflow =
    "The fifo experienced an overflow condition, and some data has been lost. ";

// One report the case expects: the whole text, or (prefix) its start.
struct Expected
{
    int code;
    std::string text;
    bool prefix = false;
    bool matches(const Queued& q) const
    {
        return q.code == code && (prefix ? q.message.rfind(text, 0) == 0 : q.message == text);
    }
};

struct FaultRig : Rig
{
    FaultRig(const sim::StreamSourceConfig& stream, bool device)
        : Rig(1, stream, device ? "DriverSetup=preferpcieconnection=true" : "")
    {
        if (device) {
            source(0).open_device(devicePath());
            chassis.http().setParam("slot1_1", "common/stream/pxifile",
                                    pilk::Object(devicePath()));
        }
    }
    std::string devicePath() const { return folder.file("card101"); }
    std::string disk() const { return folder.file("disk"); }
    std::string file(const std::string& name) const { return disk() + "/" + name; }

    // Disk streaming on again, into files named `pattern` in the disk folder.
    void record(const std::string& pattern)
    {
        streams().disk_manager.filename(file(pattern));
        streams().enable_disk_streaming();
    }

    TempFolder folder;
    Ptr<DigitizerClient> client;
    std::optional<FileSizeLimit> fileSizeLimit;
    std::optional<FolderPermissionsHold> permissions;
    unsigned poolWhenLimited = 0;
};

struct FaultCase
{
    const char* name;
    sim::StreamSourceConfig stream = defaultStream();
    bool device = false;
    // Before the card is set up; disk streaming is switched on after it.
    std::function<void(FaultRig&)> setup;
    // Once records arrive: the fault, or the host's own operation.
    std::function<void(FaultRig&)> provoke;
    // Reported at least once each within the budget (counted from the start
    // of streaming, or from provoke when there is one), which also bounds
    // provoke; the allowed ones may come as well, nothing else may.
    std::vector<Expected> required;
    std::vector<Expected> allowed;
    std::chrono::milliseconds budget;
    // The next operation, within its own budget; afterwards records arrive,
    // from the card's first round when `fresh` (a new connection).
    std::function<void(FaultRig&)> recover;
    std::chrono::milliseconds recoveryBudget;
    bool fresh;
    // After the final stop: what the stream files hold.
    std::function<void(FaultRig&)> check;
    // Reported again, at most the writer's error budget in all, until the
    // next operation has replaced the writer that fails (it keeps failing
    // until then); afterwards never.
    std::vector<Expected> untilReplaced = {};
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::size_t dataRecords(const std::string& path)
{
    hdfTest::File file(path);
    if (!file.ok())
        return 0;
    return file.table("/Slot 101/CH0/IF_MEAS_INT32").records;
}

class StreamFaultMatrix : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(StreamFaultMatrix, ReportsWithinItsBudgetAndTheNextOperationWorks)
{
    using clock = std::chrono::steady_clock;
    const FaultCase& c = GetParam();
    FaultRig rig(c.stream, c.device);
    std::filesystem::create_directory(rig.disk());
    const int threads = threadCount();

    if (c.setup)
        c.setup(rig);
    rig.record("run_%#.h5");
    rig.client = rig.digitizer();
    clock::time_point began = clock::now();
    rig.start();
    ASSERT_TRUE(rig.client->wait_for_records(1, 3000)) << "no record before the fault";
    if (c.provoke) {
        began = clock::now();
        c.provoke(rig);
        if (::testing::Test::IsSkipped())
            return;
        EXPECT_LE(clock::now() - began, c.budget) << "the host's operation took too long";
    }

    // Until every required report is in, or the budget has passed.
    std::vector<Queued> reports;
    const auto allIn = [&] {
        return std::all_of(c.required.begin(), c.required.end(), [&](const Expected& e) {
            return std::any_of(reports.begin(), reports.end(),
                               [&](const Queued& q) { return e.matches(q); });
        });
    };
    for (;;) {
        for (const Queued& q : drain(rig.errors()))
            reports.push_back(q);
        if ((allIn() && !c.required.empty()) || clock::now() - began > c.budget)
            break;
        std::this_thread::sleep_for(2ms);
    }
    const auto took = clock::now() - began;
    EXPECT_TRUE(allIn()) << ::testing::PrintToString(reports);
    if (!c.required.empty()) {
        EXPECT_LE(took, c.budget);
    }
    // What follows at once: the allowed reports and nothing else.
    std::this_thread::sleep_for(50ms);
    for (const Queued& q : drain(rig.errors()))
        reports.push_back(q);
    for (const Queued& q : reports) {
        const auto expected = [&](const Expected& e) { return e.matches(q); };
        EXPECT_TRUE(std::any_of(c.required.begin(), c.required.end(), expected) ||
                    std::any_of(c.allowed.begin(), c.allowed.end(), expected))
            << "unexpected report " << q;
    }

    // The next operation.
    for (std::size_t i = 0; i < rig.chassis.cardDirs().size(); ++i)
        rig.source(i).set_faults(sim::StreamFaults());
    const clock::time_point recovering = clock::now();
    if (c.recover)
        c.recover(rig);
    EXPECT_LE(clock::now() - recovering, c.recoveryBudget);
    const auto matchesAny = [](const std::vector<Expected>& list, const Queued& q) {
        return std::any_of(list.begin(), list.end(),
                           [&](const Expected& e) { return e.matches(q); });
    };
    // Until the next operation returned, a writer that was failing went on
    // reporting its failure.
    for (const Queued& q : drain(rig.errors())) {
        EXPECT_TRUE(matchesAny(c.allowed, q) || matchesAny(c.untilReplaced, q))
            << "unexpected report during the next operation: " << q;
        reports.push_back(q);
    }
    if (!c.untilReplaced.empty()) {
        const auto failures = std::count_if(reports.begin(), reports.end(), [&](const Queued& q) {
            return matchesAny(c.untilReplaced, q);
        });
        EXPECT_LE(failures, HDFDiskManager::kErrorBudget)
            << "the writer goes on past its error budget";
    }
    expectRecords(*rig.client, rig.source(0).config(), c.fresh);
    // Packets the failed run could not write may still be reported dropped;
    // nothing else.
    for (const Queued& q : drain(rig.errors()))
        EXPECT_TRUE(matchesAny(c.allowed, q))
            << "unexpected report after the next operation: " << q;

    rig.streams().stop();
    if (c.check)
        c.check(rig);
    rig.client.reset();
    EXPECT_EQ(threadCountSettles(threads), threads);
}

// ---- the cases ----------------------------------------------------------------------------

// After this many data packets the card misbehaves (a tenth of a second).
constexpr std::uint64_t kAfter = 40;

void faults(FaultRig& rig, const std::function<void(sim::StreamFaults&)>& change)
{
    sim::StreamFaults f;
    change(f);
    rig.source(0).set_faults(f);
}

void resetAll(FaultRig& rig) { rig.streams().reset(); }

// A stream fast enough to fill the disk's caches at once (6.5 MB/s).
sim::StreamSourceConfig wideStream()
{
    sim::StreamSourceConfig stream = defaultStream();
    stream.samples_per_packet = 1024;
    stream.packets_per_second = 1600;
    return stream;
}

sim::StreamSourceConfig floodStream()
{
    sim::StreamSourceConfig stream = defaultStream();
    stream.samples_per_packet = 1024;
    stream.packets_per_second = 0;
    return stream;
}

// Pool limit of the flood: twice the pool a card starts with.
constexpr unsigned kPoolWords = 2 * 196608;

// Disk streaming on again into new files: the writer of the failed run may
// have given up.
void recordAgain(FaultRig& rig)
{
    rig.streams().disk_manager.max_records(0);
    rig.record("again_%#.h5");
    // Until the new run has written some rounds.
    HDFDiskManager& disk = rig.insides().disk_manager;
    ASSERT_TRUE(eventually([&] {
        return disk.has_file() && disk.num_streamed_records() >= 2 && disk.pending_packets() == 0;
    }));
}

void againHoldsRecords(FaultRig& rig) { EXPECT_GT(dataRecords(rig.file("again_0.h5")), 0u); }

// The new run wrote, and once stopped the HDF5 library holds no stream file
// open, the failed run's included.
void againHoldsRecordsAndNoFileStaysOpen(FaultRig& rig)
{
    againHoldsRecords(rig);
    EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE), 0);
}

// Once the writer has written a pass into its file, the disk fills.
void fillTheDisk(FaultRig& rig)
{
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::exists(rig.file("run_0.h5")) &&
               rig.insides().disk_manager.pending_packets() == 0;
    }));
    rig.fileSizeLimit.emplace(std::filesystem::file_size(rig.file("run_0.h5")));
}

const Expected kLost{kNetworkError, kConnectionLost};
const Expected kAppendFailed{kFileWrite, "Error writing file: Failed to append data - Write failed."};
const Expected kNoFile{kFileWrite, "Error writing file: Unable to open file"};
// A write-out of the file while the disk is full (the writer writes its file
// out every second): reported once, by the file's name.
const Expected kWriteOutRefused{kFileWrite, "Error writing file: Failed to write out ", true};

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamFaultMatrix,
    ::testing::Values(
        FaultCase{"card_resets_the_connection_between_packets",
                  defaultStream(), false,
                  [](FaultRig& rig) { faults(rig, [](auto& f) { f.reset_after = kAfter; }); },
                  nullptr, {kLost}, {}, 1500ms, resetAll, 1000ms, true, nullptr},
        FaultCase{"card_resets_the_connection_inside_a_packet",
                  defaultStream(), false,
                  [](FaultRig& rig) {
                      faults(rig, [](auto& f) {
                          f.reset_after = kAfter;
                          f.reset_mid_packet = true;
                      });
                  },
                  nullptr, {kLost}, {}, 1500ms, resetAll, 1000ms, true, nullptr},
        // A stalled card is not an error: nothing is reported, and the host
        // that resets it gets its stream back.
        FaultCase{"card_stalls",
                  defaultStream(), false,
                  [](FaultRig& rig) { faults(rig, [](auto& f) { f.stall_after = kAfter; }); },
                  [](FaultRig& rig) {
                      EXPECT_TRUE(eventually(
                          [&] { return rig.source(0).packets_sent() == kAfter; }));
                  },
                  {}, {}, 300ms, resetAll, 1000ms, true, nullptr},
        // A header whose size cannot be a packet stops the cutting at once;
        // one too short for the fields it announces stops the decoding.
        FaultCase{"card_sends_a_packet_of_size_0",
                  defaultStream(), false,
                  [](FaultRig& rig) { faults(rig, [](auto& f) { f.corrupt_after = kAfter; }); },
                  nullptr,
                  {{kInvalidFrame, "The device returned an invalid VRT data frame: Not enough "
                                   "bytes given"}},
                  {}, 1500ms, resetAll, 1000ms, true, nullptr},
        FaultCase{"card_sends_a_packet_shorter_than_its_fields",
                  defaultStream(), false,
                  [](FaultRig& rig) {
                      faults(rig, [](auto& f) {
                          f.corrupt_after = kAfter;
                          f.corrupt_size = 2;
                      });
                  },
                  nullptr,
                  {{kInvalidFrame, "The device returned an invalid VRT data frame: Packet size "
                                   "is corrupted or invalid"}},
                  {}, 1500ms, resetAll, 1000ms, true, nullptr},
        // The client never reads while the card sends as fast as it can:
        // the card's pool stops at its limit (the reader ends with the
        // memory error) and the disk queue drops its oldest packets, with
        // the count. What the writer has not written when the next
        // operation resets the streams is counted and reported dropped too.
        FaultCase{"card_sends_faster_than_the_client_reads",
                  floodStream(), false,
                  [](FaultRig& rig) { rig.insides().disk_manager.set_queue_limit(64 * 1024); },
                  [](FaultRig& rig) {
                      rig.streams().set_buffer_size_limit(kPoolWords);
                      rig.poolWhenLimited = rig.insides().cards.at(0)->get_buffer().block_count();
                  },
                  {{kOutOfMemory, "Could not allocate necessary memory."},
                   {kDataLost, kFifoOverflow, true}},
                  {{kDataLost, kFifoOverflow, true}}, 5000ms,
                  [](FaultRig& rig) {
                      EXPECT_LE(rig.insides().cards.at(0)->get_buffer().block_count(),
                                std::max(kPoolWords / 512, rig.poolWhenLimited));
                      rig.streams().set_buffer_size_limit(0);
                      rig.insides().disk_manager.set_queue_limit(
                          HDFDiskManager::kDefaultQueueLimit);
                      rig.streams().reset();
                  },
                  1000ms, true, nullptr},
        // The device file goes away: the reader reports the hang-up; once the
        // device is back, a reset reads it again.
        FaultCase{"device_file_goes_away",
                  defaultStream(), true, nullptr,
                  [](FaultRig& rig) { rig.source(0).close_device(); },
                  {kLost}, {}, 500ms,
                  [](FaultRig& rig) {
                      EXPECT_EQ(failureOf([&] { rig.streams().reset(); }),
                                (Queued{kNetworkError, "unable to connect to device"}));
                      rig.source(0).open_device(rig.devicePath());
                      rig.streams().reset();
                  },
                  1000ms, true, nullptr},
        // The same with one card reset by a stream id: a reset that fails
        // leaves the card to be reset again, and the next one reads it.
        FaultCase{"device_file_goes_away_card_reset",
                  defaultStream(), true, nullptr,
                  [](FaultRig& rig) { rig.source(0).close_device(); },
                  {kLost}, {}, 500ms,
                  [](FaultRig& rig) {
                      const int stream = rig.ids(0)[0];
                      EXPECT_EQ(failureOf([&] { rig.streams().reset(stream); }),
                                (Queued{kNetworkError, "unable to connect to device"}));
                      rig.source(0).open_device(rig.devicePath());
                      rig.streams().reset(stream);
                      EXPECT_TRUE(rig.streams().is_connected());
                  },
                  1000ms, true, nullptr},
        // The disk fills: the appends fail with the library's text until the
        // writer's budget is spent or the disk has room again; a new run
        // writes. Its recovery waits for the card's next records, which a
        // busy machine delays by a second or more: its budget leaves that
        // room, and the writer's retry interval is made longer than the
        // budget so that a new run that waited out a retry still misses it.
        FaultCase{"disk_fills_while_writing",
                  wideStream(), false,
                  [](FaultRig& rig) { rig.insides().disk_manager.set_retry_interval(3000ms); },
                  fillTheDisk,
                  {kAppendFailed}, {{kDataLost, kFifoOverflow, true}, kWriteOutRefused}, 3000ms,
                  [](FaultRig& rig) {
                      rig.fileSizeLimit.reset();
                      recordAgain(rig);
                  },
                  2000ms, false, againHoldsRecordsAndNoFileStaysOpen, {kAppendFailed}},
        // The disk stays full until the writer has spent its error budget:
        // it closes its file (whose last data cannot be written) and stops;
        // once the disk has room a new run writes, and no file is left open.
        FaultCase{"disk_stays_full_until_the_writer_gives_up",
                  wideStream(), false, nullptr,
                  [](FaultRig& rig) {
                      fillTheDisk(rig);
                      EXPECT_TRUE(eventually([&] {
                          return !rig.insides().disk_manager.is_enabled() &&
                                 !rig.insides().disk_manager.has_file();
                      })) << "the writer goes on";
                  },
                  {kAppendFailed}, {{kDataLost, kFifoOverflow, true}, kWriteOutRefused}, 3000ms,
                  [](FaultRig& rig) {
                      rig.fileSizeLimit.reset();
                      recordAgain(rig);
                  },
                  1000ms, false, againHoldsRecordsAndNoFileStaysOpen},
        // The disk turns read-only: the next file of the rotation cannot be
        // made; each attempt is reported and the writer waits between them.
        FaultCase{"disk_turns_read_only_while_writing",
                  defaultStream(), false,
                  [](FaultRig& rig) {
                      rig.permissions.emplace();
                      rig.streams().disk_manager.max_records(1);
                      rig.insides().disk_manager.set_retry_interval(20ms);
                  },
                  [](FaultRig& rig) {
                      std::filesystem::permissions(rig.disk(),
                                                   std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_exec);
                      if (can_create_in(rig.disk())) {
                          std::filesystem::permissions(rig.disk(),
                                                       std::filesystem::perms::owner_all);
                          GTEST_SKIP() << "folder permissions do not hold for this user";
                      }
                  },
                  {kNoFile}, {{kDataLost, kFifoOverflow, true}}, 1500ms,
                  [](FaultRig& rig) {
                      std::filesystem::permissions(rig.disk(), std::filesystem::perms::owner_all);
                      recordAgain(rig);
                  },
                  1000ms, false, againHoldsRecords, {kNoFile}},
        // The host's own operations while data flows: nothing is reported,
        // a stop ends at once and leaves a whole file, a reset reconnects,
        // a restart without a reset stays idle.
        FaultCase{"host_stops_while_data_flows",
                  defaultStream(), false, nullptr,
                  [](FaultRig& rig) { rig.streams().stop(); },
                  {}, {}, 300ms,
                  [](FaultRig& rig) {
                      EXPECT_GT(dataRecords(rig.file("run_0.h5")), 0u);
                      rig.streams().reset();
                  },
                  1000ms, true, nullptr},
        FaultCase{"host_resets_while_data_flows",
                  defaultStream(), false, nullptr, resetAll, {}, {}, 500ms, nullptr, 1000ms,
                  true, nullptr},
        FaultCase{"host_restarts_while_data_flows",
                  defaultStream(), false, nullptr,
                  [](FaultRig& rig) {
                      rig.streams().stop();
                      rig.streams().restart();
                  },
                  {}, {}, 300ms,
                  [](FaultRig& rig) {
                      EXPECT_FALSE(rig.client->wait_for_records(1, 150));
                      rig.streams().reset();
                  },
                  1000ms, true, nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

} // namespace
