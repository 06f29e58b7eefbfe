// One card's stream of several streams, cut into blocks of every size from
// 4 words up, read by digitizer, DIO and tachometer clients in every form:
// the same records, names, metadata and reports whatever the cut.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace routingTest;

// Rounds that cardStream() sends and expected() predicts. Both loop over it, but the test also
// holds literals that suit three rounds: 3 records, 9 samples (three a round), 6 time stamps (two
// a round) and the packet count skipped at k == 2. A change here needs those changed too.
constexpr unsigned kRounds = 3;
const std::uint32_t kDio = sid(0, 0, true);
const std::uint32_t kOtherCard = sim::stream_id(2, 5, 1);

// Time of round k's tachometer pair in seconds, e.g. 200000000 ns for k = 1. It is a product
// rather than a literal such as 0.3 because the test compares doubles exactly, and the last bit
// could differ.
double nanos(unsigned k) { return (k + 1) * 100000000u * 1e-9; }

// Per round: channel 1 (a context packet, two integer samples with time
// stamps and a trailer; in the last round a skipped packet count),
// channel 2 (a cold-junction context packet, one float sample), the DIO
// stream, and one tachometer pair on channel 10. Round 0 starts with a
// multifunction info packet for two records on channel 0; round 1 holds a
// packet of another card and a FIFO overflow on the tachometer stream.
std::vector<std::uint32_t> cardStream()
{
    // Packet counts run apart for each stream and packet type: a context packet and a data packet
    // of one stream both carry k without a warning. Keep that numbering when adding packets, or
    // warnings turn up in the expected metadata.
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < kRounds; ++k) {
        if (k == 0)
            sim::append_wire(words, mfuncContext(sid(0), 0, 2));
        if (k == 1) {
            sim::append_wire(words, freqData(kOtherCard, 0, {1}));
            // Bit 3 of the state word is the FIFO overflow. It arrives before the second
            // tachometer pair, which lets the test check that the report waits for the samples
            // queued around it.
            sim::append_wire(words, ifContext(sid(10), 0, 1000, 1u << 3));
        }
        sim::append_wire(words, ifContext(sid(1), k));
        // Samples of this class are scaled by 2^-24 for a digitizer, so 1 << 24 reads as 1.0 and
        // -(1 << 23) as -0.5. The stamp is 100 + k seconds and 0.25 s in picoseconds. In round 2
        // the count is 3 where 2 is due, which gives the warning in channel1Json().
        sim::VrtPacketFields d1 =
            ifData(sid(1), k == 2 ? 3 : k, {1 << 24, -(1 << 23)}, 100 + k, 250000000000ULL);
        d1.trailer = sim::VrtTrailer{0x40, 0x40, {}}.word();
        sim::append_wire(words, d1);
        sim::append_wire(words, cjcContext(sid(2), k, 21.5f + k, 50 + k));
        // Starts from ifData() for the header, then replaces class and body with float samples,
        // which are delivered unscaled. No seconds are passed, so channel 2 has no time stamp and
        // its places in the results stay unset.
        sim::VrtPacketFields d2 = ifData(sid(2), k, {});
        d2.class_id = sim::VrtClassId{0x00ABCDEF, 9, 13};
        d2.body = sim::float_samples({0.25f});
        sim::append_wire(words, d2);
        sim::append_wire(words, ifContext(kDio, k));
        // The same sample class as channel 1, but the DIO client gives the integers back as 5 and
        // -3.
        sim::append_wire(words, ifData(kDio, k, {5, -3}));
        sim::append_wire(words, tachData(sid(10), k, {{static_cast<std::int32_t>(k + 1),
                                                        (k + 1) * 100000000u}}));
    }
    return words;
}

// The separator goes in only once something has been written: "a" and "b" with ", " give "a, b",
// and no parts give an empty string. A first part that is empty would get no separator after it,
// so pass parts with text.
std::string join(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : separator) + p;
    return out;
}

// Metadata of channel 1's data packet in round k: the context fields, then the trailer's, then in
// round 2 the count warning. The list is left open until the return so that the warning can be
// added inside it.
std::string channel1Json(unsigned k)
{
    std::string json = R"([{"Sample Rate": 1000.0}, {"Valid Data": true})";
    if (k == 2)
        json += R"(, {"WARNING": {"Channel": "103!CH1", "Packet Type": 1, )"
                R"("Expected Packet Count": 2, "Actual Packet Count": 3}})";
    return json + "]";
}

// Metadata of channel 2's data packet, which comes from the cold-junction packet before it; for k
// = 1 it holds timestamp 51 and junction 22.5. The forms that return cold-junction values
// separately leave this entry out.
std::string channel2Json(unsigned k)
{
    return R"([{"timestamp_sec": )" + std::to_string(50 + k) +
           R"(, "Weighting": "A", "Reference Junction": )" + std::to_string(21 + k) + ".5}]";
}

const std::string kMfuncJson = R"([{"Trigger Source": "103!EXT"}])";

// What the clients must return for the whole stream, with the values of successive records end to
// end. In seconds and fractions, -1 marks a place that the pointer form leaves untouched.
struct Expected
{
    std::string names, metadata, cjcMetadata, cjcNames, dioNames, dioMetadata;
    std::vector<double> samples, seconds, fractions, cjcValues, cjcSeconds, cjcFractions;
    std::vector<double> dioSamples, tachValues, tachTimes;
};

Expected expected()
{
    Expected e;
    std::vector<std::string> names, data, cjcData, cjcNames, dio, dioJson;
    for (unsigned k = 0; k < kRounds; ++k) {
        names.insert(names.end(), {"103!CH1", "103!CH2"});
        data.insert(data.end(), {channel1Json(k), channel2Json(k)});
        cjcData.push_back(channel1Json(k));
        cjcNames.push_back("103!CH2");
        dio.push_back("103!DIO");
        dioJson.push_back(R"([{"Sample Rate": 1000.0}])");
        // Values lie by stream within a record: two samples of channel 1, then one of channel 2.
        // Stamps have one place per data packet, so the second place of each pair is channel 2's
        // unset one.
        e.samples.insert(e.samples.end(), {1.0, -0.5, 0.25});
        e.seconds.insert(e.seconds.end(), {100.0 + k, -1});
        e.fractions.insert(e.fractions.end(), {0.25, -1});
        e.cjcValues.push_back(21.5 + k);
        e.cjcSeconds.push_back(50.0 + k);
        // The cold-junction packets carry whole seconds only, so their fraction is 0 and not
        // unset.
        e.cjcFractions.push_back(0.0);
        e.dioSamples.insert(e.dioSamples.end(), {5.0, -3.0});
        e.tachValues.push_back(k + 1.0);
        e.tachTimes.push_back(nanos(k));
    }
    // Context-only packets after the data packets.
    for (int twice = 0; twice < 2; ++twice) {
        // One multifunction packet sent for two records gives two entries, and they follow the
        // data entries of the whole read rather than sitting in their own records.
        data.push_back(kMfuncJson);
        cjcData.push_back(kMfuncJson);
    }
    e.names = join(names, ",");
    e.metadata = "[" + join(data, ", ") + "]";
    e.cjcMetadata = "[" + join(cjcData, ", ") + "]";
    e.cjcNames = join(cjcNames, ",");
    e.dioNames = join(dio, ",");
    e.dioMetadata = "[" + join(dioJson, ", ") + "]";
    return e;
}

// The vector forms leave the elements without a time stamp at 0.
std::vector<double> zeroUnset(std::vector<double> v)
{
    // Works on a copy, so the expected values keep their -1 marks for the next block size. Use it
    // for stamps only, where -1 cannot be a real value.
    for (double& d : v)
        if (d == -1)
            d = 0;
    return v;
}

TEST(RoutingAcceptance, EveryBlockSizeGivesTheSameRecordsInEveryForm)
{
    const std::vector<std::uint32_t> words = cardStream();
    const Expected e = expected();
    const std::set<stream_id_t> digitizer{id(0), id(1), id(2)};
    const std::string unknown = "The device returned an invalid VRT data frame: Received packet "
                                "from unknown stream ID " +
                                std::to_string(kOtherCard);
    const std::string overflow =
        R"([[{"Sample Rate": 1000.0, "Fifo Overflow": "103!CH10"}]])";

    // Small blocks spread a packet over several blocks, while the last size holds the whole stream
    // in one block with a word to spare.
    for (unsigned block = 4; block <= words.size() + 1; ++block) {
        SCOPED_TRACE("blocks of " + std::to_string(block) + " words");
        // A new rig per size starts packet counts and queues afresh. It is declared before the
        // clients because they hold pointers to its error queue and stream manager, and so must go
        // first.
        Rig rig;
        Ptr<DigitizerClient> pointer = rig.client<DigitizerClient>(digitizer);
        Ptr<DigitizerClient> vector = rig.client<DigitizerClient>(digitizer);
        Ptr<DigitizerClient> cjcPointer = rig.client<DigitizerClient>(digitizer);
        Ptr<DigitizerClient> cjcVector = rig.client<DigitizerClient>(digitizer);
        // Channel 0 is in the filter but sends no data packet. It is made optional because three
        // records are expected without it.
        for (const auto& c : {pointer, vector, cjcPointer, cjcVector})
            c->set_optional_stream_ids({id(0)});
        Ptr<DioClient> dioPointer = rig.client<DioClient>({id(0, 0, true)});
        Ptr<DioClient> dioVector = rig.client<DioClient>({id(0, 0, true)});
        Ptr<TachClient> tach = rig.client<TachClient>({id(10)});
        CardBuffer pool(block, 4);
        // Feeding comes after every client is registered, and the reads come after feeding. Each
        // client has its own queue, so the blocks below do not affect one another.
        sim::feed_blocks(pool, words, block, rig.packetizer);

        // Digitizer, pointer form.
        {
            std::vector<char> names(256), metadata(2048);
            std::vector<double> samples(16, -1), seconds(8, -1), fractions(8, -1);
            // Sizes go in as capacities and come back as the amounts used; for text that is the
            // length without the terminator.
            unsigned namesSize = 256, samplesCount = 16, secondsCount = 8, fractionsCount = 8,
                     metadataSize = 2048;
            ASSERT_EQ(pointer->read_records(10, names.data(), namesSize, samples.data(),
                                            samplesCount, seconds.data(), secondsCount,
                                            fractions.data(), fractionsCount, metadata.data(),
                                            metadataSize),
                      3);
            EXPECT_EQ(std::string(names.data()), e.names);
            EXPECT_EQ(namesSize, e.names.size());
            EXPECT_EQ(std::string(metadata.data()), e.metadata);
            EXPECT_EQ(metadataSize, e.metadata.size());
            EXPECT_EQ(samplesCount, 9u);
            samples.resize(9);
            EXPECT_EQ(samples, e.samples);
            EXPECT_EQ(secondsCount, 6u);
            EXPECT_EQ(fractionsCount, 6u);
            seconds.resize(6);
            fractions.resize(6);
            EXPECT_EQ(seconds, e.seconds);
            EXPECT_EQ(fractions, e.fractions);
        }
        // Digitizer, vector form, two reads.
        {
            std::string names, metadata;
            std::vector<double> samples, seconds, fractions, all;
            std::string allNames;
            ASSERT_EQ(vector->read_records(2, names, samples, seconds, fractions, metadata), 2);
            all = samples;
            allNames = names;
            // Each read replaces the vectors, so the first read's samples and names are saved
            // above. The multifunction entries covered two records and went with the first read,
            // which is why this metadata has none.
            ASSERT_EQ(vector->read_records(2, names, samples, seconds, fractions, metadata), 1);
            all.insert(all.end(), samples.begin(), samples.end());
            EXPECT_EQ(allNames + "," + names, e.names);
            EXPECT_EQ(all, e.samples);
            EXPECT_EQ(seconds, (std::vector<double>{102, 0}));
            EXPECT_EQ(metadata, "[" + channel1Json(2) + ", " + channel2Json(2) + "]");
        }
        // Digitizer with cold-junction values, both forms.
        {
            std::vector<char> names(256), metadata(2048), cjcNames(64);
            std::vector<double> samples(16), seconds(8), fractions(8), values(4, -1),
                cjcSeconds(4, -1), cjcFractions(4, -1);
            unsigned namesSize = 256, samplesCount = 16, secondsCount = 8, fractionsCount = 8,
                     metadataSize = 2048, cjcNamesSize = 64, cjcCount = 4, cjcSecondsCount = 4,
                     cjcFractionsCount = 4;
            ASSERT_EQ(cjcPointer->read_records_with_cjc(
                          10, names.data(), namesSize, samples.data(), samplesCount, seconds.data(),
                          secondsCount, fractions.data(), fractionsCount, metadata.data(),
                          metadataSize, cjcNames.data(), cjcNamesSize, values.data(), cjcCount,
                          cjcSeconds.data(), cjcSecondsCount, cjcFractions.data(),
                          cjcFractionsCount),
                      3);
            EXPECT_EQ(std::string(metadata.data()), e.cjcMetadata);
            EXPECT_EQ(std::string(cjcNames.data()), e.cjcNames);
            EXPECT_EQ(cjcNamesSize, e.cjcNames.size());
            EXPECT_EQ(cjcCount, 3u);
            EXPECT_EQ(cjcSecondsCount, 3u);
            EXPECT_EQ(cjcFractionsCount, 3u);
            values.resize(3);
            cjcSeconds.resize(3);
            cjcFractions.resize(3);
            EXPECT_EQ(values, e.cjcValues);
            EXPECT_EQ(cjcSeconds, e.cjcSeconds);
            EXPECT_EQ(cjcFractions, e.cjcFractions);

            std::string vnames, vmetadata, vcjcNames;
            std::vector<double> vsamples, vseconds, vfractions, vvalues, vcjcSeconds, vcjcFractions;
            ASSERT_EQ(cjcVector->read_records_with_cjc(10, vnames, vsamples, vseconds, vfractions,
                                                       vmetadata, vcjcNames, vvalues, vcjcSeconds,
                                                       vcjcFractions),
                      3);
            EXPECT_EQ(vnames, e.names);
            EXPECT_EQ(vsamples, e.samples);
            EXPECT_EQ(vseconds, zeroUnset(e.seconds));
            EXPECT_EQ(vfractions, zeroUnset(e.fractions));
            EXPECT_EQ(vmetadata, e.cjcMetadata);
            EXPECT_EQ(vcjcNames, e.cjcNames);
            EXPECT_EQ(vvalues, e.cjcValues);
            EXPECT_EQ(vcjcSeconds, e.cjcSeconds);
            EXPECT_EQ(vcjcFractions, e.cjcFractions);
        }
        // Digital IO: samples unscaled.
        {
            // Text starts as 'x' so that the comparison holds only if the read writes its own
            // terminator.
            std::vector<char> names(64, 'x'), metadata(256, 'x');
            std::vector<double> samples(8, -1), stamps(4, -1);
            // One array serves as both seconds and fractions: DIO packets here have no time
            // stamps, and the check below is that its four places are still -1.
            ASSERT_EQ(dioPointer->read_records(10, names.data(), 64, samples.data(), 8,
                                               stamps.data(), 4, stamps.data(), 4,
                                               metadata.data(), 256),
                      3);
            EXPECT_EQ(std::string(names.data()), e.dioNames);
            EXPECT_EQ(std::string(metadata.data()), e.dioMetadata);
            samples.resize(6);
            EXPECT_EQ(samples, e.dioSamples);
            EXPECT_EQ(stamps, std::vector<double>(4, -1));

            std::string vnames, vmetadata;
            std::vector<double> vsamples, vseconds, vfractions;
            ASSERT_EQ(dioVector->read_records(10, vnames, vsamples, vseconds, vfractions, vmetadata),
                      3);
            EXPECT_EQ(vnames, e.dioNames);
            EXPECT_EQ(vsamples, e.dioSamples);
            EXPECT_EQ(vseconds, std::vector<double>(3, 0));
            EXPECT_EQ(vmetadata, e.dioMetadata);
        }
        // Tachometer: the overflow is reported once the queue is drained.
        {
            EXPECT_EQ(tach->sample_count(), 3u);
            std::vector<double> values, times;
            ASSERT_EQ(tach->read_tach(2, values, times), 2);
            EXPECT_EQ(failure_of([&] { tach->check_fifo_overflow(); }), kNoFailure);
            // Unlike the digitizer's vector form, read_tach() appends: after reads of 2 and 1 the
            // vectors hold all three pairs.
            ASSERT_EQ(tach->read_tach(2, values, times), 1);
            EXPECT_EQ(values, e.tachValues);
            EXPECT_EQ(times, e.tachTimes);
            EXPECT_EQ(failure_of([&] { tach->check_fifo_overflow(); }),
                      (Failure{code(0x8004400DU), overflow}));
            // Reporting the overflow clears it, so a second check is silent.
            EXPECT_EQ(failure_of([&] { tach->check_fifo_overflow(); }), kNoFailure);
        }
        // The packet of another card: one asynchronous error, no warning.
        EXPECT_TRUE(errorWaiting(rig.errors));
        // errorWaiting() leaves the error queued, so it can still be drained here. The exact match
        // also shows that channel 1's skipped count reaches the record metadata only, not the
        // driver's queues.
        EXPECT_EQ(drain(rig.errors), (std::vector<Queued>{{code(0x8004400EU), unknown}}));
        // Stops at the smallest block size that fails, as larger ones would mostly repeat the same
        // messages.
        if (::testing::Test::HasFailure())
            break;
    }
}

} // namespace
