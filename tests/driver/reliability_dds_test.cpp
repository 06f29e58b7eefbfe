// The driver over DDS when its chassis controller misbehaves or goes away:
// one table of faults of the simulated controller process, each with the
// code, text and time budget the host meets and a following call that
// works; and Initialize/Close cycles that leave no thread, descriptor, DDS
// entity or memory behind.

#include "ddsSessionWaits.h"
#include "processCounts.h"
#include "reliability_bench.h"

#include <gmock/gmock.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using namespace reltest;
using std::chrono::milliseconds;
using proccount::InjectedLeak;
using proccount::Memory;
using proccount::memoryInUse;
using proccount::memorySteady;

namespace {

// The time a request waits for its answers here, and what a call may take
// beyond the waits it is allowed on a loaded machine (seen up to 850 ms with
// a CPU hog per core). The handshake wait, which no row waits out, is
// longer than the margin, so a call that waits it out misses its budget.
constexpr long long kRequestMs = 400;
constexpr long long kMarginMs = 1200;
// A reliable writer being deleted waits up to a second (Cyclone's linger)
// for a reader that has not acknowledged its last sample: a driver whose
// controller died under an unanswered request takes that long to go.
constexpr long long kLingerMs = 1000;

const std::string kA = "127.0.0.23";
const std::string kB = "127.0.0.24";

// What the controller holds for the channels the table reads: CH1 and CH2
// on A's card, CH101 on B's.
constexpr double kCh1 = 11.0;
constexpr double kCh2 = 12.0;

DDSWaits shortWaits()
{
    return ddsSession::shortWaits(milliseconds(kRequestMs), milliseconds(2500));
}

// A DDS chassis controller process serving hosts A and B, a tamber card of
// two channels each, and a driver object reaching them with ddscontrol.
class DdsRack
{
public:
    DdsRack()
    {
        DDSClientManager::setDefaultWaits(shortWaits());
        startController();
        driver.reset(LibTamber::Create());
    }

    // A controller started afresh on the same domain: its cards, and no
    // host under DDS control.
    void startController()
    {
        controller.reset();
        controller = std::make_unique<sim::DdsControllerProcess>(domain.id());
        controller->addTamberCard(kA, "slot1_1", 0, 2);
        controller->addTamberCard(kB, "slot1_1", 1, 2);
        setResistance(kA, "CH1", kCh1);
        setResistance(kA, "CH2", kCh2);
        controller->record(false);
    }

    void setResistance(const std::string& host, const std::string& channel, double value)
    {
        controller->host(host).setParam("slot1_1", sim::tamberChannelPath(channel, "resistance"),
                                        pilk::Object(value));
    }

    void setFault(const std::string& channel, sim::DdsFault fault)
    {
        controller->setFault(kA, "slot1_1", sim::tamberChannelPath(channel, "resistance"), fault);
    }

    std::string options() const
    {
        return "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, ddsdomainid=" +
               std::to_string(domain.id());
    }

    // A killed controller has nothing to clear.
    void clearFaults()
    {
        if (controller->pid() > 0)
            controller->clearFaults();
    }

    void initialize(LibTamber& on)
    {
        on.Initialize(kA + "|" + kB, false, false, options());
    }
    void initialize() { initialize(*driver); }

    double read(const std::string& channel, LibTamber& on)
    {
        double value = -1;
        on.Channels->get_Item(channel)->get_Output(value);
        return value;
    }
    double read(const std::string& channel) { return read(channel, *driver); }

    // The driver works: a write and its read-back, and a read of a value
    // that no earlier call of the table read.
    void works(LibTamber& on)
    {
        EXPECT_EQ(read("CH2", on), kCh2);
        EXPECT_EQ(on.Channels->get_Item("CH1")->put_Output(3.25), 0);
        EXPECT_EQ(read("CH1", on), 3.25);
    }
    void works() { works(*driver); }

    sim::DomainLease domain;
    std::unique_ptr<sim::DdsControllerProcess> controller;
    std::unique_ptr<LibTamber> driver;
};

sim::DdsFault fault(sim::DdsFault::Kind kind, int delayMs = 0, const std::string& host = "")
{
    sim::DdsFault f;
    f.kind = kind;
    f.delayMs = delayMs;
    f.host = host;
    return f;
}

using Kind = sim::DdsFault::Kind;

struct FaultRow
{
    const char* name;
    // Whether the driver is initialized before the fault is armed.
    bool initialized;
    std::function<void(DdsRack&)> arm;
    // The call that meets the fault.
    std::function<void(DdsRack&)> call;
    int code;
    std::string message;
    long long budgetMs;
    // The call after it that works; the rack's faults are cleared first.
    std::function<void(DdsRack&)> then;
};

const std::string kTimeoutText = "Timeout exceeded.";

void readsCh1(DdsRack& r) { EXPECT_EQ(r.read("CH1"), kCh1); }
void readsCh1Fails(DdsRack& r) { r.read("CH1"); }
void worksAfter(DdsRack& r) { r.works(); }

// A new driver object on the controller works, and the old one goes
// within its budget.
void aNewDriverWorks(DdsRack& r)
{
    const Outcome gone = timed([&] { r.driver.reset(); });
    EXPECT_FALSE(gone.threw);
    EXPECT_LE(gone.ms, kLingerMs + kMarginMs);
    r.driver.reset(LibTamber::Create());
    ASSERT_EQ(timed([&] { r.initialize(); }).code, 0);
    r.works();
}

const FaultRow kRows[] = {
    {"KilledInTheMiddleOfAnExchange", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::Late, 5000)); },
     [](DdsRack& r) {
         std::thread killer([&r] {
             std::this_thread::sleep_for(milliseconds(100));
             r.controller->kill();
         });
         try {
             readsCh1Fails(r);
         } catch (...) {
             killer.join();
             throw;
         }
         killer.join();
     },
     kTimeout, kTimeoutText, kRequestMs + kMarginMs,
     [](DdsRack& r) {
         // Close reaches no card; a controller started again serves a new
         // driver object.
         const Outcome closed = timed([&] { r.driver->Close(); });
         EXPECT_FALSE(closed.threw) << closed.message;
         EXPECT_LE(closed.ms, kMarginMs);
         r.startController();
         aNewDriverWorks(r);
     }},
    // The handshake runs once per driver object: a controller started again
    // ignores the object's requests (the listing read times out and the
    // host is handed to the socket protocol, where nothing listens).
    {"RestartedBetweenTwoInitializeCalls", true,
     [](DdsRack& r) {
         r.driver->Close();
         r.startController();
     },
     [](DdsRack& r) { r.initialize(); }, kNoModules, "No modules initialized.",
     2 * kRequestMs + kMarginMs, aNewDriverWorks},
    {"RestartedUnderAnInitializedDriver", true, [](DdsRack& r) { r.startController(); },
     readsCh1Fails, kTimeout, kTimeoutText, kRequestMs + kMarginMs, aNewDriverWorks},
    {"AnsweringLateWithinTheWait", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::Late, 150)); }, readsCh1, 0, "",
     kRequestMs + kMarginMs, worksAfter},
    // The late answer arrives 200 ms into the next exchange, which is
    // answered 300 ms in and must not take it for its own.
    {"AnsweringLatePastTheWait", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::Late, int(kRequestMs) + 200)); },
     readsCh1Fails, kTimeout, kTimeoutText, kRequestMs + kMarginMs,
     [](DdsRack& r) {
         r.setFault("CH2", fault(Kind::Late, int(kRequestMs) - 100));
         EXPECT_EQ(r.read("CH2"), kCh2);
         r.clearFaults();
         r.works();
     }},
    {"AnsweringTwice", true, [](DdsRack& r) { r.setFault("CH1", fault(Kind::Twice, 0)); },
     readsCh1, 0, "", kMarginMs, worksAfter},
    {"AnsweringTwiceTheSecondDuringTheNextExchange", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::Twice, 100)); }, readsCh1, 0, "",
     kMarginMs,
     [](DdsRack& r) {
         r.setFault("CH2", fault(Kind::Late, 250));
         EXPECT_EQ(r.read("CH2"), kCh2);
         r.clearFaults();
         r.works();
     }},
    {"AnsweringForAHostNotAsked", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::ForeignHost, 0, kB)); }, readsCh1Fails,
     kTimeout, kTimeoutText, kRequestMs + kMarginMs, worksAfter},
    {"AnsweringForAHostNotAskedThenForItself", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::ForeignHost, 100, kB)); }, readsCh1, 0, "",
     kRequestMs + kMarginMs, worksAfter},
    {"AnsweringWithAnOldSequenceNumber", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::StaleSequence, 0)); }, readsCh1Fails,
     kTimeout, kTimeoutText, kRequestMs + kMarginMs, worksAfter},
    {"AnsweringWithAnOldSequenceNumberThenTheRightOne", true,
     [](DdsRack& r) { r.setFault("CH1", fault(Kind::StaleSequence, 100)); }, readsCh1, 0, "",
     kRequestMs + kMarginMs, worksAfter},
    // Refused once: the same driver object handshakes again on its next
    // Initialize.
    {"RefusingTheHandshake", false, [](DdsRack& r) { r.controller->failHandshakeOnce(kA); },
     [](DdsRack& r) { r.initialize(); }, kInternalError,
     "An internal error has occurred: DDS Setup on " + kA + " failed.", kMarginMs + 500,
     [](DdsRack& r) {
         ASSERT_EQ(timed([&] { r.initialize(); }).code, 0);
         r.works();
     }},
};

// The row's name in place of its bytes in failure reports and test names.
void PrintTo(const FaultRow& row, std::ostream* out)
{
    *out << row.name;
}

class DdsFaultMatrix : public ::testing::TestWithParam<FaultRow>
{
};

std::string rowName(const ::testing::TestParamInfo<FaultRow>& info)
{
    return info.param.name;
}

} // namespace

TEST_P(DdsFaultMatrix, EndsWithinItsBudgetAndTheNextCallWorks)
{
    const FaultRow& row = GetParam();
    DdsRack rack;
    if (row.initialized) {
        ASSERT_EQ(timed([&] { rack.initialize(); }).code, 0);
    }
    row.arm(rack);

    const Outcome out = timed([&] { row.call(rack); });
    std::printf("%s: %lld ms of a %lld ms budget\n", row.name, out.ms, row.budgetMs);
    EXPECT_EQ(out.threw, row.code != 0);
    EXPECT_EQ(out.code, row.code) << std::hex << out.code;
    EXPECT_EQ(out.message, row.message);
    EXPECT_LE(out.ms, row.budgetMs);

    rack.clearFaults();
    row.then(rack);
}

INSTANTIATE_TEST_SUITE_P(Faults, DdsFaultMatrix, ::testing::ValuesIn(kRows), rowName);

namespace {

// Under AddressSanitizer a tenth of the cycles and a quarter of the driver
// objects: the counts that must not grow are the same, each cycle is slower.
#ifdef TAMBER_TEST_ASAN
constexpr int kCycles = 100;
constexpr int kObjects = 5;
#else
constexpr int kCycles = 1000;
constexpr int kObjects = 20;
#endif

// What the process holds.
struct Held
{
    int threads = 0;
    int descriptors = 0;
    int ddsEntities = 0;
    Memory memory;
};

// The counts once they have come down to `expected` (or the bound has
// passed): Cyclone ends its threads, and the controller closes its side of
// things, a moment after the call that let them go; then the memory held.
Held heldSettledTo(const Held& expected)
{
    Held now;
    now.threads = proccount::settled(proccount::threads, expected.threads);
    now.descriptors = proccount::settled(proccount::openDescriptors, expected.descriptors);
    now.ddsEntities = proccount::settled(proccount::ddsEntities, expected.ddsEntities);
    now.memory = memoryInUse();
    return now;
}

Held heldNow()
{
    return heldSettledTo(Held{1 << 30, 1 << 30, 1 << 30, {}});
}

void print(const char* when, const Held& h)
{
    std::printf("%s: %d threads, %d descriptors, %d DDS entities, %lld bytes held\n", when,
                h.threads, h.descriptors, h.ddsEntities,
                static_cast<long long>(h.memory.total()));
}

// Runs `step` `times` times, each to succeed, and gives the counts once
// they have settled to `settleTo`; prints the time a step took.
Held afterRepeating(const char* steps, int times, const std::function<void()>& step,
                    const Held& settleTo)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < times; ++i) {
        const Outcome out = timed(step);
        if (out.threw) {
            ADD_FAILURE() << steps << " " << i << ": " << out.message;
            break;
        }
    }
    const long long ms = millisSince(start);
    const Held last = heldSettledTo(settleTo);
    std::printf("%d %s in %lld ms: %.2f ms each\n", times, steps, ms, double(ms) / times);
    print("after them", last);
    return last;
}

void expectSameCounts(const Held& now, const Held& then)
{
    EXPECT_EQ(now.threads, then.threads);
    EXPECT_EQ(now.descriptors, then.descriptors);
    EXPECT_EQ(now.ddsEntities, then.ddsEntities);
}

// What the process holds before the first of a host's repeated steps,
// after the first, after half of them and after the rest.
struct Repeated
{
    Held before, first, mid, last;
    // Steps in the shorter half.
    int runs = 0;
};

// A host that initializes and closes one driver object over DDS, `cycles`
// times.
Repeated initializeCloseCycles(DdsRack& rack, int cycles, InjectedLeak& leak)
{
    Repeated r;
    proccount::startRuntimeThreads();
    r.before = heldNow();
    print("before the first Initialize", r.before);
    auto cycle = [&] {
        rack.initialize();
        rack.driver->Close();
        leak.run();
    };
    const Outcome once = timed(cycle);
    if (once.threw) {
        ADD_FAILURE() << "cycle 0: " << once.message;
        return r;
    }
    r.first = heldNow();
    print("after cycle 1", r.first);
    r.mid = afterRepeating("cycles", cycles / 2 - 1, cycle, r.first);
    r.last = afterRepeating("cycles", cycles - cycles / 2, cycle, r.first);
    r.runs = cycles / 2 - 1;
    return r;
}

// A host that creates a driver object over DDS for every session,
// `objects` times.
Repeated driverObjectLives(DdsRack& rack, int objects, InjectedLeak& leak)
{
    Repeated r;
    rack.driver.reset();
    proccount::startRuntimeThreads();
    r.before = heldNow();
    auto life = [&] {
        rack.driver.reset(LibTamber::Create());
        rack.initialize();
        rack.driver->Close();
        rack.driver.reset();
        leak.run();
    };
    const Outcome once = timed(life);
    if (once.threw) {
        ADD_FAILURE() << "life 0: " << once.message;
        return r;
    }
    r.first = heldSettledTo(r.before);
    print("after life 1", r.first);

    // A life costs some 0.4 s however short the injected waits: deleting
    // the handshake's writer, and at the end the request writer, waits for
    // the controller to acknowledge their last samples, which it does at the
    // writer's next heartbeat.
    r.mid = afterRepeating("driver objects", objects / 2 - 1, life, r.before);
    r.last = afterRepeating("driver objects", objects - objects / 2, life, r.before);
    r.runs = objects / 2 - 1;
    return r;
}

} // namespace

// A host that initializes and closes one driver object over DDS all day:
// the manager, its participant and its handshake stay, and every cycle's
// discovery and exchanges leave nothing behind; the object's end takes
// every thread, descriptor and DDS entity of the driver with it.
TEST(DdsCycles, InitializeCloseCyclesLeaveNothingBehind)
{
    DdsRack rack;
    InjectedLeak none(InjectedLeak::Through::none);
    const Repeated r = initializeCloseCycles(rack, kCycles, none);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(r.before.ddsEntities, 0);
    EXPECT_GT(r.first.ddsEntities, 0);
    expectSameCounts(r.last, r.first);
    EXPECT_TRUE(memorySteady(r.first.memory, r.mid.memory, r.last.memory, r.runs));
    // The handshake ran on the first discovery only.
    EXPECT_EQ(rack.controller->handshakes().size(), 2u);

    // The object's end takes its participant, and Cyclone's threads and
    // sockets with it.
    rack.driver.reset();
    const Held after = heldSettledTo(r.before);
    print("after the driver object", after);
    expectSameCounts(after, r.before);
}

// A host that creates a driver object over DDS for every session: each
// object's participant, and the domain it opened, go with it.
TEST(DdsCycles, DriverObjectsComeAndGoWithoutTrace)
{
    DdsRack rack;
    InjectedLeak none(InjectedLeak::Through::none);
    const Repeated r = driverObjectLives(rack, kObjects, none);
    ASSERT_FALSE(::testing::Test::HasFailure());
    expectSameCounts(r.last, r.before);
    EXPECT_TRUE(memorySteady(r.first.memory, r.mid.memory, r.last.memory, r.runs));
}

// The memory checks are no formality: cycles and lives that keep 8 KiB
// each, taken from the C library or from the streaming allocator, fail
// them (a short run of them does; the allowance grows with the runs, a
// leak faster).
struct LeakRow
{
    const char* name;
    Repeated (*repeat)(DdsRack&, int, InjectedLeak&);
    int runs;
    InjectedLeak::Through through;
};

class DdsCyclesWithALeak : public ::testing::TestWithParam<LeakRow>
{
};

TEST_P(DdsCyclesWithALeak, FailTheMemoryCheck)
{
    const LeakRow& row = GetParam();
    DdsRack rack;
    InjectedLeak leak(row.through);
    const Repeated r = row.repeat(rack, row.runs, leak);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_FALSE(memorySteady(r.first.memory, r.mid.memory, r.last.memory, r.runs));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DdsCyclesWithALeak,
    ::testing::Values(
        LeakRow{"initialize_close_malloc", initializeCloseCycles, 18, InjectedLeak::Through::malloc},
        LeakRow{"initialize_close_stream", initializeCloseCycles, 18, InjectedLeak::Through::stream},
        LeakRow{"driver_objects_malloc", driverObjectLives, 10, InjectedLeak::Through::malloc},
        LeakRow{"driver_objects_stream", driverObjectLives, 10, InjectedLeak::Through::stream}),
    [](const ::testing::TestParamInfo<LeakRow>& info) { return std::string(info.param.name); });
