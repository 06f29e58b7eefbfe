#pragma once

// The HDF5 disk writer: records every streamed packet into HDF5 stream files
// (impHDFStreaming.h).
//
// Card reader threads hand each data packet, with its context packets, to
// push(); each packet is copied at once, while its words are still in the
// reader's cache, into the records waiting for its stream and packet class,
// laid out as the packet table takes them (diskStaging.h), and the card
// blocks are free again. Pushing never waits for the writer and never
// touches HDF5. The writer thread (operator(), started and stopped by the
// stream manager) drains the queues: each pass appends up to 1 MiB of
// records of each stream and class to that stream's packet table, straight
// from where they were laid out. Only a stream whose packets changed size
// has its records laid out again, at its table's record size, in a 1 MiB
// staging buffer. Every HDF5 object is created and used on the writer
// thread only.
//
// Files: the first "%#" of the file name pattern becomes the file number
// (0 for the first file of a run). After `max_records` passes the writer
// moves on to the next file; with `file_count` N above 0 it writes files 0 to
// N and then reports the limit after every further pass.
//
// Failures are queued as asynchronous driver errors; each costs one unit of
// an error budget of 10, which comes back only when the writer loop returns
// because the writer was disabled. A spent budget closes the file, disables
// the writer and ends the thread (a new run begun meanwhile is left to its
// own writer).
//
// Threads: card reader threads (push, add_to_queue), the writer thread (the
// body, operator()), and the host's controlling thread (enable, disable,
// reset, the settings). A new run's body may start while the old run's body
// is still leaving; diskHandOver.h hands the writer over between them.
//
// Locks, in the order they are taken (a thread holding one takes only those
// below it):
//   1. the hand-over's turn (WriterHandOver): held by one writer body for
//      its whole life; not a lock on data but the writer's role. Every
//      writer-thread function runs with it.
//   2. file_mutex: the file, the writer's key states, the group names and
//      the staging buffer; held by the writer for a pass or a file change
//      and by the controlling calls that clear or close. Functions that run
//      with it are named ..._locked.
//   3. queues_mutex (spin, read-write): shared while a pusher finds or
//      inserts its key's queue, exclusive while the queues, the stream set
//      and the refusal sets are cleared (under file_mutex).
//   4. KeyQueue::push_mutex (spin, one per key): orders the pushes of one
//      key and guards its `last_serial` and its record queue; the writer
//      holds it only to take a segment out or put one back.
//   5. leaves, under which nothing else is taken: the staging pool's mutex
//      (under push_mutex when a segment is needed), settings_mutex (the
//      pattern, the current name and the run's folder), wake_mutex (the
//      writer's wait for packets, held with nothing but the turn), and the
//      error manager's own lock (reports go out under file_mutex or
//      queues_mutex).
//
// Atomics, read without a lock:
//   - enabled: packets are accepted and the writer works; set by the
//     controlling calls, cleared also by a writer that gives up.
//   - waiting: the writer is about to wait; the push that finds it set
//     clears it and wakes the writer, once per wait.
//   - file: the open file; replaced only under file_mutex, read without it
//     only to ask whether a file is open, dereferenced only under it.
//   - pending, pending_bytes: packets (and their bytes as queued) accepted
//     and not yet written or dropped; added under the key's push_mutex, taken off
//     by the writer once its batch is in the table (so nothing pending
//     means everything written), by a pusher that drops the oldest, and by
//     clearing (under queues_mutex, exclusive).
//   - dropped: packets dropped since the last report; reports take it.
//   - data_packet_count, file_passes, file_index: counters of the run and
//     of the current file; reset under file_mutex.
//   - record_limit, file_limit, rotate_flag, queue_limit,
//     retry_interval_ms, write_out_interval_ms: settings, each read where
//     it acts.

#include "streaming/HDFDiskSettings.h"
#include "streaming/diskHandOver.h"
#include "streaming/diskStaging.h"
#include "streaming/impHDFStreaming.h"
#include "streaming/vrtPacket.h"

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <tbb/concurrent_queue.h>
#include <tbb/concurrent_unordered_map.h>
#include <tbb/concurrent_unordered_set.h>
#include <tbb/spin_mutex.h>
#include <tbb/spin_rw_mutex.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class ErrorManagerKR;
class ImpHDFStreamingChannel;

class HDFDiskManager final : public HDFDiskSettings
{
public:
    static constexpr std::size_t kStagingBytes = 1u << 20;
    static constexpr int kErrorBudget = 10;
    // Packet bytes that may wait for the disk before the oldest are dropped.
    static constexpr std::size_t kDefaultQueueLimit = std::size_t{256} << 20;
    // Memory of written records kept for the records to come; the rest is
    // freed, and all of it when disk streaming is switched off.
    static constexpr std::size_t kKeptStagingBytes = std::size_t{64} << 20;
    // Pause between attempts to create a file that could not be created.
    static constexpr std::chrono::milliseconds kDefaultRetryInterval{1000};
    // Longest time appended records stay only in the HDF5 library's caches:
    // the open file is written out this often while records come, so that
    // a host killed while it writes leaves a file that opens and holds what
    // was written out (a file never written out does not open at all).
    static constexpr std::chrono::milliseconds kDefaultWriteOutInterval{1000};

    // Idle: disabled, no file, no thread. Errors go to `error_manager`.
    explicit HDFDiskManager(ErrorManagerKR* error_manager);
    // Closes a file still open (the writer thread must have ended).
    ~HDFDiskManager();
    HDFDiskManager(const HDFDiskManager&) = delete;
    HDFDiskManager& operator=(const HDFDiskManager&) = delete;

    // Starts a new run: packets still queued from an earlier run are
    // discarded (counted as dropped while that run was accepting packets,
    // not once disk streaming was off), the stream registry and counters
    // start afresh, and packets are accepted when the pattern is not empty.
    // A writer thread of the earlier run leaves its file and ends; the caller
    // starts the writer thread of the new run.
    void enable();
    // Packets are no longer accepted; queued ones are discarded, counted as
    // dropped unless the caller says they were never meant for a file (the
    // host switched disk streaming off after stopping the writer, which
    // wrote out what was queued until then), and the memory kept for
    // records is freed. The writer thread keeps its file open until it is
    // stopped.
    void disable(bool count_dropped = true);
    // Closes the file, disables, and forgets the pattern.
    void reset();

    // Settings (HDFDiskSettings); each acts from the next test that reads it.
    void filename(std::string pattern) override;
    void max_records(int passes) override;
    void file_count(int files) override;
    void rotate(bool on) override;

    // Data packets queued in this run divided by the number of streams seen;
    // 0 before any stream.
    std::uint64_t num_streamed_records() const override;
    // The current file's name.
    std::string generate_file_name() const override;
    // The name of file `index` of a pattern: its first "%#" replaced by the
    // number. A pattern without the mark names file 0 itself and file n with
    // "_<n>" before its extension, so that moving on never re-creates (and
    // empties) the file just written.
    static std::string file_name(const std::string& pattern, int index);

    void close_file();
    // Discards every queued packet (counted as dropped and reported).
    void clear_queue();

    // Queues the packet's context packets, in order, then the packet itself.
    // Called by the card reader threads; never waits for the writer. A packet
    // already queued last for its stream and class is not queued again (a
    // context-only packet is its last context packet; an event that makes
    // several records is pushed once per record).
    void push(boost::intrusive_ptr<VRTDataPacket> const& packet);
    // Queues one packet (a copy of its words). A packet of a class without
    // a table is refused and reported once per stream. So is a data packet
    // too short to hold a sample (8 words or fewer) that would make its
    // stream's table; one behind a longer packet of its stream and class is
    // stored zero-padded to that table's records, as any shorter packet.
    // Behind a slow disk the oldest packets of the queue are dropped once
    // the queues hold more than the queue limit (in bytes as queued: each
    // record zero-padded to its record size), and so is a packet for which
    // no memory can be had; the count is reported as one warning when the
    // dropping stops.
    void add_to_queue(boost::intrusive_ptr<PacketDescriptor> const& descriptor);

    // The writer thread body, run by a boost thread (interruption ends it).
    // One body works at a time: a body started for a new run waits until the
    // earlier one has left. An interrupted writer of the current run first
    // writes out what was queued when it was stopped, then closes its file;
    // the enabled state is left to the caller.
    void operator()();

    // Tuning and observation (tests, benchmarks).
    void set_queue_limit(std::size_t bytes);
    void set_retry_interval(std::chrono::milliseconds interval);
    void set_write_out_interval(std::chrono::milliseconds interval);
    bool is_enabled() const { return enabled.load(); }
    // A stream file is open.
    bool has_file() const { return file.load() != nullptr; }
    // Packets accepted and not yet written or dropped.
    std::size_t pending_packets() const;
    std::string current_file_name() const;

private:
    // Test access to the counters of a run.
    friend struct HDFDiskManagerAccess;

    struct KeyQueue
    {
        KeyQueue(std::uint64_t key_, diskStaging::Pool& pool)
            : key(key_), records(pool, static_cast<unsigned>(key_ >> 32))
        {
        }
        const std::uint64_t key;
        // Orders the pushes of one key and guards `last_serial` and
        // `records`, which the writer takes segments from.
        tbb::spin_mutex push_mutex;
        // The serial of the packet queued last, to skip a repeated push of
        // it; the packet itself is not kept (its words are copied), so a
        // quiet stream holds no card block. 0: none yet.
        std::uint64_t last_serial = 0;
        diskStaging::RecordQueue records;
    };

    // The writer's view of one key, valid for the current file.
    struct KeyState
    {
        KeyQueue* queue = nullptr;
        ImpHDFStreamingChannel* channel = nullptr;
        bool size_reported = false;
    };

    enum class Refusal { none, unsupported, too_short };

    std::string pattern() const;
    void set_enabled(bool on);
    void report(int code, const std::string& text);
    void report_dropped();
    void report_settled_drops();
    static Refusal refusal(unsigned packet_class, unsigned packet_words);
    // The size error, once per stream and run.
    void report_short(stream_id_t stream_id);

    // Under file_mutex.
    // Empties every queue; what it held counts as dropped when asked.
    void clear_queue_locked(bool count_dropped);
    // After a refused append has been reported: the open file may lack
    // records appended before it too, and the host is told so, by the
    // file's name, once per file.
    void report_refused_append_locked();
    // A file the file system would not take in full is reported (0x8004401a)
    // unless `report_unwritten` is false.
    void close_file_locked(bool report_unwritten = true);
    void start_run_locked();
    bool open_file_locked();
    void initialize_file_locked();
    void start_next_file_locked();
    // Keys queued since the last look join the writer's.
    void adopt_new_keys_locked();
    std::size_t write_pass_locked();
    std::size_t write_key_locked(KeyState& key, ImpHDFStreaming& file);
    ImpHDFStreamingChannel* register_key_locked(const KeyState& key, ImpHDFStreaming& file);
    const std::string& group_name_locked(stream_id_t stream_id, unsigned packet_class);
    void after_pass_locked();
    void write_out_when_due_locked();

    // Writer thread, with the turn; each takes file_mutex where it needs it.
    void write_out_when_due();
    void write_to_file();
    void wait_for_file();
    void give_up();
    // Run once as the process ends, before the HDF5 library's own exit
    // handler: every writer's file is closed and no writer appends or
    // opens a file after it.
    static void close_files_at_exit();
    void close_own_file();
    void drain(bool queued);
    void idle_wait();

    ErrorManagerKR* error_manager;
    std::atomic<bool> enabled{false};
    std::atomic<bool> waiting{false};

    // Segments of the queued records; outlives the queues.
    diskStaging::Pool staging_pool{kKeptStagingBytes};

    // Readers: pushes; writer: clearing the containers.
    tbb::spin_rw_mutex queues_mutex;
    tbb::concurrent_unordered_map<std::uint64_t, std::unique_ptr<KeyQueue>> queues;
    // Keys in order of first appearance, not yet seen by the writer.
    tbb::concurrent_queue<KeyQueue*> new_keys;
    tbb::concurrent_unordered_set<int> stream_ids;
    tbb::concurrent_unordered_set<std::uint32_t> refused_unsupported;
    tbb::concurrent_unordered_set<std::uint32_t> refused_short;

    // The file, the writer's key states, the group names and the staging
    // buffer (records laid out again at their table's record size); held by
    // the writer for a pass or a file change and by the controlling calls
    // that clear or close.
    std::mutex file_mutex;
    std::atomic<ImpHDFStreaming*> file{nullptr};
    unsigned file_run = 0;  // the run the open file belongs to
    std::vector<KeyState> keys;
    // Group name of each stream in this run, and the names taken per card.
    std::unordered_map<std::uint32_t, std::string> group_names;
    std::map<int, std::set<std::string>> card_group_names;
    alignas(64) unsigned char staging_buffer[kStagingBytes];

    mutable std::mutex settings_mutex;
    std::string filename_pattern;
    std::string current_filename;
    // The host's working folder when the run began: where a relative
    // pattern's files go (empty when it could not be had: the files then
    // go where the name leads at the time).
    std::filesystem::path run_folder;

    // 64 bits: at a hundred thousand data packets a second, 32 would wrap
    // within half a day of one run.
    std::atomic<std::uint64_t> data_packet_count{0};
    std::atomic<int> record_limit{0};
    std::atomic<int> file_limit{0};
    std::atomic<bool> rotate_flag{false};
    std::atomic<int> file_passes{0};
    std::atomic<int> file_index{0};
    std::atomic<std::int64_t> pending{0};
    std::atomic<std::int64_t> pending_bytes{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::size_t> queue_limit{kDefaultQueueLimit};
    std::atomic<std::int64_t> retry_interval_ms{kDefaultRetryInterval.count()};
    std::atomic<std::int64_t> write_out_interval_ms{kDefaultWriteOutInterval.count()};

    // Runs (enable) and the writer bodies' turn.
    WriterHandOver hand_over;

    // The writer's wait for packets; a stop ends it at once.
    boost::mutex wake_mutex;
    boost::condition_variable wake;

    // Writer thread only (with the turn).
    int error_budget = kErrorBudget;
    std::uint64_t last_seen_dropped = 0;
    std::chrono::steady_clock::time_point last_drop_report;
    std::chrono::steady_clock::time_point next_attempt;
    // Records were appended to the open file since it was last written out
    // (atomic for the tests that watch it).
    std::atomic<bool> appended_since_write_out{false};
    std::chrono::steady_clock::time_point last_write_out;
    // The disk refused a write-out of the open file, and the host was told
    // (under file_mutex).
    bool write_out_refused = false;
    // The last pass ended with an append the library refused: the notice
    // of the records it may have cost, yet to be reported (under
    // file_mutex; empty: none).
    std::string refused_append_notice;
};
