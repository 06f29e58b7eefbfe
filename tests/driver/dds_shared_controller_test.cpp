// Two driver objects of one host program, each on a thread of its own, on
// one DDS chassis controller at once: both share the process's DDS domain
// and this node's id, see each other's handshake replies and each other's
// configuration responses, and must each take only their own answers.

#include "ddsSessionWaits.h"
#include "driverRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace drvtest;
using std::chrono::milliseconds;

namespace {

const std::string kHost = "127.0.0.27";

std::string options(int domain)
{
    return "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, ddsdomainid=" +
           std::to_string(domain);
}

// The value driver `who` writes to its channel in a round; no two drivers
// or rounds share one.
double valueOf(int who, int round)
{
    return 100.0 * (who + 1) + 0.25 * round;
}

// One driver's session: Initialize once `start` is ready, then rounds of a
// write of its own channel and a read back. The complaints, empty when all
// went well.
std::string session(int who, int domain, const std::string& channel, int rounds,
                    std::shared_future<void> start)
{
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    std::string complaints;
    start.wait();
    const Outcome init =
        outcomeOf([&] { driver->Initialize(kHost, false, false, options(domain)); });
    if (init.threw)
        return "Initialize failed: " + init.message;
    for (int round = 0; round < rounds && complaints.size() < 2000; ++round) {
        double back = -1;
        const double value = valueOf(who, round);
        const Outcome out = outcomeOf([&] {
            LibTamberChannel* ch = driver->Channels->get_Item(channel);
            ch->put_Output(value);
            ch->get_Output(back);
        });
        if (out.threw)
            complaints += "round " + std::to_string(round) + ": " + out.message + "\n";
        else if (back != value)
            complaints += "round " + std::to_string(round) + ": read " + std::to_string(back) +
                          " after writing " + std::to_string(value) + "\n";
    }
    return complaints;
}

} // namespace

// Both start at once: each one's handshake meets the other's in the
// process long before the controller is discovered, and neither may take
// that for the controller and send its command before the controller reads.
TEST(DdsSharedController, TwoDriversOnTwoThreadsEachReadWhatTheyWrote)
{
    sim::DomainLease domain;
    sim::DdsControllerProcess controller(domain.id());
    controller.addTamberCard(kHost, "slot1_1", 0, 2);
    DDSClientManager::setDefaultWaits(
        ddsSession::shortWaits(milliseconds(5000), ddsSession::kAnsweredHandshake));

    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::string first;
    std::string second;
    std::thread one([&] { first = session(0, domain.id(), "CH1", 50, start); });
    std::thread two([&] { second = session(1, domain.id(), "CH2", 50, start); });
    go.set_value();
    one.join();
    two.join();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "");
    EXPECT_EQ(controller.handshakes().size(), 2u) << "one command of each driver";
}
