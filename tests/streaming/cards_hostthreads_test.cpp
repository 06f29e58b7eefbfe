// A multi-threaded host: a worker per rack, each with a driver of its own,
// while other threads make and drop drivers; streaming read on several
// threads while the host's control thread changes the stream manager and
// disk streaming; and the end of a driver while its clients are waited on.
#include "cardsTestUtil.h"

#include "dds/impDDSClient.h"
#include "ddsSessionWaits.h"
#include "hostSession.h"
#include "driver/libTamber.h"
#include "framework/LUMOException.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

namespace {

using namespace cardsTest;

// The racks of the workers below, each reached one way.
class Racks
{
public:
    virtual ~Racks() = default;
    virtual std::string resource(int worker) const = 0;
    virtual std::string options() const = 0;
    // Channels of a worker's rack.
    virtual int channels() const = 0;
    // Whether the workers' Initialize calls must take turns.
    virtual bool initializeInTurn() const { return false; }
};

// Each worker's own HTTP chassis and ZKP chassis.
class HttpZkpRacks : public Racks
{
public:
    explicit HttpZkpRacks(int workers)
    {
        for (int w = 0; w < workers; ++w)
            racks_.push_back(std::make_unique<sim::ChassisSet>());
    }
    std::string resource(int worker) const override { return racks_[worker]->resource(); }
    std::string options() const override { return std::string(); }
    int channels() const override { return 5; }

private:
    std::vector<std::unique_ptr<sim::ChassisSet>> racks_;
};

// One DDS chassis controller serving a host of its own to each worker.
class DdsRacks : public Racks
{
public:
    explicit DdsRacks(int workers) : controller_(domain_.id())
    {
        // The match waits end at the first match, and in one process that
        // can be another worker's driver rather than the controller: the
        // settle gives the controller time to be met first, as in
        // production.
        DDSClientManager::setDefaultWaits(
            ddsSession::shortWaits(5000ms, ddsSession::kAnsweredHandshake, 1000ms));
        for (int w = 0; w < workers; ++w)
            controller_.addTamberCard(resource(w), "slot1_1", 0, 2);
    }
    std::string resource(int worker) const override
    {
        return "127.0.0." + std::to_string(71 + worker);
    }
    std::string options() const override
    {
        return "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, ddsdomainid=" +
               std::to_string(domain_.id());
    }
    int channels() const override { return 2; }
    // Driver objects of one process share a DDS node id and a handshake
    // reply does not say which command it answers: handshakes at the same
    // moment can take each other's replies, or meet each other before the
    // controller (a host told to start them one after the other). Only the
    // handshakes take turns; the drivers are used and closed together.
    bool initializeInTurn() const override { return true; }

private:
    sim::DomainLease domain_;
    sim::DdsControllerProcess controller_;
};

struct WorkerCase {
    const char* name;
    std::function<std::unique_ptr<Racks>(int workers)> racks;
};

void PrintTo(const WorkerCase& c, std::ostream* os)
{
    *os << c.name;
}

class SeparateWorkers : public ::testing::TestWithParam<WorkerCase>
{
};

// Rack workers each make a driver, initialize it on their own rack, use it
// and drop it, round after round, all at the same time; another thread
// makes and drops drivers that are never initialized.
TEST_P(SeparateWorkers, TheirDriversComeAndGoTogether)
{
    constexpr int kWorkers = 3;
    constexpr int kRounds = 3;
    const std::unique_ptr<Racks> racks = GetParam().racks(kWorkers);

    std::atomic<bool> done{false};
    std::mutex initializing;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int round = 0; round < kRounds; ++round) {
                SCOPED_TRACE("worker " + std::to_string(w) + " round " + std::to_string(round));
                hostSession::everyThrowFails([&] {
                    std::unique_ptr<LibTamber> driver(LibTamber::Create());
                    {
                        std::unique_lock<std::mutex> turn(initializing, std::defer_lock);
                        if (racks->initializeInTurn())
                            turn.lock();
                        driver->Initialize(racks->resource(w), false, false, racks->options());
                    }
                    hostSession::operateChannels(*driver, racks->channels(), 2);
                    std::string model;
                    driver->Identity->get_InstrumentModel(model);
                    driver->Close();
                });
            }
        });
    std::thread idle([&] {
        while (!done.load()) {
            const std::unique_ptr<LibTamber> unused(LibTamber::Create());
        }
    });
    for (std::thread& t : workers)
        t.join();
    done = true;
    idle.join();
}

const WorkerCase kWorkerCases[] = {
    {"HttpAndZkp",
     [](int n) -> std::unique_ptr<Racks> { return std::make_unique<HttpZkpRacks>(n); }},
    {"Dds", [](int n) -> std::unique_ptr<Racks> { return std::make_unique<DdsRacks>(n); }},
};

INSTANTIATE_TEST_SUITE_P(Racks, SeparateWorkers, ::testing::ValuesIn(kWorkerCases),
                         [](const ::testing::TestParamInfo<WorkerCase>& info) {
                             return std::string(info.param.name);
                         });

// Two cards stream; a client of each is read on threads of their own, one
// of them by two threads; meanwhile a thread makes and drops clients, and
// the host's control thread switches disk streaming on and off, sets the
// buffer limit and the enabled streams again, discards what waits and
// resets the first card.
TEST(HostThreads, ClientsReadWhileTheControlThreadChangesStreaming)
{
    Rig rig(2);
    TempFolder folder;
    rig.streams().disk_manager.filename(folder.file("threads_%#.h5"));
    rig.start();
    Ptr<DigitizerClient> first = rig.digitizer(0);
    Ptr<DigitizerClient> second = rig.digitizer(1);
    // Two threads share the first client: each record goes to one of them,
    // so only the second client's order is checked.
    RecordReader a(first, 16), b(first, 16), c(second, 16);

    std::atomic<bool> done{false};
    std::thread churn([&] {
        while (!done.load()) {
            Ptr<DigitizerClient> passing = rig.digitizer(0);
            Ptr<TachClient> tach = rig.streams().get_tach_client();
            (void)passing->wait_for_records(1, 5);
            std::string names, metadata;
            std::vector<double> samples, seconds, fractions;
            passing->read_records(4, names, samples, seconds, fractions, metadata);
        }
    });

    const std::vector<int> ids = rig.ids();
    for (int round = 0; round < 20; ++round) {
        rig.streams().enable_disk_streaming();
        rig.streams().set_buffer_size_limit(round % 2 ? 0 : 1u << 20);
        rig.streams().set_enabled_streamids(ids);
        std::vector<int> enabled;
        rig.streams().get_enabled_streamids(enabled);
        EXPECT_EQ(enabled.size(), ids.size());
        std::this_thread::sleep_for(5ms);
        if (round % 4 == 3)
            rig.streams().discard_buffered_data();
        // The first card starts its stream afresh: only its own client,
        // whose order is not checked, sees it.
        if (round % 5 == 2)
            rig.streams().reset(rig.ids(0).front());
        (void)rig.streams().is_connected();
        rig.streams().disable_disk_streaming();
    }
    const std::uint64_t before[3] = {a.records(), b.records(), c.records()};
    EXPECT_TRUE(eventually([&] {
        return a.records() + b.records() > before[0] + before[1] && c.records() > before[2];
    }));
    done = true;
    churn.join();
    rig.streams().stop();
    a.stop();
    b.stop();
    c.stop();
    EXPECT_TRUE(c.inOrder());
    for (const Queued& q : drain(rig.errors()))
        ADD_FAILURE() << "reported: " << q;
}

// The driver ends (its stream manager with it) while a host thread waits
// in a blocking pop on one of its clients: the pop returns with nothing,
// and the client can still be asked and let go afterwards.
TEST(HostThreads, ABlockingPopEndsWhenTheDriverGoes)
{
    auto rig = std::make_unique<Rig>(1);
    // No stream is enabled: nothing ever arrives for it.
    Ptr<DigitizerClient> client = rig->streams().get_digitizer_client();
    std::atomic<pid_t> popper{0};
    std::atomic<bool> returned{false};
    std::thread pop([&] {
        popper = static_cast<pid_t>(::gettid());
        record r;
        client->pop(r);
        returned = r.empty();
    });
    ASSERT_TRUE(eventually([&] { return popper.load() != 0; }));
    EXPECT_TRUE(threadWaits(popper.load()));
    rig.reset();
    const bool ended = eventually([&] { return returned.load(); }, kSettleBound);
    EXPECT_TRUE(ended) << "the pop still waits";
    if (!ended)
        client->stop();
    pop.join();
    EXPECT_EQ(client->record_count(), 0u);
    EXPECT_FALSE(client->wait_for_records(1, 0));
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    EXPECT_EQ(client->read_records(1, names, samples, seconds, fractions, metadata), 0);
}

// The driver ends while host threads are in the middle of reading its
// client's records as they come: every read returns, those that begin
// afterwards read nothing, and nothing of the driver is touched once it is
// gone (decoding a record asks the stream manager whether samples are raw).
// Where a read stands when the driver goes is luck: a few drivers go.
TEST(HostThreads, ReadsUnderWayWhenTheDriverGoesEndCleanly)
{
    sim::StreamSourceConfig stream = defaultStream();
    stream.samples_per_packet = 256;
    stream.packets_per_second = 4000;
    for (int round = 0; round < 8; ++round) {
        auto rig = std::make_unique<Rig>(1, stream);
        rig->start();
        Ptr<DigitizerClient> client = rig->digitizer(0);
        ASSERT_TRUE(client->wait_for_records(200, 20000));

        std::atomic<bool> gone{false};
        std::atomic<int> readsAfter{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                std::string names, metadata;
                std::vector<double> samples, seconds, fractions;
                for (;;) {
                    const bool after = gone.load();
                    const int n =
                        client->read_records(4, names, samples, seconds, fractions, metadata);
                    if (after) {
                        if (n != 0)
                            ++readsAfter;
                        return;
                    }
                }
            });
        std::this_thread::sleep_for(1ms);
        rig.reset();
        gone = true;
        for (std::thread& t : readers)
            t.join();
        EXPECT_EQ(readsAfter.load(), 0) << "round " << round;
    }
}

} // namespace
