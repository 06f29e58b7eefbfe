// The stream manager against simulated streaming cards, the way a host
// drives it through an initialized driver: the lifecycle of start, stop,
// reset and restart as one table of cases, the records a socket stream and
// a device stream deliver, the PCIe preference and its fall-backs, buffer
// limits, failures on reader threads, filters and writes.
#include "cardsTestUtil.h"

#include "streaming/packetizer.h"
#include "values/client.h"

#include <algorithm>
#include <functional>

namespace {

using namespace cardsTest;

// ---- the lifecycle ---------------------------------------------------------------------

enum class Step
{
    Init,       // init_card_engines with every card
    Stop,
    Reset,      // every card
    ResetCard,  // reset(stream id) of the second card
    Restart,
};

struct LifecycleCase
{
    const char* name;
    std::vector<Step> steps;
    bool connected;                          // is_connected() afterwards
    std::size_t readers;                     // reader threads running
    std::vector<bool> flowing;               // records arrive, per card
    std::vector<std::size_t> connections;    // stream connections each card saw
};

void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

// Records arrive from the card, each packet once: the time stamps of its
// first channel only ever grow.
bool recordsFlow(Rig& rig, std::size_t card)
{
    Ptr<DigitizerClient> client = rig.digitizer(card);
    if (!client->wait_for_records(4, 3000))
        return false;
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    const int read = client->read_records(4, names, samples, seconds, fractions, metadata);
    // Two channels per record: elements 0, 2, 4, ... belong to the first.
    for (int i = 2; i < 2 * read; i += 2) {
        const double before = seconds[i - 2] + fractions[i - 2];
        const double now = seconds[i] + fractions[i];
        if (!(now > before)) {
            ADD_FAILURE() << "card " << card << ": a packet came twice or out of order";
            return false;
        }
    }
    return read == 4;
}

bool recordsStopped(Rig& rig, std::size_t card)
{
    Ptr<DigitizerClient> client = rig.digitizer(card);
    return !client->wait_for_records(1, 150);
}

class Lifecycle : public ::testing::TestWithParam<LifecycleCase>
{
};

TEST_P(Lifecycle, StateReadersAndRecordsAfterTheSteps)
{
    const LifecycleCase& c = GetParam();
    Rig rig(2);
    const int threadsBefore = threadCount();

    for (Step step : c.steps) {
        switch (step) {
        case Step::Init:
            rig.start();
            break;
        case Step::Stop:
            rig.streams().stop();
            break;
        case Step::Reset:
            rig.streams().reset();
            break;
        case Step::ResetCard:
            rig.streams().reset(rig.ids(1)[0]);
            break;
        case Step::Restart:
            rig.streams().restart();
            break;
        }
    }

    EXPECT_EQ(rig.streams().is_connected(), c.connected);
    EXPECT_EQ(rig.insides().card_threads.size(), c.readers);
    for (std::size_t card = 0; card < 2; ++card) {
        SCOPED_TRACE("card " + std::to_string(card));
        if (c.flowing[card])
            EXPECT_TRUE(recordsFlow(rig, card));
        else
            EXPECT_TRUE(recordsStopped(rig, card));
        EXPECT_EQ(rig.source(card).connections(), c.connections[card]);
    }
    if (c.readers != 0 && !c.connected) {
        // Readers on closed engines wait for their stop: they do not spin.
        const auto cpuBefore = cpuTime();
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(cpuTime() - cpuBefore, 100ms);
    }
    EXPECT_TRUE(drain(rig.errors()).empty());

    rig.streams().stop();
    EXPECT_EQ(rig.insides().card_threads.size(), 0u);
    EXPECT_EQ(threadCountSettles(threadsBefore), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Lifecycle,
    ::testing::Values(
        LifecycleCase{"started", {Step::Init}, true, 2, {true, true}, {1, 1}},
        LifecycleCase{"stopped", {Step::Init, Step::Stop}, false, 0, {false, false}, {1, 1}},
        LifecycleCase{"stopped_twice", {Step::Init, Step::Stop, Step::Stop}, false, 0,
                      {false, false}, {1, 1}},
        LifecycleCase{"stopped_without_start", {Step::Stop}, false, 0, {false, false}, {0, 0}},
        LifecycleCase{"reset_while_running", {Step::Init, Step::Reset}, true, 2, {true, true},
                      {2, 2}},
        LifecycleCase{"reset_after_stop", {Step::Init, Step::Stop, Step::Reset}, true, 2,
                      {true, true}, {2, 2}},
        LifecycleCase{"restart_after_stop_stays_idle", {Step::Init, Step::Stop, Step::Restart},
                      false, 2, {false, false}, {1, 1}},
        LifecycleCase{"restart_while_running_adds_no_reader", {Step::Init, Step::Restart}, true,
                      2, {true, true}, {1, 1}},
        LifecycleCase{"reset_of_one_card", {Step::Init, Step::ResetCard}, true, 2, {true, true},
                      {1, 2}},
        LifecycleCase{"reset_of_one_stopped_card_does_nothing",
                      {Step::Init, Step::Stop, Step::ResetCard}, false, 0, {false, false},
                      {1, 1}},
        LifecycleCase{"initialised_again_replaces_the_cards", {Step::Init, Step::Init}, true, 2,
                      {true, true}, {2, 2}}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

// ---- records from both transports ----------------------------------------------------------

// What the simulated card sent in its first rounds, as a digitizer reads it.
void expectTheCardsRecords(DigitizerClient& client, const sim::StreamSourceConfig& config)
{
    EXPECT_EQ(expectRecords(client, config, true).substr(0, 28), R"([[{"Sample Rate": 1000.0}], )");
}

TEST(StreamManager, ASocketStreamDeliversTheCardsRecords)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.digitizer();
    rig.start();
    EXPECT_TRUE(rig.streams().is_connected());
    expectTheCardsRecords(*client, rig.source(0).config());
    auto& card = *rig.insides().cards.at(0);
    EXPECT_EQ(card.get_buffer().block_words(), 512u);
    EXPECT_EQ(card.get_buffer().block_count(), 384u);
    EXPECT_TRUE(drain(rig.errors()).empty());
}

TEST(StreamManager, ADeviceStreamDeliversTheCardsRecords)
{
    TempFolder folder;
    Rig rig(1, defaultStream(), "DriverSetup=preferpcieconnection=true");
    const std::string device = folder.file("card101");
    rig.source(0).open_device(device);
    rig.chassis.http().setParam("slot1_1", "common/stream/pxifile", pilk::Object(device));
    Ptr<DigitizerClient> client = rig.digitizer();
    rig.start(2);
    expectTheCardsRecords(*client, rig.source(0).config());
    auto& card = *rig.insides().cards.at(0);
    EXPECT_EQ(card.get_buffer().block_words(), 65536u);
    EXPECT_EQ(card.get_buffer().block_count(), 6u);
    EXPECT_EQ(rig.source(0).connections(), 0u);  // no socket at all
    EXPECT_TRUE(drain(rig.errors()).empty());
}

// ---- the PCIe preference ---------------------------------------------------------------

struct PreferenceCase
{
    const char* name;
    int pxifile;  // 0: no such parameter (404); 1: a path that does not open; 500: that status
    unsigned blockWords;  // of the card set up, 0: none is
};

void PrintTo(const PreferenceCase& c, std::ostream* os) { *os << c.name; }

class Preference : public ::testing::TestWithParam<PreferenceCase>
{
};

TEST_P(Preference, FallsBackToTheSocketOnlyForAMissingOrClosedDevice)
{
    const PreferenceCase& c = GetParam();
    TempFolder folder;
    Rig rig(1, defaultStream(), "DriverSetup=preferpcieconnection=true");
    if (c.pxifile == 1)
        rig.chassis.http().setParam("slot1_1", "common/stream/pxifile",
                                    pilk::Object(folder.file("absent")));
    if (c.pxifile == 500) {
        rig.chassis.http().setParam("slot1_1", "common/stream/pxifile", pilk::Object("x"));
        sim::HttpFault fault;
        fault.status = 500;
        rig.chassis.http().setFault("slot1_1", "common/stream/pxifile", fault);
    }
    Ptr<DigitizerClient> client = rig.digitizer();
    const int threads = threadCount();

    if (c.blockWords == 0) {
        try {
            rig.start();
            ADD_FAILURE() << "the transfer failure is not passed on";
        } catch (const pilk::BadTransfer& e) {
            EXPECT_EQ(e.codes, std::set<int>{500});
        }
        EXPECT_TRUE(rig.insides().cards.empty());
        EXPECT_EQ(threadCountSettles(threads), threads);
        EXPECT_TRUE(drain(rig.errors()).empty());
        return;
    }
    rig.start();
    ASSERT_EQ(rig.insides().cards.size(), 1u);
    EXPECT_EQ(rig.insides().cards[0]->get_buffer().block_words(), c.blockWords);
    EXPECT_TRUE(client->wait_for_records(2, 3000));
    EXPECT_EQ(rig.source(0).connections(), 1u);
    EXPECT_EQ(drain(rig.errors()),
              (std::vector<Queued>{{kNoPCIeConnection,
                                    "A direct PCIe connection is not available for the card in "
                                    "slot 101. A socket connection will be used instead."}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Preference,
    ::testing::Values(PreferenceCase{"no_device_parameter", 0, 512},
                      PreferenceCase{"device_that_does_not_open", 1, 65536},
                      PreferenceCase{"device_parameter_failing_otherwise", 500, 0}),
    [](const ::testing::TestParamInfo<PreferenceCase>& info) { return info.param.name; });

// ---- set-up failures ------------------------------------------------------------------

// A card set up again, or reset, while a round of its two channels is half
// through: the packet its old connection left waiting for its partner is
// not joined with the packets of the new connection, so every record holds
// one round of both channels. Set up again, the card's completed records
// stay; a reset discards them.
TEST(StreamManager, ACardSetUpAgainOrResetMidRoundGoesOnWithWholeRounds)
{
    struct Case
    {
        const char* name;
        std::function<void(Rig&)> step;
        std::size_t recordsKept;
    };
    const Case cases[] = {
        {"set up again",
         [](Rig& rig) {
             rig.streams().init_card_engines(rig.manager(), rig.cards(), rig.ids(), rig.factors());
         },
         3},
        {"reset", [](Rig& rig) { rig.streams().reset(rig.ids(0)[0]); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(1);
        // Each connection: three whole rounds, then the first channel's
        // packet of the fourth, then nothing.
        sim::StreamFaults faults;
        faults.stall_after = 2 * 3 + 1;
        rig.source(0).set_faults(faults);
        Ptr<DigitizerClient> client = rig.digitizer();
        rig.start();
        const stream_id_t first(rig.ids(0)[0]);
        ASSERT_TRUE(eventually([&] {
            return client->record_count() == 3 && client->packets_per_streamid()[first] == 1;
        }));
        c.step(rig);
        const std::size_t records = c.recordsKept + 3;
        ASSERT_TRUE(eventually([&] {
            return client->record_count() == records && client->packets_per_streamid()[first] == 1;
        }));
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        ASSERT_EQ(client->read_records(static_cast<unsigned>(records), names, samples, seconds,
                                       fractions, metadata),
                  static_cast<int>(records));
        for (std::size_t r = 0; r < records; ++r)
            EXPECT_EQ(seconds[2 * r] + fractions[2 * r], seconds[2 * r + 1] + fractions[2 * r + 1])
                << "record " << r;
        rig.streams().stop();
    }
}

TEST(StreamManager, ACardWithoutABufferFactorStopsTheSetUpWithTheCardsBeforeItKept)
{
    Rig rig(2);
    std::map<std::string, int> factors = rig.factors();
    factors.erase(rig.cards().at(102));
    const int threads = threadCount();
    EXPECT_EQ(failureOf([&] {
                  rig.streams().init_card_engines(rig.manager(), rig.cards(), rig.ids(), factors);
              }),
              (Queued{kInternalError, "StreamManager failed to init card engine."}));
    ASSERT_EQ(rig.insides().cards.size(), 1u);
    EXPECT_EQ(rig.insides().cards[0]->card_id(), 101);
    EXPECT_TRUE(rig.insides().cards[0]->get_engine().is_connected());
    EXPECT_TRUE(rig.insides().card_threads.empty());
    EXPECT_FALSE(rig.streams().is_connected());
    EXPECT_EQ(threadCountSettles(threads), threads);
}

TEST(StreamManager, ACardThatDoesNotValidateStopsTheSetUp)
{
    Rig rig;
    sim::StreamFaults faults;
    faults.greeting = "6200 strean\n";
    rig.source(0).set_faults(faults);
    EXPECT_EQ(failureOf([&] { rig.start(); }),
              (Queued{kNetworkError, "connection failed to validate"}));
    EXPECT_TRUE(rig.insides().cards.empty());
}

// The card's word for its port is read whole: 2^32 above the card's real
// port names no port, and must not connect to that one.
TEST(StreamManager, AStatedPortPastTheRangeOfIntIsNoPort)
{
    Rig rig;
    rig.chassis.http().setParam("slot1_1", "common/stream/port",
                                pilk::Object((1LL << 32) + rig.source(0).port()));
    EXPECT_EQ(failureOf([&] { rig.start(); }),
              (Queued{kNetworkError, "unable to connect to device"}));
    EXPECT_EQ(rig.source(0).connections(), 0);
}

// ---- failures on reader threads --------------------------------------------------------

TEST(StreamManager, AConnectionResetEndsTheReaderWithAQueuedNetworkError)
{
    Rig rig;
    sim::StreamFaults faults;
    faults.reset_after = 5;
    rig.source(0).set_faults(faults);
    const int threads = threadCount();
    rig.start();
    ASSERT_TRUE(eventually([&] { return routingTest::errorWaiting(rig.errors()); }));
    EXPECT_EQ(drain(rig.errors()),
              (std::vector<Queued>{{kNetworkError, "A network error has occurred: connection lost."}}));
    EXPECT_TRUE(eventually([&] { return rig.insides().card_threads.at(0).finished->load(); }));
    EXPECT_FALSE(rig.streams().is_connected());
    rig.streams().stop();
    EXPECT_EQ(threadCountSettles(threads), threads);
}

// A card that goes away (its stream server gone, not only the connection)
// and comes back on its port: the host's reset while it is gone fails at
// once with the engine's report, the next one after it is back reads its
// new stream, and neither the manager's stop nor its threads hang on it.
TEST(StreamManager, ACardThatGoesAndComesBackIsReadAgainAfterTheNextReset)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.digitizer();
    const int threads = threadCount();
    rig.start();
    ASSERT_TRUE(client->wait_for_records(3, 3000));

    const std::uint16_t port = rig.source(0).port();
    rig.source(0).stop();
    ASSERT_TRUE(eventually([&] { return routingTest::errorWaiting(rig.errors()); }));
    EXPECT_EQ(drain(rig.errors()),
              (std::vector<Queued>{{kNetworkError, "A network error has occurred: connection lost."}}));
    EXPECT_FALSE(rig.streams().is_connected());

    const Queued gone = failureOf([&] { rig.streams().reset(); });
    EXPECT_EQ(gone, (Queued{kNetworkError, "unable to connect to device"}));
    EXPECT_FALSE(rig.streams().is_connected());

    ASSERT_EQ(rig.source(0).listen(port), port);
    rig.streams().reset();
    EXPECT_TRUE(rig.streams().is_connected());
    expectRecords(*client, rig.source(0).config(), true);
    EXPECT_TRUE(drain(rig.errors()).empty());

    rig.streams().stop();
    client.reset();
    EXPECT_EQ(threadCountSettles(threads), threads);
}

TEST(StreamManager, APoolPastItsLimitEndsTheReaderWithAQueuedMemoryError)
{
    sim::StreamSourceConfig big;
    big.channels = {0};
    big.samples_per_packet = 4096;
    big.packets_per_second = 0;
    Rig rig(1, big);
    Ptr<DigitizerClient> client = rig.digitizer();  // holds every packet: never read
    rig.start();
    // 1536 words on 512-word blocks: 3 blocks, fewer than the pool holds.
    rig.streams().set_buffer_size_limit(1536);
    EXPECT_EQ(rig.insides().cards[0]->get_buffer().block_limit(), 3u);
    ASSERT_TRUE(eventually([&] { return routingTest::errorWaiting(rig.errors()); }));
    EXPECT_EQ(drain(rig.errors()),
              (std::vector<Queued>{{kOutOfMemory, "Could not allocate necessary memory."}}));
    EXPECT_TRUE(eventually([&] { return rig.insides().card_threads.at(0).finished->load(); }));
}

// ---- stopping ----------------------------------------------------------------------------

struct StopCase
{
    const char* name;
    bool device;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTime : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(StopTime, StopReturnsPromptlyFromAReaderWaitingForData)
{
    TempFolder folder;
    Rig rig(1, defaultStream(),
            GetParam().device ? "DriverSetup=preferpcieconnection=true" : "");
    if (GetParam().device) {
        rig.source(0).open_device(folder.file("card101"));
        rig.chassis.http().setParam("slot1_1", "common/stream/pxifile",
                                    pilk::Object(folder.file("card101")));
    }
    rig.start();
    rig.enable("slot1_1", false);  // the reader now waits for data
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    rig.streams().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_FALSE(rig.streams().is_connected());
}

// Host steps that close a card's engine do not wait behind a host write
// to a card that reads nothing: the write is cut short and fails as a
// write past its time-out.
enum class HostStep
{
    Stop,
    Reset,
    ResetCard,
    CloseConnections,
};

struct BehindWriteCase
{
    const char* name;
    bool device;
    HostStep step;
};

void PrintTo(const BehindWriteCase& c, std::ostream* os) { *os << c.name; }

class StepBehindAWrite : public ::testing::TestWithParam<BehindWriteCase>
{
};

TEST_P(StepBehindAWrite, ReturnsPromptlyAndTheWriteFails)
{
    const BehindWriteCase& c = GetParam();
    TempFolder folder;
    Rig rig(1, defaultStream(), c.device ? "DriverSetup=preferpcieconnection=true" : "");
    if (c.device) {
        rig.source(0).open_device(folder.file("card101"));
        rig.chassis.http().setParam("slot1_1", "common/stream/pxifile",
                                    pilk::Object(folder.file("card101")));
    }
    rig.start();
    rig.source(0).set_reading(false);
    const int stream = rig.ids(0)[0];

    // Writes until one fails: the card's side fills, and a write waits for
    // room (the writer thread sleeps: nothing else in a write does).
    std::atomic<pid_t> writerId{0};
    Queued failure{0, "none"};
    std::thread writer([&] {
        std::vector<double> samples(8 * CardIOManager::kMaxPacketSamples, 0.25);
        writerId = ::gettid();
        for (int i = 0; i < 64 && failure.code == 0; ++i)
            failure = failureOf([&] { rig.streams().write_data(101, stream, samples); });
    });
    EXPECT_TRUE(eventually([&] { return writerId.load() != 0; }));
    EXPECT_TRUE(threadWaits(writerId.load()));

    const auto start = std::chrono::steady_clock::now();
    switch (c.step) {
    case HostStep::Stop:
        rig.streams().stop();
        break;
    case HostStep::Reset:
        rig.streams().reset();
        break;
    case HostStep::ResetCard:
        rig.streams().reset(stream);
        break;
    case HostStep::CloseConnections:
        rig.streams().close_connections();
        break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    writer.join();
    EXPECT_EQ(failure, (Queued{kTimeout, "Timeout exceeded."}));
    rig.source(0).set_reading(true);
    drain(rig.errors());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepBehindAWrite,
    ::testing::Values(BehindWriteCase{"socket_stop", false, HostStep::Stop},
                      BehindWriteCase{"socket_reset", false, HostStep::Reset},
                      BehindWriteCase{"socket_reset_card", false, HostStep::ResetCard},
                      BehindWriteCase{"socket_close", false, HostStep::CloseConnections},
                      BehindWriteCase{"device_stop", true, HostStep::Stop},
                      BehindWriteCase{"device_reset", true, HostStep::Reset},
                      BehindWriteCase{"device_reset_card", true, HostStep::ResetCard},
                      BehindWriteCase{"device_close", true, HostStep::CloseConnections}),
    [](const ::testing::TestParamInfo<BehindWriteCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Cases, StopTime,
                         ::testing::Values(StopCase{"socket", false}, StopCase{"device", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return info.param.name;
                         });

TEST(StreamManager, AResetOfOneCardDiscardsThePacketsOfAllItsStreamsAndNoOthers)
{
    Rig rig(2);
    Ptr<DigitizerClient> first = rig.digitizer(0);
    Ptr<DigitizerClient> second = rig.digitizer(1);
    rig.start();
    ASSERT_TRUE(first->wait_for_records(3, 3000));
    ASSERT_TRUE(second->wait_for_records(3, 3000));
    const std::thread::id firstReader = rig.insides().cards[0]->reader_id();
    rig.enable("slot1_2", false);  // nothing new from the second card
    const std::uint64_t firstBefore = first->record_count();

    rig.streams().reset(rig.ids(1)[1]);
    EXPECT_EQ(second->record_count(), 0u);
    EXPECT_GE(first->record_count(), firstBefore);
    EXPECT_EQ(rig.insides().cards[0]->reader_id(), firstReader);
    EXPECT_NE(rig.insides().cards[1]->reader_id(), std::thread::id());
    EXPECT_EQ(rig.source(1).connections(), 2u);
    rig.enable("slot1_2", true);
    EXPECT_TRUE(second->wait_for_records(2, 3000));
}

// ---- limits, filters, stream ids -----------------------------------------------------------

TEST(StreamManager, BufferLimitsAreSharedOutPerCard)
{
    TempFolder folder;
    Rig rig(2, defaultStream(), "DriverSetup=preferpcieconnection=true");
    // Nothing to share out yet.
    rig.streams().set_buffer_size_limit(3000);
    rig.source(1).open_device(folder.file("card102"));
    rig.chassis.http().setParam("slot1_2", "common/stream/pxifile",
                                pilk::Object(folder.file("card102")));
    rig.start();
    auto limits = [&] {
        std::vector<unsigned> out;
        for (const auto& card : rig.insides().cards)
            out.push_back(card->get_buffer().block_limit());
        return out;
    };
    // 1500 words each, raised to 1536: 3 socket blocks, and less than one
    // 65536-word device block, which is no limit.
    rig.streams().set_buffer_size_limit(3000);
    EXPECT_EQ(limits(), (std::vector<unsigned>{3, 0}));
    rig.streams().set_buffer_size_limit(2u * 65536u * 2u);
    EXPECT_EQ(limits(), (std::vector<unsigned>{256, 2}));
    rig.streams().set_buffer_size_limit(0);
    EXPECT_EQ(limits(), (std::vector<unsigned>{0, 0}));
    drain(rig.errors());
}

TEST(StreamManager, PacketFiltersArePerCard)
{
    Rig rig(2);
    Ptr<DigitizerClient> first = rig.digitizer(0);
    Ptr<DigitizerClient> second = rig.digitizer(1);
    rig.start();
    // Filtering on (nothing in the library switches it on), with the ids of
    // the first card only: the second card's packets stop.
    for (const auto& card : rig.insides().cards)
        card->get_packetizer().set_filter_enabled(true);
    rig.streams().update_packet_filters(rig.ids(0));
    rig.streams().discard_buffered_data();
    EXPECT_TRUE(first->wait_for_records(2, 3000));
    EXPECT_FALSE(second->wait_for_records(1, 150));
    rig.streams().disable_packet_filters();
    EXPECT_TRUE(second->wait_for_records(2, 3000));
}

TEST(StreamManager, StreamIdListsAreAppendedToWhatTheCallerHolds)
{
    Rig rig;
    rig.streams().set_enabled_streamids({rig.ids(0)[1], rig.ids(0)[0]});
    rig.streams().set_optional_streamids({rig.ids(0)[1]});
    std::vector<int> enabled{-7}, optional{-8};
    rig.streams().get_enabled_streamids(enabled);
    rig.streams().get_optional_streamids(optional);
    EXPECT_EQ(enabled, (std::vector<int>{-7, rig.ids(0)[0], rig.ids(0)[1]}));
    EXPECT_EQ(optional, (std::vector<int>{-8, rig.ids(0)[1]}));
}

// ---- writes -----------------------------------------------------------------------------------

TEST(StreamManager, WritesGoToTheCardOfTheIdAndNowhereForAnUnknownOne)
{
    Rig rig(2);
    rig.start();
    std::vector<double> samples{0.5, -0.5};
    const int stream = rig.ids(1)[0];
    rig.streams().write_data(102, stream, samples);
    EXPECT_EQ(rig.streams().stream_write(102, stream, samples, 1000ms), 2);
    rig.streams().write_data(309, stream, samples);
    EXPECT_EQ(rig.streams().stream_write(309, stream, samples, 1000ms), 0);
    ASSERT_TRUE(rig.source(1).wait_for_received(2 * 24, 2000ms));
    const auto packets = packetsOf(rig.source(1).received());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[1],
              (std::vector<std::uint32_t>{0x18010006u, static_cast<std::uint32_t>(stream),
                                          CardIOManager::kCardMakerOui, 0x00010001u, 0x00400000u,
                                          0xFFC00000u}));
    EXPECT_TRUE(rig.source(0).received().empty());
}

} // namespace
