// A bounded soak: one host thread drives a mixed card set at full speed
// while another thread makes the chassis misbehave now and then (late,
// cut, garbled and refused replies, failure statuses, a ZKP chassis that
// restarts). A write that fails is repeated until it lands, as a host does.
// Every successful read must give what the last successful write set, every
// call must end within its budget, and afterwards every card must hold what
// the last successful write set.
//
// TAMBER_SOAK_SECONDS sets the duration (3 s when unset).

#include "reliability_bench.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

using namespace reltest;

namespace {

enum class Key { Output, Enabled, SwitchMode, Bus, Sense };

struct ChannelModel {
    std::string name;
    bool zkp;
    std::string dir; // pilk card directory
    int slot = 0;    // ZKP slot
    double output = 0.0;
    bool enabled = false;
    int switchMode = 0;
    bool bus = false;
    bool sense = false;
};

int soakSeconds()
{
    const char* text = std::getenv("TAMBER_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 3;
}

constexpr std::uint32_t kZkpOpcodes[] = {0x00040100U, 0x00040101U, 0x00040102U,
                                         0x00040103U, 0x00040300U, 0x00040301U};

// Makes one random fault happen soon: a ZKP reply fault on one of the
// channel operations, an HTTP fault on one parameter for a short while, or
// a restart of the ZKP chassis.
class Saboteur
{
public:
    Saboteur(Bench& bench, const std::vector<ChannelModel>& channels, unsigned seed)
        : bench_(bench), channels_(channels), random_(seed)
    {
    }

    void run(const std::atomic<bool>& stop)
    {
        using K = sim::ZkpFaultKind;
        const K kinds[] = {K::Status,       K::NoPayload,   K::ShortPayload,  K::LongPayload,
                           K::WrongSequence, K::WrongOpcode, K::BadMarker,     K::LengthBit15,
                           K::Delay,        K::CloseMidFrame};
        const char* keys[] = {"resistance", "enabled", "switch_mode", "bus_connected",
                              "sense_connected"};
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(30, 120)));
            bench_.zkp().clearRequests();
            bench_.http().clearFaults();
            const int what = pick(0, 99);
            if (what < 45) {
                sim::ZkpFault f;
                f.kind = kinds[pick(0, 9)];
                f.opcode = kZkpOpcodes[pick(0, 5)];
                f.status = code(0x80040123U);
                // Late replies come after the time-out, or just before it.
                f.amount = f.kind == K::Delay ? pick(kZkpTimeoutMs / 2, kZkpTimeoutMs * 2) : 0;
                bench_.zkp().injectFault(f);
                ++zkpFaults;
            } else if (what < 90) {
                const ChannelModel& ch = channels_[pick(0, 3)];
                sim::HttpFault f;
                switch (pick(0, 6)) {
                case 0: f.status = 500; break;
                case 1: f.status = 404; break;
                case 2: f.status = 302; break;
                case 3: f.closeMidReply = true; break;
                case 4: f.contentType = "application/pilk"; f.body = std::string(5, '\xEE'); break;
                case 5: f.contentType = "application/json"; f.body = "1"; break;
                default: f.delayMs = pick(5, 50); break; // slow, still in time
                }
                bench_.http().setFault(ch.dir, sim::tamberChannelPath(ch.name, keys[pick(0, 4)]),
                                       f);
                ++httpFaults;
            } else if (what < 93) {
                bench_.stopZkp();
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 20)));
                bench_.startZkp();
                ++restarts;
            }
        }
        bench_.http().clearFaults();
        bench_.zkp().clearFaults();
    }

    int zkpFaults = 0;
    int httpFaults = 0;
    int restarts = 0;

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    Bench& bench_;
    const std::vector<ChannelModel>& channels_;
    std::mt19937 random_;
};

struct Tally {
    long writes = 0, reads = 0, failedWrites = 0, failedReads = 0;
    long long slowestMs = 0;
};

// The longest a call may take: a ZKP reply time-out for a reconnect and
// one for the reply, with room for a loaded machine.
constexpr long long kCallBudgetMs = 2 * kZkpTimeoutMs + 700;

// Writes until the card confirms; a failed write may or may not have landed,
// so it is never the last word on a channel.
void write(Bench& b, ChannelModel& ch, Key key, std::mt19937& random, Tally& t)
{
    LibTamberChannel* c = b.channel(ch.name);
    const double output = std::uniform_int_distribution<int>(0, 100000)(random) / 8.0;
    const bool flag = std::uniform_int_distribution<int>(0, 1)(random) != 0;
    const int mode = std::uniform_int_distribution<int>(0, 7)(random);
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    for (std::string last;; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        ASSERT_LT(Clock::now(), giveUp) << ch.name << ": a write never landed: " << last;
        Outcome out = timed([&] {
            switch (key) {
            case Key::Output: c->put_Output(output); break;
            case Key::Enabled: c->put_Enabled(flag); break;
            case Key::SwitchMode: c->put_SwitchMode(LUMOTamberSwitchModeEnum(mode)); break;
            case Key::Bus: c->put_BusConnection(flag); break;
            case Key::Sense: c->put_SenseConnection(flag); break;
            }
        });
        ++t.writes;
        t.slowestMs = std::max(t.slowestMs, out.ms);
        ASSERT_LE(out.ms, kCallBudgetMs) << ch.name << " write: " << out.message;
        if (!out.threw)
            break;
        ++t.failedWrites;
        last = out.message;
    }
    switch (key) {
    case Key::Output: ch.output = output; break;
    case Key::Enabled: ch.enabled = flag; break;
    case Key::SwitchMode: ch.switchMode = mode; break;
    case Key::Bus: ch.bus = flag; break;
    case Key::Sense: ch.sense = flag; break;
    }
}

// A read that succeeds must give what the last successful write set.
void read(Bench& b, const ChannelModel& ch, Key key, Tally& t)
{
    LibTamberChannel* c = b.channel(ch.name);
    double output = -1;
    bool flag = false;
    LUMOTamberSwitchModeEnum mode{};
    Outcome out = timed([&] {
        switch (key) {
        case Key::Output: c->get_Output(output); break;
        case Key::Enabled: c->get_Enabled(flag); break;
        case Key::SwitchMode: c->get_SwitchMode(mode); break;
        case Key::Bus: c->get_BusConnection(flag); break;
        case Key::Sense: c->get_SenseConnection(flag); break;
        }
    });
    ++t.reads;
    t.slowestMs = std::max(t.slowestMs, out.ms);
    ASSERT_LE(out.ms, kCallBudgetMs) << ch.name << " read: " << out.message;
    if (out.threw) {
        ++t.failedReads;
        return;
    }
    switch (key) {
    case Key::Output: ASSERT_EQ(output, ch.output) << ch.name; break;
    case Key::Enabled: ASSERT_EQ(flag, ch.enabled) << ch.name; break;
    case Key::SwitchMode: ASSERT_EQ(static_cast<int>(mode), ch.switchMode) << ch.name; break;
    case Key::Bus: ASSERT_EQ(flag, ch.bus) << ch.name; break;
    case Key::Sense: ASSERT_EQ(flag, ch.sense) << ch.name; break;
    }
}

} // namespace

TEST(Soak, MixedCardsUnderRandomFaultsEndInTheLastWrittenState)
{
    // Two pilk cards with two channels each (CH1, CH2, CH101, CH102), then
    // the ZKP cards in slots 3 and 5 (CH201, CH301).
    Bench b({{"slot1_1", 2}, {"slot1_2", 2}}, {3, 5});
    b.http().recordRequests(false);
    ASSERT_NO_THROW(b.initialize());
    std::vector<ChannelModel> channels = {
        {"CH1", false, "slot1_1"},   {"CH2", false, "slot1_1"}, {"CH101", false, "slot1_2"},
        {"CH102", false, "slot1_2"}, {"CH201", true, "", 3},    {"CH301", true, "", 5},
    };

    const unsigned seed = std::random_device()();
    std::printf("soak: %d s, seed %u\n", soakSeconds(), seed);
    std::mt19937 random(seed);
    Saboteur saboteur(b, channels, seed + 1);
    std::atomic<bool> stop{false};
    std::thread sabotage([&] { saboteur.run(stop); });

    Tally t;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(soakSeconds());
    while (Clock::now() < end && !::testing::Test::HasFatalFailure()) {
        ChannelModel& ch = channels[std::uniform_int_distribution<std::size_t>(0, 5)(random)];
        // ZKP cards have no bus or sense connection.
        const int keys = ch.zkp ? 3 : 5;
        const Key key = static_cast<Key>(std::uniform_int_distribution<int>(0, keys - 1)(random));
        if (std::uniform_int_distribution<int>(0, 1)(random))
            write(b, ch, key, random, t);
        else
            read(b, ch, key, t);
    }
    stop = true;
    sabotage.join();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    std::printf("soak: %ld writes (%ld failed), %ld reads (%ld failed), slowest call %lld ms; "
                "%d ZKP faults, %d HTTP faults, %d chassis restarts\n",
                t.writes, t.failedWrites, t.reads, t.failedReads, t.slowestMs,
                saboteur.zkpFaults, saboteur.httpFaults, saboteur.restarts);
    EXPECT_GT(t.failedWrites + t.failedReads, 0) << "no fault reached the driver";

    for (const ChannelModel& ch : channels) {
        SCOPED_TRACE(ch.name);
        if (ch.zkp) {
            const sim::ZkpCardState s = b.zkp().card(ch.slot);
            EXPECT_EQ(s.resistance, ch.output);
            EXPECT_EQ(s.enabled != 0, ch.enabled);
            EXPECT_EQ(s.switchMode, ch.switchMode);
        } else {
            const sim::TamberChannelState s = sim::tamberChannel(b.http(), ch.dir, ch.name);
            EXPECT_EQ(s.resistance, ch.output);
            EXPECT_EQ(s.enabled, ch.enabled);
            EXPECT_EQ(s.switchMode, ch.switchMode);
            EXPECT_EQ(s.busConnected, ch.bus);
            EXPECT_EQ(s.senseConnected, ch.sense);
        }
    }
    // With the peers well again, the driver works and closes cleanly.
    double value = 0;
    EXPECT_EQ(b.channel("CH201")->get_Output(value), 0);
    EXPECT_EQ(value, channels[4].output);
    EXPECT_EQ(b.driver->Close(), 0);
}
