// Several card reader threads feed one assembler manager while a host
// thread reads records and another changes clients and streams: nothing
// lost or mixed up for the client left alone, nothing racing (this test
// runs under ThreadSanitizer in CI).
#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace routingTest;

constexpr unsigned kRecords = 1500;

// One card: its packetizer and the words its reader hands over.
struct Card
{
    Card(int card, Rig& rig, std::uint32_t stream_)
        : stream(stream_), packetizer(card, rig.streams.raw_data_flag, rig.assemblers, rig.errors)
    {
        packetizer.init_packet_handlers(std::vector<int>{static_cast<int>(stream)});
    }

    // Round k: a context packet and the sample k (k × 2^-24 when scaled).
    std::vector<std::uint32_t> words() const
    {
        std::vector<std::uint32_t> out;
        for (unsigned k = 0; k < kRecords; ++k) {
            sim::append_wire(out, ifContext(stream, k % 16));
            sim::append_wire(out, ifData(stream, k % 16, {static_cast<std::int32_t>(k)}));
        }
        return out;
    }

    void run(unsigned block_words)
    {
        CardBuffer pool(block_words, 16);
        sim::feed_blocks(pool, words(), block_words, packetizer);
    }

    std::uint32_t stream;
    Packetizer packetizer;
};

TEST(RoutingThreads, CardsFeedAClientWhileHostsReadAndChangeOtherClients)
{
    Rig rig(std::vector<int>{});
    const std::uint32_t streams[] = {sim::stream_id(1, 4, 1), sim::stream_id(1, 5, 2),
                                     sim::stream_id(1, 6, 3), sim::stream_id(1, 7, 4)};
    std::vector<std::unique_ptr<Card>> cards;
    std::set<stream_id_t> enabled;
    for (std::uint32_t s : streams) {
        cards.push_back(std::make_unique<Card>(stream_id_t(s).card_id(), rig, s));
        enabled.insert(stream_id_t(s));
    }
    rig.assemblers.set_enabled_stream_ids(enabled);
    const std::set<stream_id_t> main{stream_id_t(streams[0]), stream_id_t(streams[1]),
                                     stream_id_t(streams[2])};
    const stream_id_t churned(streams[3]);
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>(main);

    std::atomic<bool> fed{false};
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < cards.size(); ++i)
        readers.emplace_back([&, i] { cards[i]->run(7 + 5 * static_cast<unsigned>(i)); });

    // Another host thread: clients come and go on the fourth card's
    // stream, its queues and handler are cleared, the flag is read.
    std::thread changer([&] {
        unsigned round = 0;
        while (!fed.load()) {
            Ptr<TachClient> passing = rig.client<TachClient>({churned});
            passing->set_optional_stream_ids({churned});
            (void)passing->packets_per_streamid();
            if (round % 3 == 0)
                rig.assemblers.clear_queue(churned);
            if (round % 5 == 0)
                cards[3]->packetizer.clear_packet_handlers();
            std::vector<double> values, times;
            passing->read_tach(4, values, times);
            (void)rig.assemblers.get_enabled_stream_ids();
            ++round;
        }
    });

    // The host reading the records: each is (k, k, k) in order.
    unsigned next = 0;
    bool inOrder = true;
    while (next < kRecords) {
        if (!client->wait_for_records(1, 10000))
            break;
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        const int n = client->read_records(50, names, samples, seconds, fractions, metadata);
        ASSERT_EQ(samples.size(), 3u * static_cast<unsigned>(n));
        for (int r = 0; r < n; ++r, ++next)
            for (int s = 0; s < 3; ++s)
                inOrder = inOrder && samples[3 * r + s] == next / 16777216.0;
    }
    for (std::thread& t : readers)
        t.join();
    fed = true;
    changer.join();
    EXPECT_EQ(next, kRecords);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_FALSE(errorWaiting(rig.errors));
}

TEST(RoutingThreads, ClientsDroppedWhileRecordsFormAreFreedSafely)
{
    // The card goes on feeding until the host has made and dropped this
    // many clients meanwhile, however the two threads are scheduled (a card
    // done before the host made its first client tested nothing).
    constexpr unsigned kClients = 100;
    Rig rig;
    std::atomic<bool> done{false};
    std::atomic<unsigned> created{0};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::thread card([&] {
        for (unsigned k = 0; (k < 3000 || created.load() < kClients) &&
                             std::chrono::steady_clock::now() < giveUp;
             ++k)
            rig.feed({freqData(sid(1), k % 16, {k})}, 5);
        done = true;
    });
    while (!done) {
        Ptr<DigitizerClient> c = rig.client<DigitizerClient>({id(1)});
        if (created.fetch_add(1) % 2)
            rig.assemblers.remove_assembler(c.get());
    }
    card.join();
    EXPECT_GE(created.load(), kClients);
}

} // namespace
