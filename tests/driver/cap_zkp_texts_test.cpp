// A ZKP card's text that cannot become a member of the per-card answer
// (bytes that are no UTF-8) fails the query as a pilk card's value does,
// instead of leaving the card out of an answer reported as complete.

#include "driverRig.h"

#include "connections/impInherentClient.h"
#include "sim/httpCardInfo.h"

#include <functional>
#include <memory>

using namespace drvtest;

namespace {

// The card id (member name) of the card at position i of the card list.
std::string cardId(Rig& rig, std::size_t i)
{
    ClientManager* manager = rig.imp()->clientManager;
    return std::to_string(manager->resourceFor(manager->cardPaths().at(i)).id);
}

struct TextCase
{
    const char* name;
    // A pilk card takes part: the model is asked of the ZKP cards only then.
    bool withPilkCard;
    // Gives the ZKP cards (slots 3 and 5) their texts.
    std::function<void(sim::ZkpChassis&, const std::string&)> setText;
    std::function<int(LibTamber&, std::string&)> query;
};

const TextCase kCases[] = {
    {"model", true,
     [](sim::ZkpChassis& chassis, const std::string& text) {
         chassis.updateCard(5, [&](sim::ZkpCardState& card) { card.model = text; });
     },
     [](LibTamber& d, std::string& t) { return d.Identity->get_InstrumentModel(t); }},
    {"firmware revision", false,
     [](sim::ZkpChassis& chassis, const std::string& text) { chassis.setFirmwareRevision(text); },
     [](LibTamber& d, std::string& t) { return d.Identity->get_InstrumentFirmwareRevision(t); }},
};

// The case's cards, the ZKP cards given the text, initialized.
std::unique_ptr<Rig> initializedRig(const TextCase& c, const std::string& cardText)
{
    auto rig = std::make_unique<Rig>(
        c.withPilkCard ? std::vector<HttpCard>{{"slot1_1", 1}} : std::vector<HttpCard>{},
        std::vector<int>{3, 5});
    if (c.withPilkCard)
        sim::addPilkCardInfo(rig->params(), rig->httpDir(0));
    c.setText(rig->zkp(), cardText);
    rig->initialize();
    return rig;
}

TEST(CapIdentityZkpTexts, ATextThatCannotBeAMemberFailsTheQuery)
{
    for (const TextCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Latin-1 e-acute at the end: no UTF-8.
        const std::unique_ptr<Rig> rig = initializedRig(c, "rev-\xE9");

        std::string text = "kept";
        const Outcome out = outcomeOf([&] { c.query(*rig->driver, text); });
        EXPECT_TRUE(out.threw) << "answer: " << text;
        EXPECT_EQ(out.code, kInconsistentSlots);
        EXPECT_EQ(out.message, "Virtual instrument not consistent across slots.");
        EXPECT_EQ(text, "kept");
    }
}

TEST(CapIdentityZkpTexts, TextsInUtf8StayMembers)
{
    for (const TextCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Rig> rig = initializedRig(c, "rev-\xC3\xA9");

        std::string text;
        EXPECT_EQ(c.query(*rig->driver, text), 0);
        const std::size_t first = c.withPilkCard ? 1 : 0;
        EXPECT_NE(text.find('"' + cardId(*rig, first + 1) + "\": \"rev-\xC3\xA9\""),
                  std::string::npos)
            << text;
    }
}

// Without a per-card answer there is no member to make: a single ZKP card's
// firmware text is handed out as it came, whatever its bytes.
TEST(CapIdentityZkpTexts, ASingleZkpCardsFirmwareIsItsPlainBytes)
{
    Rig rig({}, {3});
    rig.zkp().setFirmwareRevision("rev-\xE9");
    rig.initialize();
    std::string text;
    EXPECT_EQ(rig.driver->Identity->get_InstrumentFirmwareRevision(text), 0);
    EXPECT_EQ(text, "rev-\xE9");
}

} // namespace
