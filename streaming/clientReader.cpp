// The clients' reads: what a host's read takes out of a client's record
// queue and converts into the caller's buffers, in every form the clients
// offer.

#include "streaming/clientQueue.h"

#include "framework/errorManager.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/packetDecoder.h"
#include "streaming/streamExceptions.h"
#include "streaming/streamManager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

// What the clients' reads share (streaming/clientQueueInternals.h).

unsigned copyCut(const std::string& text, char* out, unsigned capacity)
{
    if (capacity == 0 || !out)
        return 0;
    const unsigned n = static_cast<unsigned>(std::min<std::size_t>(text.size(), capacity - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

void appendName(std::string& joined, const std::string& name)
{
    if (!joined.empty())
        joined += ',';
    joined += name;
}

std::uint64_t grow_target(const std::vector<double>& v, std::uint64_t n, bool margin)
{
    if (v.size() >= n)
        return v.size();
    const std::uint64_t limit = v.max_size();
    if (!margin || n > limit)
        return n;
    const std::uint64_t shortfall = n - v.size();
    return shortfall > (limit - n) / 8 ? limit : n + 8 * shortfall;
}

bool grow(std::vector<double>& v, std::uint64_t n, bool margin)
{
    if (v.size() >= n)
        return true;
    const std::uint64_t limit = v.max_size();
    if (n > limit)
        return false;
    if (margin) {
        const std::uint64_t target = grow_target(v, n, true);
        try {
            v.resize(static_cast<std::size_t>(target));
            return true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    try {
        v.resize(static_cast<std::size_t>(n));
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return false;
}

// What a host thread's reads keep from one read to the next, so that a read
// in steady state allocates nothing: the vectors and texts keep their
// capacity. Each read empties them first and lets go of the records it held
// before it returns.
struct ReadScratch
{
    std::vector<record> held;
    std::string names;
    std::string cjc_names;
    std::string metadata;
    std::vector<VRTDataPacket*> data_packets;
    std::vector<VRTDataPacket*> context_packets;
    bool busy = false;
};

// What one read collects on its way: the records it holds until the call
// ends, the names, and the packets whose metadata arrays the text will hold
// (written only for as much of the text as the caller takes).
struct ReadState
{
    explicit ReadState(ReadScratch& scratch_)
        : scratch(scratch_),
          held(scratch_.held),
          names(scratch_.names),
          cjc_names(scratch_.cjc_names),
          data_packets(scratch_.data_packets),
          context_packets(scratch_.context_packets)
    {
        held.clear();
        names.clear();
        cjc_names.clear();
        data_packets.clear();
        context_packets.clear();
    }
    ReadScratch& scratch;
    std::vector<record>& held;
    std::string& names;
    std::string& cjc_names;
    std::vector<VRTDataPacket*>& data_packets;
    std::vector<VRTDataPacket*>& context_packets;
    unsigned records = 0;
    std::uint64_t words_decoded = 0;
    std::uint64_t sample_total = 0;
    std::uint64_t stamps = 0;
    std::uint64_t cjcs = 0;
};

// The room in the caller's buffers that the records a read has taken will
// fill: the records read so far and those taken ahead of reading.
struct ReadClaim
{
    std::uint64_t words;
    std::uint64_t stamps;
    std::uint64_t cjcs;
};

namespace {

// Appends the metadata text -- what serialize_json gives for the packets'
// arrays, data packets first -- to text, written straight from the packets
// into storage the thread reuses. Once the text holds `limit` characters the
// arrays past that point are not written: a cut text is the whole one's
// beginning.
void writeMetadata(const ReadState& state, bool with_cjc, std::string& text,
                   std::size_t limit = std::string::npos)
{
    const std::size_t start = text.size();
    bool any = false;
    for (const auto* list : {&state.data_packets, &state.context_packets}) {
        for (VRTDataPacket* packet : *list) {
            if (text.size() - start >= limit)
                return;
            const std::size_t at = text.size();
            text.append(any ? ", " : "[", any ? 2 : 1);
            // The read with cold-junction values apart leaves their context
            // packets out of the text -- those of data packets, whose values
            // it returns. A context-only packet's values are not returned
            // (an event took the junction's packet along before its data
            // packet came): they stay in the text, or they would be lost.
            if (packet->append_json_text(text, !with_cjc || packet->context_only))
                any = true;
            else
                text.resize(at);
        }
    }
    if (any)
        text += ']';
}

// The metadata text cut into the caller's buffer; the characters written.
unsigned cutMetadata(const ReadState& state, bool with_cjc, char* out, unsigned capacity)
{
    if (capacity == 0 || !out)
        return 0;
    std::string& text = state.scratch.metadata;
    text.clear();
    if (capacity > 1)
        writeMetadata(state, with_cjc, text, capacity - 1);
    return copyCut(text, out, capacity);
}

} // namespace

// The caller's buffers of a pointer-form read. Every capacity bounds what
// is written; a record that does not fit is left queued.
struct PointerOutputs
{
    char* names;
    unsigned names_capacity;
    double* samples;
    unsigned samples_capacity;
    double* seconds;
    unsigned seconds_capacity;
    double* fractions;
    unsigned fractions_capacity;
    char* metadata;
    unsigned metadata_capacity;
    char* cjc_names = nullptr;
    unsigned cjc_names_capacity = 0;
    double* cjc_values = nullptr;
    unsigned cjc_values_capacity = 0;
    double* cjc_seconds = nullptr;
    unsigned cjc_seconds_capacity = 0;
    double* cjc_fractions = nullptr;
    unsigned cjc_fractions_capacity = 0;

    // Where the lengths and counts go; null for the form that reports
    // nothing.
    struct Report
    {
        unsigned* names_size;
        unsigned* samples_count;
        unsigned* seconds_count;
        unsigned* fractions_count;
        unsigned* metadata_size;
        unsigned* cjc_names_size = nullptr;
        unsigned* cjc_count = nullptr;
        unsigned* cjc_seconds_count = nullptr;
        unsigned* cjc_fractions_count = nullptr;
    };
    const Report* report = nullptr;
    double* position = nullptr;
    // The samples of the read; a large read streams them past the caches,
    // ordered by finish() (or, when the read raises, its destruction).
    ReadConversion conversion{};

    // The most samples the read writes.
    std::uint64_t samples_room() const { return samples_capacity; }
    // Cold-junction values the caller's three buffers all have room for.
    unsigned cjc_capacity() const
    {
        return std::min({cjc_values_capacity, cjc_seconds_capacity, cjc_fractions_capacity});
    }
    // Whether the record fits behind what was claimed so far; when it does,
    // its room is claimed too.
    bool claim(const ClientRecordQueue::RecordSize& size, ReadClaim& claimed, bool with_cjc) const
    {
        const std::uint64_t payload = size.words, data = size.data;
        const std::uint64_t cjcs = with_cjc ? size.cjcs : 0;
        if (claimed.words + payload > samples_capacity ||
            claimed.stamps + data > std::min(seconds_capacity, fractions_capacity) ||
            claimed.cjcs + cjcs > cjc_capacity())
            return false;
        claimed.words += payload;
        claimed.stamps += data;
        claimed.cjcs += cjcs;
        return true;
    }
    bool begin_record(const record&, const ClientRecordQueue::RecordSize&, const ReadState&,
                      unsigned, std::uint64_t)
    {
        return true;
    }
    void stamp(const ReadState& state, const VRTDataPacket& packet)
    {
        unpack_data_timestamps(packet, seconds[state.stamps], fractions[state.stamps]);
    }
    void decode(const ReadState&, const VRTDataPacket& packet, double scale)
    {
        if (!position)
            position = samples;
        const unsigned room = samples_capacity - static_cast<unsigned>(position - samples);
        // A packet no decoder handles writes nothing: the next one goes
        // where it would have gone.
        if (double* next = conversion.unpack_data_packet(position, room, packet, scale))
            position = next;
    }
    // The room was claimed with the record; a count that disagreed with
    // the values written would otherwise write past the caller's buffers.
    bool grow_cjc(std::uint64_t total) const { return total <= cjc_capacity(); }
    void cjc(const ReadState& state, const VRTContextPacket& context)
    {
        context.unpack_cjc(cjc_values[state.cjcs], cjc_seconds[state.cjcs],
                           cjc_fractions[state.cjcs]);
    }
    void finish(const ReadState& state, bool with_cjc)
    {
        conversion.finish();
        const unsigned names_length = copyCut(state.names, names, names_capacity);
        // The text is written in the thread's reused storage, which may have
        // to grow: without memory the caller gets an empty text, the counts
        // of what was read all the same, and the read's out-of-memory warning.
        bool text_lost = false;
        unsigned metadata_length = 0;
        try {
            metadata_length = cutMetadata(state, with_cjc, metadata, metadata_capacity);
        } catch (const std::bad_alloc&) {
            text_lost = true;
            if (metadata && metadata_capacity != 0)
                metadata[0] = '\0';
        }
        const unsigned cjc_names_length =
            with_cjc ? copyCut(state.cjc_names, cjc_names, cjc_names_capacity) : 0;
        finish_report(state, with_cjc, names_length, metadata_length, cjc_names_length);
        if (text_lost)
            throw std::bad_alloc();
    }
    void finish_report(const ReadState& state, bool with_cjc, unsigned names_length,
                       unsigned metadata_length, unsigned cjc_names_length)
    {
        if (!report)
            return;
        // Every count fits its capacity, which is an unsigned.
        *report->names_size = names_length;
        *report->metadata_size = metadata_length;
        *report->samples_count = static_cast<unsigned>(state.sample_total);
        *report->seconds_count = static_cast<unsigned>(state.stamps);
        *report->fractions_count = static_cast<unsigned>(state.stamps);
        if (with_cjc) {
            *report->cjc_names_size = cjc_names_length;
            *report->cjc_count = static_cast<unsigned>(state.cjcs);
            *report->cjc_seconds_count = static_cast<unsigned>(state.cjcs);
            *report->cjc_fractions_count = static_cast<unsigned>(state.cjcs);
        }
    }
};

// The vectors and strings of a vector-form read; written from their first
// element, each ending with exactly what was read.
struct VectorOutputs
{
    std::string& names;
    std::vector<double>& samples;
    std::vector<double>& seconds;
    std::vector<double>& fractions;
    std::string& metadata;
    std::string* cjc_names = nullptr;
    std::vector<double>* cjc_values = nullptr;
    std::vector<double>* cjc_seconds = nullptr;
    std::vector<double>* cjc_fractions = nullptr;
    // As the pointer form's.
    ReadConversion conversion{};

    bool claim(const ClientRecordQueue::RecordSize&, ReadClaim&, bool) const { return true; }
    // None planned: the vector grows as the read goes, moving what it holds,
    // and its samples go past the caches only once the read has written
    // that much.
    std::uint64_t samples_room() const { return 0; }
    // Room for the record's samples and time stamps; false when it cannot
    // be had.
    bool begin_record(const record& r, const ClientRecordQueue::RecordSize& size,
                      const ReadState& state, unsigned max_records, std::uint64_t queued)
    {
        const std::uint64_t payload = size.words;
        // Time stamps: on the first record for the records this call can
        // read (its packets times the records wanted, as far as they are
        // queued); a later record with more packets grows them.
        std::uint64_t stamps = state.stamps + r.size();
        if (state.records == 1)
            stamps = std::max(stamps, r.size() * std::min<std::uint64_t>(max_records, queued + 1));
        // Samples moved to new storage free the old: what the read streamed
        // into it is ordered before the allocator can hand it to another
        // thread.
        if (samples.capacity() < grow_target(samples, state.words_decoded + payload, true))
            conversion.finish();
        return grow(seconds, stamps, false) && grow(fractions, stamps, false) &&
               grow(samples, state.words_decoded + payload, true);
    }
    void stamp(const ReadState& state, const VRTDataPacket& packet)
    {
        unpack_data_timestamps(packet, seconds[state.stamps], fractions[state.stamps]);
    }
    void decode(const ReadState& state, const VRTDataPacket& packet, double scale)
    {
        const std::uint64_t room = samples.size() - state.words_decoded;
        // A vector without storage has no data pointer; a packet without
        // samples converts into it all the same, and the position after its
        // no samples must not read as the null that means "not decoded".
        double none = 0;
        double* position = samples.data() ? samples.data() + state.words_decoded : &none;
        // The places of a packet whose samples no converter writes (the
        // frequency and octave classes, a class a warning names) hold 0, as
        // in room the read grew: never what the vector held before the read.
        const auto clear = [&] {
            std::fill_n(position, std::min<std::uint64_t>(room, packet.payload_length()), 0.0);
        };
        double* next;
        try {
            next = conversion.unpack_data_packet(position,
                                                 static_cast<unsigned>(std::min<std::uint64_t>(
                                                     room, std::numeric_limits<unsigned>::max())),
                                                 packet, scale);
        } catch (const LUMOPacketDecodeException&) {
            clear();
            throw;
        }
        if (!next)
            throw LUMOStreamException(streamCodes::kInvalidFrame, streamCodes::kFailedToUnpack);
        if (next == position)
            clear();
    }
    bool grow_cjc(std::uint64_t total)
    {
        return grow(*cjc_values, total, false) && grow(*cjc_seconds, total, false) &&
               grow(*cjc_fractions, total, false);
    }
    void cjc(const ReadState& state, const VRTContextPacket& context)
    {
        const std::size_t j = static_cast<std::size_t>(state.cjcs);
        context.unpack_cjc((*cjc_values)[j], (*cjc_seconds)[j], (*cjc_fractions)[j]);
    }
    void finish(const ReadState& state, bool with_cjc)
    {
        conversion.finish();
        if (samples.size() > state.sample_total)
            samples.resize(static_cast<std::size_t>(state.sample_total));
        if (seconds.size() > state.stamps)
            seconds.resize(static_cast<std::size_t>(state.stamps));
        if (fractions.size() > state.stamps)
            fractions.resize(static_cast<std::size_t>(state.stamps));
        if (with_cjc) {
            for (std::vector<double>* v : {cjc_values, cjc_seconds, cjc_fractions})
                if (v->size() > state.cjcs)
                    v->resize(static_cast<std::size_t>(state.cjcs));
        }
        // Each text is built whole before it replaces the caller's; the
        // caller's old text becomes the next read's scratch.
        std::string& text = state.scratch.metadata;
        text.clear();
        writeMetadata(state, with_cjc, text);
        names.swap(state.names);
        metadata.swap(text);
        if (with_cjc)
            cjc_names->swap(state.cjc_names);
    }
};

// The reading that the digitizer and DIO forms share; a friend of the
// client.
class ClientReader
{
public:
    template <typename Outputs>
    static int read(BaseClient& client, unsigned max_records, Outputs& out, bool with_cjc);

    static bool has_records(BaseClient& client)
    {
        return client.is_running() && !client.records->empty();
    }

private:
    template <typename Outputs>
    static void read_packet(BaseClient& client, VRTDataPacket& packet, Outputs& out,
                            ReadState& state, bool with_cjc, bool& record_dropped);
};

// Records a read takes under one lock of the queue.
constexpr std::size_t kTakeBatch = 64;

template <typename Outputs>
int ClientReader::read(BaseClient& client, unsigned max_records, Outputs& out, bool with_cjc)
{
    if (!has_records(client))
        return 0;
    // The records read go back together at the end.
    const RecordReleases released;
    // A read within a read (none is made today) would have scratch of its
    // own.
    thread_local ReadScratch scratch;
    ReadScratch own;
    ReadScratch& reused = scratch.busy ? own : scratch;
    // Lets go of the records held (into the batch above) however the read
    // ends.
    struct Release
    {
        ReadScratch& scratch;
        ~Release()
        {
            scratch.held.clear();
            scratch.data_packets.clear();
            scratch.context_packets.clear();
            scratch.busy = false;
        }
    } release{reused};
    reused.busy = true;
    ReadState state(reused);
    // Set when records taken and not read could not go back to the queue.
    bool unread_lost = false;
    bool warned_memory = false;
    try {
        // A read that may take every record queued now writes their
        // samples, as far as its buffer holds them: when that outweighs
        // the caches, its samples go past them from the first. (A clear or
        // another read taking them meanwhile leaves it writing less, past
        // the caches all the same.)
        const std::uint64_t queued_words = client.records->words();
        const std::uint64_t queued = client.records->size();
        if (queued <= max_records)
            out.conversion.expect(std::min(out.samples_room(), queued_words) * sizeof(double));
        state.held.reserve(std::min<std::uint64_t>(max_records, queued));
        bool more = true;
        while (more && state.records < max_records) {
            // A batch of records under one lock, each one only when it fits
            // behind those before it.
            const std::size_t start = state.held.size();
            const std::size_t most =
                std::min<std::size_t>(kTakeBatch, max_records - state.records);
            state.held.resize(start + most);
            ReadClaim claimed{state.words_decoded, state.stamps, state.cjcs};
            bool refused = false;
            ClientRecordQueue::Taken batch[kTakeBatch];
            std::uint64_t generation = 0;
            const std::size_t taken = client.records->take_while(
                &state.held[start], most,
                [&](const record&, const ClientRecordQueue::RecordSize& size) {
                    refused = !out.claim(size, claimed, with_cjc);
                    return !refused;
                },
                batch, &generation);
            state.held.resize(start + taken);
            // Reading ends at the first record that does not fit, or once
            // the queue is found empty; records queued meanwhile are read
            // on.
            if (refused || taken == 0)
                more = false;
            // What the read took and will not read goes back to the queue
            // as it was (unless the queue was cleared meanwhile): when the
            // read ends early, by a failure or for want of memory, only the
            // record being read is lost, or, should the queue have no room
            // for them either, those not read, with a warning.
            std::size_t next = start;
            struct Unread
            {
                ClientRecordQueue& queue;
                std::vector<record>& held;
                const ClientRecordQueue::Taken* batch;
                std::size_t start;
                std::uint64_t generation;
                std::size_t& next;
                bool& lost;
                ~Unread()
                {
                    if (next < held.size()) {
                        if (queue.put_back(&held[next], batch + (next - start), held.size() - next,
                                           generation) == ClientRecordQueue::PutBack::no_memory)
                            lost = true;
                        held.resize(next);
                    }
                }
            } unread{*client.records, state.held, batch, start, generation, next, unread_lost};
            while (next < state.held.size()) {
                const ClientRecordQueue::RecordSize& size = batch[next - start].size;
                const record& r = state.held[next++];
                ++state.records;
                const std::uint64_t queued = state.held.size() - next + client.records->size();
                if (!out.begin_record(r, size, state, max_records, queued)) {
                    // Nothing of the record was written: it is lost, not
                    // read, and the count the host gets says so.
                    --state.records;
                    client.warn(streamCodes::kOutOfMemory);
                    warned_memory = true;
                    more = false;
                    break;
                }
                bool record_dropped = false;
                for (const auto& packet : r) {
                    read_packet(client, *packet, out, state, with_cjc, record_dropped);
                    if (record_dropped)
                        break;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        client.warn(streamCodes::kOutOfMemory);
        warned_memory = true;
    }
    try {
        if (unread_lost && !warned_memory)
            client.warn(streamCodes::kOutOfMemory);
    } catch (const std::bad_alloc&) {
    }
    try {
        out.finish(state, with_cjc);
    } catch (const std::bad_alloc&) {
        client.warn(streamCodes::kOutOfMemory);
    }
    return static_cast<int>(state.records);
}

template <typename Outputs>
void ClientReader::read_packet(BaseClient& client, VRTDataPacket& packet, Outputs& out,
                               ReadState& state, bool with_cjc, bool& record_dropped)
{
    // Whatever part of the metadata text the caller takes, each packet's
    // context packets are looked at as writing their text would: that is
    // what finds an extension class whose fields this decoder does not know,
    // which the warning below reports.
    packet.note_unknown_classes();
    if (packet.context_only) {
        state.context_packets.push_back(&packet);
        return;
    }
    if (packet.is_newer_revision())
        client.warn(streamCodes::kNewerRevision, streamCodes::kPacketFormat);
    appendName(state.names, packet.channel_name());
    state.data_packets.push_back(&packet);

    if (with_cjc) {
        const unsigned n = ClientRecordQueue::cjc_count(packet);
        if (n > 0) {
            if (!out.grow_cjc(state.cjcs + n)) {
                // Only this record's rest is lost; reading goes on.
                client.warn(streamCodes::kOutOfMemory);
                record_dropped = true;
                return;
            }
            const std::string name = packet.channel_name();
            for (const auto& context : packet.context_packets) {
                if (!context->is_cjc())
                    continue;
                appendName(state.cjc_names, name);
                out.cjc(state, *context);
                ++state.cjcs;
            }
        }
    }

    out.stamp(state, packet);
    const double scale = client.raw_data() || packet.raw ? 1.0 : kSampleScale;
    try {
        out.decode(state, packet, scale);
    } catch (const LUMOPacketDecodeException& e) {
        if (e.code <= 0)
            throw LUMOStreamException(e.code, e.message);
        client.warn(e.code, e.message);
    }
    const unsigned payload = packet.payload_length();
    state.words_decoded += payload;
    state.sample_total += payload;
    ++state.stamps;
}

namespace {

bool waitFor(bool running, ClientRecordQueue& queue, bool by_weight, unsigned wanted,
             unsigned timeout_ms)
{
    if (!running)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    return queue.wait_for(by_weight, wanted, deadline);
}

} // namespace

// ---- RecordClient -----------------------------------------------------------------------

RecordClient::RecordClient(ErrorManagerKR* error_manager_, StreamManager* stream_manager_)
    : BaseClient(error_manager_, stream_manager_)
{
}

RecordClient::~RecordClient() = default;

std::uint64_t RecordClient::record_count()
{
    return records->size();
}

std::uint64_t RecordClient::count()
{
    return record_count();
}

bool RecordClient::wait_for_records(unsigned int wanted, unsigned int timeout_ms)
{
    return waitFor(is_running(), *records, false, wanted, timeout_ms);
}

int RecordClient::read_records(unsigned int max_records, std::string& names,
                               std::vector<double>& samples, std::vector<double>& seconds,
                               std::vector<double>& fractions, std::string& metadata)
{
    VectorOutputs out{names, samples, seconds, fractions, metadata};
    return ClientReader::read(*this, max_records, out, false);
}

// ---- DigitizerClient ------------------------------------------------------------------

DigitizerClient::DigitizerClient(ErrorManagerKR* error_manager_, StreamManager* stream_manager_)
    : RecordClient(error_manager_, stream_manager_)
{
}

DigitizerClient::~DigitizerClient() = default;

int DigitizerClient::read_records(unsigned int max_records, char* names, unsigned int& names_size,
                                  double* samples, unsigned int& samples_count, double* seconds,
                                  unsigned int& seconds_count, double* fractions,
                                  unsigned int& fractions_count, char* metadata,
                                  unsigned int& metadata_size)
{
    const PointerOutputs::Report report{&names_size, &samples_count, &seconds_count,
                                        &fractions_count, &metadata_size};
    PointerOutputs out{names,     names_size,      samples,  samples_count, seconds,
                       seconds_count, fractions, fractions_count, metadata, metadata_size};
    out.report = &report;
    return ClientReader::read(*this, max_records, out, false);
}

int DigitizerClient::read_records_with_cjc(
    unsigned int max_records, char* names, unsigned int& names_size, double* samples,
    unsigned int& samples_count, double* seconds, unsigned int& seconds_count, double* fractions,
    unsigned int& fractions_count, char* metadata, unsigned int& metadata_size, char* cjc_names,
    unsigned int& cjc_names_size, double* cjc_values, unsigned int& cjc_count,
    double* cjc_seconds, unsigned int& cjc_seconds_count, double* cjc_fractions,
    unsigned int& cjc_fractions_count)
{
    const PointerOutputs::Report report{&names_size,     &samples_count,     &seconds_count,
                                        &fractions_count, &metadata_size,     &cjc_names_size,
                                        &cjc_count,       &cjc_seconds_count, &cjc_fractions_count};
    PointerOutputs out{names,         names_size,     samples,          samples_count,
                       seconds,       seconds_count,  fractions,        fractions_count,
                       metadata,      metadata_size,  cjc_names,        cjc_names_size,
                       cjc_values,    cjc_count,      cjc_seconds,      cjc_seconds_count,
                       cjc_fractions, cjc_fractions_count};
    out.report = &report;
    return ClientReader::read(*this, max_records, out, true);
}

int DigitizerClient::read_records_with_cjc(unsigned int max_records, std::string& names,
                                           std::vector<double>& samples,
                                           std::vector<double>& seconds,
                                           std::vector<double>& fractions, std::string& metadata,
                                           std::string& cjc_names, std::vector<double>& cjc_values,
                                           std::vector<double>& cjc_seconds,
                                           std::vector<double>& cjc_fractions)
{
    VectorOutputs out{names,      samples,     seconds,     fractions,    metadata,
                      &cjc_names, &cjc_values, &cjc_seconds, &cjc_fractions};
    return ClientReader::read(*this, max_records, out, true);
}

// ---- DioClient ---------------------------------------------------------------------------

DioClient::DioClient(ErrorManagerKR* error_manager_, StreamManager* stream_manager_)
    : RecordClient(error_manager_, stream_manager_)
{
}

DioClient::~DioClient() = default;

int DioClient::read_records(unsigned int max_records, char* names, unsigned int names_size,
                            double* samples, unsigned int samples_capacity, double* seconds,
                            unsigned int seconds_capacity, double* fractions,
                            unsigned int fractions_capacity, char* metadata,
                            unsigned int metadata_size)
{
    PointerOutputs out{names,     names_size,         samples,  samples_capacity,
                       seconds,   seconds_capacity,   fractions, fractions_capacity,
                       metadata,  metadata_size};
    return ClientReader::read(*this, max_records, out, false);
}
