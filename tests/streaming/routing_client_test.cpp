// The digitizer and DIO clients: the pointer, vector and CJC read forms,
// capacities, metadata, warnings and waiting.
#include "routingTestUtil.h"
#include "failingAllocations.h"

#include "streaming/clientQueueInternals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>


namespace {

using namespace routingTest;

constexpr double kUnset = -7.0;

// Records of two streams: channel 1 with a context packet, two samples and
// time stamps (seconds 100 + k, fraction 0.5); channel 2 with a
// cold-junction context packet and one sample, without time stamps.
struct Reads : ::testing::Test
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1), id(2)});
    unsigned count = 0;

    void feedRecords(unsigned n)
    {
        for (unsigned k = 0; k < n; ++k, ++count)
            rig.feed({ifContext(sid(1), count % 16),
                      ifData(sid(1), count % 16, {1 << 24, -(1 << 23)}, 100 + count, 500000000000ULL),
                      cjcContext(sid(2), count % 16, 21.5f, 50 + count),
                      ifData(sid(2), count % 16, {1 << 23})});
    }
};

const std::string kRecordNames = "103!CH1,103!CH2";
const std::string kData1 = R"([{"Sample Rate": 1000.0}])";
const std::string kData2 = R"([{"timestamp_sec": 50, "Weighting": "A", "Reference Junction": 21.5}])";

// The metadata of `records` records from record number `first` on.
std::string metadataOf(unsigned records, bool cjc, unsigned first = 0)
{
    std::string text;
    for (unsigned k = first; k < first + records; ++k) {
        std::string two = kData2;
        const std::string from = "\"timestamp_sec\": 50";
        two.replace(two.find(from), from.size(), "\"timestamp_sec\": " + std::to_string(50 + k));
        text += (text.empty() ? "" : ", ") + kData1 + (cjc ? "" : ", " + two);
    }
    return text.empty() ? "" : "[" + text + "]";
}

std::string repeatNames(const std::string& names, unsigned n)
{
    std::string out;
    for (unsigned k = 0; k < n; ++k)
        out += (out.empty() ? "" : ",") + names;
    return out;
}

TEST_F(Reads, PointerFormWritesSamplesStampsTextsAndCounts)
{
    feedRecords(2);
    PointerBuffers b;
    EXPECT_EQ(b.read(*client, 5), 2);
    EXPECT_EQ(PointerBuffers::text(b.names), repeatNames(kRecordNames, 2));
    EXPECT_EQ(b.namesSize, repeatNames(kRecordNames, 2).size());
    EXPECT_EQ(PointerBuffers::text(b.metadata), metadataOf(2, false));
    EXPECT_EQ(b.metadataSize, metadataOf(2, false).size());
    EXPECT_EQ(b.samplesCount, 6u);
    EXPECT_EQ(std::vector<double>(b.samples.begin(), b.samples.begin() + 7),
              (std::vector<double>{1.0, -0.5, 0.5, 1.0, -0.5, 0.5, kUnset}));
    EXPECT_EQ(b.secondsCount, 4u);
    EXPECT_EQ(b.fractionsCount, 4u);
    // Channel 2 carries no time stamps: its elements stay as they were.
    EXPECT_EQ(std::vector<double>(b.seconds.begin(), b.seconds.begin() + 5),
              (std::vector<double>{100, kUnset, 101, kUnset, kUnset}));
    EXPECT_EQ(std::vector<double>(b.fractions.begin(), b.fractions.begin() + 5),
              (std::vector<double>{0.5, kUnset, 0.5, kUnset, kUnset}));
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_TRUE(drain(rig.errors).empty());
}

TEST_F(Reads, CapacitiesBoundWhatIsReadAndRecordsThatDoNotFitStayQueued)
{
    struct Case
    {
        const char* name;
        unsigned max, names, samples, stamps, metadata;
        int read;
        std::string namesText;
        bool metadata_cut;
    } cases[] = {
        {"room for everything", 3, 64, 9, 6, 512, 3, repeatNames(kRecordNames, 3), false},
        {"max_records", 2, 64, 9, 6, 512, 2, repeatNames(kRecordNames, 2), false},
        {"samples for one record and a half", 3, 64, 5, 6, 512, 1, kRecordNames, false},
        {"time stamps for two records and a half", 3, 64, 9, 5, 512, 2,
         repeatNames(kRecordNames, 2), false},
        {"no room for samples", 3, 64, 0, 6, 512, 0, "", false},
        {"no room for time stamps", 3, 64, 9, 1, 512, 0, "", false},
        {"no record wanted", 0, 64, 9, 6, 512, 0, "", false},
        // Texts are cut; records are not held back for them.
        {"names cut to capacity - 1", 3, 8, 9, 6, 512, 3, "103!CH1", false},
        {"names exactly as long as the capacity", 1, 15, 9, 6, 512, 1, "103!CH1,103!CH", false},
        {"metadata of capacity 1", 1, 64, 9, 6, 1, 1, kRecordNames, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->clear();
        const unsigned first = count;
        feedRecords(3);
        PointerBuffers b(c.samples + 1, c.stamps + 1);
        b.samplesCount = c.samples;
        b.secondsCount = b.fractionsCount = c.stamps;
        b.namesSize = c.names;
        b.metadataSize = c.metadata;
        EXPECT_EQ(b.read(*client, c.max), c.read);
        const std::string metadata = c.metadata_cut ? "" : metadataOf(c.read, false, first);
        EXPECT_EQ(PointerBuffers::text(b.names), c.namesText);
        EXPECT_EQ(b.namesSize, c.namesText.size());
        EXPECT_EQ(PointerBuffers::text(b.metadata), metadata);
        EXPECT_EQ(b.metadataSize, metadata.size());
        EXPECT_EQ(b.samplesCount, 3u * c.read);
        EXPECT_EQ(b.secondsCount, 2u * c.read);
        EXPECT_EQ(b.fractionsCount, 2u * c.read);
        // Nothing past a capacity.
        EXPECT_EQ(b.samples[c.samples], kUnset);
        EXPECT_EQ(b.seconds[c.stamps], kUnset);
        EXPECT_EQ(b.fractions[c.stamps], kUnset);
        EXPECT_EQ(client->record_count(), 3u - c.read);
    }
}

TEST_F(Reads, TextCapacityZeroWritesNoText)
{
    feedRecords(1);
    PointerBuffers b;
    b.names.assign(4, 'x');
    b.namesSize = 0;
    b.metadataSize = 0;
    EXPECT_EQ(b.read(*client, 1), 1);
    EXPECT_EQ(std::string(b.names.begin(), b.names.end()), "xxxx");
    EXPECT_EQ(b.namesSize, 0u);
    EXPECT_EQ(b.metadata[0], 'x');
    EXPECT_EQ(b.metadataSize, 0u);
    EXPECT_EQ(b.samplesCount, 3u);
}

// The metadata text is written only as far as its capacity reaches: cut
// anywhere (inside an array, a name, a number or between arrays) it is the
// whole text's beginning, with and without the cold-junction values apart.
TEST_F(Reads, MetadataCutAnywhereIsTheBeginningOfTheWholeText)
{
    for (bool cjc : {false, true}) {
        const std::string whole = metadataOf(2, cjc, count);
        for (unsigned capacity = 1; capacity <= whole.size() + 2; ++capacity) {
            SCOPED_TRACE(std::string(cjc ? "cjc, " : "") + "capacity " + std::to_string(capacity));
            client->clear();
            feedRecords(2);
            const std::string expected = metadataOf(2, cjc, count - 2).substr(0, capacity - 1);
            PointerBuffers b;
            b.metadataSize = capacity;
            EXPECT_EQ(cjc ? b.readCjc(*client, 2) : b.read(*client, 2), 2);
            EXPECT_EQ(std::string(b.metadata.data(), expected.size() + 1), expected + '\0');
            EXPECT_EQ(b.metadataSize, expected.size());
            EXPECT_EQ(b.metadata[expected.size() + 1], 'x');
            EXPECT_EQ(PointerBuffers::text(b.names), repeatNames(kRecordNames, 2));
        }
    }
}

// Reads one after the other into the same strings: each holds exactly what
// its own read gave, whatever the one before left there.
TEST_F(Reads, VectorFormTextsHoldOnlyTheirOwnRead)
{
    std::string names = "old", metadata = "old", cjcNames = "old";
    std::vector<double> samples, seconds, fractions, values, cjcSeconds, cjcFractions;
    for (unsigned records : {3u, 1u, 2u, 0u, 1u}) {
        SCOPED_TRACE(records);
        client->clear();
        const unsigned first = count;
        feedRecords(std::max(records, 1u));
        EXPECT_EQ(client->read_records(records, names, samples, seconds, fractions, metadata),
                  static_cast<int>(records));
        EXPECT_EQ(names, repeatNames(kRecordNames, records));
        EXPECT_EQ(metadata, metadataOf(records, false, first));
        EXPECT_EQ(samples.size(), 3u * records);

        client->clear();
        const unsigned next = count;
        feedRecords(std::max(records, 1u));
        EXPECT_EQ(client->read_records_with_cjc(records, names, samples, seconds, fractions,
                                                metadata, cjcNames, values, cjcSeconds,
                                                cjcFractions),
                  static_cast<int>(records));
        EXPECT_EQ(names, repeatNames(kRecordNames, records));
        EXPECT_EQ(metadata, metadataOf(records, true, next));
        EXPECT_EQ(cjcNames, repeatNames("103!CH2", records));
        EXPECT_EQ(values, std::vector<double>(records, 21.5));
    }
}

TEST_F(Reads, NothingQueuedOrStoppedWritesNothing)
{
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "nothing queued");
        if (stopped) {
            feedRecords(1);
            client->stop();
        }
        PointerBuffers b(4, 4, 8);
        EXPECT_EQ(b.read(*client, 5), 0);
        EXPECT_EQ(b.readCjc(*client, 5), 0);
        EXPECT_EQ(b.namesSize, 8u);
        EXPECT_EQ(b.samplesCount, 4u);
        EXPECT_EQ(b.secondsCount, 4u);
        EXPECT_EQ(b.cjcCount, 4u);
        EXPECT_EQ(b.names[0], 'x');
        std::string names = "kept", metadata = "kept";
        std::vector<double> samples{1}, seconds{2}, fractions{3};
        EXPECT_EQ(client->read_records(5, names, samples, seconds, fractions, metadata), 0);
        EXPECT_EQ(names + metadata, "keptkept");
        EXPECT_EQ(samples.size() + seconds.size() + fractions.size(), 3u);
        EXPECT_EQ(client->wait_for_records(0, 0), !stopped);
    }
    // Stopped for good; records still queue.
    feedRecords(1);
    EXPECT_EQ(client->record_count(), 2u);
}

TEST_F(Reads, VectorFormsReplaceTheirOutputsWithWhatWasRead)
{
    feedRecords(2);
    std::string names = "old", metadata = "old";
    std::vector<double> samples(20, 9.0), seconds{7, 7, 7, 7, 7, 7}, fractions{7};
    EXPECT_EQ(client->read_records(1, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(names, kRecordNames);
    EXPECT_EQ(metadata, metadataOf(1, false));
    EXPECT_EQ(samples, (std::vector<double>{1.0, -0.5, 0.5}));
    // An element the packet has no time stamp for keeps what it held.
    EXPECT_EQ(seconds, (std::vector<double>{100, 7}));
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 0}));

    samples.clear();
    seconds.clear();
    fractions.clear();
    EXPECT_EQ(client->read_records(9, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(samples, (std::vector<double>{1.0, -0.5, 0.5}));
    EXPECT_EQ(seconds, (std::vector<double>{101, 0}));

    // Nothing wanted while records wait: everything comes back empty.
    feedRecords(1);
    EXPECT_EQ(client->read_records(0, names, samples, seconds, fractions, metadata), 0);
    EXPECT_TRUE(names.empty() && metadata.empty() && samples.empty() && seconds.empty() &&
                fractions.empty());
    EXPECT_EQ(client->record_count(), 1u);
}

TEST_F(Reads, ColdJunctionValuesComeApartFromTheMetadata)
{
    feedRecords(2);
    PointerBuffers b;
    EXPECT_EQ(b.readCjc(*client, 1), 1);
    EXPECT_EQ(PointerBuffers::text(b.names), kRecordNames);
    EXPECT_EQ(PointerBuffers::text(b.metadata), metadataOf(1, true));
    EXPECT_EQ(PointerBuffers::text(b.cjcNames), "103!CH2");
    EXPECT_EQ(b.cjcNamesSize, 7u);
    EXPECT_EQ(b.cjcCount, 1u);
    EXPECT_EQ(b.cjcSecondsCount, 1u);
    EXPECT_EQ(b.cjcFractionsCount, 1u);
    EXPECT_EQ(b.cjcValues[0], 21.5);
    EXPECT_EQ(b.cjcSeconds[0], 50.0);
    EXPECT_EQ(b.cjcFractions[0], 0.0);
    EXPECT_EQ(b.cjcValues[1], kUnset);

    // No room for the cold-junction value: the record stays.
    PointerBuffers none;
    none.cjcCount = 0;
    EXPECT_EQ(none.readCjc(*client, 1), 0);
    EXPECT_EQ(client->record_count(), 1u);

    std::string names, metadata, cjcNames = "old";
    std::vector<double> samples, seconds, fractions, values{1, 2, 3}, cjcSeconds, cjcFractions;
    EXPECT_EQ(client->read_records_with_cjc(3, names, samples, seconds, fractions, metadata,
                                            cjcNames, values, cjcSeconds, cjcFractions),
              1);
    EXPECT_EQ(cjcNames, "103!CH2");
    EXPECT_EQ(values, std::vector<double>{21.5});
    EXPECT_EQ(cjcSeconds, std::vector<double>{51.0});
    EXPECT_EQ(cjcFractions, std::vector<double>{0.0});
    EXPECT_EQ(metadata, metadataOf(1, true));

    // Room for one value in any of the three buffers: of two records, each
    // with one cold-junction context packet beside a plain one, one is read
    // and nothing is written past the room.
    for (unsigned short_one = 0; short_one < 3; ++short_one) {
        SCOPED_TRACE("buffer " + std::to_string(short_one) + " has room for one");
        feedRecords(2);
        PointerBuffers one;
        unsigned* counts[] = {&one.cjcCount, &one.cjcSecondsCount, &one.cjcFractionsCount};
        *counts[short_one] = 1;
        EXPECT_EQ(one.readCjc(*client, 2), 1);
        EXPECT_EQ(client->record_count(), 1u);
        EXPECT_EQ(one.cjcValues[1], kUnset);
        client->clear();
    }
}

TEST_F(Reads, RawDataFlagLeavesSamplesUnscaled)
{
    feedRecords(1);
    rig.streams.set_raw_data_flag(true);
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    ASSERT_EQ(client->read_records(1, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(samples, (std::vector<double>{16777216.0, -8388608.0, 8388608.0}));
}

TEST(ClientReads, ContextOnlyPacketsGiveMetadataAfterTheData)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(0), id(1)});
    client->set_optional_stream_ids({id(0)});
    rig.feed({ifContext(sid(0), 0, 1000, 1u << 2), ifContext(sid(1), 0), ifData(sid(1), 0, {1})});
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    ASSERT_EQ(client->read_records(1, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(names, "103!CH1");
    EXPECT_EQ(samples.size(), 1u);
    EXPECT_EQ(seconds.size(), 1u);
    EXPECT_EQ(metadata, R"([[{"Sample Rate": 1000.0}], [{"Sample Rate": 1000.0, "Trigger Dropped": "103!CH0"}]])");

    // A record of context-only packets alone: metadata and nothing else.
    Ptr<DioClient> events = rig.client<DioClient>({id(0)});
    rig.feed({ifContext(sid(0), 1, 2000, 1u << 2)});
    std::vector<char> text(256, 'x'), label(8, 'x');
    std::vector<double> none(1, kUnset);
    ASSERT_EQ(events->read_records(1, label.data(), 8, none.data(), 1, none.data(), 1, none.data(),
                                   1, text.data(), 256),
              1);
    EXPECT_EQ(std::string(label.data()), "");
    EXPECT_EQ(none[0], kUnset);
    EXPECT_EQ(std::string(text.data()),
              R"([[{"Sample Rate": 2000.0, "Trigger Dropped": "103!CH0"}]])");
}

TEST(ClientReads, DecodeWarningsAreQueuedAndReadingGoesOn)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(10)});
    // A newer field in the context packet, then a packet class the
    // digitizer does not decode (timestamp pairs), then plain samples.
    sim::VrtIfContext newer;
    newer.other_indicators = 1u << 5;
    sim::VrtPacketFields context = ifContext(sid(10), 0);
    context.body = newer.words();
    rig.feed({context, ifData(sid(10), 0, {1 << 23, 1 << 22}), tachData(sid(10), 0, {{5, 6}}),
              ifContext(sid(10), 1), ifData(sid(10), 1, {1 << 24})});
    PointerBuffers b;
    ASSERT_EQ(b.read(*client, 3), 3);
    // The pairs' two words count, nothing is written for them: the next
    // packet's samples follow on.
    EXPECT_EQ(b.samplesCount, 5u);
    EXPECT_EQ(std::vector<double>(b.samples.begin(), b.samples.begin() + 4),
              (std::vector<double>{0.5, 0.25, 1.0, kUnset}));
    const std::string text = "A newer revision of the VRT Packet Format has been detected - it is "
                             "advisable to upgrade this product";
    EXPECT_EQ(drain(rig.errors), (std::vector<Queued>{{0x44001, text}, {0x44001, text}}));
    EXPECT_FALSE(errorWaiting(rig.errors));
}

// The places of samples no converter writes (a frequency packet, a class a
// warning names) hold 0 in the vector form, not what the host's vector held
// from an earlier read.
TEST(ClientReads, VectorFormPlacesOfSamplesNotDecodedHoldZero)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    rig.feed({freqData(sid(1), 0, {5, 6, 7}), tachData(sid(1), 0, {{5, 6}}), ifContext(sid(1), 1),
              ifData(sid(1), 1, {1 << 23})});
    std::string names, metadata;
    std::vector<double> samples(20, 9.0), seconds, fractions;
    ASSERT_EQ(client->read_records(9, names, samples, seconds, fractions, metadata), 3);
    EXPECT_EQ(samples, (std::vector<double>{0, 0, 0, 0, 0, 0.5}));
    drain(rig.errors);
}

// A vector-form read that cannot have the memory for a record's samples
// ends there with a warning; that record is lost, and the count the host
// gets is of the records whose data it got.
TEST(ClientReads, ARecordLostForWantOfMemoryIsNotCounted)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    rig.feed({ifContext(sid(1), 0), ifData(sid(1), 0, {1 << 23, 1 << 22, 1 << 21})});
    rig.feed({ifContext(sid(1), 1), ifData(sid(1), 1, std::vector<std::int32_t>(10000, 1 << 20))});
    ASSERT_EQ(client->record_count(), 2u);
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    failingAllocations::failFrom = 64 * 1024;  // the second record's samples take 80 kB
    const int read = client->read_records(2, names, samples, seconds, fractions, metadata);
    failingAllocations::failFrom = 0;
    EXPECT_EQ(read, 1);
    EXPECT_EQ(names, "103!CH1");
    EXPECT_EQ(samples, (std::vector<double>{0.5, 0.25, 0.125}));
    EXPECT_EQ(seconds.size(), 1u);
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{kOutOfMemory, "Could not allocate necessary memory."}}));
}

// A failure while a card's packets are routed (here a stream's queue that
// cannot grow) leaves the records formed before it with the client, as they
// were formed: none of them waits for the stream's next packets, and the
// next record pairs the packets queued before the failure.
TEST(ClientReads, RecordsFormedBeforeARoutingFailureReachTheClient)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1), id(2)});
    // Channel 2's packet, then 40 of channel 1: one record at once, and
    // channel 1's queue grows past its first room (16 packets) at the 18th.
    const auto burst = [](std::uint32_t first) {
        std::vector<std::uint32_t> words;
        sim::append_wire(words, freqData(sid(2), first % 16, {first + 100}));
        for (std::uint32_t k = 0; k < 40; ++k)
            sim::append_wire(words, freqData(sid(1), (first + k) % 16, {first + k}));
        return words;
    };
    const auto tags = [](BaseClient& c) {
        std::vector<std::vector<std::uint32_t>> out;
        while (c.count() > 0) {
            std::vector<std::uint32_t> record;
            for (const auto& p : popRecord(c))
                record.push_back((*p->descriptor)[4]);
            out.push_back(record);
        }
        return out;
    };
    // Once without failures, so that the packet pool and the client's
    // queue have their room; a new filter gives the streams new queues.
    rig.feed(burst(0));
    ASSERT_EQ(tags(*client), (std::vector<std::vector<std::uint32_t>>{{0, 100}}));
    client->set_packet_filter({id(1), id(2)});

    const std::vector<std::uint32_t> failing = burst(50);
    failingAllocations::failFrom = 256;  // channel 1's queue of 32 packets
    EXPECT_THROW(rig.feed(failing), std::bad_alloc);
    failingAllocations::failFrom = 0;
    EXPECT_EQ(tags(*client), (std::vector<std::vector<std::uint32_t>>{{50, 150}}));
    rig.feed({freqData(sid(2), 1, {200})});
    EXPECT_EQ(tags(*client), (std::vector<std::vector<std::uint32_t>>{{51, 200}}));
}

// A read takes records in batches and puts back, in front and in order,
// those it took and did not read (a read ended by a failure leaves the
// records behind the failing one queued); a reader waiting for them sees
// them back.
TEST(ClientRecordQueueBatches, TakenRecordsPutBackAreTheFirstAgainInTheirOrder)
{
    // Each record is known by its size.
    const auto sizes = [](const record* r, std::size_t n) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(r[i].size());
        return out;
    };
    const auto all = [](const record&, const auto&) { return true; };
    // With 16 queued and 5 more pushed meanwhile the ring is full when the
    // records come back: it grows.
    const struct
    {
        std::size_t queued, pushed;
    } cases[] = {{5, 0}, {40, 0}, {16, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        const std::size_t queued = c.queued;
        ClientRecordQueue queue;
        for (std::size_t k = 1; k <= queued; ++k)
            queue.push(record(k), 1);
        record taken[8];
        ClientRecordQueue::Taken info[8];
        std::uint64_t generation = 0;
        // The batch stops where accept first refuses.
        EXPECT_EQ(queue.take_while(taken, 8, [](const record& r, const auto&) {
            return r.size() < 3;
        }, info, &generation), 2u);
        EXPECT_EQ(sizes(taken, 2), (std::vector<std::size_t>{1, 2}));
        EXPECT_EQ(queue.take_while(taken + 2, 3, all, info + 2, &generation), 3u);
        EXPECT_EQ(queue.size(), queued - 5);
        for (std::size_t k = 0; k < c.pushed; ++k)
            queue.push(record(100 + k), 1);
        // Another reader waits for the records the first one gives back.
        std::thread waiter([&] {
            EXPECT_TRUE(queue.wait_for(false, queued - 1 + c.pushed,
                                       std::chrono::steady_clock::now() + std::chrono::minutes(1)));
        });
        EXPECT_EQ(queue.put_back(taken + 1, info + 1, 4, generation),
                  ClientRecordQueue::PutBack::requeued);
        waiter.join();
        EXPECT_EQ(queue.size(), queued - 1 + c.pushed);
        EXPECT_EQ(queue.weight(), queued - 1 + c.pushed);
        std::vector<std::size_t> rest;
        record r;
        while (queue.try_pop_if(r, all))
            rest.push_back(r.size());
        std::vector<std::size_t> expected;
        for (std::size_t k = 2; k <= queued; ++k)
            expected.push_back(k);
        for (std::size_t k = 0; k < c.pushed; ++k)
            expected.push_back(100 + k);
        EXPECT_EQ(rest, expected);
    }
}

// Records put back keep the weight and the payload words they were queued
// with, in the queue's totals too; records taken before a clear (a reset)
// do not come back in front of those pushed after it, and the records
// pushed after it keep their weight.
TEST(ClientRecordQueueBatches, PutBackKeepsWeightsAndDropsWhatAClearWentOver)
{
    const auto all = [](const record&, const auto&) { return true; };
    const auto words = [](std::uint64_t n) {
        ClientRecordQueue::RecordSize size;
        size.words = n;
        return size;
    };
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared);
        ClientRecordQueue queue;
        for (std::size_t k = 1; k <= 4; ++k)
            queue.push(record(k), 10 * k, words(100 * k));
        EXPECT_EQ(queue.words(), 1000u);
        record taken[4];
        ClientRecordQueue::Taken info[4];
        std::uint64_t generation = 0;
        ASSERT_EQ(queue.take_while(taken, 3, all, info, &generation), 3u);
        EXPECT_EQ(info[1].weight, 20u);
        EXPECT_EQ(queue.words(), 400u);
        if (cleared) {
            queue.clear();
            queue.push(record(7), 70, words(700));
        }
        EXPECT_EQ(queue.put_back(taken + 1, info + 1, 2, generation),
                  cleared ? ClientRecordQueue::PutBack::cleared
                          : ClientRecordQueue::PutBack::requeued);
        std::vector<std::size_t> rest;
        std::vector<std::uint64_t> weights;
        EXPECT_EQ(queue.weight(), cleared ? 70u : 20u + 30u + 40u);
        EXPECT_EQ(queue.words(), cleared ? 700u : 200u + 300u + 400u);
        record r;
        while (queue.try_pop_if(r, [&](const record&, std::uint64_t weight) {
            weights.push_back(weight);
            return true;
        }))
            rest.push_back(r.size());
        const std::vector<std::size_t> rest_expected =
            cleared ? std::vector<std::size_t>{7} : std::vector<std::size_t>{2, 3, 4};
        const std::vector<std::uint64_t> weights_expected =
            cleared ? std::vector<std::uint64_t>{70} : std::vector<std::uint64_t>{20, 30, 40};
        EXPECT_EQ(rest, rest_expected);
        EXPECT_EQ(weights, weights_expected);
        EXPECT_TRUE(queue.empty());
        EXPECT_EQ(queue.words(), 0u);
    }
}

// A record pushed without a size has the size its packets give: a read
// trusts it to decide whether the record fits the caller's buffers.
TEST(ClientRecordQueueBatches, PushWithoutSizeNotesTheRecordsSize)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    rig.feed({freqData(sid(1), 0, {1, 2, 3})});
    record r = popRecord(*client);
    ClientRecordQueue queue;
    const ClientRecordQueue::RecordSize expected = ClientRecordQueue::size_of(r);
    queue.push(std::move(r), 5);
    ClientRecordQueue::RecordSize seen;
    record out[1];
    ASSERT_EQ(queue.take_while(out, 1, [&](const record&, const ClientRecordQueue::RecordSize& size) {
        seen = size;
        return true;
    }), 1u);
    EXPECT_EQ(seen.words, expected.words);
    EXPECT_EQ(seen.data, expected.data);
    EXPECT_NE(seen.data, 0u);
}

// A context packet of an extension class whose fields only the metadata
// builder finds unknown: each read of its record warns of the newer
// revision, however little of the metadata text the caller takes.
TEST(ClientReads, NewerRevisionFoundByTheMetadataIsWarnedWhateverTheTextCapacity)
{
    const std::string text = "A newer revision of the VRT Packet Format has been detected - it is "
                             "advisable to upgrade this product";
    for (unsigned capacity : {0u, 1u, 512u}) {
        SCOPED_TRACE(capacity);
        Rig rig;
        Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
        for (unsigned k = 0; k < 2; ++k)
            rig.feed({extContext(sid(1), k, 1, 2, {0x80000000u, 0x12345678u}),
                      ifData(sid(1), k, {1 << 23})});
        PointerBuffers b;
        b.metadataSize = capacity;
        ASSERT_EQ(b.read(*client, 1), 1);
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        ASSERT_EQ(client->read_records(1, names, samples, seconds, fractions, metadata), 1);
        EXPECT_EQ(drain(rig.errors), (std::vector<Queued>{{0x44001, text}, {0x44001, text}}));
    }
}

TEST(ClientReads, WaitingAndBlockingPopSeeRecordsFromAnotherThread)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    EXPECT_FALSE(client->wait_for_records(1, 0));
    EXPECT_TRUE(client->wait_for_records(0, 0));
    std::thread feeder([&] {
        for (unsigned k = 0; k < 3; ++k)
            rig.feed({freqData(sid(1), k, {k})});
    });
    // A lost wake-up would leave pop blocked for good.
    record r;
    client->pop(r);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(client->wait_for_records(2, 60000));
    feeder.join();
    EXPECT_EQ(client->record_count(), 2u);
}

// A blocking pop on a client that no record will reach any more -- stopped
// by the host, or taken off its assembler -- returns with an empty record
// instead of waiting for good; a record still queued is taken first.
TEST(ClientReads, ABlockingPopEndsWhenTheClientStops)
{
    for (const char* how : {"stopped", "assembler removed", "stopped with a record queued"}) {
        SCOPED_TRACE(how);
        Rig rig;
        Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
        const bool queued = std::string(how) == "stopped with a record queued";
        if (queued)
            rig.feed({freqData(sid(1), 0, {7})});
        std::promise<std::size_t> popped;
        std::thread popper([&] {
            record r;
            client->pop(r);
            popped.set_value(r.size());
        });
        // Most likely waiting by now; the pop must end either way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::string(how) == "assembler removed")
            rig.assemblers.remove_assembler(client.get());
        else
            client->stop();
        std::future<std::size_t> result = popped.get_future();
        const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!ended) {
            // Let the stuck pop go so that the test ends.
            record one(1);
            client->push(one);
        }
        popper.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(result.get(), queued ? 1u : 0u);
        EXPECT_EQ(client->record_count(), 0u);
    }
}

TEST(ClientJson, SerializeKeepsOnlyNonEmptyArraysInOrder)
{
    jansson::Owned first(json_loads(R"([[], [1], {"a": 1}, [2, 3]])", 0, nullptr));
    jansson::Owned second(json_loads(R"([[4], []])", 0, nullptr));
    jansson::Owned empties(json_loads("[[], []]", 0, nullptr));
    EXPECT_EQ(serialize_json(first.get(), second.get()), "[[1], [2, 3], [4]]");
    EXPECT_EQ(serialize_json(nullptr, second.get()), "[[4]]");
    EXPECT_EQ(serialize_json(empties.get(), empties.get()), "");
    EXPECT_EQ(serialize_json(nullptr, nullptr), "");
}

TEST(ClientIds, IntsBecomeStreamIdsByteForByte)
{
    std::set<stream_id_t> ids{id(5)};
    std::set<stream_id_t>& out = from_int32_vector({id(1, 0, true).as_int(), id(2).as_int(), id(2).as_int()}, ids);
    EXPECT_EQ(&out, &ids);
    EXPECT_EQ(ids, (std::set<stream_id_t>{id(2), id(5), id(1, 0, true)}));
}

} // namespace
