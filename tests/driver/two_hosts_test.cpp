// Two host programs on one machine, each a process with its own driver, on
// one rack at once: the pilk cards of one controller (over HTTP, or over
// DDS on one shared domain) and the ZKP cards of one chassis. Each host sets
// and reads channels of its own, on the same pilk card and on different
// ZKP cards of the same chassis, and checks every read against what it
// wrote itself. The second host then goes: by Close, killed between calls,
// or killed in the middle of a call; the first keeps working throughout.

#include "driverRig.h"
#include "hostProcess.h"

#include "sim/httpTamberCard.h"

#include <chrono>
#include <thread>

using namespace drvtest;
using hostProcess::HostProcess;
using std::chrono::milliseconds;

namespace {

// The value a host writes to a channel in a round: no two hosts, channels
// or rounds share one.
double valueOf(int host, int channel, long round)
{
    return 10.0 + host * 100000.0 + channel * 10000.0 + static_cast<double>(round % 4000) * 0.5;
}

// A host's session: told the rack's resource string and driver setup (as
// two orders), Initialize on the whole rack, then rounds of a write and
// a read back on each of its channels until told to stop or to close, a
// "round <n>" line after every round ("marked" when told to "mark").
// Returns the reads that did not give back what this host wrote, and the
// calls that failed.
std::string hostSession(HostProcess& self, int host, const std::vector<std::string>& channels)
{
    const std::string resource = self.awaitOrder();
    const std::string setup = self.awaitOrder();
    // The rig's DDS waits, but the handshake's as for hosts that answer:
    // the controller's first answer to a process can take seconds on a
    // loaded machine, and the ZKP chassis's silence is waited out anyway.
    DDSClientManager::setDefaultWaits(
        ddsSession::shortWaits(milliseconds(5000), ddsSession::kAnsweredHandshake));
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    driver->Initialize(resource, false, false, setup);
    self.say("ready");
    std::string complaints;
    for (long round = 0;; ++round) {
        const std::string order = self.order();
        if (order == "stop" || order == "close")
            break;
        if (order == "mark")
            self.say("marked");
        for (std::size_t c = 0; c < channels.size() && complaints.size() < 2000; ++c) {
            const double value = valueOf(host, static_cast<int>(c), round);
            const Outcome out = outcomeOf([&] {
                LibTamberChannel* channel = driver->Channels->get_Item(channels[c]);
                channel->put_Output(value);
                double back = -1;
                channel->get_Output(back);
                if (back != value)
                    complaints += "round " + std::to_string(round) + " " + channels[c] +
                                  ": wrote " + std::to_string(value) + ", read " +
                                  std::to_string(back) + "\n";
            });
            if (out.threw)
                complaints += "round " + std::to_string(round) + " " + channels[c] + ": code " +
                              std::to_string(out.code) + " " + out.message + "\n";
        }
        self.say("round " + std::to_string(round + 1));
    }
    const Outcome closed = outcomeOf([&] { driver->Close(); });
    if (closed.threw)
        complaints += "Close: " + closed.message + "\n";
    return complaints;
}

enum class Leaving { Close, KilledBetweenCalls, KilledInAPilkCall, KilledInAZkpCall };

struct LeavingCase
{
    const char* name;
    Leaving how;
};

void PrintTo(const LeavingCase& c, std::ostream* os) { *os << c.name; }

const LeavingCase kLeavings[] = {
    {"Close", Leaving::Close},
    {"KilledBetweenCalls", Leaving::KilledBetweenCalls},
    {"KilledInAPilkCall", Leaving::KilledInAPilkCall},
    {"KilledInAZkpCall", Leaving::KilledInAZkpCall},
};

class TwoHosts : public ::testing::TestWithParam<std::tuple<Transport, LeavingCase>>
{
};

} // namespace

// Card list of both hosts: pilk card 0 (CH1, CH2), pilk card 1 (CH101,
// CH102), then the ZKP cards in slots 3 (CH201) and 4 (CH301).
TEST_P(TwoHosts, EachHostReadsWhatItWroteAndOutlivesTheOthersEnd)
{
    const Transport transport = std::get<0>(GetParam());
    const LeavingCase leaving = std::get<1>(GetParam());
    // The first host works on CH1 and the ZKP card of slot 3, the second on
    // CH2 (the same pilk card) and the ZKP card of slot 4.
    HostProcess first([](HostProcess& self) { return hostSession(self, 1, {"CH1", "CH201"}); });
    HostProcess second([](HostProcess& self) { return hostSession(self, 2, {"CH2", "CH301"}); });
    const milliseconds bound(60000);

    Rig rig({{"slot1_1", 2}, {"slot1_2", 2}}, {3, 4}, transport);
    const std::string setup = "DriverSetup=" + rig.pilk().driverSetup();
    // One Initialize after the other: the handshake answers of both go to
    // this machine's node id, and while one host waits out the ZKP
    // chassis's silence an answer to the other would count for it.
    std::string line;
    first.tell(rig.resource());
    first.tell(setup);
    ASSERT_TRUE(first.awaitLine("ready", bound, line)) << first.seen;
    second.tell(rig.resource());
    second.tell(setup);
    ASSERT_TRUE(second.awaitLine("ready", bound, line)) << second.seen;
    // Both at work at once for a while.
    long firstRounds = 0;
    long secondRounds = 0;
    while (firstRounds < 40 || secondRounds < 40) {
        if (firstRounds < 40) {
            ASSERT_GT(firstRounds = first.nextRound(bound), 0) << first.seen;
        }
        if (secondRounds < 40) {
            ASSERT_GT(secondRounds = second.nextRound(bound), 0) << second.seen;
        }
    }

    switch (leaving.how) {
    case Leaving::Close:
        second.tell("close");
        EXPECT_EQ(second.result(bound), "");
        break;
    case Leaving::KilledBetweenCalls:
        second.kill();
        break;
    case Leaving::KilledInAPilkCall:
    case Leaving::KilledInAZkpCall:
        // Its next call of the kind waits for an answer that comes
        // late; it dies waiting, with a request of its own open.
        if (leaving.how == Leaving::KilledInAZkpCall) {
            sim::ZkpFault slow;
            slow.kind = sim::ZkpFaultKind::Delay;
            slow.unit = 4;
            slow.amount = 3000;
            rig.zkp().injectFault(slow);
        } else if (transport == Transport::Http) {
            sim::HttpFault late;
            late.delayMs = 3000;
            rig.http().setFault(rig.httpDir(0), sim::tamberChannelPath("CH2", "resistance"),
                                late);
        } else {
            sim::DdsFault late;
            late.kind = sim::DdsFault::Kind::Late;
            late.delayMs = 3000;
            static_cast<DdsSide&>(rig.pilk())
                .controller.setFault(DdsSide::kHost, rig.httpDir(0),
                                     sim::tamberChannelPath("CH2", "resistance"), late);
        }
        std::this_thread::sleep_for(milliseconds(500));
        second.kill();
        break;
    }

    // The first host goes on, and every read still gives back its own:
    // counted from a mark, past the rounds it reported before.
    first.tell("mark");
    ASSERT_TRUE(first.awaitLine("marked", bound, line)) << first.seen;
    const long before = first.nextRound(bound);
    ASSERT_GT(before, 0) << first.seen;
    long now = before;
    while (now >= 0 && now < before + 40)
        now = first.nextRound(bound);
    EXPECT_GE(now, before + 40) << first.seen;
    first.tell("stop");
    EXPECT_EQ(first.result(bound), "");
}

INSTANTIATE_TEST_SUITE_P(
    Leavings, TwoHosts,
    ::testing::Combine(::testing::Values(Transport::Http, Transport::Dds),
                       ::testing::ValuesIn(kLeavings)),
    [](const ::testing::TestParamInfo<std::tuple<Transport, LeavingCase>>& info) {
        return std::string(std::get<0>(info.param) == Transport::Http ? "Http" : "Dds") +
               std::get<1>(info.param).name;
    });
