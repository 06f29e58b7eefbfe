// One digitizer client read by two host threads at once, one with the
// pointer form and one with the vector form, while a card reader thread
// feeds it: each thread gets whole records in queue order, and together
// they get every record once.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using namespace routingTest;

constexpr unsigned kRecords = 3000;

// Record k: channel 1 with k % 3 + 1 samples and channel 2 with one, every
// sample k (raw), both packets stamped 1000 + k seconds.
std::vector<std::uint32_t> recordWords()
{
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < kRecords; ++k) {
        const auto value = static_cast<std::int32_t>(k);
        sim::append_wire(words, ifContext(sid(1), k % 16));
        sim::append_wire(words, ifData(sid(1), k % 16, std::vector<std::int32_t>(k % 3 + 1, value),
                                       1000 + k));
        sim::append_wire(words, ifContext(sid(2), k % 16));
        sim::append_wire(words, ifData(sid(2), k % 16, {value}, 1000 + k));
    }
    return words;
}

// The record numbers of a read, checked against its samples and counts.
void takeRecords(int read, const double* samples, std::size_t sampleCount, const double* seconds,
                 std::size_t stampCount, std::vector<unsigned>& out)
{
    ASSERT_EQ(stampCount, 2u * static_cast<unsigned>(read));
    std::size_t at = 0;
    for (int r = 0; r < read; ++r) {
        ASSERT_EQ(seconds[2 * r], seconds[2 * r + 1]) << "a record of two rounds";
        const auto k = static_cast<unsigned>(seconds[2 * r] - 1000);
        for (unsigned w = 0; w < k % 3 + 2; ++w, ++at) {
            ASSERT_LT(at, sampleCount);
            ASSERT_EQ(samples[at], k) << "record " << k;
        }
        out.push_back(k);
    }
    EXPECT_EQ(at, sampleCount);
}

TEST(RoutingThreads, TwoHostThreadsShareOneDigitizerClientInBothReadForms)
{
    Rig rig;
    rig.streams.set_raw_data_flag(true);
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1), id(2)});
    const std::vector<std::uint32_t> words = recordWords();
    std::atomic<bool> fed{false};
    std::thread card([&] {
        rig.feed(words, 37);
        fed = true;
    });

    std::vector<unsigned> got[2];
    // Room for one record of the largest kind and one of the smallest: a
    // read takes one or two records.
    std::thread pointerHost([&] {
        std::vector<char> names(256), metadata(4096);
        std::vector<double> samples(7), seconds(4), fractions(4);
        for (bool last = false; !last;) {
            last = fed.load();
            for (;;) {
                unsigned namesSize = 256, metadataSize = 4096, samplesCount = 7;
                unsigned secondsCount = 4, fractionsCount = 4;
                const int read = client->read_records(
                    100, names.data(), namesSize, samples.data(), samplesCount, seconds.data(),
                    secondsCount, fractions.data(), fractionsCount, metadata.data(), metadataSize);
                if (read == 0)
                    break;
                takeRecords(read, samples.data(), samplesCount, seconds.data(), secondsCount,
                            got[0]);
            }
            std::this_thread::yield();
        }
    });
    std::thread vectorHost([&] {
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        for (bool last = false; !last;) {
            last = fed.load();
            for (;;) {
                const int read = client->read_records(7, names, samples, seconds, fractions,
                                                      metadata);
                if (read == 0)
                    break;
                takeRecords(read, samples.data(), samples.size(), seconds.data(), seconds.size(),
                            got[1]);
            }
            std::this_thread::yield();
        }
    });
    card.join();
    pointerHost.join();
    vectorHost.join();

    std::vector<unsigned> all;
    for (const auto& records : got) {
        EXPECT_TRUE(std::is_sorted(records.begin(), records.end()));
        all.insert(all.end(), records.begin(), records.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kRecords);
    for (unsigned k = 0; k < kRecords; ++k)
        ASSERT_EQ(all[k], k);
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_TRUE(drain(rig.errors).empty());
}

} // namespace
