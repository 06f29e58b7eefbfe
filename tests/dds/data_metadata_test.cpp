// The metadata of chassis data samples, built once per content: equal
// context packets and trailers give the very same array, on any handle;
// what makes a new one; the text form a data client reads; the bound on
// what is kept; threads sharing the arrays while the oldest are let go.

#include "chassisDataUtil.h"

#include "dds/libDDSHandle.h"
#include "streaming/clientQueueInternals.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace chassistest;

const std::string kAddress = "10.0.0.41";

DDSOctetHandlePtr handleOf(const sim::ChassisDataSample& sample)
{
    Sample<wire::MultiSampleParameterDataArray> received;
    sim::toWire(sample, *received);
    return DDSOctetHandlePtr(new DDSOctetHandle(*received));
}

// The metadata of one handle in both forms: the caller's JSON arrays and
// the text a data client gathers.
struct Described
{
    explicit Described(DDSOctetHandle& handle)
    {
        std::vector<double> samples(handle.sample_count()), seconds(handle.timestamp_count()),
            fractions(handle.timestamp_count());
        std::vector<std::string> names;
        unsigned position = 0, timeIndex = 0;
        handle.unpack_data(samples.data(), position, names, seconds.data(), fractions.data(),
                           timeIndex, data.get(), context.get(), false);
        position = timeIndex = 0;
        names.clear();
        handle.unpack_data(samples.data(), position, names, seconds.data(), fractions.data(),
                           timeIndex, text, false);
    }

    jansson::json_t* element(std::size_t i) const { return json_array_get(data.get(), i); }
    std::string elementText(std::size_t i) const
    {
        return jansson::json_to_string(element(i));
    }
    std::string serialized() const { return serialize_json(data.get(), context.get()); }

    jansson::Owned data{json_array()};
    jansson::Owned context{json_array()};
    DDSOctetHandle::MetadataText text;
};

// The metadata text of simulated sample `index` read alone.
std::string simulatedText(unsigned index)
{
    return simulatedMetadataText({index});
}

// Every context packet's count (header bits 19-16) set to `count`.
void setCounts(std::vector<sim::ChassisContextPacket>& packets, unsigned count)
{
    for (sim::ChassisContextPacket& packet : packets)
        packet.octets[1] = static_cast<std::uint8_t>((packet.octets[1] & 0xF0) | (count & 0xF));
}

} // namespace

TEST(ChassisMetadata, EqualContentIsDescribedByOneArray)
{
    // Two handles of their own, received apart: their arrays are the same
    // objects, built once.
    DDSOctetHandlePtr first = handleOf(sim::chassisDataSample(kAddress, 3));
    DDSOctetHandlePtr second = handleOf(sim::chassisDataSample(kAddress, 3));
    const Described a(*first), b(*second);
    ASSERT_EQ(json_array_size(a.data.get()), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.element(i), b.element(i));
    }
    ASSERT_EQ(json_array_size(a.context.get()), 1u);
    EXPECT_EQ(json_array_get(a.context.get(), 0), json_array_get(b.context.get(), 0));
    EXPECT_EQ(a.serialized(), simulatedText(3));
    EXPECT_EQ(b.serialized(), simulatedText(3));
    EXPECT_EQ(b.text.joined(), simulatedText(3));
}

TEST(ChassisMetadata, WhatMakesANewArray)
{
    // The elements in stream id order: c/1 CH1 (extension context packet),
    // CH2, CH3.1, DIO (no context packet, trailer 0), c/2 CH1 (IF context
    // packet with the sample's time stamp, a trailer), c/2 DIO.
    const sim::ChassisDataSample base = sim::chassisDataSample(kAddress, 3);
    sim::VrtTrailer lossy;
    lossy.enables = 0x81;
    lossy.indicators = 0x81;
    struct Case
    {
        const char* name;
        sim::ChassisDataSample sample;
        std::vector<bool> shared;  // per element, in stream id order
        std::string changed;       // the text of the element that changed
    };
    const std::vector<Case> cases = {
        {"the next sample: its IF context packet has another time stamp",
         sim::chassisDataSample(kAddress, 4),
         {true, true, true, true, false, true},
         R"([{"timestamp_sec": 1700000004, "Sample Rate": 1000.0, "Temperature": 25.0}, )"
         R"({"Calibrated Time": false, "Valid Data": true}])"},
        {"context packets that differ in their counts alone", [&] {
             sim::ChassisDataSample s = base;
             setCounts(s.ifContext, 9);
             setCounts(s.extContext, 9);
             return s;
         }(),
         {true, true, true, true, true, true},
         ""},
        {"another trailer on an element without context packets", [&] {
             sim::ChassisDataSample s = base;
             s.data[2].trailer = lossy.word();  // c/1 CH2
             return s;
         }(),
         {true, false, true, true, true, true},
         R"([{"Calibrated Time": true, "Sample Loss": true}])"},
        {"another field in an extension context packet", [&] {
             sim::ChassisDataSample s = base;
             sim::VrtMeasInfo weighting;
             weighting.weighting = 3;
             sim::VrtPacketFields fields;
             fields.type = 5;
             fields.stream_id = s.extContext[0].stream;
             fields.class_id = sim::VrtClassId{0x00123456, 1, 3};
             fields.body = weighting.words();
             s.extContext[0].octets = sim::beOctets(sim::encode(fields));
             return s;
         }(),
         {false, true, true, true, true, true},
         R"([{"Weighting": "C"}, {}])"},
    };
    DDSOctetHandlePtr baseHandle = handleOf(base);
    const Described before(*baseHandle);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DDSOctetHandlePtr handle = handleOf(c.sample);
        const Described after(*handle);
        ASSERT_EQ(json_array_size(after.data.get()), c.shared.size());
        for (std::size_t i = 0; i < c.shared.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.shared[i]) {
                EXPECT_EQ(after.element(i), before.element(i));
            } else {
                EXPECT_NE(after.element(i), before.element(i));
                EXPECT_NE(after.elementText(i), before.elementText(i));
                EXPECT_EQ(after.elementText(i), c.changed);
            }
        }
        EXPECT_EQ(after.text.joined(), after.serialized());
        // Built once: a third handle of the same content has the array
        // the second one got.
        DDSOctetHandlePtr again = handleOf(c.sample);
        const Described third(*again);
        for (std::size_t i = 0; i < c.shared.size(); ++i)
            EXPECT_EQ(third.element(i), after.element(i)) << i;
    }
}

TEST(ChassisMetadata, AnElementsOnePacketAndTrailerAreComparedWhole)
{
    // c/2 CH1 (fifth in stream id order) has one IF context packet and a
    // trailer: its lookup compares them with the stream's last content in
    // place, and any octet of them that differs (but the packet count)
    // gives an array of its own.
    constexpr std::size_t kElement = 4;
    const sim::ChassisDataSample base = sim::chassisDataSample(kAddress, 5);
    struct Case
    {
        const char* name;
        void (*change)(sim::ChassisDataSample&);
    };
    const Case cases[] = {
        {"another trailer",
         [](sim::ChassisDataSample& s) {
             sim::VrtTrailer lossy;
             lossy.enables = 0x81;
             lossy.indicators = 0x81;
             lossy.context_count = 1;
             s.data[0].trailer = lossy.word();
         }},
        {"another first header octet",
         [](sim::ChassisDataSample& s) { s.ifContext[0].octets[0] ^= 0x01; }},
        {"another time stamp kind in the second header octet",
         [](sim::ChassisDataSample& s) { s.ifContext[0].octets[1] ^= 0xC0; }},
        {"another last octet", [](sim::ChassisDataSample& s) { s.ifContext[0].octets.back() ^= 0x01; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DDSOctetHandlePtr baseHandle = handleOf(base);
        const Described before(*baseHandle);
        sim::ChassisDataSample changed = base;
        c.change(changed);
        DDSOctetHandlePtr handle = handleOf(changed);
        const Described after(*handle);
        ASSERT_EQ(json_array_size(after.data.get()), json_array_size(before.data.get()));
        for (std::size_t i = 0; i < json_array_size(after.data.get()); ++i) {
            if (i == kElement)
                EXPECT_NE(after.element(i), before.element(i));
            else
                EXPECT_EQ(after.element(i), before.element(i)) << i;
        }
        EXPECT_EQ(after.text.joined(), after.serialized());
        // The base content again finds its own array.
        DDSOctetHandlePtr again = handleOf(base);
        EXPECT_EQ(Described(*again).element(kElement), before.element(kElement));
    }
}

TEST(ChassisMetadata, TheTextFormIsWhatSerializeJsonWrites)
{
    // Context-only packets of a stream without element, an element
    // without any context packet, none at all, and several handles
    // gathered into one text as a read gathers them.
    sim::ChassisDataSample onlyContext;
    onlyContext.ifContext = sim::chassisDataSample(kAddress, 1).ifContext;
    sim::ChassisDataSample bare;
    sim::ChassisDataElement e;
    e.stream = sim::stream_id(5, 1, 1);
    e.kind = DataTypeRawInt32;
    e.octets = sim::beOctets(std::vector<std::uint32_t>{7});
    bare.data.push_back(e);
    const std::vector<std::vector<sim::ChassisDataSample>> reads = {
        {sim::chassisDataSample(kAddress, 0)},
        {onlyContext},
        {bare},
        {sim::ChassisDataSample()},
        {sim::chassisDataSample(kAddress, 7), onlyContext, bare,
         sim::chassisDataSample("10.0.0.42", 7)},
    };
    for (std::size_t r = 0; r < reads.size(); ++r) {
        SCOPED_TRACE(r);
        jansson::Owned data(json_array()), context(json_array());
        DDSOctetHandle::MetadataText text;
        for (const sim::ChassisDataSample& sample : reads[r]) {
            DDSOctetHandlePtr handle = handleOf(sample);
            std::vector<double> samples(handle->sample_count()),
                stamps(2 * handle->timestamp_count());
            std::vector<std::string> names;
            unsigned position = 0, timeIndex = 0;
            handle->unpack_data(samples.data(), position, names, stamps.data(),
                                stamps.data() + handle->timestamp_count(), timeIndex, data.get(),
                                context.get(), false);
            position = timeIndex = 0;
            handle->unpack_data(samples.data(), position, names, stamps.data(),
                                stamps.data() + handle->timestamp_count(), timeIndex, text, false);
        }
        EXPECT_EQ(text.joined(), serialize_json(data.get(), context.get()));
    }
    DDSOctetHandlePtr none = handleOf(sim::ChassisDataSample());
    EXPECT_EQ(Described(*none).text.joined(), "");
}

TEST(ChassisMetadata, WhatIsKeptIsBoundedAndHeldArraysStay)
{
    // An array a caller holds while many other contents come and go.
    DDSOctetHandlePtr first = handleOf(sim::chassisDataSample(kAddress, 900000));
    auto held = std::make_unique<Described>(*first);
    const std::string heldText = held->serialized();
    ASSERT_EQ(heldText, simulatedText(900000));

    // One new content each: a sample of one stream whose IF context packet
    // has a bandwidth of its own.
    const auto distinct = [](unsigned i) {
        sim::ChassisDataSample s;
        sim::ChassisDataElement e;
        e.stream = sim::stream_id(3, 1, 1);
        e.kind = DataTypeRawInt32;
        e.octets = sim::beOctets(std::vector<std::uint32_t>{i});
        s.data.push_back(e);
        sim::VrtIfContext band;
        band.bandwidth = std::uint64_t{i} << 20;
        sim::VrtPacketFields fields;
        fields.type = 4;
        fields.stream_id = e.stream;
        fields.body = band.words();
        s.ifContext.push_back({e.stream, sim::beOctets(sim::encode(fields))});
        return s;
    };
    for (unsigned round = 0; round < 2; ++round) {
        for (unsigned i = 1; i <= DDSOctetHandle::kKeptMetadata + 100; ++i) {
            DDSOctetHandlePtr handle = handleOf(distinct(i + round * 100000));
            const Described d(*handle);
            ASSERT_EQ(d.serialized(), "[[{\"Bandwidth\": " + std::to_string(i + round * 100000) +
                                          ".0}, {}]]");
        }
        EXPECT_LE(DDSOctetHandle::kept_metadata_count(), DDSOctetHandle::kKeptMetadata + 7);
        // Let go long ago, still whole for the caller that holds it.
        if (held) {
            EXPECT_EQ(held->serialized(), heldText);
            held.reset();
        }
    }
    // Released by now, and freed: only what the bound allows is left.
    EXPECT_LE(DDSOctetHandle::kept_metadata_count(), DDSOctetHandle::kKeptMetadata);
    DDSOctetHandlePtr again = handleOf(sim::chassisDataSample(kAddress, 900000));
    EXPECT_EQ(Described(*again).serialized(), heldText);
}

TEST(ChassisMetadata, ThreadsShareTheArraysWhileTheOldestAreLetGo)
{
    // Four threads decode samples of more contents than are kept, in both
    // forms; each keeps its last arrays a while, and hands some to another
    // thread to release.
    constexpr unsigned kThreads = 4;
    constexpr unsigned kIndices = DDSOctetHandle::kKeptMetadata + 600;
    std::mutex handedMutex;
    std::deque<std::unique_ptr<Described>> handed;
    std::vector<unsigned> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::deque<std::unique_ptr<Described>> kept;
            for (unsigned index = t; index < kIndices; index += kThreads) {
                // Each index twice, from two threads' ranges apart.
                for (unsigned k : {index, (index + kIndices / 2) % kIndices}) {
                    DDSOctetHandlePtr handle = handleOf(sim::chassisDataSample(kAddress, k));
                    auto d = std::make_unique<Described>(*handle);
                    if (d->serialized() != simulatedText(k) || d->text.joined() != simulatedText(k))
                        ++failures[t];
                    kept.push_back(std::move(d));
                }
                if (kept.size() > 6) {
                    std::lock_guard<std::mutex> lock(handedMutex);
                    handed.push_back(std::move(kept.front()));
                    kept.pop_front();
                }
            }
        });
    }
    std::thread releasing([&] {
        for (unsigned idle = 0; idle < 200;) {
            std::unique_ptr<Described> d;
            {
                std::lock_guard<std::mutex> lock(handedMutex);
                if (!handed.empty()) {
                    d = std::move(handed.front());
                    handed.pop_front();
                }
            }
            if (d) {
                idle = 0;
                if (d->serialized() != d->text.joined())
                    ++failures[0];
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    for (std::thread& t : threads)
        t.join();
    releasing.join();
    EXPECT_EQ(failures, std::vector<unsigned>(kThreads, 0));
}
