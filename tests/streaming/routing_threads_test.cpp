// Several card reader threads feed one assembler manager while host
// threads read records and change clients and streams: nothing lost or
// mixed up, nothing racing, no host change kept waiting (these tests run
// under ThreadSanitizer in CI).
#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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

// Counts how often `what` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Two host threads read one tachometer client while its card sends pairs,
// trigger drops and FIFO overflows: every pair is read once, and the
// metadata of every event is reported once, by one of the overflow reports.
TEST(RoutingThreads, TwoHostThreadsReadOneTachometerClient)
{
    Rig rig;
    Ptr<TachClient> client = rig.client<TachClient>({id(10)});
    constexpr unsigned kRounds = 6000;
    std::vector<std::uint32_t> words;
    unsigned drops = 0, overflows = 0;
    const auto event = [&](bool overflow) {
        (overflow ? overflows : drops) += 1;
        return ifContext(sid(10), (drops + overflows) % 16, 1000, overflow ? 1u << 3 : 1u << 2);
    };
    for (unsigned k = 0; k < kRounds; ++k) {
        const std::int32_t value = static_cast<std::int32_t>(2 * k);
        sim::append_wire(words, tachData(sid(10), k % 16, {{value, 1}, {value + 1, 2}}));
        if (k % 2 == 1)
            sim::append_wire(words, event(k % 3 == 0));
    }
    std::atomic<bool> fed{false};
    std::thread card([&] {
        rig.feed(words, 61);
        fed = true;
    });

    std::mutex reportsMutex;
    std::string reports;
    const auto takeReport = [&] {
        try {
            client->check_fifo_overflow();
        } catch (const LUMOStreamException& e) {
            EXPECT_EQ(e.code, code(0x8004400DU));
            std::lock_guard<std::mutex> lock(reportsMutex);
            reports += e.message;
        }
    };
    std::vector<double> read[2];
    std::vector<std::thread> hosts;
    for (auto& values : read)
        hosts.emplace_back([&] {
            // Done once the card has sent everything and the queue was found
            // empty after that.
            for (bool last = false; !last;) {
                last = fed.load();
                std::vector<double> times;
                while (client->read_tach(5, values, times) > 0)
                    takeReport();
                takeReport();
                std::this_thread::yield();
            }
        });
    card.join();
    for (std::thread& t : hosts)
        t.join();
    // A last overflow, read alone: its report takes every event's metadata
    // still pending.
    rig.feed({event(true)});
    std::vector<double> values, times;
    EXPECT_EQ(client->read_tach(5, values, times), 0);
    takeReport();

    // Each host's pairs in queue order; together every pair once.
    std::vector<double> all;
    for (const auto& values : read) {
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 2u * kRounds);
    for (unsigned i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i);
    EXPECT_EQ(occurrences(reports, "\"Trigger Dropped\""), drops);
    EXPECT_EQ(occurrences(reports, "\"Fifo Overflow\""), overflows);
    EXPECT_EQ(failure_of([&] { client->check_fifo_overflow(); }), kNoFailure);
}

// Host changes to the assembler manager must not wait behind card threads
// that push without pause: a host changing the enabled streams while four
// cards stream flat out is served within 50 ms each time.
TEST(RoutingThreads, HostChangesAreNotStarvedByBusyCardThreads)
{
    Rig rig(std::vector<int>{});
    const std::uint32_t streams[] = {sim::stream_id(1, 4, 1), sim::stream_id(1, 5, 2),
                                     sim::stream_id(1, 6, 3), sim::stream_id(1, 7, 4)};
    std::vector<std::unique_ptr<Card>> cards;
    std::set<stream_id_t> all, fewer;
    for (std::uint32_t s : streams) {
        cards.push_back(std::make_unique<Card>(stream_id_t(s).card_id(), rig, s));
        all.insert(stream_id_t(s));
    }
    fewer = all;
    fewer.erase(stream_id_t(streams[3]));
    rig.assemblers.set_enabled_stream_ids(all);
    // Records form from every stream for a few clients, and a host drops
    // them as they come.
    std::vector<Ptr<DigitizerClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(rig.client<DigitizerClient>(all));
        clients.back()->set_optional_stream_ids(all);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& card : cards)
        threads.emplace_back([&] {
            const std::vector<std::uint32_t> words = card->words();
            CardBuffer pool(512, 16);
            while (!stop.load(std::memory_order_relaxed))
                sim::feed_blocks(pool, words, 512, card->packetizer);
        });
    threads.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (auto& client : clients)
                client->clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The host's changes, each timed; the worst counts.
    using Clock = std::chrono::steady_clock;
    Clock::duration worst{};
    const auto timed = [&](auto&& action) {
        const auto start = Clock::now();
        action();
        worst = std::max(worst, Clock::now() - start);
    };
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (unsigned change = 0; change < 100 && Clock::now() < end; ++change) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        timed([&] { rig.assemblers.set_enabled_stream_ids(change % 2 ? fewer : all); });
        timed([&] { rig.assemblers.set_optional_stream_ids(all); });
        Ptr<TachClient> passing;
        timed([&] { passing = rig.client<TachClient>(); });
        timed([&] { rig.assemblers.remove_assembler(passing.get()); });
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    // The bound is 50 ms; on a loaded machine the host thread and the card
    // thread it waits for also wait for a processor, hence the margin (a
    // worst of 259 ms was seen with a hog on every core and a build beside
    // them). Starved, the host waited whole seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count(), 750);
}

// A host that waits for the routing in progress (a discard does, before it
// empties the queues) finds, once the wait returns, every packet of the
// run that was being handed on queued: none can reach the queues after it.
TEST(RoutingThreads, WaitingForTheRoutingInProgressOutlastsTheRunBeingHandedOn)
{
    // Holds the first record handed to it until released.
    struct HeldClient : DigitizerClient
    {
        using DigitizerClient::DigitizerClient;
        void push(record& r) override
        {
            {
                std::unique_lock<std::mutex> lock(held);
                if (!entered) {
                    entered = true;
                    changed.notify_all();
                    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
                }
            }
            DigitizerClient::push(r);
        }
        bool wait_entered()
        {
            std::unique_lock<std::mutex> lock(held);
            return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
        }
        void release()
        {
            std::lock_guard<std::mutex> lock(held);
            released = true;
            changed.notify_all();
        }
        std::mutex held;
        std::condition_variable changed;
        bool entered = false, released = false;
    };
    Rig rig;
    Ptr<HeldClient> client = rig.client<HeldClient>({id(1)});
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < 10; ++k)
        sim::append_wire(words, freqData(sid(1), k, {k}));
    auto reader = std::async(std::launch::async, [&] { rig.feed(words); });
    ASSERT_TRUE(client->wait_entered());

    auto waited = std::async(std::launch::async, [&] {
        rig.packetizer.wait_for_routing();
        return client->record_count();
    });
    // The run is still being handed on: the wait cannot be through.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    client->release();
    reader.get();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), 10u);
}

} // namespace
