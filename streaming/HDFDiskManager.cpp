#include "streaming/HDFDiskManager.h"

#include "framework/errorManager.h"
#include "streaming/impHDFStreamingChannel.h"
#include "streaming/impHDFStreamingInstrument.h"
#include "streaming/streamExceptions.h"

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

// An idle writer looks for packets, a stop or a new run this often.
constexpr std::chrono::milliseconds kWakeInterval{20};
// A writer that keeps dropping packets reports the count at least this often.
constexpr std::chrono::seconds kDropReportInterval{1};

struct ErrorNumbers
{
    hid_t major = 0;
    hid_t minor = 0;
};

// One entry of an error-stack walk: the later entry overwrites the earlier.
herr_t H5E_walk_error_callback(unsigned /*n*/, const H5E_error2_t* error, void* client_data)
{
    if (error) {
        auto* numbers = static_cast<ErrorNumbers*>(client_data);
        numbers->major = error->maj_num;
        numbers->minor = error->min_num;
    }
    return 0;
}

// The minor error number of the innermost failure on this thread's error
// stack, 0 when the stack is empty. Must run before any other call into the
// library, which would clear the stack.
hid_t getHDFMinorErrorNumber()
{
    ErrorNumbers numbers;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, H5E_walk_error_callback, &numbers);
    return numbers.minor;
}

// The library's text for the innermost failure, else the exception's own.
std::string hdfErrorText(const H5::Exception& e)
{
    const hid_t minor = getHDFMinorErrorNumber();
    return minor != 0 ? e.getMinorString(minor) : e.getDetailMsg();
}

// The packet table's append cleans up after a failed write with calls that
// clear the error stack before it returns; the library's automatic report,
// which runs when the failing call leaves, keeps the innermost minor number
// here instead of printing the stack.
thread_local hid_t reportedMinor = 0;

herr_t keepInnermostMinor(hid_t stack, void* /*client_data*/)
{
    ErrorNumbers numbers;
    H5Ewalk2(stack, H5E_WALK_DOWNWARD, H5E_walk_error_callback, &numbers);
    if (numbers.minor != 0)
        reportedMinor = numbers.minor;
    return 0;
}

// `lead`, then the library's reason when it gave one.
std::string failureText(std::string lead, hid_t minor)
{
    if (minor != 0)
        lead += " - " + H5::Exception().getMinorString(minor);
    return lead + ".";
}

// The minor number of a refused append (read right after it).
hid_t appendFailureMinor()
{
    const hid_t minor = getHDFMinorErrorNumber();
    return minor != 0 ? minor : reportedMinor;
}

// A file whose records the file system did not take in full when it was
// written out; read right after the failure, as the minor number above.
std::string unwrittenFileText(const std::string& name, hid_t minor = getHDFMinorErrorNumber())
{
    return failureText("Failed to write out " + name, minor);
}

// The writers alive in the process, for the exit handler. Never destroyed:
// the handler may run once static destruction has begun.
std::mutex& liveMutex = *new std::mutex;
std::set<HDFDiskManager*>& liveWriters = *new std::set<HDFDiskManager*>;
// Set by the exit handler: from then on no writer makes a file.
std::atomic<bool> processEnding{false};
std::once_flag exitHandlerOnce;

bool isDataPacket(const PacketDescriptor& d)
{
    const unsigned type = d.packet_type();
    return type == VRT_IF_DATA || type == VRT_EXT_DATA || d.packet_class() == VRT_CLASS_MFUNC_INFO;
}

} // namespace

HDFDiskManager::HDFDiskManager(ErrorManagerKR* error_manager_) : error_manager(error_manager_)
{
    std::lock_guard<std::mutex> lock(liveMutex);
    liveWriters.insert(this);
}

HDFDiskManager::~HDFDiskManager()
{
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        liveWriters.erase(this);
    }
    delete file.exchange(nullptr);
}

// A host that ends (returns from main, calls exit()) while it records
// leaves the writer thread running through the exit handlers. HDF5's own
// handler then closes every object of the library under the writer, which
// goes on appending, and the library complains on the host's standard
// error that it cannot finish. So, before that handler, each writer's file
// is closed with what it holds (after the pass under way), and the writers
// are switched off: what is still queued is not written.
void HDFDiskManager::close_files_at_exit()
{
    processEnding.store(true);
    std::lock_guard<std::mutex> lock(liveMutex);
    for (HDFDiskManager* writer : liveWriters) {
        writer->set_enabled(false);
        std::lock_guard<std::mutex> file_lock(writer->file_mutex);
        writer->close_file_locked();
    }
    ImpHDFStreaming::release_unwritten_files();
}

// ---- settings and state ----------------------------------------------------------------

std::string HDFDiskManager::pattern() const
{
    std::lock_guard<std::mutex> lock(settings_mutex);
    return filename_pattern;
}

void HDFDiskManager::set_enabled(bool on)
{
    enabled.store(on);
}

void HDFDiskManager::enable()
{
    {
        // A relative pattern names files in the folder the host works in
        // now, for the whole run: the writer makes them later, on its own
        // thread, when the host may have moved on to another folder.
        std::error_code failed;
        std::filesystem::path folder = std::filesystem::current_path(failed);
        std::lock_guard<std::mutex> lock(settings_mutex);
        run_folder = failed ? std::filesystem::path() : std::move(folder);
    }
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        hand_over.begin_run();
        start_run_locked();
    }
    report_dropped();
    set_enabled(!pattern().empty());
}

void HDFDiskManager::disable(bool count_dropped)
{
    set_enabled(false);
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        clear_queue_locked(count_dropped);
    }
    staging_pool.trim();
    report_dropped();
}

void HDFDiskManager::reset()
{
    close_file();
    disable();
    std::lock_guard<std::mutex> lock(settings_mutex);
    filename_pattern.clear();
}

void HDFDiskManager::filename(std::string pattern_)
{
    std::lock_guard<std::mutex> lock(settings_mutex);
    filename_pattern = std::move(pattern_);
}

void HDFDiskManager::max_records(int passes)
{
    record_limit.store(passes);
}

void HDFDiskManager::file_count(int files)
{
    file_limit.store(files);
}

void HDFDiskManager::rotate(bool on)
{
    rotate_flag.store(on);
}

void HDFDiskManager::set_queue_limit(std::size_t bytes)
{
    queue_limit.store(bytes);
}

void HDFDiskManager::set_write_out_interval(std::chrono::milliseconds interval)
{
    write_out_interval_ms.store(interval.count());
}

void HDFDiskManager::set_retry_interval(std::chrono::milliseconds interval)
{
    retry_interval_ms.store(interval.count());
}

std::size_t HDFDiskManager::pending_packets() const
{
    return static_cast<std::size_t>(std::max<std::int64_t>(pending.load(), 0));
}

std::string HDFDiskManager::current_file_name() const
{
    std::lock_guard<std::mutex> lock(settings_mutex);
    return current_filename;
}

std::uint64_t HDFDiskManager::num_streamed_records() const
{
    const std::size_t streams = stream_ids.size();
    if (streams == 0)
        return 0;
    return data_packet_count.load() / streams;
}

std::uint64_t HDFDiskSettings::get_packet_uniqueid(const vrt_packet_metadata_t& metadata)
{
    return metadata.stream_id.value | std::uint64_t{metadata.packet_class} << 32;
}

std::string HDFDiskManager::file_name(const std::string& pattern_, int index)
{
    const std::string number = std::to_string(index);
    const std::size_t mark = pattern_.find("%#");
    if (mark != std::string::npos)
        return pattern_.substr(0, mark) + number + pattern_.substr(mark + 2);
    if (index == 0)
        return pattern_;
    const std::size_t slash = pattern_.find_last_of('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = pattern_.find_last_of('.');
    if (dot == std::string::npos || dot <= base)
        dot = pattern_.size();
    return pattern_.substr(0, dot) + "_" + number + pattern_.substr(dot);
}

std::string HDFDiskManager::generate_file_name() const
{
    return file_name(pattern(), file_index.load());
}

// ---- reports ---------------------------------------------------------------------------

void HDFDiskManager::report(int code, const std::string& text)
{
    if (error_manager)
        error_manager->queueAsyncError(code, text);
}

void HDFDiskManager::report_dropped()
{
    const std::uint64_t n = dropped.exchange(0);
    if (n == 0 || !error_manager)
        return;
    error_manager->queueWarning(InternalException(
        streamCodes::kDataLost, error_manager->populateErrorString(streamCodes::kDataLost) + " " +
                                    std::to_string(n) +
                                    " packets were dropped before they could be written to the "
                                    "stream file."));
}

// Once the dropping has stopped (no new drop since the last look), or at
// least once a second while it goes on.
void HDFDiskManager::report_settled_drops()
{
    const std::uint64_t now = dropped.load();
    if (now == 0) {
        last_seen_dropped = 0;
        return;
    }
    const Clock::time_point t = Clock::now();
    if (now == last_seen_dropped || t - last_drop_report >= kDropReportInterval) {
        report_dropped();
        last_seen_dropped = 0;
        last_drop_report = t;
        return;
    }
    last_seen_dropped = now;
}

// ---- queueing (pushing threads) ----------------------------------------------------------

HDFDiskManager::Refusal HDFDiskManager::refusal(unsigned c, unsigned packet_words)
{
    if (!ImpHDFStreamingChannel::table_name(c))
        return Refusal::unsupported;
    if ((c == VRT_CLASS_IF_MEAS_DATA || c == VRT_CLASS_IF_MEAS_FLOAT_DATA) &&
        packet_words < ImpHDFStreamingChannel::minimum_record_size(c))
        return Refusal::too_short;
    return Refusal::none;
}

void HDFDiskManager::report_short(stream_id_t stream_id)
{
    if (refused_short.insert(stream_id.value).second)
        report(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
}

void HDFDiskManager::push(boost::intrusive_ptr<VRTDataPacket> const& packet)
{
    if (!enabled.load())
        return;
    for (const auto& context : packet->context_packets)
        add_to_queue(context->descriptor);
    add_to_queue(packet->descriptor);
    // One notification per wait of the writer. The writer checks for
    // packets and starts waiting under wake_mutex: notified without it, a
    // wake-up could fall between its check and its wait and be lost, and it
    // would sleep its whole wake interval with packets queued.
    if (waiting.load() && waiting.exchange(false)) {
        boost::lock_guard<boost::mutex> lock(wake_mutex);
        wake.notify_one();
    }
}

void HDFDiskManager::add_to_queue(boost::intrusive_ptr<PacketDescriptor> const& descriptor)
{
    const PacketDescriptor& d = *descriptor;
    const vrt_packet_metadata_t metadata = d.metadata();
    const std::uint64_t key = get_packet_uniqueid(metadata);

    tbb::spin_rw_mutex::scoped_lock shared(queues_mutex, /*write=*/false);
    auto found = queues.find(key);
    switch (refusal(d.packet_class(), d.packet_size())) {
    case Refusal::unsupported:
        if (refused_unsupported.insert(metadata.stream_id.value).second)
            report(streamCodes::kFileWrite, streamCodes::kUnsupportedPacket);
        return;
    case Refusal::too_short:
        // Refused only when it would make its stream's table: behind a
        // longer packet of its stream and class it is stored zero-padded
        // (the writer refuses it still if a new file has no table yet).
        if (found == queues.end()) {
            report_short(metadata.stream_id);
            return;
        }
        break;
    case Refusal::none:
        break;
    }

    KeyQueue* queue;
    if (found != queues.end()) {
        queue = found->second.get();
    } else {
        auto inserted = queues.emplace(key, std::make_unique<KeyQueue>(key, staging_pool));
        queue = inserted.first->second.get();
        if (inserted.second) {
            new_keys.push(queue);
            stream_ids.insert(metadata.stream_id.as_int());
        }
    }

    tbb::spin_mutex::scoped_lock order(queue->push_mutex);
    if (queue->last_serial == d.serial)
        return;
    queue->last_serial = d.serial;
    if (!queue->records.append(d)) {
        dropped.fetch_add(1);
        return;
    }
    if (isDataPacket(d))
        data_packet_count.fetch_add(1);
    // Counted before the writer can take the record (it takes records under
    // the same lock), so that nothing pending means everything written. The
    // limit counts the bytes the record takes as queued (zero-padded to its
    // record size), so that it bounds the memory the queues hold.
    const std::int64_t bytes =
        std::int64_t{4} * diskStaging::record_words(metadata.packet_class, d.packet_size());
    pending.fetch_add(1);
    const std::int64_t total = pending_bytes.fetch_add(bytes) + bytes;

    // Behind a slow disk: the oldest packets of this queue make room.
    const auto limit = static_cast<std::int64_t>(queue_limit.load());
    if (total > limit) {
        while (pending_bytes.load() > limit) {
            const unsigned words = queue->records.drop_oldest();
            if (words == 0)
                break;
            pending_bytes.fetch_sub(std::int64_t{4} *
                                    diskStaging::record_words(metadata.packet_class, words));
            pending.fetch_sub(1);
            dropped.fetch_add(1);
        }
    }
}

// ---- under file_mutex --------------------------------------------------------------------

void HDFDiskManager::clear_queue()
{
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        clear_queue_locked(true);
    }
    report_dropped();
}

void HDFDiskManager::clear_queue_locked(bool count_dropped)
{
    keys.clear();
    tbb::spin_rw_mutex::scoped_lock exclusive(queues_mutex, /*write=*/true);
    queues.clear();
    new_keys.clear();
    const std::int64_t discarded = pending.exchange(0);
    pending_bytes.store(0);
    if (discarded > 0 && count_dropped)
        dropped.fetch_add(static_cast<std::uint64_t>(discarded));
}

void HDFDiskManager::close_file()
{
    std::lock_guard<std::mutex> lock(file_mutex);
    close_file_locked();
}

// A writer that gives up (its error budget spent, or a failure it cannot
// go on from) closes its file and disables its run, but never a run that the
// host started meanwhile: that run's writer waits for this one to leave and
// must find its run enabled and its packets queued.
void HDFDiskManager::give_up()
{
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        const bool replaced = hand_over.superseded();
        // The failures that spent the budget are reported already; the
        // file they left unwritten is theirs.
        if (!replaced || file_run == hand_over.run())
            close_file_locked(false);
        if (replaced)
            return;
        set_enabled(false);
        clear_queue_locked(true);
    }
    staging_pool.trim();
    report_dropped();
}

// A writer whose run has ended closes its file, never one that a writer of
// a newer run has opened.
void HDFDiskManager::close_own_file()
{
    std::lock_guard<std::mutex> lock(file_mutex);
    if (file_run == hand_over.run())
        close_file_locked();
}

void HDFDiskManager::close_file_locked(bool report_unwritten)
{
    // Nothing keeps pointing into the closed file: the stream objects are
    // looked up again in the next one.
    for (KeyState& k : keys)
        k.channel = nullptr;
    ImpHDFStreaming* closing = file.exchange(nullptr);
    if (!closing)
        return;
    // Appends land in the library's caches first: a full disk may show
    // only now, when they are written out, and the records still cached
    // are then not in the file. The host must hear of it.
    // Once per file: a write-out refused earlier was reported then.
    std::string unwritten;
    if (report_unwritten && !write_out_refused && !closing->write_out())
        unwritten = unwrittenFileText(current_file_name());
    delete closing;
    if (!unwritten.empty())
        report(streamCodes::kFileWrite, unwritten);
}

void HDFDiskManager::start_run_locked()
{
    // Only a run still accepting packets loses what it queued. Once disk
    // streaming is off, what is left was never meant for a file: a push
    // that found streaming on an instant before it went off queues its
    // packet after the switch-off emptied the queues.
    clear_queue_locked(enabled.load());
    {
        tbb::spin_rw_mutex::scoped_lock exclusive(queues_mutex, /*write=*/true);
        stream_ids.clear();
        refused_unsupported.clear();
        refused_short.clear();
    }
    group_names.clear();
    card_group_names.clear();
    data_packet_count.store(0);
    file_passes.store(0);
    file_index.store(0);
}

bool HDFDiskManager::open_file_locked()
{
    try {
        std::string name = generate_file_name();
        std::string path;
        {
            std::lock_guard<std::mutex> lock(settings_mutex);
            current_filename = name;
            path = (run_folder / name).string();
        }
        // Exit handlers run in the reverse order of their registration:
        // the library's own is registered first (when it starts), so the
        // writers' runs before it.
        std::call_once(exitHandlerOnce, [] {
            H5open();
            std::atexit(&HDFDiskManager::close_files_at_exit);
        });
        if (processEnding.load()) {
            next_attempt = Clock::now() + std::chrono::milliseconds(retry_interval_ms.load());
            return false;
        }
        file.store(new ImpHDFStreaming(path));
        file_run = hand_over.run();
        write_out_refused = false;
        return true;
    } catch (const LUMODiskStreamException& e) {
        close_file_locked();
        report(e.code, e.message);
    } catch (const H5::Exception& e) {
        report(streamCodes::kFileWrite, hdfErrorText(e));
        close_file_locked();
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        close_file_locked();
        report(streamCodes::kFileWrite, streamCodes::kUnknownException);
    }
    // Every failed creation costs budget, and the next try waits: a folder
    // that cannot take the file is not hammered.
    --error_budget;
    next_attempt = Clock::now() + std::chrono::milliseconds(retry_interval_ms.load());
    return false;
}

void HDFDiskManager::initialize_file_locked()
{
    boost::this_thread::interruption_point();
    close_file_locked();
    file_passes.store(0);
    file_index.store(0);
    if (pattern().empty()) {
        set_enabled(false);
        clear_queue_locked(true);
        return;
    }
    open_file_locked();
}

void HDFDiskManager::start_next_file_locked()
{
    boost::this_thread::interruption_point();
    close_file_locked();
    file_passes.store(0);
    file_index.fetch_add(1);
    open_file_locked();
}

void HDFDiskManager::after_pass_locked()
{
    // The count stops at its ceiling: a run with one file makes 2^31 passes
    // within days, and a count wrapped negative would hold off a rotation
    // switched on afterwards for as long again.
    int passes = file_passes.load();
    if (passes < std::numeric_limits<int>::max())
        passes = file_passes.fetch_add(1) + 1;
    const int limit = record_limit.load();
    if (limit <= 0 || passes < limit)
        return;
    const int files = file_limit.load();
    if (files == 0 || (files > 0 && file_index.load() < files))
        start_next_file_locked();
    else
        throw LUMODiskStreamException(streamCodes::kOutOfMemory, streamCodes::kNoMemory);
}

const std::string& HDFDiskManager::group_name_locked(stream_id_t stream_id, unsigned packet_class)
{
    auto found = group_names.find(stream_id.value);
    if (found != group_names.end())
        return found->second;
    const std::string base = packet_class == VRT_CLASS_MFUNC_INFO
                                 ? VRTPacket::mfunc_streamid_to_string(stream_id, false)
                                 : VRTPacket::channel_name(stream_id, false);
    // Streams that the naming gives the same name (two DIO streams of a
    // card; TACH0 of channels 10 and 40) get "_2", "_3", ... in order of
    // first appearance. The base names hold no '_', so these never clash.
    std::set<std::string>& taken = card_group_names[stream_id.card_id()];
    std::string name = base;
    for (unsigned n = 2; taken.count(name) != 0; ++n)
        name = base + "_" + std::to_string(n);
    taken.insert(name);
    return group_names.emplace(stream_id.value, std::move(name)).first->second;
}

ImpHDFStreamingChannel* HDFDiskManager::register_key_locked(const KeyState& k,
                                                            ImpHDFStreaming& target)
{
    const stream_id_t stream_id(static_cast<std::uint32_t>(k.queue->key));
    const auto packet_class = static_cast<unsigned>(k.queue->key >> 32);
    const std::string& name = group_name_locked(stream_id, packet_class);
    return target.AddInstrument(stream_id)->AddChannel(stream_id, name);
}

void HDFDiskManager::adopt_new_keys_locked()
{
    KeyQueue* added = nullptr;
    while (new_keys.try_pop(added)) {
        KeyState state;
        state.queue = added;
        keys.push_back(std::move(state));
    }
}

std::size_t HDFDiskManager::write_pass_locked()
{
    adopt_new_keys_locked();
    ImpHDFStreaming* target = file.load();
    std::size_t taken = 0;
    if (!target)
        return taken;
    for (KeyState& k : keys) {
        boost::this_thread::interruption_point();
        taken += write_key_locked(k, *target);
    }
    return taken;
}

// Appends the key's waiting records, up to 1 MiB of them at the table's
// record size, in arrival order. Runs laid out at the table's record size
// go to the table as they lie; any other record is laid out again in the
// staging buffer (zero-padded to the table's record size, or refused when
// longer). Records that do not fit lead the next pass. Returns the packets
// taken (written, refused, or lost with a failed append).
std::size_t HDFDiskManager::write_key_locked(KeyState& k, ImpHDFStreaming& target)
{
    KeyQueue& q = *k.queue;
    const auto packet_class = static_cast<unsigned>(q.key >> 32);
    vrt_packet_metadata_t metadata;
    metadata.stream_id = stream_id_t(static_cast<std::uint32_t>(q.key));
    metadata.packet_class = static_cast<std::uint16_t>(packet_class);
    unsigned record_words = k.channel ? k.channel->record_size(packet_class) : 0;
    const bool whole_segments = record_limit.load() <= 0;

    std::size_t room = kStagingBytes;  // for this pass, at the table's record size
    std::size_t staged = 0;            // bytes in the staging buffer
    unsigned staged_count = 0;
    vrt_packet_header_t staged_header;
    std::size_t taken = 0;
    std::int64_t bytes = 0;
    int result = 0;
    std::string failure;
    diskStaging::Segment* segment = nullptr;

    const auto append = [&](const void* records, vrt_packet_header_t header, unsigned count) {
        reportedMinor = 0;
        result = k.channel->AppendData(records, header, metadata, count);
        if (result < 0) {
            // The batch is lost: its packets count among those the file
            // lacks, which the host is told.
            dropped.fetch_add(count);
            const hid_t minor = appendFailureMinor();
            failure = failureText(streamCodes::kAppendFailed, minor);
            refused_append_notice = unwrittenFileText(current_file_name(), minor);
        }
        return result >= 0;
    };
    const auto flush = [&] {
        if (staged_count == 0)
            return true;
        const unsigned count = staged_count;
        staged = 0;
        staged_count = 0;
        return append(staging_buffer, staged_header, count);
    };
    // Records not taken stay queued, ahead of any pushed since.
    const auto settle = [&] {
        if (segment) {
            tbb::spin_mutex::scoped_lock order(q.push_mutex);
            q.records.put_back(segment);
            segment = nullptr;
        }
        // Only after the appends: a caller that sees nothing pending sees
        // the records in the table.
        pending.fetch_sub(static_cast<std::int64_t>(taken));
        pending_bytes.fetch_sub(bytes);
    };
    // The front record is done with: written with the staged batch, or
    // refused.
    const auto take_front = [&](unsigned words) {
        ++taken;
        bytes += std::int64_t{4} * diskStaging::record_words(packet_class, words);
        segment->pop_front(1, packet_class);
    };

    try {
        for (;;) {
            if (!segment || segment->records == 0) {
                if (segment)
                    staging_pool.give(segment);
                tbb::spin_mutex::scoped_lock order(q.push_mutex);
                segment = q.records.take();
                if (!segment)
                    break;
            }
            // No interruption point in here: records gathered in the
            // staging buffer are taken from their queue, and a stop must not
            // leave them unwritten. A key's pass is bounded by 1 MiB.
            const unsigned words = diskStaging::packet_words_at(segment->front());
            if (record_words == 0) {
                // This record makes the table: one too short for a sample
                // member is refused, and no group is made for it.
                if (refusal(packet_class, words) == Refusal::too_short) {
                    take_front(words);
                    report_short(metadata.stream_id);
                    continue;
                }
                // The record stays queued when the stream cannot be
                // registered; those refused before it are gone.
                if (!k.channel)
                    k.channel = register_key_locked(k, target);
                record_words = k.channel->record_size(packet_class);
                if (record_words == 0)
                    record_words = diskStaging::record_words(packet_class, words);
            }
            const std::size_t record_bytes = std::size_t{4} * record_words;
            if (segment->slot_words == record_words) {
                // Laid out as the table takes them: appended where they lie,
                // after what the staging buffer holds.
                const auto n = static_cast<unsigned>(
                    std::min<std::size_t>(segment->records, room / record_bytes));
                if (n == 0)
                    break;
                // Where passes move nothing on (no rotation), where a pass
                // ends is not seen in the file: a segment that does not fit
                // whole leads the next pass rather than being cut in two
                // appends, which would cut every segment after it too.
                if (n < segment->records && whole_segments && taken > 0)
                    break;
                if (!flush())
                    break;
                // Taken before the append: a failed batch is lost, as a
                // staged one is. The segment stays ours until settled.
                const unsigned char* records = segment->front();
                vrt_packet_header_t header;
                header.word = load_be32(records);
                taken += n;
                segment->drop_front(n, packet_class);
                bytes += static_cast<std::int64_t>(n * record_bytes);
                room -= n * record_bytes;
                if (!append(records, header, n))
                    break;
                continue;
            }
            if (words > record_words) {
                // The table's record size is fixed: a longer packet cannot
                // be stored whole.
                take_front(words);
                if (!k.size_reported) {
                    k.size_reported = true;
                    report(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
                }
                continue;
            }
            if (room < record_bytes)
                break;
            unsigned char* record = staging_buffer + staged;
            std::memcpy(record, segment->front(), std::size_t{4} * words);
            std::memset(record + std::size_t{4} * words, 0, record_bytes - std::size_t{4} * words);
            if (staged_count == 0)
                staged_header.word = load_be32(record);
            staged += record_bytes;
            ++staged_count;
            room -= record_bytes;
            take_front(words);
        }
        if (result >= 0)
            flush();
    } catch (...) {
        settle();
        throw;
    }
    settle();
    if (result < 0)
        throw LUMODiskStreamException(streamCodes::kFileWrite, failure);
    return taken;
}

// The library keeps the records appended last in its caches and writes
// them to the file as it needs room; a write it fails then drops them, and
// the append that needed the room is refused. So a refused append may have
// cost records appended (and counted as written) before it, whose places in
// the table then read as zeros: as with a refused write-out, the host must
// not take the file for whole.
void HDFDiskManager::report_refused_append_locked()
{
    std::string notice;
    notice.swap(refused_append_notice);
    if (notice.empty() || write_out_refused || !file.load())
        return;
    write_out_refused = true;
    report(streamCodes::kFileWrite, notice);
}

// ---- the writer thread -------------------------------------------------------------------

void HDFDiskManager::write_out_when_due_locked()
{
    if (!appended_since_write_out)
        return;
    const Clock::time_point now = Clock::now();
    if (now - last_write_out < std::chrono::milliseconds(write_out_interval_ms.load()))
        return;
    ImpHDFStreaming* open = file.load();
    if (!open)
        return;
    // A write-out the disk refuses is tried again an interval later. It is
    // reported now, once per file: the records the library held then may
    // never reach the file's index, even when a later write-out succeeds
    // and the file closes cleanly.
    if (open->write_out()) {
        appended_since_write_out = false;
    } else if (!write_out_refused) {
        write_out_refused = true;
        report(streamCodes::kFileWrite, unwrittenFileText(current_file_name()));
    }
    last_write_out = now;
}

void HDFDiskManager::write_out_when_due()
{
    if (!appended_since_write_out)
        return;
    std::lock_guard<std::mutex> lock(file_mutex);
    if (!hand_over.superseded())
        write_out_when_due_locked();
}

void HDFDiskManager::idle_wait()
{
    boost::this_thread::sleep_for(boost::chrono::milliseconds(kWakeInterval.count()));
}

void HDFDiskManager::write_to_file()
{
    while (enabled.load() && file.load() && !hand_over.superseded()) {
        boost::this_thread::interruption_point();
        report_settled_drops();
        if (pending.load() == 0) {
            waiting.store(true);
            {
                boost::unique_lock<boost::mutex> lock(wake_mutex);
                if (pending.load() == 0)
                    wake.wait_for(lock, boost::chrono::milliseconds(kWakeInterval.count()));
            }
            if (pending.load() == 0) {
                write_out_when_due();
                continue;
            }
        }
        boost::this_thread::interruption_point();
        waiting.store(false);
        std::lock_guard<std::mutex> lock(file_mutex);
        // A new run may have begun while this writer waited for packets or
        // for the lock: what is queued now is the new run's, for its own
        // writer and file.
        if (!file.load() || hand_over.superseded())
            break;
        if (write_pass_locked() > 0)
            appended_since_write_out = true;
        after_pass_locked();
        write_out_when_due_locked();
    }
    waiting.store(false);
}

void HDFDiskManager::wait_for_file()
{
    if (!enabled.load()) {
        idle_wait();
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now < next_attempt) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt - now);
        boost::this_thread::sleep_for(
            boost::chrono::milliseconds(std::min<std::int64_t>(left.count() + 1, kWakeInterval.count())));
        return;
    }
    std::lock_guard<std::mutex> lock(file_mutex);
    if (!file.load() && !hand_over.superseded())
        open_file_locked();
}

// After a stop: writes out what was waiting when the stop came (the records
// each stream and class held then), with the same passes and file changes.
// Cards may go on pushing until disk streaming is switched off: a stream
// that keeps coming must not use up what another still holds from before
// the stop, so what is left is kept per key (a key's records leave in
// order, the ones from before the stop first).
// When that fails (no file, a write refused), what is still queued cannot
// be written any more: it is counted as dropped, as when the writer gives
// up, so that the host learns how many packets the stream file lacks;
// without a file, only when something was queued at the stop (`queued`).
void HDFDiskManager::drain(bool queued)
{
    std::vector<std::size_t> left;  // per key of `keys`
    {
        std::lock_guard<std::mutex> lock(file_mutex);
        if (hand_over.superseded())
            return;
        adopt_new_keys_locked();
        left.reserve(keys.size());
        for (const KeyState& k : keys) {
            tbb::spin_mutex::scoped_lock order(k.queue->push_mutex);
            left.push_back(k.queue->records.size());
        }
    }
    const auto waiting_left = [&] {
        return std::any_of(left.begin(), left.end(), [](std::size_t n) { return n > 0; });
    };
    while (waiting_left() && enabled.load() && !hand_over.superseded()) {
        std::lock_guard<std::mutex> lock(file_mutex);
        // A new run, or disk streaming switched off meanwhile, empties the
        // queues and the keys with them.
        if (hand_over.superseded() || keys.size() != left.size())
            return;
        ImpHDFStreaming* target = file.load();
        if (!target) {
            clear_queue_locked(queued);
            return;
        }
        std::size_t taken = 0;
        try {
            for (std::size_t i = 0; i < left.size(); ++i) {
                if (left[i] == 0)
                    continue;
                const std::size_t n = write_key_locked(keys[i], *target);
                left[i] -= std::min(n, left[i]);
                taken += n;
            }
        } catch (const LUMODiskStreamException& e) {
            report(e.code, e.message);
            report_refused_append_locked();
            clear_queue_locked(true);
            return;
        } catch (const H5::Exception& e) {
            report(streamCodes::kFileWrite, hdfErrorText(e));
            clear_queue_locked(true);
            return;
        }
        try {
            after_pass_locked();
        } catch (const LUMODiskStreamException& e) {
            report(e.code, e.message);
        }
        if (taken == 0)
            return;
    }
}

void HDFDiskManager::operator()()
{
    if (!enabled.load())
        return;
    // Error reporting is a per-thread setting in the thread-safe library:
    // nothing is printed, the innermost failure is kept.
    H5::Exception::dontPrint();
    H5Eset_auto2(H5E_DEFAULT, keepInnermostMinor, nullptr);
    // One body at a time: a writer of an earlier run leaves its file first;
    // a body replaced before it got going ends without touching anything.
    WriterHandOver::Turn turn(hand_over);
    if (!turn.take())
        return;
    const unsigned my_run = hand_over.run();
    error_budget = kErrorBudget;
    last_seen_dropped = 0;
    last_drop_report = Clock::now();
    next_attempt = Clock::now();
    // A file carried on from a body of this run that was replaced may hold
    // records that body did not write out.
    appended_since_write_out = true;
    last_write_out = Clock::now();

    try {
        // Stopped while the body of an earlier run was still leaving: what
        // this run queued meanwhile is written as at any stop.
        if (turn.stopped())
            throw boost::thread_interrupted();
        {
            // A file of this run left open by a body that was replaced is
            // carried on, and one it closed is followed by the next; only a
            // run without a file yet starts with its first.
            std::lock_guard<std::mutex> lock(file_mutex);
            if (hand_over.superseded() || (file.load() && file_run == my_run)) {
            } else if (file_run == my_run) {
                start_next_file_locked();
            } else {
                initialize_file_locked();
            }
        }
        for (;;) {
            boost::this_thread::interruption_point();
            if (hand_over.superseded()) {
                close_own_file();
                break;
            }
            if (error_budget <= 0) {
                give_up();
                break;
            }
            if (!file.load()) {
                wait_for_file();
                continue;
            }
            try {
                write_to_file();
                if (!enabled.load()) {
                    // Disabled: the one way the budget comes back.
                    if (error_budget < kErrorBudget)
                        ++error_budget;
                    write_out_when_due();
                    idle_wait();
                }
            } catch (const LUMODiskStreamException& e) {
                report(e.code, e.message);
                {
                    std::lock_guard<std::mutex> lock(file_mutex);
                    report_refused_append_locked();
                }
                --error_budget;
            } catch (const H5::Exception& e) {
                report(streamCodes::kFileWrite, hdfErrorText(e));
                --error_budget;
            }
        }
    } catch (const boost::thread_interrupted&) {
        boost::this_thread::disable_interruption finishing;
        if (hand_over.superseded()) {
            close_own_file();
        } else if (hand_over.others_waiting()) {
            // Another body of this run waits: it takes over the file and
            // the queues.
        } else {
            // Stopped before the first file was made: it is made now, so
            // that what was queued is not lost. With nothing queued at the
            // stop, no file is made, and packets that come in while the
            // writer ends are not the file's: going unwritten, they are no
            // loss to report.
            bool queued = true;
            if (!file.load()) {
                queued = pending.load() > 0;
                if (queued && enabled.load() && error_budget > 0) {
                    std::lock_guard<std::mutex> lock(file_mutex);
                    open_file_locked();
                }
            }
            drain(queued);
            close_own_file();
        }
    } catch (const H5::Exception& e) {
        report(streamCodes::kFileWrite, hdfErrorText(e));
        give_up();
    } catch (...) {
        give_up();
        report(streamCodes::kFileWrite, streamCodes::kUnknownException);
    }
    report_dropped();
    // The library keeps a thread's error stack past the thread's end.
    H5Eclear2(H5E_DEFAULT);
}
