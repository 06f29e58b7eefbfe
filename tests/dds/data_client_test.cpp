// The DDS data client fed by a writer of the same participant: waiting,
// passes over the chassis, both read forms with their capacities, the
// dropped count and its warning, decoding failures, a client without
// chassis.

#include "chassisDataUtil.h"
#include "ddsTestUtil.h"
#include "failingAllocations.h"
#include "testCodes.h"

#include "framework/errorManager.h"
#include "streaming/ddsDataClient.h"
#include "streaming/streamExceptions.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace chassistest;
using Clock = std::chrono::steady_clock;

const std::string kA = "127.0.0.41";
const std::string kB = "127.0.0.42";
// Exactly representable as a double, so comparing with == is reliable. Buffers and output vectors
// are filled with it beforehand, which shows where a read wrote and where it did not.
constexpr double kUnset = -7.0;
constexpr unsigned kSamples = 26; // doubles of one simulated sample
constexpr unsigned kStamps = 6;   // its time stamps

// Shared set-up for the client tests. Each test calls make() first, then feed() to fill chosen
// queues with numbered samples, then reads through client and compares the outputs with decoded(),
// which builds the expected values from the same simulated samples.
struct DataClient : ::testing::Test
{
    // Done in the constructor, before a test can call make(), because the waits are a static
    // default and the chassis are added only there.
    DataClient() { DDSChassis::set_default_waits(ddstest::fastWaits()); }
    // A fatal assertion returns from its function, which a constructor does not allow, so the
    // participant is checked here. If it fails, the test body does not run.
    void SetUp() override { ASSERT_GT(ddsClient.participant(), 0); }

    // A client of the given chassis, each keeping at most `capacity`.
    void make(std::vector<std::string> chassis, std::size_t capacity = 64,
              ErrorManagerKR* errors = nullptr)
    {
        // The chassis are added while the topic is still owned here. Their order in the list sets
        // the index used by queued() and the order of samples within a pass.
        std::unique_ptr<DDSDataTopic> made(new DDSDataTopic(ddsClient, capacity));
        for (const std::string& name : chassis)
            made->add_chassis_topic(name);
        // Taken before the move empties the unique_ptr. This pointer owns nothing: it is for
        // looking into the queues and must not be used once the client has let go of its topic.
        topic = made.get();
        client.reset(new DDSDataClient(std::move(made), errors));
    }

    // Writes samples `from` to `to` - 1 of a chassis and waits until its
    // queue holds them.
    void feed(const std::string& chassis, unsigned from, unsigned to)
    {
        // The chassis must have been given to make(). For another name, at() throws
        // std::out_of_range when the list ends, so the loop cannot run on.
        std::size_t index = 0;
        while (topic->chassis().at(index)->name != chassis)
            ++index;
        const ChassisQueue& queue = topic->chassis()[index]->queue();
        // Read before the first write, so that new arrivals are not counted twice. A queue never
        // holds more than its capacity: 10 samples for an empty queue of 4 give min(0 + 10, 4) =
        // 4, and waiting for 10 would only run into the deadline.
        const std::size_t expected = std::min<std::size_t>(queue.size() + to - from, queue.capacity());
        for (unsigned i = from; i < to; ++i)
            writer.write(chassis, i);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (queue.size() < expected && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A failure here returns from feed() only. The calling test goes on, and its later checks
        // are likely to fail too.
        ASSERT_EQ(queue.size(), expected);
    }

    std::size_t queued(std::size_t chassis) { return topic->chassis().at(chassis)->queue().size(); }

    // Declaration order matters: the writer needs the participant of ddsClient, and since members
    // are destroyed in reverse, client is released first, then the writer, and ddsClient last.
    DDSClient ddsClient{ddstest::testDomain(), "127.0.0.1"};
    ChassisDataWriter writer{ddsClient.participant()};
    DDSDataTopic* topic = nullptr;
    boost::intrusive_ptr<DDSDataClient> client;
};

// The expected outputs of these samples read one after the other.
Decoded decoded(const std::vector<std::pair<std::string, unsigned>>& samples, double unset = 0)
{
    // The pairs must be in reading order, pass by pass and within a pass in the order of make().
    // Two chassis with two samples each are A0, B0, A1, B1.
    Decoded d;
    for (const auto& s : samples)
        d.add(sim::chassisDataSample(s.first, s.second), false, unset);
    return d;
}

// The caller's side of a pointer-form read, with guard values past every
// capacity.
struct Buffers
{
    // Every vector gets 4 elements more than the capacity told to the client. They serve as
    // guards, and they keep data() and element 0 usable even when the capacity is 0.
    Buffers(unsigned samplesCap, unsigned stampsCap, unsigned namesCap = 4096,
            unsigned metadataCap = 16384)
        : samplesSize(samplesCap), secondsSize(stampsCap), fractionsSize(stampsCap),
          namesSize(namesCap), metadataSize(metadataCap),
          samples(samplesCap + 4, kUnset), seconds(stampsCap + 4, kUnset),
          fractions(stampsCap + 4, kUnset), names(namesCap + 4, 'x'), metadata(metadataCap + 4, 'x')
    {
    }

    int read(DDSDataClient& c, unsigned max)
    {
        // The size members themselves are passed, so a test can look afterwards at what the call
        // left in them: namesSize then holds the length of the names written. A second read on the
        // same object therefore starts with that value as its capacity.
        return c.read_records(max, names.data(), namesSize, samples.data(), samplesSize,
                              seconds.data(), secondsSize, fractions.data(), fractionsSize,
                              metadata.data(), metadataSize);
    }

    // Nothing past a capacity was written.
    void checkGuards(unsigned samplesCap, unsigned stampsCap, unsigned namesCap,
                     unsigned metadataCap) const
    {
        // The capacities come in as arguments because a read may have changed the size members.
        // The vectors still have their full length, so each loop covers exactly the 4 guards.
        for (std::size_t i = samplesCap; i < samples.size(); ++i)
            EXPECT_EQ(samples[i], kUnset) << i;
        for (std::size_t i = stampsCap; i < seconds.size(); ++i) {
            EXPECT_EQ(seconds[i], kUnset) << i;
            EXPECT_EQ(fractions[i], kUnset) << i;
        }
        for (std::size_t i = namesCap; i < names.size(); ++i)
            EXPECT_EQ(names[i], 'x') << i;
        for (std::size_t i = metadataCap; i < metadata.size(); ++i)
            EXPECT_EQ(metadata[i], 'x') << i;
    }

    unsigned samplesSize, secondsSize, fractionsSize, namesSize, metadataSize;
    std::vector<double> samples, seconds, fractions;
    std::vector<char> names, metadata;
};

std::vector<double> head(const std::vector<double>& v, std::size_t n)
{
    // n must not exceed v.size(). It cuts off guards and unused room, so that a whole-vector
    // comparison also checks the length.
    return std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

} // namespace

TEST_F(DataClient, WaitsUntilEveryChassisHasTheRecords)
{
    make({kA, kB});
    feed(kA, 0, 2);
    feed(kB, 0, 1);
    // The chassis with the fewest queued samples decides: min(2, 1) = 1.
    EXPECT_EQ(client->available_records(), 1u);
    EXPECT_FALSE(client->wait_for_records(1, 0)) << "a time-out of 0 does not look";
    EXPECT_TRUE(client->wait_for_records(1, 10000));

    // True as soon as the slower chassis catches up, long before the
    // time-out.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writer.write(kB, 1);
    });
    // Only EXPECT checks stand between starting the thread and join(). A fatal one could return
    // early and destroy a joinable thread, which ends the whole process.
    const auto start = Clock::now();
    EXPECT_TRUE(client->wait_for_records(2, 10000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    late.join();
}

TEST_F(DataClient, WaitTimesOutWithoutData)
{
    make({kA});
    // Taken before the call, so the measured time includes the whole wait and cannot come out
    // below the time-out of a correct one.
    const auto start = Clock::now();
    EXPECT_FALSE(client->wait_for_records(1, 250));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));
}

TEST_F(DataClient, VectorFormReadsWholePasses)
{
    make({kA, kB});
    feed(kA, 0, 5);
    feed(kB, 0, 2);
    // The outputs start with old contents, and the vectors longer than the result, so the checks
    // below also prove that a read replaces them instead of appending.
    std::string names = "old", metadata = "old";
    std::vector<double> samples(1000, kUnset), seconds(50, kUnset), fractions(50, kUnset);
    // -1 asks for all complete passes. With 5 and 2 samples queued that is min(5, 2) = 2, and
    // three samples of the first chassis stay behind for later.
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 2);
    EXPECT_EQ(queued(0), 3u) << "2 passes of 2 chassis: 4 samples read";
    EXPECT_EQ(queued(1), 0u);

    const Decoded expected = decoded({{kA, 0}, {kB, 0}, {kA, 1}, {kB, 1}});
    EXPECT_EQ(samples, expected.samples) << "exactly what was read, nothing of before";
    EXPECT_EQ(seconds, expected.seconds);
    EXPECT_EQ(fractions, expected.fractions);
    EXPECT_EQ(names, expected.joinedNames());
    // Two names of 8 characters and the comma between them make 17.
    EXPECT_EQ(names.substr(0, 17), "4101!CH1,4101!CH2");
    // One number per sample read, not per pass, so with two chassis every sample number appears
    // twice.
    EXPECT_EQ(metadata, simulatedMetadataText({0, 0, 1, 1}));

    // No record: nothing taken, the texts emptied.
    EXPECT_EQ(client->read_records(0, names, samples, seconds, fractions, metadata), 0);
    EXPECT_EQ(queued(0), 3u);
    EXPECT_EQ(names, "");
    EXPECT_EQ(metadata, "");
    EXPECT_TRUE(samples.empty());
    // Only -1 stands for everything here; -2 reads nothing, just as 0 does.
    EXPECT_EQ(client->read_records(-2, names, samples, seconds, fractions, metadata), 0);
    EXPECT_EQ(queued(0), 3u);

    // At most max_records: the slower chassis limits every read.
    feed(kB, 2, 5);
    // Both chassis now hold samples 2 to 4, so this time max_records is the limit, and one record
    // is left over.
    EXPECT_EQ(client->read_records(2, names, samples, seconds, fractions, metadata), 2);
    EXPECT_EQ(samples, decoded({{kA, 2}, {kB, 2}, {kA, 3}, {kB, 3}}).samples);
    EXPECT_EQ(client->available_records(), 1u);
}

// A pass whose samples find no memory is not read at all: the samples of
// the chassis before it in the pass stay queued with the others, and the
// passes read afterwards hold one sample of every chassis each.
TEST_F(DataClient, VectorFormWithoutMemoryForAPassTakesNoneOfIt)
{
    ErrorManagerKR errors(nullptr);
    make({kA, kB}, 64, &errors);
    feed(kA, 0, 2);
    feed(kB, 0, 2);
    std::string names, metadata;
    // Room for one chassis' sample already: the pass needs twice that.
    std::vector<double> samples(kSamples, kUnset), seconds(kStamps, kUnset),
        fractions(kStamps, kUnset);
    // 2 chassis of 26 doubles at 8 bytes are 416 bytes, the size of one pass. The 208 bytes of a
    // single chassis' sample stay below it, so the shortage concerns the pass as a whole.
    failingAllocations::failFrom = 2 * kSamples * sizeof(double);
    const int read = client->read_records(-1, names, samples, seconds, fractions, metadata);
    // Back to 0 before any check, because the checks and the second read allocate memory
    // themselves.
    failingAllocations::failFrom = 0;
    EXPECT_EQ(read, 0);
    EXPECT_EQ(queued(0), 2u);
    EXPECT_EQ(queued(1), 2u);
    EXPECT_TRUE(samples.empty());
    int code = 0;
    std::string message;
    errors.deQueue(code, message);
    EXPECT_EQ(code, testCodes::kOutOfMemory);
    EXPECT_EQ(message, "Could not allocate necessary memory.");

    // The same call now gives both passes starting at sample 0, so the failed attempt lost nothing
    // and did not shift one chassis against the other.
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 2);
    EXPECT_EQ(samples, decoded({{kA, 0}, {kB, 0}, {kA, 1}, {kB, 1}}).samples);
    EXPECT_EQ(seconds, decoded({{kA, 0}, {kB, 0}, {kA, 1}, {kB, 1}}).seconds);
}

TEST_F(DataClient, PointerFormFillsTheBuffers)
{
    make({kA, kB});
    feed(kA, 0, 3);
    feed(kB, 0, 3);
    // Room for exactly 3 passes: 3 * 2 * 26 = 156 samples and 3 * 2 * 6 = 36 time stamps. The read
    // asks for 10, but only 3 are queued.
    Buffers out(3 * 2 * kSamples, 3 * 2 * kStamps);
    EXPECT_EQ(out.read(*client, 10), 3);
    const Decoded expected = decoded({{kA, 0}, {kB, 0}, {kA, 1}, {kB, 1}, {kA, 2}, {kB, 2}});
    EXPECT_EQ(head(out.samples, 3 * 2 * kSamples), expected.samples);
    EXPECT_EQ(head(out.seconds, 3 * 2 * kStamps), expected.seconds);
    EXPECT_EQ(head(out.fractions, 3 * 2 * kStamps), expected.fractions);
    EXPECT_EQ(std::string(out.names.data()), expected.joinedNames());
    // The length without the closing zero.
    EXPECT_EQ(out.namesSize, expected.joinedNames().size());
    EXPECT_EQ(std::string(out.metadata.data()), simulatedMetadataText({0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(out.metadataSize, 16384u) << "left as it was";
    EXPECT_EQ(out.samplesSize, 3 * 2 * kSamples);
    out.checkGuards(3 * 2 * kSamples, 3 * 2 * kStamps, 4096, 16384);
}

TEST_F(DataClient, PointerFormReadsOnlyRecordsThatFitWhole)
{
    struct Case
    {
        const char* name;
        unsigned samples;
        unsigned stamps;
        unsigned names;
        unsigned metadata;
        int passes;  // that yielded samples, one sample of each chassis
    };
    // A pass needs 2 * 26 = 52 samples and 2 * 6 = 12 time stamps, and the tighter of the two
    // decides. Room for 83 samples gives 83 / 52 = 1 pass, room for 18 stamps gives 18 / 12 = 1.
    // Where both would allow more, the 2 queued passes are the limit. Text capacities do not
    // reduce the passes; the texts are cut instead.
    for (const Case& c : std::vector<Case>{
             {"room for less than a record: nothing read, nothing lost", 2 * kSamples - 1, 100,
              64, 64, 0},
             {"room for one record", 2 * kSamples, 100, 64, 64, 1},
             {"room for one and a half", 3 * kSamples + 5, 100, 4096, 4096, 1},
             {"time stamps for one and a half", 200, 3 * kStamps, 64, 64, 1},
             {"room for both", 4 * kSamples, 4 * kStamps, 4096, 16384, 2},
             {"text capacities of 0", 200, 100, 0, 0, 2},
             {"text capacities of 1: the zero alone", 200, 100, 1, 1, 2},
         }) {
        SCOPED_TRACE(c.name);
        make({kA, kB});
        feed(kA, 0, 2);
        feed(kB, 0, 2);
        Buffers out(c.samples, c.stamps, c.names, c.metadata);
        EXPECT_EQ(out.read(*client, 10), c.passes);
        out.checkGuards(c.samples, c.stamps, c.names, c.metadata);

        std::vector<std::pair<std::string, unsigned>> read, left;
        for (unsigned k = 0; k < 2; ++k) {
            // Passes below c.passes were delivered; the others must still be queued. Both chassis
            // go into the same list, since a pass is read whole or not at all.
            auto& into = static_cast<int>(k) < c.passes ? read : left;
            into.emplace_back(kA, k);
            into.emplace_back(kB, k);
        }
        const Decoded expected = decoded(read);
        EXPECT_EQ(head(out.samples, expected.samples.size()), expected.samples);
        EXPECT_EQ(head(out.seconds, expected.seconds.size()), expected.seconds);
        // One character of the capacity is kept for the closing zero: 64 leaves 63 characters, 1
        // leaves an empty string. The test for 0 avoids the unsigned wrap of 0 - 1.
        const std::string names = expected.joinedNames().substr(0, c.names > 0 ? c.names - 1 : 0);
        if (c.names > 0) {
            EXPECT_EQ(std::string(out.names.data()), names);
        } else {
            EXPECT_EQ(out.names[0], 'x') << "a capacity of 0 writes nothing";
        }
        // The size reports what was written after cutting, not what the full names would have
        // needed, and it is 0 for a capacity of 0.
        EXPECT_EQ(out.namesSize, names.size());
        const std::string metadata = simulatedMetadataText(
            c.passes == 0 ? std::vector<unsigned>{} : c.passes == 1 ? std::vector<unsigned>{0, 0} : std::vector<unsigned>{0, 0, 1, 1});
        if (c.metadata > 0) {
            EXPECT_EQ(std::string(out.metadata.data()), metadata.substr(0, c.metadata - 1));
        } else {
            EXPECT_EQ(out.metadata[0], 'x');
        }

        // What stayed queued is read next, the chassis still in step.
        std::string rest, restMetadata;
        std::vector<double> samples, seconds, fractions;
        client->read_records(-1, rest, samples, seconds, fractions, restMetadata);
        EXPECT_EQ(rest, decoded(left).joinedNames());
        EXPECT_EQ(samples, decoded(left).samples);
        // Lets go of this case's client before the next round makes new chassis of the same names.
        // Until then topic must not be used.
        client.reset();
    }
}

TEST_F(DataClient, ReadsWhileSamplesArrive)
{
    // 1024 is more than the 300 samples each chassis gets, so nothing can be dropped however
    // slowly the loop reads.
    make({kA, kB}, 1024);
    constexpr unsigned kRounds = 300;
    std::thread writing([&] {
        for (unsigned i = 0; i < kRounds; ++i) {
            writer.write(kA, i);
            writer.write(kB, i);
        }
    });
    // Both forms in turn, whatever has arrived, until every round is read.
    std::vector<double> all;
    std::string allNames;
    unsigned passes = 0;
    for (bool pointer = false; passes < kRounds; pointer = !pointer) {
        // Leaves the loop instead of failing fatally, so that join() is still reached. The count
        // of passes below then reports the shortfall.
        if (!client->wait_for_records(1, 5000))
            break;
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        if (pointer) {
            // Room for 7 passes, with texts far larger than those need, so the names are not cut
            // and can be joined across reads.
            Buffers out(7 * 2 * kSamples, 7 * 2 * kStamps, 1 << 16, 1 << 20);
            const int read = out.read(*client, 7);
            passes += static_cast<unsigned>(read);
            samples = head(out.samples, static_cast<std::size_t>(read) * 2 * kSamples);
            names = out.names.data();
        } else {
            passes += static_cast<unsigned>(
                client->read_records(-1, names, samples, seconds, fractions, metadata));
        }
        all.insert(all.end(), samples.begin(), samples.end());
        // Each read gives its names without a comma at either end, so one is put between reads to
        // match the single list of the expected names.
        if (!names.empty())
            allNames += (allNames.empty() ? "" : ",") + names;
    }
    writing.join();
    EXPECT_EQ(passes, kRounds);
    // Built in the order of the writes, both chassis round by round: 300 * 2 * 26 = 15600 samples
    // in all.
    const Decoded expected = decoded([] {
        std::vector<std::pair<std::string, unsigned>> rounds;
        for (unsigned i = 0; i < kRounds; ++i) {
            rounds.emplace_back(kA, i);
            rounds.emplace_back(kB, i);
        }
        return rounds;
    }());
    EXPECT_TRUE(all == expected.samples) << "every sample once, in order";
    EXPECT_EQ(allNames, expected.joinedNames());
    EXPECT_EQ(client->dropped_count(), 0u);
}

TEST_F(DataClient, DroppedSamplesAreCountedAndReportedOnce)
{
    ErrorManagerKR errors(nullptr);
    make({kA}, 4, &errors);
    // 10 samples for a queue of 4: samples 0 to 5 are dropped, 6 to 9 stay.
    feed(kA, 0, 10);
    EXPECT_EQ(client->dropped_count(), 6u);
    EXPECT_EQ(client->available_records(), 4u);

    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 4);
    EXPECT_EQ(samples, decoded({{kA, 6}, {kA, 7}, {kA, 8}, {kA, 9}}).samples)
        << "the newest are kept";

    // The read emptied the queue, so these 10 samples again lose 6, and the count goes on from 6
    // to 12. Reading does not reset it.
    feed(kA, 10, 20);
    client->read_records(-1, names, samples, seconds, fractions, metadata);
    EXPECT_EQ(client->dropped_count(), 12u);

    int code = 0;
    std::string message;
    errors.deQueue(code, message);
    EXPECT_EQ(code, 0x00044020);
    EXPECT_EQ(message, "Chassis data samples of 127.0.0.41 have been dropped: more than 4 "
                       "samples were waiting unread.");
    // code still holds the warning's value, so the 0 checked next has to come from this call,
    // which finds no further entry despite the second overflow.
    errors.deQueue(code, message);
    EXPECT_EQ(code, 0) << "one warning per chassis";
}

TEST_F(DataClient, AMalformedContextPacketFailsTheRead)
{
    make({kA});
    sim::ChassisDataSample bad = sim::chassisDataSample(kA, 0);
    bad.ifContext[0].octets.resize(4);  // the header alone
    // Written directly and ahead of the good sample, so that the read meets the malformed one
    // first.
    writer.write(bad);
    feed(kA, 1, 2);
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    // A try block instead of EXPECT_THROW, because the code carried by the exception is checked as
    // well.
    try {
        client->read_records(-1, names, samples, seconds, fractions, metadata);
        ADD_FAILURE() << "the malformed packet is reported";
    } catch (const LUMOStreamException& e) {
        EXPECT_EQ(e.code, streamCodes::kInvalidFrame);
    }
    // The failed read used up the malformed sample but left the one behind it, so a caller can go
    // on reading after the exception.
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 1);
    EXPECT_EQ(samples, decoded({{kA, 1}}).samples);
}

TEST_F(DataClient, WithoutChassisNothingIsAvailable)
{
    // An empty list is allowed here. There is no slowest chassis to ask then, and the result must
    // be 0 records, not an unlimited number.
    make({});
    EXPECT_EQ(client->available_records(), 0u);
    EXPECT_EQ(client->dropped_count(), 0u);
    EXPECT_FALSE(client->wait_for_records(1, 20));
    std::string names = "old", metadata = "old";
    std::vector<double> samples(3), seconds, fractions;
    EXPECT_EQ(client->read_records(-1, names, samples, seconds, fractions, metadata), 0);
    EXPECT_EQ(names, "");
    Buffers out(8, 8);
    EXPECT_EQ(out.read(*client, 5), 0);
    // Set to 0 from 4096 although nothing was read, so a caller does not take the capacity for a
    // length.
    EXPECT_EQ(out.namesSize, 0u);

    // Nor without a topic at all.
    boost::intrusive_ptr<DDSDataClient> bare(new DDSDataClient(nullptr));
    EXPECT_EQ(bare->available_records(), 0u);
    EXPECT_FALSE(bare->wait_for_records(1, 20));
    EXPECT_EQ(bare->read_records(-1, names, samples, seconds, fractions, metadata), 0);
    // Reuses out, whose names capacity is now the 0 left by the read before.
    EXPECT_EQ(out.read(*bare, 5), 0);
}
