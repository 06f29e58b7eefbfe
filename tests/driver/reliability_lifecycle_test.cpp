// The driver's life when its peers are gone or never were: Initialize
// against addresses where nothing listens, Close and destruction with every
// chassis stopped or silent, and a thousand lives of one driver object in
// one process without growth in memory or descriptors.

#include "processCounts.h"
#include "reliability_bench.h"

#include <gmock/gmock.h>

using namespace reltest;
using proccount::InjectedLeak;
using proccount::Memory;
using proccount::memoryInUse;
using proccount::memorySteady;

// Under AddressSanitizer a tenth of the lives: each is slower, and what
// must not grow is the same.
#ifdef TAMBER_TEST_ASAN
constexpr int kLives = 100;
#else
constexpr int kLives = 1000;
#endif

namespace {

constexpr long long kMarginMs = 700;

// A port on 127.0.0.1 that was free a moment ago: bound, then released.
std::string vacantHttpHost()
{
    sim::HttpChassis probe;
    probe.start();
    std::string host = probe.host();
    probe.stop();
    return host;
}

} // namespace

// Nothing listens at the resource: Initialize fails at once with the
// discovery's report, leaves the driver uninitialized, and succeeds once a
// chassis is there.
TEST(PeerNotListening, InitializeFailsFastAndWorksOnceTheChassisListens)
{
    struct Case {
        const char* name;
        bool zkp;
        int code;
        std::string message;
    };
    const Case cases[] = {
        // A named slot that does not answer is a missing module.
        {"zkp", true, code(0x80044054U),
         "The specified module does not exist at the specified slot."},
        // A host that answers neither transport offers no module at all.
        {"pilk", false, code(0x80044051U), "No modules initialized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim::ZkpChassis> zkp;
        std::string resource;
        if (c.zkp) {
            zkp = sim::startZkpChassisOnLoopback();
            ASSERT_TRUE(zkp);
            zkp->addCard(4);
            zkp->stop();
            resource = zkp->address() + "::inst4";
        } else {
            resource = vacantHttpHost();
        }
        std::unique_ptr<LibTamber> driver(LibTamber::Create());
        Outcome out = timed([&] { driver->Initialize(resource, false, false); });
        EXPECT_TRUE(out.threw);
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.message, c.message);
        EXPECT_LE(out.ms, kMarginMs);
        bool initialized = true;
        driver->get_Initialized(initialized);
        EXPECT_FALSE(initialized);

        if (c.zkp) {
            ASSERT_EQ(zkp->start(zkp->address(), zkp->port()), 0);
            EXPECT_EQ(driver->Initialize(resource, false, false), 0);
            EXPECT_EQ(driver->Channels->get_Item("CH1")->put_Output(5.5), 0);
            EXPECT_EQ(zkp->card(4).resistance, 5.5);
        }
    }
}

// The ZKP chassis goes while Initialize opens its card (its reply cut, or
// never sent before the time-out): Initialize fails with the card's code,
// leaves the driver uninitialized and holding no more descriptors, and the
// next Initialize on the same object works.
TEST(PeerGoesDuringInitialize, InitializeFailsWithTheCardsCodeAndTheNextOneWorks)
{
    struct Case {
        const char* name;
        sim::ZkpFaultKind kind;
        int amount;
        int code;
    };
    const Case cases[] = {
        {"reply cut", sim::ZkpFaultKind::CloseMidFrame, 0, code(0xBAAD0011U)},
        {"closed before replying", sim::ZkpFaultKind::CloseMidFrame, -1, code(0xBAAD0011U)},
        {"silent past the time-out", sim::ZkpFaultKind::Delay, 3 * kZkpTimeoutMs,
         code(0xBAAD001AU)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b({{"slot1_1", 1}}, {3});
        // Without a call log: one left open by a failed Initialize is a
        // matter of its own.
        const std::string options = "Cache=false, DriverSetup=zk3850timeout=" +
                                    std::to_string(kZkpTimeoutMs);
        const auto initialize = [&] { b.driver->Initialize(b.resource(), false, false, options); };
        // What the process holds once both chassis have seen the driver's
        // connections close: none of the ZKP chassis's stays open, and of
        // the HTTP chassis's only the one the driver object keeps between
        // lives (an Initialize also opens and closes one of its own).
        const auto held = [&] {
            EXPECT_TRUE(proccount::eventually([&] {
                return b.zkp().openConnections() == 0 && b.http().openConnections() <= 1;
            })) << b.zkp().openConnections() << " ZKP and " << b.http().openConnections()
                << " HTTP connections still open at the chassis";
            return proccount::openDescriptors();
        };
        // What a driver object holds between two lives.
        ASSERT_NO_THROW(initialize());
        b.driver->Close();
        const int descriptors = held();
        sim::ZkpFault f;
        f.kind = c.kind;
        f.opcode = kOpenCard;
        f.amount = c.amount;
        b.zkp().injectFault(f);
        Outcome out = timed(initialize);
        EXPECT_TRUE(out.threw);
        EXPECT_EQ(out.code, c.code) << std::hex << out.code << " " << out.message;
        EXPECT_LE(out.ms, kZkpTimeoutMs + kMarginMs);
        bool initialized = true;
        b.driver->get_Initialized(initialized);
        EXPECT_FALSE(initialized);
        EXPECT_EQ(held(), descriptors);

        Outcome again = timed(initialize);
        ASSERT_FALSE(again.threw) << std::hex << again.code << " " << again.message;
        EXPECT_EQ(b.channel("CH101")->put_Output(4.5), 0);
        EXPECT_EQ(b.zkp().card(3).resistance, 4.5);
        EXPECT_EQ(b.channel("CH1")->put_Output(4.5), 0);
    }
}

// Close, and destruction without Close, end within their budgets when every
// chassis has gone away (connections closed, nothing listening) or the ZKP
// chassis has gone silent (connections accepted, nothing answered): a
// silent card costs one reply time-out, a vanished one nothing.
TEST(PeersGone, CloseAndDestructionEndWithinTheirBudgets)
{
    struct Case {
        const char* name;
        bool silent;
        bool destroy; // delete the driver instead of closing it
    };
    const Case cases[] = {
        {"stopped, Close", false, false},
        {"stopped, destruction", false, true},
        {"silent, Close", true, false},
        {"silent, destruction", true, true},
    };
    const std::vector<int> slots = {3, 5, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b({{"slot1_1", 2}}, slots);
        ASSERT_NO_THROW(b.initialize());
        long long budget = kMarginMs;
        if (c.silent) {
            sim::ZkpFault hold;
            hold.kind = sim::ZkpFaultKind::Delay;
            hold.opcode = kCloseCard;
            hold.once = false;
            hold.amount = 60000;
            b.zkp().injectFault(hold);
            budget += static_cast<long long>(slots.size()) * kZkpTimeoutMs;
        } else {
            b.stopZkp();
            b.http().stop();
        }
        Outcome out = timed([&] {
            if (c.destroy)
                b.driver.reset();
            else
                b.driver->Close();
        });
        EXPECT_FALSE(out.threw) << std::hex << out.code << " " << out.message;
        EXPECT_LE(out.ms, budget);
        if (!c.destroy) {
            bool initialized = true;
            b.driver->get_Initialized(initialized);
            EXPECT_FALSE(initialized);
        }
        if (c.silent) {
            // Each card was asked to close, each on a connection of its own
            // after the one before it timed out. The driver stops waiting at
            // the time-out, not when the chassis has read the request: the
            // last one may reach the chassis's log a moment after Close.
            const int asked = static_cast<int>(slots.size());
            int closes = 0;
            proccount::eventually([&] {
                closes = 0;
                for (const auto& r : b.zkp().requests())
                    closes += r.opcode == kCloseCard;
                return closes >= asked;
            });
            EXPECT_EQ(closes, asked);
        }
    }
}

namespace {

// How a chassis goes away for a while under an initialized driver, and what
// a read of its card gives meanwhile.
struct Going {
    const char* name;
    std::function<void(Bench&)> go;
    std::function<void(Bench&)> back;
    int zkpCode;
    int pilkCode;
};

} // namespace

// Chassis that go and come back again and again under one driver (a rack
// whose controllers are power-cycled for days): every call while they are
// gone fails with its code within the time-out, the first call after they
// are back works, and the process holds no more descriptors or threads
// after many rounds than after the first.
TEST(ChassisComeAndGo, EachCallFailsOrWorksAndNothingGrows)
{
    constexpr int kRounds = 25;
    const Going ways[] = {
        {"stopped", [](Bench& b) {
             b.stopZkp();
             b.stopHttp();
         },
         [](Bench& b) {
             b.startZkp();
             b.startHttp();
         },
         code(0xBAAD000FU), kNetworkError},
        // The reply cut short as the chassis goes; it is back at once.
        {"gone mid-reply", [](Bench& b) {
             sim::ZkpFault cut;
             cut.kind = sim::ZkpFaultKind::CloseMidFrame;
             cut.opcode = kGetOutput;
             b.zkp().injectFault(cut);
             sim::HttpFault f;
             f.closeMidReply = true;
             b.http().setFault(b.pilkDir(0), sim::tamberChannelPath("CH1", "resistance"), f);
         },
         [](Bench& b) { b.http().clearFaults(); },
         code(0xBAAD0011U), kNetworkError},
    };
    for (const Going& way : ways) {
        SCOPED_TRACE(way.name);
        Bench b({{"slot1_1", 1}}, {3});
        b.http().recordRequests(false);
        ASSERT_NO_THROW(b.initialize());
        LibTamberChannel* pilk = b.channel("CH1");
        LibTamberChannel* zkp = b.channel("CH101");
        int descriptors = 0;
        int threads = 0;
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            way.go(b);
            double value = -1;
            Outcome z = timed([&] { zkp->get_Output(value); });
            EXPECT_TRUE(z.threw);
            EXPECT_EQ(z.code, way.zkpCode) << std::hex << z.code << " " << z.message;
            EXPECT_LE(z.ms, kZkpTimeoutMs + kMarginMs);
            Outcome p = timed([&] { pilk->get_Output(value); });
            EXPECT_TRUE(p.threw);
            EXPECT_EQ(p.code, way.pilkCode) << std::hex << p.code << " " << p.message;
            EXPECT_LE(p.ms, kMarginMs);
            EXPECT_EQ(value, -1);
            way.back(b);

            const double setting = 10.0 + round;
            Outcome w = timed([&] {
                zkp->put_Output(setting);
                pilk->put_Output(setting);
            });
            ASSERT_FALSE(w.threw) << std::hex << w.code << " " << w.message;
            EXPECT_EQ(b.zkp().card(3).resistance, setting);
            EXPECT_EQ(pilkResistance(b.http(), b.pilkDir(0), "CH1"), setting);
            if (round == 0) {
                descriptors = proccount::openDescriptors();
                threads = proccount::threads();
            }
        }
        // No more than after the first round: that figure may still hold the
        // simulated chassis's side of a connection cut in it (its socket or
        // its thread a moment from ending), which a later figure need not.
        EXPECT_LE(proccount::settled(proccount::openDescriptors, descriptors), descriptors);
        EXPECT_LE(proccount::settled(proccount::threads, threads), threads);
        Outcome c = timed([&] { b.driver->Close(); });
        EXPECT_FALSE(c.threw);
        EXPECT_LE(c.ms, kMarginMs);
    }
}

namespace {

// A rack host that creates and drops drivers all day, one life at a time:
// create, Initialize, one write on each transport, delete.
class ManyLives : public ::testing::Test
{
protected:
    explicit ManyLives(InjectedLeak::Through through = InjectedLeak::Through::none)
        : b({{"slot1_1", 2}, {"slot1_2", 2}}, {3}), leak(through)
    {
        b.http().recordRequests(false);
        b.driver.reset();
    }

    // The bench's short ZKP time-out is for the tests that wait one out;
    // these lives never do, and a loaded machine may answer slower.
    std::string options() const
    {
        return "Cache=false, DriverSetup=logfile=" + b.logPath() + ",zk3850timeout=10000";
    }

    void life()
    {
        std::unique_ptr<LibTamber> driver(LibTamber::Create());
        driver->Initialize(b.resource(), false, false, options());
        driver->Channels->get_Item("CH201")->put_Output(1.5);
        driver->Channels->get_Item("CH101")->put_Output(2.5);
        b.zkp().clearRequests();
        leak.run();
    }

    // Once both chassis have closed their side of every connection the
    // driver closed (they see the close a moment later): the descriptors
    // and the memory held.
    struct Held
    {
        int descriptors = 0;
        Memory memory;
    };
    Held settled()
    {
        EXPECT_TRUE(proccount::eventually(
            [&] { return b.http().openConnections() == 0 && b.zkp().openConnections() == 0; }))
            << b.http().openConnections() << " HTTP and " << b.zkp().openConnections()
            << " ZKP connections still open at the chassis";
        return Held{proccount::openDescriptors(), memoryInUse()};
    }

    // What the process holds after one life, after half of `lives` and
    // after the rest.
    struct Figures
    {
        Held first, mid, last;
    };
    Figures run(int lives)
    {
        Figures f;
        const auto live = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                const Outcome out = timed([&] { life(); });
                if (out.threw) {
                    ADD_FAILURE() << "life " << i << ": " << std::hex << out.code << std::dec
                                  << " " << out.message << " after " << out.ms << " ms";
                    return false;
                }
            }
            return true;
        };
        if (!live(0, 1))
            return f;
        f.first = settled();
        if (!live(1, lives / 2))
            return f;
        f.mid = settled();
        if (!live(lives / 2, lives))
            return f;
        f.last = settled();
        return f;
    }

    Bench b;
    InjectedLeak leak;
};

} // namespace

// A thousand lives leave the process with the descriptors and the memory
// it held after the first.
TEST_F(ManyLives, CreateInitializeDestroyAThousandTimesDoesNotGrow)
{
    const Figures f = run(kLives);
    ASSERT_FALSE(HasFailure());
    std::printf("after life 1: %d descriptors; after life %d: %d descriptors\n",
                f.first.descriptors, kLives, f.last.descriptors);
    std::cout << "memory held: " << f.first.memory << " -> " << f.mid.memory << " -> "
              << f.last.memory << "\n";
    EXPECT_LE(f.last.descriptors, f.first.descriptors);
    EXPECT_TRUE(memorySteady(f.first.memory, f.mid.memory, f.last.memory, kLives / 2 - 1));
}

// The memory check is no formality: lives that keep 8 KiB each, taken from
// the C library or from the streaming allocator, fail it (a short run of
// them does; the allowance grows with the lives, a leak faster).
class ManyLivesWithALeak : public ManyLives,
                           public ::testing::WithParamInterface<InjectedLeak::Through>
{
protected:
    ManyLivesWithALeak() : ManyLives(GetParam()) {}
};

TEST_P(ManyLivesWithALeak, FailTheMemoryCheck)
{
    constexpr int kLeakLives = 18;
    const Figures f = run(kLeakLives);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(
        memorySteady(f.first.memory, f.mid.memory, f.last.memory, kLeakLives / 2 - 1));
}

INSTANTIATE_TEST_SUITE_P(Through, ManyLivesWithALeak,
                         ::testing::Values(InjectedLeak::Through::malloc,
                                           InjectedLeak::Through::stream),
                         [](const ::testing::TestParamInfo<InjectedLeak::Through>& info) {
                             return std::string(processFigures::nameOf(info.param));
                         });
