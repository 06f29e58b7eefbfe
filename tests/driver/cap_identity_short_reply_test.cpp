// A ZKP card whose model reply ends inside its texts fails the query, and,
// like a card that fails any other way, gets no member in the per-card
// answer the host's string receives: a cut text is not the card's model.

#include "driverRig.h"

#include "connections/impInherentClient.h"
#include "sim/httpCardInfo.h"

using namespace drvtest;

namespace {

constexpr std::uint32_t kModelSerial = 0x7FFF0005U;

// The card id (member name) of the card at position i of the card list.
std::string cardId(Rig& rig, std::size_t i)
{
    ClientManager* manager = rig.imp()->clientManager;
    return std::to_string(manager->resourceFor(manager->cardPaths().at(i)).id);
}

TEST(CapIdentityShortReply, AModelCutShortGivesTheCardNoMember)
{
    Rig rig({{"slot1_1", 1}}, {3});
    sim::addPilkCardInfo(rig.params(), rig.httpDir(0));
    rig.zkp().updateCard(3, [](sim::ZkpCardState& card) { card.model = "MODEL-LONG-NAME"; });
    rig.initialize();
    const std::string pilkOnly = "{\"" + cardId(rig, 0) + "\": \"PLQ-2611\"}";

    // Bytes cut from the end of the reply, the model text being the last
    // item: its end, or more than half of it.
    for (int cut : {5, 10}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        rig.zkp().injectFault(cutReply(kModelSerial, cut));

        std::string text = "kept";
        const Outcome out = outcomeOf([&] { rig.driver->Identity->get_InstrumentModel(text); });
        EXPECT_TRUE(out.threw);
        EXPECT_EQ(out.code, static_cast<int>(0xBAAD002CU));
        EXPECT_EQ(text, pilkOnly);
        rig.zkp().clearFaults();
    }

    // The whole reply still makes the member.
    std::string text;
    EXPECT_EQ(rig.driver->Identity->get_InstrumentModel(text), 0);
    EXPECT_EQ(text, "{\"" + cardId(rig, 0) + "\": \"PLQ-2611\", \"" + cardId(rig, 1) +
                        "\": \"MODEL-LONG-NAME\"}");
}

} // namespace
