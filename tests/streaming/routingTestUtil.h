#pragma once

// What the routing tests share: one card's packetizer feeding an assembler
// manager, clients registered with it, packets from the shared encoder, and
// the driver's queues of warnings and errors drained for checking.

#include "framework/errorManager.h"
#include "sim/streamBlocks.h"
#include "sim/vrtEncoder.h"
#include "streaming/clientQueue.h"
#include "streaming/packetAssembler.h"
#include "streaming/packetizer.h"
#include "streaming/streamManager.h"

#include "streaming/streamTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace routingTest {

using namespace streamTest;

// Card 1/3 (card id 103).
inline std::uint32_t sid(unsigned channel, unsigned sub = 0, bool dio = false)
{
    return sim::stream_id(1, 3, channel, sub, dio);
}

inline stream_id_t id(unsigned channel, unsigned sub = 0, bool dio = false)
{
    return stream_id_t(sid(channel, sub, dio));
}

// ---- packets --------------------------------------------------------------------

// IF context with a sample rate (Hz) and, when given, a state-and-event word.
inline sim::VrtPacketFields ifContext(std::uint32_t stream, unsigned count, double rate = 1000,
                                      std::optional<std::uint32_t> state_event = {})
{
    sim::VrtIfContext c;
    c.sample_rate = static_cast<std::int64_t>(rate * 1048576.0);
    c.state_event = state_event;
    sim::VrtPacketFields f;
    f.type = 4;
    f.stream_id = stream;
    f.count = count;
    f.body = c.words();
    return f;
}

// A packet of the type with a class id and its body.
inline sim::VrtPacketFields classed(unsigned type, std::uint32_t stream, unsigned count,
                                    unsigned info, unsigned packet_class,
                                    std::vector<std::uint32_t> body)
{
    sim::VrtPacketFields f;
    f.type = type;
    f.stream_id = stream;
    f.count = count;
    f.class_id = sim::VrtClassId{0x00ABCDEF, info, packet_class};
    f.body = std::move(body);
    return f;
}

// Extension context of a class with its fields.
inline sim::VrtPacketFields extContext(std::uint32_t stream, unsigned count, unsigned info,
                                       unsigned packet_class, std::vector<std::uint32_t> body)
{
    return classed(5, stream, count, info, packet_class, std::move(body));
}

inline sim::VrtPacketFields cjcContext(std::uint32_t stream, unsigned count, float cjc,
                                       std::uint32_t seconds = 0)
{
    sim::VrtMeasInfo m;
    m.weighting = 1;
    m.cjc = cjc;
    sim::VrtPacketFields f = extContext(stream, count, 1, 3, m.words());
    if (seconds) {
        f.tsi = 1;
        f.integer_timestamp = seconds;
    }
    return f;
}

inline sim::VrtPacketFields mfuncContext(std::uint32_t stream, unsigned count,
                                         std::uint32_t record_count)
{
    sim::VrtMfuncInfo m;
    m.trigger_source = stream;
    m.record_count = record_count;
    return extContext(stream, count, 8, 12, m.words());
}

// IF data of 32-bit integer samples (class 1), with its time stamps when
// seconds is not 0.
inline sim::VrtPacketFields ifData(std::uint32_t stream, unsigned count,
                                   const std::vector<std::int32_t>& samples,
                                   std::uint32_t seconds = 0, std::uint64_t picoseconds = 0)
{
    sim::VrtPacketFields f = classed(1, stream, count, 1, 1, sim::int_samples(samples));
    if (seconds) {
        f.tsi = 1;
        f.integer_timestamp = seconds;
        f.tsf = 2;
        f.fractional_timestamp = picoseconds;
    }
    return f;
}

// Extension data of a class that no decoder unpacks (complex frequency data).
inline sim::VrtPacketFields freqData(std::uint32_t stream, unsigned count,
                                     std::vector<std::uint32_t> payload)
{
    return classed(3, stream, count, 3, 4, std::move(payload));
}

// Timestamp data: (value, nanoseconds) pairs.
inline sim::VrtPacketFields tachData(std::uint32_t stream, unsigned count,
                                     const std::vector<std::pair<std::int32_t, std::uint32_t>>& pairs)
{
    return classed(3, stream, count, 7, 10, sim::timestamp_pairs(pairs));
}

inline std::vector<std::uint32_t> wire(std::initializer_list<sim::VrtPacketFields> packets)
{
    std::vector<std::uint32_t> out;
    for (const auto& p : packets)
        sim::append_wire(out, p);
    return out;
}

// ---- the driver's queues -----------------------------------------------------------

struct Queued
{
    int code;
    std::string message;
    bool operator==(const Queued& o) const { return code == o.code && message == o.message; }
};

inline std::ostream& operator<<(std::ostream& os, const Queued& q)
{
    return os << std::hex << "0x" << static_cast<unsigned>(q.code) << std::dec << " \""
              << q.message << "\"";
}

// Warnings, then errors, as the error query hands them out; emptied.
inline std::vector<Queued> drain(ErrorManagerKR& errors)
{
    std::vector<Queued> out;
    for (;;) {
        Queued q{0, ""};
        errors.deQueue(q.code, q.message);
        if (q.code == 0 && q.message == "Success")
            return out;
        out.push_back(q);
    }
}

// Whether an asynchronous error waits (every driver call would fail).
inline bool errorWaiting(ErrorManagerKR& errors)
{
    try {
        errors.flush();
        return false;
    } catch (const Wardline::LUMOException&) {
        return true;
    }
}

// ---- one card --------------------------------------------------------------------

template <typename Client>
using Ptr = boost::intrusive_ptr<Client>;

// The streams of card 103 that the rig handles unless a test says
// otherwise: channels 0 to 3, 10 (TACH0) and the DIO stream.
inline std::vector<int> defaultStreams()
{
    return {id(0).as_int(), id(1).as_int(),  id(2).as_int(),
            id(3).as_int(), id(10).as_int(), id(0, 0, true).as_int()};
}

struct Rig
{
    explicit Rig(const std::vector<int>& streams_ = defaultStreams())
    {
        packetizer.init_packet_handlers(streams_);
        std::set<stream_id_t> enabled;
        assemblers.set_enabled_stream_ids(from_ints(streams_, enabled));
    }

    static std::set<stream_id_t>& from_ints(const std::vector<int>& ints,
                                            std::set<stream_id_t>& ids)
    {
        for (int i : ints)
            ids.insert(stream_id_t(i));
        return ids;
    }

    // A client registered with the assembler manager, listening to `filter`.
    template <typename Client>
    Ptr<Client> client(const std::set<stream_id_t>& filter = {})
    {
        Ptr<Client> c(new Client(&errors, &streams));
        assemblers.create_assembler(c.get());
        if (!filter.empty())
            c->set_packet_filter(filter);
        return c;
    }

    // The words as a card reader hands them over, `block_words` at a time.
    void feed(const std::vector<std::uint32_t>& words, unsigned block_words = 512)
    {
        sim::feed_blocks(pool, words, block_words, packetizer);
    }
    void feed(std::initializer_list<sim::VrtPacketFields> packets, unsigned block_words = 512)
    {
        feed(wire(packets), block_words);
    }

    ErrorManagerKR errors{nullptr};
    StreamManager streams{errors, nullptr};
    AssemblerManager assemblers{nullptr};
    Packetizer packetizer{103, streams.raw_data_flag, assemblers, errors};
    CardBuffer pool{512, 8};
};

// One record popped from a client (blocks when none is queued).
inline record popRecord(BaseClient& client)
{
    record r;
    client.pop(r);
    return r;
}

// The caller's side of a pointer-form digitizer read.
struct PointerBuffers
{
    // Room for samples, stamps (time stamps and cold-junction values) and
    // text bytes; every place starts as unset, every text as 'x'.
    explicit PointerBuffers(unsigned samples = 64, unsigned stamps = 64, unsigned text = 512,
                            double unset = -7.0)
        : names(text, 'x'), metadata(text, 'x'), cjcNames(text, 'x'),
          samples(samples, unset), seconds(stamps, unset), fractions(stamps, unset),
          cjcValues(stamps, unset), cjcSeconds(stamps, unset), cjcFractions(stamps, unset)
    {
        namesSize = metadataSize = cjcNamesSize = text;
        samplesCount = samples;
        secondsCount = fractionsCount = cjcCount = cjcSecondsCount = cjcFractionsCount = stamps;
    }

    int read(DigitizerClient& c, unsigned max)
    {
        return c.read_records(max, names.data(), namesSize, samples.data(), samplesCount,
                              seconds.data(), secondsCount, fractions.data(), fractionsCount,
                              metadata.data(), metadataSize);
    }
    int readCjc(DigitizerClient& c, unsigned max)
    {
        return c.read_records_with_cjc(
            max, names.data(), namesSize, samples.data(), samplesCount, seconds.data(),
            secondsCount, fractions.data(), fractionsCount, metadata.data(), metadataSize,
            cjcNames.data(), cjcNamesSize, cjcValues.data(), cjcCount, cjcSeconds.data(),
            cjcSecondsCount, cjcFractions.data(), cjcFractionsCount);
    }
    static std::string text(const std::vector<char>& v) { return std::string(v.data()); }

    std::vector<char> names, metadata, cjcNames;
    std::vector<double> samples, seconds, fractions, cjcValues, cjcSeconds, cjcFractions;
    unsigned namesSize, metadataSize, cjcNamesSize, samplesCount, secondsCount, fractionsCount,
        cjcCount, cjcSecondsCount, cjcFractionsCount;
};

} // namespace routingTest
