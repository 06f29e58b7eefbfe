// Calls that walk every ZKP card of a rack of two ZKP chassis (three cards,
// after one HTTP card, with which the per-card texts are one member per card
// named by the card's id) while one card's reply goes wrong: late, cut by a
// lost connection, from a unit no card of the chassis has, out of sequence
// or undecodable. The call fails, the cards that answered keep their answers
// under their own ids, and the next call finds every card in step, each with
// its own answer.

#include "driverRig.h"
#include "mixedRack.h"

#include "connections/zkp/wire.h"

#include <thread>

using namespace drvtest;

namespace {

using Card = MixedRack::ZkpCard;

constexpr int kTimeoutMs = 300;

struct WalkFault {
    const char* name;
    sim::ZkpFaultKind kind;
    int amount;
};

const std::vector<WalkFault>& walkFaults()
{
    static const std::vector<WalkFault> faults = {
        {"late", sim::ZkpFaultKind::Delay, 2 * kTimeoutMs},  // first: see RackWalkAnswered
        {"lostMidReply", sim::ZkpFaultKind::CloseMidFrame, 0},
        {"unitWithoutNode", sim::ZkpFaultKind::WrongUnit, 9},
        {"wrongSequence", sim::ZkpFaultKind::WrongSequence, 0},
        {"badMarker", sim::ZkpFaultKind::BadMarker, 0},
    };
    return faults;
}

class RackWalk : public ::testing::TestWithParam<std::size_t>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.start()) << "no loopback address for a ZKP chassis";
        driver.reset(LibTamber::Create());
        ASSERT_EQ(driver->Initialize(rig.resource(), false, false,
                                     "DriverSetup=zk3850timeout=" + std::to_string(kTimeoutMs)),
                  0);
    }

    void TearDown() override
    {
        driver.reset();
        rig.stop();
    }

    std::vector<Card> cards() const { return rig.zkpCards(); }

    LibTamberChannel* channel(std::size_t k)
    {
        return driver->Channels->get_Item("CH" + std::to_string(100 * (k + 1) + 1));
    }

    static std::string member(const Card& card)
    {
        return std::string("\"") + card.id + "\": \"" + card.model + "\"";
    }

    void inject(const Card& card, std::uint32_t opcode)
    {
        const WalkFault& f = walkFaults()[GetParam()];
        sim::ZkpFault fault;
        fault.kind = f.kind;
        fault.opcode = opcode;
        fault.unit = card.slot;
        fault.amount = f.amount;
        card.chassis->injectFault(fault);
    }

    // After a fault: a late reply has had its time to arrive, and every
    // card then answers its own request.
    void expectEveryCardInStep()
    {
        if (walkFaults()[GetParam()].kind == sim::ZkpFaultKind::Delay)
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimeoutMs));
        const std::vector<Card> order = cards();
        for (std::size_t k = 0; k < order.size(); ++k) {
            const double value = 40.0 + static_cast<double>(k);
            const Outcome out = outcomeOf([&] { channel(k)->put_Output(value); });
            EXPECT_FALSE(out.threw) << order[k].id << ": " << std::hex << out.code << " " << out.message;
            EXPECT_EQ(order[k].chassis->card(order[k].slot).resistance, value) << order[k].id;
        }
        std::string models;
        const Outcome out = outcomeOf([&] { driver->Identity->get_InstrumentModel(models); });
        EXPECT_FALSE(out.threw) << std::hex << out.code << " " << out.message;
        for (const Card& card : order)
            EXPECT_NE(models.find(member(card)), std::string::npos) << member(card) << " in " << models;
    }

    MixedRack rig;
    std::unique_ptr<LibTamber> driver;
};

// The per-card model walk: every faulted position (first card, the other
// card of its chassis, the card of the other chassis) fails the call and
// leaves the other cards' models in the answer, each under its own id.
TEST_P(RackWalk, ModelWalkKeepsTheOtherCardsAnswers)
{
    const std::vector<Card> order = cards();
    for (std::size_t failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(order[failing].id);
        inject(order[failing], static_cast<std::uint32_t>(zkwire::op::kModelSerial.requestCode()));
        std::string models;
        const Outcome out = outcomeOf([&] { driver->Identity->get_InstrumentModel(models); });
        EXPECT_TRUE(out.threw);
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k == failing) {
                EXPECT_EQ(models.find(std::string("\"") + order[k].id + "\""), std::string::npos)
                    << models;
                continue;
            }
            EXPECT_NE(models.find(member(order[k])), std::string::npos)
                << member(order[k]) << " in " << models;
        }
        expectEveryCardInStep();
    }
}

// The faults of a reply that comes (all but the late one): only the model
// walk waits out the reply time-out.
class RackWalkAnswered : public RackWalk
{
};

// A write to one card whose reply goes wrong fails; the next writes reach
// every card, the faulted one included.
TEST_P(RackWalkAnswered, FailedWriteLeavesEveryCardInStep)
{
    const std::vector<Card> order = cards();
    for (std::size_t failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(order[failing].id);
        inject(order[failing], static_cast<std::uint32_t>(zkwire::op::kPutOutput.requestCode()));
        const Outcome out = outcomeOf([&] { channel(failing)->put_Output(7.0); });
        EXPECT_TRUE(out.threw);
        expectEveryCardInStep();
    }
}

// Reset and self-test visit the ZKP cards in order: a failing card fails
// the call, and the next call reaches every card.
TEST_P(RackWalkAnswered, ResetAndSelfTestRecoverOnTheNextCall)
{
    const std::vector<Card> order = cards();
    for (std::size_t failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(order[failing].id);
        inject(order[failing], static_cast<std::uint32_t>(zkwire::op::kReset.requestCode()));
        EXPECT_TRUE(outcomeOf([&] { driver->Utility->Reset(); }).threw);
        std::vector<int> resets;
        for (const Card& card : order)
            resets.push_back(card.chassis->card(card.slot).resetCount);
        EXPECT_EQ(driver->Utility->Reset(), 0);
        for (std::size_t k = 0; k < order.size(); ++k)
            EXPECT_EQ(order[k].chassis->card(order[k].slot).resetCount, resets[k] + 1) << order[k].id;

        inject(order[failing], static_cast<std::uint32_t>(zkwire::op::kSelfTest.requestCode()));
        int result = -1;
        std::string message;
        EXPECT_TRUE(outcomeOf([&] { driver->Utility->SelfTest(result, message); }).threw);
        result = -1;
        EXPECT_EQ(driver->Utility->SelfTest(result, message), 0);
        EXPECT_EQ(result, 0);
        expectEveryCardInStep();
    }
}

std::string faultName(const ::testing::TestParamInfo<std::size_t>& info)
{
    return walkFaults()[info.param].name;
}

INSTANTIATE_TEST_SUITE_P(Faults, RackWalk, ::testing::Range<std::size_t>(0, walkFaults().size()),
                         faultName);
// The late reply is the first fault.
INSTANTIATE_TEST_SUITE_P(Faults, RackWalkAnswered,
                         ::testing::Range<std::size_t>(1, walkFaults().size()), faultName);

} // namespace
