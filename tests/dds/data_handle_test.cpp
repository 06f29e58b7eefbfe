// Chassis data sample decoding: samples of every kind, names, time stamps
// and metadata of one handle, in stream id order; repeated streams, kinds
// without samples, context packets without a stream element, payloads that
// claim more than they hold; the counts the readers size their buffers by;
// folding chassis addresses.

#include "chassisDataUtil.h"

#include "dds/libDDSHandle.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/streamExceptions.h"
#include "streaming/vrtPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using namespace chassistest;

// Buffers are filled with this before decoding, so a position that unpack_data passes over without
// writing shows up as -7 in the result. The case of kind 6 without the DIO flag relies on it.
constexpr double kUnset = -7.0;

// A handle holding the sample, as the listener makes it from a received one.
DDSOctetHandlePtr handleOf(const sim::ChassisDataSample& sample)
{
    Sample<wire::MultiSampleParameterDataArray> received;
    // The constructor takes the arrays out of received and leaves its lengths at 0, so the handle
    // can outlive this local sample.
    sim::toWire(sample, *received);
    return DDSOctetHandlePtr(new DDSOctetHandle(*received));
}

// Everything one unpack_data call gives, into buffers of exactly the
// handle's counts.
struct Unpacked
{
    // The buffers get exactly the sizes that sample_count and timestamp_count report, so a count
    // that is too small makes unpack_data write past a vector's end. The context and data arrays
    // must exist before the call, since it appends to them.
    explicit Unpacked(DDSOctetHandle& handle, bool raw = false)
        : samples(handle.sample_count(), kUnset),
          seconds(handle.timestamp_count(), kUnset),
          fractions(handle.timestamp_count(), kUnset),
          data(json_array()),
          context(json_array())
    {
        // position and timeIndex start at 0 and are advanced by the call. They say how much of
        // each buffer was used, which can be less than the counts: an element of kind 14 is
        // counted as a time stamp but gets none.
        result = handle.unpack_data(samples.data(), position, names, seconds.data(),
                                    fractions.data(), timeIndex, data.get(), context.get(), raw);
        // Cutting the buffers to the used part lets a test compare whole vectors. A passed-over
        // position inside that part stays in and still holds kUnset.
        samples.resize(position);
        seconds.resize(timeIndex);
        fractions.resize(timeIndex);
    }

    // Joins the names with commas, so that one string checks both their spelling and their order.
    std::string joinedNames() const
    {
        std::string out;
        for (const std::string& n : names)
            appendName(out, n);
        return out;
    }
    // Each of the two texts passes null for the other array, which keeps element metadata and
    // context-only metadata apart. An array without entries gives an empty string, not "[]".
    std::string dataText() const { return serialize_json(data.get(), nullptr); }
    std::string contextText() const { return serialize_json(nullptr, context.get()); }

    std::vector<double> samples;
    std::vector<double> seconds;
    std::vector<double> fractions;
    std::vector<std::string> names;
    jansson::Owned data;
    jansson::Owned context;
    unsigned position = 0;
    unsigned timeIndex = 0;
    int result = 0;
};

// The default time is 10 s and 500000000 ns. EdgeCases expects exactly these values for each
// decoded element, so changing a default here means changing its expectations too.
sim::ChassisDataElement element(std::uint32_t stream, std::int32_t kind,
                                std::vector<std::uint8_t> octets, std::uint32_t seconds = 10,
                                std::uint32_t nanoseconds = 500000000u)
{
    sim::ChassisDataElement e;
    e.stream = stream;
    e.kind = kind;
    e.octets = std::move(octets);
    e.seconds = seconds;
    e.nanoseconds = nanoseconds;
    return e;
}

// Gives the words as octets with the highest first: 1u << 24 becomes 01 00 00 00, which kind 28
// decodes to 2^24 × 2^-24 = 1.0.
std::vector<std::uint8_t> words(std::vector<std::uint32_t> w) { return sim::beOctets(w); }

// Chassis 1, slot 3, channel 1. The name's number is chassis × 100 + slot, so this stream reads
// "103!CH1" in the expectations below.
const std::uint32_t kCh1 = sim::stream_id(1, 3, 1);
const std::uint32_t kCh2 = sim::stream_id(1, 3, 2);

} // namespace

TEST(ChassisSampleDecoding, SimulatedSampleInEveryForm)
{
    for (bool raw : {false, true}) {
        for (unsigned index : {0u, 7u, 300u}) {
            SCOPED_TRACE(std::to_string(index) + (raw ? " raw" : ""));
            const sim::ChassisDataSample sample = sim::chassisDataSample("10.0.0.41", index);
            // The expectation comes from the test helper, fed with the same sample and raw flag,
            // and not from the handle. The literal values at the end of this test check the helper
            // in turn.
            Decoded expected;
            expected.add(sample, raw);
            DDSOctetHandlePtr handle = handleOf(sample);
            // One term for each stream, in a different order from the decoded one: the 8 samples
            // belong to 4102!CH1, which comes fifth in stream order.
            EXPECT_EQ(handle->sample_count(), 8u + 6 + 5 + 4 + 1 + 2);
            EXPECT_EQ(handle->timestamp_count(), 6u);

            Unpacked out(*handle, raw);
            EXPECT_EQ(out.result, 26);
            EXPECT_EQ(out.samples, expected.samples);
            // 4101 is chassis 41, the last part of the address, times 100 plus slot 1. In each
            // slot the DIO stream sorts behind the channels.
            EXPECT_EQ(out.joinedNames(), "4101!CH1,4101!CH2,4101!CH3.1,4101!DIO,4102!CH1,4102!DIO");
            EXPECT_EQ(out.seconds, expected.seconds);
            EXPECT_EQ(out.fractions, expected.fractions);
            EXPECT_EQ(out.dataText(), "[" + simulatedDataMetadata(index) + "]");
            EXPECT_EQ(out.contextText(), "[" + kSimulatedContextMetadata + "]");
        }
    }
    // Spot checks of the expectation itself: 2^-24 scaling, floats, DIO.
    Decoded first;
    // In stream order the samples lie at 0-5 for 4101!CH1, 6-10 for CH2, 11-14 for CH3.1, 15 for
    // 4101!DIO, 16-23 for 4102!CH1 and 24-25 for 4102!DIO. The indexes below pick from these
    // ranges.
    first.add(sim::chassisDataSample("10.0.0.41", 0));
    EXPECT_EQ(first.samples[0], 1.0 / 256);     // (0 + 1)(0 + 1) 2^16 × 2^-24
    EXPECT_EQ(first.samples[6], -1.5);          // the first float
    EXPECT_EQ(first.samples[11], -20.0);        // raw words are not scaled
    EXPECT_EQ(first.samples[15], 0xA5A5);       // a DIO word, unscaled
    EXPECT_EQ(first.samples[16], -1.25);        // (0 - 20) 2^20 × 2^-24
    EXPECT_EQ(first.samples[25], -1.0);         // the second word of 4102!DIO
}

// Each case is a small sample decoded by its own handle with raw off. One pass checks samples,
// names, time stamps and both metadata texts, so an element that is left out of one output but not
// of another is noticed.
TEST(ChassisSampleDecoding, EdgeCases)
{
    struct Case
    {
        const char* name;
        std::vector<sim::ChassisDataElement> data;
        std::vector<sim::ChassisContextPacket> ifContext;
        // Zero means that sample_count is not checked for the case, not that it must be zero.
        unsigned sampleCount;
        std::vector<double> samples;
        std::string names;
        std::string metadata;
        std::string context;
    };
    // Two whole words and half of a third: 0x01000000 is 2^24 and scales to 1.0, 0xFFFFFFFF is -1
    // and scales to -1 / 16777216, and the two nines fill no word.
    const std::vector<std::uint8_t> ten = {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9};
    // The stream id is given twice, beside the octets and inside the encoded packet, and both must
    // name channel 2. The two cases that use the packet differ only in whether an element of that
    // stream exists.
    const sim::ChassisContextPacket rate{
        kCh2, sim::beOctets(sim::encode([] {
            sim::VrtPacketFields f;
            f.type = 4;
            f.stream_id = sim::stream_id(1, 3, 2);
            sim::VrtIfContext c;
            // The rate has 20 fractional bits, so 2 << 20 reads as 2.0 in the metadata.
            c.sample_rate = 2LL << 20;
            f.body = c.words();
            return f;
        }()))};
    // In the metadata texts each inner array belongs to one stream and its last object is the
    // trailer's, which is {} here because no case sets a trailer. Context objects stand before it.
    const std::vector<Case> cases = {
        {"a repeated stream is decoded and described once, from its first element",
         {element(kCh1, 28, words({1u << 24})), element(kCh1, 28, words({2u << 24, 3u << 24}))},
         {},
         0,
         {1.0},
         "103!CH1",
         "[[{}]]",
         ""},
        {"kind 28 with 10 octets: two samples, the last two octets ignored",
         {element(kCh1, 28, ten)},
         {},
         2,
         {1.0, -1.0 / 16777216},
         "103!CH1",
         "[[{}]]",
         ""},
        {"a DIO stream of kind 28 is not scaled",
         {element(sim::stream_id(1, 3, 0, 0, true), 28, words({5, 0xFFFFFFFE}))},
         {},
         2,
         {5, -2},
         "103!DIO",
         "[[{}]]",
         ""},
        {"kind 14: no sample, name or time stamp, but its metadata",
         {element(kCh1, 14, words({0x3F800000, 0x40000000, 0x40400000})),
          element(kCh2, 30, words({7}))},
         {},
         0,
         {7},
         "103!CH2",
         "[[{}], [{}]]",
         ""},
        {"kind 6 without the DIO flag: its position is passed over",
         {element(kCh1, 6, words({42})), element(kCh2, 30, words({7}))},
         {},
         0,
         {kUnset, 7},
         "103!CH1,103!CH2",
         "[[{}], [{}]]",
         ""},
        {"a single value has no sample",
         {element(kCh1, 1, {}), element(kCh2, 99, {})},
         {},
         0,
         {},
         "",
         "[[{}], [{}]]",
         ""},
        {"an IF context packet of a stream without element goes to the context metadata",
         {element(kCh1, 30, words({3}))},
         {rate},
         1,
         {3},
         "103!CH1",
         "[[{}]]",
         R"([[{"Sample Rate": 2.0}]])"},
        {"an IF context packet goes with its stream's element",
         {element(kCh2, 30, words({3}))},
         {rate},
         1,
         {3},
         "103!CH2",
         R"([[{"Sample Rate": 2.0}, {}]])",
         ""},
        {"stream id order, not array order: chassis 1 before chassis 2",
         {element(sim::stream_id(2, 1, 1), 30, words({2})), element(sim::stream_id(1, 9, 9), 30, words({1}))},
         {},
         2,
         {1, 2},
         "109!CH9,201!CH1",
         "[[{}], [{}]]",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ChassisDataSample sample;
        sample.data = c.data;
        sample.ifContext = c.ifContext;
        DDSOctetHandlePtr handle = handleOf(sample);
        if (c.sampleCount != 0) {
            EXPECT_EQ(handle->sample_count(), c.sampleCount);
        }
        // The count includes repeated elements and those without samples. It is an upper bound for
        // the time stamps, not their number.
        EXPECT_EQ(handle->timestamp_count(), c.data.size());
        Unpacked out(*handle);
        EXPECT_EQ(out.samples, c.samples);
        // The return value counts positions, passed-over ones included: the kind 6 case returns 2
        // although only one sample was written.
        EXPECT_EQ(out.result, static_cast<int>(c.samples.size()));
        EXPECT_EQ(out.joinedNames(), c.names);
        // Time stamps go with names, one for each. Where an element has no name, as with kind 14
        // or a single value, the expected vectors are shorter than timestamp_count.
        EXPECT_EQ(out.seconds, std::vector<double>(out.names.size(), 10.0));
        EXPECT_EQ(out.fractions, std::vector<double>(out.names.size(), 500000000u * 1e-9));
        EXPECT_EQ(out.dataText(), c.metadata);
        EXPECT_EQ(out.contextText(), c.context);
    }
}

TEST(ChassisSampleDecoding, NamesAndOrderAsTheStreamClientsHaveThem)
{
    // Streams whose names and order have their corners: card numbers of
    // one to five digits (slots past 99 carry into the chassis's hundreds,
    // zeros inside), channels and sub-channels of up to three digits, DIO
    // flags with sub-channel bits, in no order in the array.
    const std::vector<std::uint32_t> ids = {
        sim::stream_id(255, 255, 255, 127),
        sim::stream_id(0, 0, 0),
        sim::stream_id(10, 0, 7),
        sim::stream_id(10, 5, 100, 3),
        sim::stream_id(9, 255, 9),
        sim::stream_id(20, 7, 0, 0, true),
        sim::stream_id(20, 7, 255),
        sim::stream_id(20, 7, 1, 5),
        sim::stream_id(20, 7, 1),
        sim::stream_id(20, 7, 12, 1, true),
        sim::stream_id(1, 99, 42, 12),
        sim::stream_id(2, 0, 1),
        sim::stream_id(0, 9, 10, 99),
        sim::stream_id(100, 10, 3),
    };
    sim::ChassisDataSample sample;
    // Each element's only sample is its index in the array, and kind 30 leaves it unscaled, so a
    // decoded value tells which element it came from.
    for (std::size_t i = 0; i < ids.size(); ++i)
        sample.data.push_back(element(ids[i], 30, words({static_cast<std::uint32_t>(i)})));
    std::vector<stream_id_t> ordered;
    for (std::uint32_t id : ids)
        ordered.push_back(stream_id_t(id));
    // The order under test is that of stream_id_t, not of the plain 32-bit numbers, so the
    // expectation has to sort with the same type.
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> expected;
    std::vector<double> values;
    for (stream_id_t id : ordered) {
        expected.push_back(VRTPacket::channel_name(id, true));
        // Looks up where the stream stood in the unsorted array, which is the value stored in its
        // element. For example stream_id(0, 0, 0) stands at index 1 and sorts first, so the first
        // sample is 1. This needs the ids to be distinct, since find stops at the first match and
        // a repeated stream is decoded once.
        values.push_back(static_cast<double>(
            std::find(ids.begin(), ids.end(), id.value) - ids.begin()));
    }
    DDSOctetHandlePtr handle = handleOf(sample);
    Unpacked out(*handle);
    EXPECT_EQ(out.names, expected);
    EXPECT_EQ(out.samples, values);
    EXPECT_EQ(out.names.front(), "0!CH0");
    // 255 × 100 + 255 = 25755: a slot past 99 carries into the chassis's hundreds.
    EXPECT_EQ(out.names.back(), "25755!CH255.127");
}

TEST(ChassisSampleDecoding, NamesStayTheirStreamsAcrossSamplesAndThreads)
{
    // A thread keeps the names it made by stream id: samples of the most
    // elements a sample holds, with more streams between them than it keeps
    // names, decoded in turn and again, on two threads, each append to the
    // names already there; every name is its own stream's.
    const auto sampleOf = [](unsigned first_chassis) {
        sim::ChassisDataSample sample;
        // The index is split into chassis, slot and channel so that no stream repeats: i = 75
        // gives first_chassis + 1, slot 2, channel 4. Starting points 1 and 3 share no stream as
        // long as ElementBound is at most 128.
        for (unsigned i = 0; i < ElementBound; ++i)
            sample.data.push_back(element(
                sim::stream_id(first_chassis + i / 64, 1 + i / 8 % 8, 1 + i % 8), 30, words({i})));
        return sample;
    };
    // The first sample comes back after the second, so its names are needed again once the other
    // streams had their turn.
    const std::vector<sim::ChassisDataSample> samples = {sampleOf(1), sampleOf(3), sampleOf(1)};
    const auto decodeAll = [&samples] {
        // Both lists live outside the loop and grow over all three samples. An unpack_data call
        // that cleared or overwrote earlier names would make them differ.
        std::vector<std::string> names, expected;
        for (const sim::ChassisDataSample& sample : samples) {
            DDSOctetHandlePtr handle = handleOf(sample);
            std::vector<double> values(handle->sample_count());
            std::vector<double> seconds(ElementBound), fractions(ElementBound);
            // These restart for each sample because its value and time buffers are new, while
            // names carries on.
            unsigned position = 0, timeIndex = 0;
            jansson::Owned data(json_array()), context(json_array());
            handle->unpack_data(values.data(), position, names, seconds.data(),
                                fractions.data(), timeIndex, data.get(), context.get(), false);
            std::vector<stream_id_t> ordered;
            for (const sim::ChassisDataElement& e : sample.data)
                ordered.push_back(stream_id_t(e.stream));
            std::sort(ordered.begin(), ordered.end());
            for (stream_id_t id : ordered)
                expected.push_back(VRTPacket::channel_name(id, true));
        }
        // The result is returned instead of expected here, so the check is made by the calling
        // thread even when the decoding ran on another one.
        return names == expected;
    };
    EXPECT_TRUE(decodeAll());
    // The second call finds the names this thread kept from the first one, so it also covers
    // reuse.
    EXPECT_TRUE(decodeAll()) << "decoded again";
    bool other = false;
    // The new thread starts without kept names. Joining at once means that other is written before
    // it is read, and that the threads decode one after the other, not at the same time.
    std::thread([&] { other = decodeAll(); }).join();
    EXPECT_TRUE(other) << "on another thread";
}

TEST(ChassisSampleDecoding, TrailersAndTheirContextCount)
{
    sim::ChassisDataSample sample;
    sample.data = {element(kCh1, 30, words({1}))};
    sim::VrtTrailer trailer;
    trailer.enables = 0x81;     // calibrated time, sample loss
    trailer.indicators = 0x81;
    trailer.context_count = 3;  // announced, none carried: the count is taken as received
    sample.data[0].trailer = trailer.word();
    DDSOctetHandlePtr handle = handleOf(sample);
    Unpacked out(*handle);
    // The element's array holds the trailer's object alone: the announced count of 3 adds no entry
    // and does not make the decoding fail.
    EXPECT_EQ(out.dataText(), R"([[{"Calibrated Time": true, "Sample Loss": true}]])");
}

TEST(ChassisSampleDecoding, ContextPayloadsAreReadWithinThemselves)
{
    // A header claiming 40 words in a payload of 3: refused, nothing read
    // past the payload (the sanitizers watch); the outputs before stay.
    sim::VrtPacketFields claim;
    claim.type = 4;
    claim.stream_id = kCh1;
    claim.body = {0};
    // Replaces the size the header would carry. The packet really has three words: header, stream
    // id and one body word.
    claim.size = 40;
    // A header with size 0 and a payload of one word: no context words.
    sim::VrtPacketFields empty;
    empty.type = 4;
    empty.stream_id = kCh1;
    empty.size = 1;
    // A packet of 33 words in a payload of 132 octets, past the 128 a
    // context payload holds: read as its first 128 octets, and refused.
    sim::VrtPacketFields long_;
    long_.type = 4;
    long_.stream_id = kCh1;
    long_.body = std::vector<std::uint32_t>(31, 0);
    for (const sim::VrtPacketFields& bad : {claim, empty, long_}) {
        sim::ChassisDataSample sample;
        // The failing stream kCh1 is second in the array but first in stream order, so its value 3
        // belongs at samples[0].
        sample.data = {element(kCh2, 30, words({4})), element(kCh1, 30, words({3}))};
        sample.ifContext = {{kCh1, sim::beOctets(sim::encode(bad))}};
        DDSOctetHandlePtr handle = handleOf(sample);
        // The buffers are declared outside the try block so that what was written before the
        // exception can be read after it.
        std::vector<double> samples(2, kUnset), seconds(2), fractions(2);
        std::vector<std::string> names;
        unsigned position = 0, timeIndex = 0;
        jansson::Owned data(json_array()), context(json_array());
        try {
            handle->unpack_data(samples.data(), position, names, seconds.data(), fractions.data(),
                                timeIndex, data.get(), context.get(), false);
            // Reached only if nothing was thrown. The try block is spelled out because both the
            // exception's code and the buffer are checked.
            ADD_FAILURE() << "a malformed context packet is refused";
        } catch (const LUMOStreamException& e) {
            EXPECT_EQ(e.code, streamCodes::kInvalidFrame);
        }
        EXPECT_EQ(samples[0], 3.0) << "written before the failure";
    }

}

TEST(ChassisSampleDecoding, PayloadSizeByKind)
{
    struct Case
    {
        std::int32_t kind;
        std::size_t octets;
        unsigned payloadSize;
        unsigned sampleCount;
    };
    // For kinds 19, 28, 29, 30 and 6 the size is the octets held and the count is the whole words
    // in them: 10 octets give 2, 3 octets give 0. Kinds 12 and 14 show that a payload size of 0
    // does not settle the sample count, as 4 octets of kind 12 still count 1.
    for (const Case& c : std::vector<Case>{{19, 12, 12, 3},
                                           {28, 10, 10, 2},
                                           {29, 8, 8, 2},
                                           {30, 4, 4, 1},
                                           {6, 4, 4, 1},
                                           {6, 3, 3, 0},
                                           {12, 4, 0, 1},
                                           {14, 8, 0, 0},  // two floats count 2, divided by 4
                                           {1, 0, 0, 0},
                                           {7, 0, 0, 0},
                                           {31, 0, 0, 0},
                                           {-1, 0, 0, 0}}) {
        SCOPED_TRACE(c.kind);
        sim::ChassisDataSample sample;
        sample.data = {element(kCh1, c.kind, std::vector<std::uint8_t>(c.octets, 1))};
        DDSOctetHandlePtr handle = handleOf(sample);
        // The size is asked of the wire element itself, so this reads the buffer the handle took
        // over. The sample has one element, hence index 0.
        EXPECT_EQ(DDSOctetHandle::get_payload_size(handle->arrays->dataArray._buffer[0]),
                  c.payloadSize);
        EXPECT_EQ(handle->sample_count(), c.sampleCount);
    }
}

TEST(ChassisSampleDecoding, TakesTheArraysOverAndNamesItsStreams)
{
    sim::ChassisDataSample sample = sim::chassisDataSample("10.0.0.41", 1);
    Sample<wire::MultiSampleParameterDataArray> received;
    sim::toWire(sample, *received);
    // The address has to be noted before the handle is made, because afterwards received no longer
    // holds the elements.
    const auto* elements = received->dataArray._buffer;
    DDSOctetHandlePtr handle(new DDSOctetHandle(*received));
    EXPECT_EQ(handle->arrays->dataArray._buffer, elements) << "moved, not copied";
    EXPECT_EQ(received->dataArray._length, 0u);
    EXPECT_EQ(received->ifContextArray._length, 0u);
    EXPECT_EQ(received->extContextArray._length, 0u);

    // Filled once, under a lock: readers on several threads see one set.
    std::vector<std::thread> readers;
    // Each thread writes only its own slot, so the vector needs no lock. The joins below make the
    // slots readable here.
    std::vector<std::size_t> sizes(4);
    // No call to stream_ids comes before this, so the threads compete for the first one, which
    // fills the set. Each must see all 6 streams, never a part of them.
    for (std::size_t t = 0; t < sizes.size(); ++t)
        readers.emplace_back([&, t] { sizes[t] = handle->stream_ids().size(); });
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, 6u));
    EXPECT_EQ(handle->stream_ids().begin()->value, sim::stream_id(41, 1, 1));

    // A handle made without a sample must answer with empty results, not fail for want of arrays.
    DDSOctetHandle empty;
    EXPECT_TRUE(empty.stream_ids().empty());
    EXPECT_EQ(empty.sample_count(), 0u);
    EXPECT_EQ(empty.timestamp_count(), 0u);
}

TEST(ChassisAddress, Folding)
{
    struct Case
    {
        const char* name;
        std::uint32_t id;
    };
    // The values fit a fold that shifts by 8 bits at each dot and adds the low 8 bits of each
    // part. So "256.1" gives 0 × 256 + 1 = 1, "-1" gives 0xFF, an empty part counts as 0, and the
    // first of five parts is pushed out of the 32 bits.
    for (const Case& c : std::vector<Case>{{"10.0.0.1", 10u * (1u << 24) + 1},
                                           {"127.0.0.41", 0x7F000029u},
                                           {"1.2.3", (1u << 16) + (2u << 8) + 3},
                                           {"1.2.3.4.5", 0x02030405u},
                                           {"abc", 0},
                                           {"", 0},
                                           {"1..2", (1u << 16) + 2},
                                           {"256.1", 1},
                                           {"-1", 0xFF}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DDSChassis::fold_address(c.name), c.id);
    }
    // The simulator's parameter id must equal the fold, or simulated samples would carry another
    // id than the one computed for their address.
    EXPECT_EQ(sim::chassisParameterId("10.0.0.1"), DDSChassis::fold_address("10.0.0.1"));
}
