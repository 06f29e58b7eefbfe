// Status flags, trigger settings and board temperature: which cards answer,
// how their answers combine, and what a card that lacks the feature gives.

#include "driverRig.h"

#include "connections/zkp/wire.h"
#include "sim/httpCardInfo.h"

#include <functional>

using namespace drvtest;

namespace {

// Goes through the chassis's whole request log, each match adding 1. The log also holds earlier
// traffic, so a test that wants the count of one call empties it with clearRequests first.
std::size_t countOpcode(const sim::ZkpChassis& chassis, std::uint32_t opcode)
{
    std::size_t n = 0;
    for (const sim::ZkpRequest& request : chassis.requests())
        n += request.opcode == opcode;
    return n;
}

// Compares just the end of each target. A suffix that names a card directory counts that card
// alone; a bare "common/temperature" counts the reads of all pilk cards together.
std::size_t countTarget(PilkSide& pilk, const std::string& suffix)
{
    std::size_t n = 0;
    for (const PilkRequest& request : pilk.requests())
        n += endsWith(request.target, suffix);
    return n;
}

// ---- status flags ----------------------------------------------------------

TEST(CapStatusFlags, AnyZkpCardRaisesTheFlags)
{
    Rig rig({}, {3, 5});
    // The two cards raise different bits, so the expected 0x5 needs both answers: 0x1 | 0x4. A
    // read that kept one card's answer would give 1 or 4.
    rig.zkp().updateCard(3, [](sim::ZkpCardState& c) { c.overTemperature = 0x1; });
    rig.zkp().updateCard(5, [](sim::ZkpCardState& c) {
        c.overTemperature = 0x4;
        // Only this card is in failsafe; card 3 is left as it was. One card is enough to make the
        // combined flag true.
        c.backplaneFailsafe = 1;
    });
    rig.initialize();
    // Starts at a value no expected answer has, so a getter that returned 0 without writing its
    // result would be noticed.
    int over = -1;
    bool failsafe = false;
    EXPECT_EQ(rig.driver->get_OverTemperature(over), 0);
    EXPECT_EQ(over, 0x5);
    EXPECT_EQ(rig.driver->get_BackplaneFailsafe(failsafe), 0);
    EXPECT_TRUE(failsafe);
    // Reads through the property object instead of the getter; both must combine the cards alike.
    EXPECT_EQ(static_cast<int>(rig.driver->OverTemperature), 0x5);

    // The state changes after the flag has already been read as true. The next read must follow
    // the card and not repeat the earlier answer.
    rig.zkp().updateCard(5, [](sim::ZkpCardState& c) { c.backplaneFailsafe = 0; });
    EXPECT_FALSE(static_cast<bool>(rig.driver->BackplaneFailsafe));
}

TEST(CapStatusFlags, AFailingCardStopsTheReadAndLaterCardsAreNotAsked)
{
    Rig rig({}, {3, 5});
    rig.initialize();
    // One status is negative, an error, and the other positive, a warning. Both end the walk at
    // card 3 and come out with their own code.
    for (int status : {code(0x80028013U), 0x00010001}) {
        rig.zkp().injectFault(statusFault(zkwire::op::kOverTemperature, 3, status));
        // Emptied in each round, so the count below covers a single read and not the rounds before
        // it.
        rig.zkp().clearRequests();
        int over = 0;
        EXPECT_EQ(outcomeOf([&] { rig.driver->get_OverTemperature(over); }).code, status);
        // One request is card 3's alone; had card 5 been asked too, the count would be 2.
        EXPECT_EQ(countOpcode(rig.zkp(), zkwire::op::kOverTemperature), 1u);
    }
}

class CapPilkStatusFlags : public OverEachTransport
{
};
TAMBER_OVER_EACH_TRANSPORT(CapPilkStatusFlags);

TEST_P(CapPilkStatusFlags, APilkCardDoesNotHaveThem)
{
    Rig rig({{"slot1_1", 1}}, {3}, GetParam());
    rig.initialize();
    // Drops what Initialize sent, so the empty log checked at the end speaks for the two getters
    // only.
    rig.zkp().clearRequests();
    int over = 0;
    bool failsafe = false;
    const Outcome a = outcomeOf([&] { rig.driver->get_OverTemperature(over); });
    const Outcome b = outcomeOf([&] { rig.driver->get_BackplaneFailsafe(failsafe); });
    EXPECT_EQ(a.code, kPropertyNotSupported);
    EXPECT_EQ(a.message, "Does not support this class-compliant feature: property OverTemperature");
    EXPECT_EQ(b.message,
              "Does not support this class-compliant feature: property BackplaneFailsafe");
    // The pilk card comes first in the card list: no ZKP card was asked.
    EXPECT_TRUE(rig.zkp().requests().empty());
}

// ---- trigger ---------------------------------------------------------------

TEST(CapTrigger, SettingsReachEveryZkpCardUnchangedAndReadsGiveTheLastCards)
{
    Rig rig({}, {3, 5});
    rig.initialize();
    LibTamberTrigger& trigger = *rig.driver->Trigger;
    // The numbers are the cards' own: the driver passes any value through.
    for (int value : {0, 7, -3, 123456789}) {
        EXPECT_EQ(trigger.put_BackplaneOutput(static_cast<LUMOTamberBackplaneTriggerEnum>(value)),
                  0);
        // One more than the other setting, so that swapping the two would show: for 7, each card
        // must hold 7 as backplane output and 8 as output source.
        EXPECT_EQ(trigger.put_OutputSource(static_cast<LUMOTamberOutputSourceEnum>(value + 1)), 0);
        for (int slot : {3, 5}) {
            EXPECT_EQ(rig.zkp().card(slot).backplaneOutput, value);
            EXPECT_EQ(rig.zkp().card(slot).outputSource, value + 1);
        }
    }
    // The cards are changed behind the driver's back to values that tell the possible answers
    // apart: 11 would be the first card's, 123456789 the value last written, and 22 is the last
    // card's.
    rig.zkp().updateCard(3, [](sim::ZkpCardState& c) { c.backplaneOutput = 11; });
    rig.zkp().updateCard(5, [](sim::ZkpCardState& c) { c.backplaneOutput = 22; });
    LUMOTamberBackplaneTriggerEnum output{};
    EXPECT_EQ(trigger.get_BackplaneOutput(output), 0);
    EXPECT_EQ(static_cast<int>(output), 22);
    // Output source was not touched after the loop, so both cards still hold its last value,
    // 123456789 + 1.
    EXPECT_EQ(static_cast<int>(static_cast<LUMOTamberOutputSourceEnum>(trigger.OutputSource)),
              123456790);
}

TEST(CapTrigger, TheFirstFailingCardEndsTheOperation)
{
    Rig rig({}, {3, 5});
    rig.initialize();
    // The fault sits on the first card of the walk; only then can an unchanged card 5 show that
    // the walk ended there.
    rig.zkp().injectFault(statusFault(zkwire::op::kPutOutputSource, 3, code(0x80028013U)));
    const Outcome out = outcomeOf(
        [&] { rig.driver->Trigger->put_OutputSource(static_cast<LUMOTamberOutputSourceEnum>(4)); });
    EXPECT_EQ(out.code, code(0x80028013U));
    EXPECT_EQ(rig.zkp().card(5).outputSource, 0) << "the second card is not contacted";
}

TEST(CapTrigger, APilkCardStopsTheWalkWithTheProperty)
{
    Rig rig({{"slot1_1", 1}}, {3});
    rig.initialize();
    rig.zkp().clearRequests();
    LibTamberTrigger& trigger = *rig.driver->Trigger;
    LUMOTamberBackplaneTriggerEnum output{};
    LUMOTamberOutputSourceEnum source{};
    // Pairs each call with the property name its message must end in; put and get share one name.
    // The lambdas hold references to trigger, output and source, which therefore have to outlive
    // the table.
    const std::pair<std::function<void()>, const char*> calls[] = {
        {[&] { trigger.put_BackplaneOutput(output); }, "BackplaneOutput"},
        {[&] { trigger.get_BackplaneOutput(output); }, "BackplaneOutput"},
        {[&] { trigger.put_OutputSource(source); }, "OutputSource"},
        {[&] { trigger.get_OutputSource(source); }, "OutputSource"},
    };
    for (const auto& call : calls) {
        const Outcome out = outcomeOf(call.first);
        EXPECT_EQ(out.code, kPropertyNotSupported) << call.second;
        EXPECT_EQ(out.message,
                  std::string("Does not support this class-compliant feature: property ") +
                      call.second);
    }
    // The log was emptied once, before the table, so this covers all four calls: none got past the
    // pilk card to card 3.
    EXPECT_TRUE(rig.zkp().requests().empty());
}

// ---- board temperature -----------------------------------------------------

class CapTemperature : public OverEachTransport
{
protected:
    // Three pilk cards and no ZKP card, running over the transport under test. The card info is
    // stored before Initialize, and the tests that set no temperature rely on the 25.0 it brings.
    CapTemperature() : rig({{"slot1_1", 1}, {"slot1_2", 1}, {"slot1_3", 1}}, {}, GetParam())
    {
        for (std::size_t i = 0; i < 3; ++i)
            sim::addPilkCardInfo(rig.params(), rig.httpDir(i));
        rig.initialize();
    }

    // Writes to one card's own directory, so a test can make a single card disagree. The value is
    // a pilk object, which lets the type differ as well as the number.
    void setTemperature(std::size_t card, const pilk::Object& value)
    {
        rig.params().setParam(rig.httpDir(card), "common/temperature", value,
                              sim::ParamStore::Volatile);
    }

    Rig rig;
};
TAMBER_OVER_EACH_TRANSPORT(CapTemperature);

TEST_P(CapTemperature, ReadingsAreConvertedToTheChosenUnit)
{
    struct Row
    {
        int units;
        double expected;
    };
    // Any number the driver does not know reports Celsius.
    const Row rows[] = {{0, 25.0}, {1, 77.0}, {2, 298.15}, {5, 25.0}};
    // From 25 degrees Celsius: 25 * 9 / 5 + 32 = 77 Fahrenheit, and 25 + 273.15 = 298.15 Kelvin.
    // Unit 5 is stored and read back as 5, yet the reading stays 25.
    LibTamberBoardTemperature& board = *rig.driver->BoardTemperature;
    for (const Row& row : rows) {
        EXPECT_EQ(board.put_Units(static_cast<LUMOTamberTemperatureUnitsEnum>(row.units)), 0);
        EXPECT_EQ(static_cast<int>(static_cast<LUMOTamberTemperatureUnitsEnum>(board.Units)),
                  row.units);
        double value = 0;
        EXPECT_EQ(board.get_BoardTemperature(value), 0);
        EXPECT_DOUBLE_EQ(value, row.expected) << "units " << row.units;
    }
}

TEST_P(CapTemperature, OneGroupReadPerCallAsksEachCardOnce)
{
    // Forgets the requests made during Initialize, so each card's count of 1 belongs to the single
    // call below.
    rig.pilk().resetCounters();
    double value = 0;
    rig.driver->BoardTemperature->get_BoardTemperature(value);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(countTarget(rig.pilk(), "/card/" + rig.httpDir(i) + "/common/temperature"), 1u);
}

TEST_P(CapTemperature, CardsMustAgreeOnARealReading)
{
    // `second` goes to the middle card and `all` to the others; an undefined `all` stands for
    // 25.0. So the rows give 25.0, 26.0, 25.0, then 25.0, 25, 25.0, where the numbers match but
    // the types do not, and last 25 on every card, where the cards agree but on no real number.
    struct Row
    {
        const char* name;
        pilk::Object second;
        pilk::Object all;
        int code;
    };
    const Row rows[] = {
        {"different readings", pilk::Object(26.0), pilk::Object(), kInconsistentSlots},
        {"a real and an integer", pilk::Object(25), pilk::Object(), kInconsistentSlots},
        {"integers everywhere", pilk::Object(25), pilk::Object(25), kInternalError},
    };
    for (const Row& row : rows) {
        // All three cards are written anew in each row, before the middle one is overridden, so no
        // value of the previous row stays behind.
        for (std::size_t i = 0; i < 3; ++i)
            setTemperature(i, row.all.type() == pilk::undefinedType ? pilk::Object(25.0) : row.all);
        setTemperature(1, row.second);
        double value = -1;
        EXPECT_EQ(
            outcomeOf([&] { rig.driver->BoardTemperature->get_BoardTemperature(value); }).code,
            row.code)
            << row.name;
        // A failed read leaves the caller's variable alone.
        EXPECT_EQ(value, -1) << row.name;
    }
}

TEST_P(CapTemperature, AMissingKeyIsAnUnsupportedProperty)
{
    struct Row
    {
        // Entry i is the status of card i; cards past the end of the list answer normally. In the
        // last row card 0 gives 500, card 1 gives 404 and card 2 its reading.
        std::vector<int> statuses;
        int http; // the code over HTTP
        int dds;  // the code over DDS
    };
    // A lone 404 or 405 means the cards lack the key over either transport.
    // Beyond that HTTP reports every failing status of the group read
    // together, DDS the first failing card in card order; a status that is
    // no driver code is a network error either way (never a positive code,
    // which would read as a warning).
    const Row rows[] = {{{404}, kPropertyNotSupported, kPropertyNotSupported},
                        {{405}, kPropertyNotSupported, kPropertyNotSupported},
                        {{500, 404}, kNetworkError, kNetworkError}};
    for (const Row& row : rows) {
        // Faults stay set until cleared, so each row starts from cards that all answer.
        rig.pilk().clearFaults();
        for (std::size_t i = 0; i < row.statuses.size(); ++i)
            rig.pilk().setFault(rig.httpDir(i), "common/temperature", row.statuses[i]);
        double value = 0;
        const Outcome out =
            outcomeOf([&] { rig.driver->BoardTemperature->get_BoardTemperature(value); });
        EXPECT_EQ(out.code, GetParam() == Transport::Http ? row.http : row.dds)
            << row.statuses.size();
    }
}

class CapTemperatureMixed : public OverEachTransport
{
};
TAMBER_OVER_EACH_TRANSPORT(CapTemperatureMixed);

TEST_P(CapTemperatureMixed, AZkpCardHasNoBoardTemperature)
{
    Rig rig({{"slot1_1", 1}}, {3}, GetParam());
    sim::addPilkCardInfo(rig.params(), "slot1_1");
    rig.initialize();
    rig.pilk().resetCounters();
    double value = -1;
    const Outcome out =
        outcomeOf([&] { rig.driver->BoardTemperature->get_BoardTemperature(value); });
    EXPECT_EQ(out.code, kPropertyNotSupported);
    EXPECT_EQ(out.message,
              "Does not support this class-compliant feature: property BoardTemperature");
    // The pilk card's reading was already fetched when the ZKP card ended the call, but no partial
    // result is handed out.
    EXPECT_EQ(value, -1);
    // The pilk card before it was read all the same.
    EXPECT_EQ(countTarget(rig.pilk(), "common/temperature"), 1u);
}

TEST(CapTemperatureUnits, UnitsNeedAnInitializedDriverAndSurviveClose)
{
    Rig rig({{"slot1_1", 1}}, {});
    sim::addPilkCardInfo(rig.http(), "slot1_1");
    // The same reference is used before Initialize, after Close and after the second Initialize.
    LibTamberBoardTemperature& board = *rig.driver->BoardTemperature;
    EXPECT_EQ(outcomeOf([&] { board.put_Units(LUMOTamberTemperatureUnitsKelvin); }).code,
              kNotInitialized);
    rig.initialize();
    // Celsius, not the 2 of Kelvin: the refused put above left nothing behind.
    EXPECT_EQ(static_cast<int>(static_cast<LUMOTamberTemperatureUnitsEnum>(board.Units)), 0);
    board.put_Units(LUMOTamberTemperatureUnitsFahrenheit);
    rig.driver->Close();
    // The reset Initialize is asked for runs before the driver counts as
    // initialized: the host's unit stays.
    rig.initialize(true);
    EXPECT_EQ(static_cast<int>(static_cast<LUMOTamberTemperatureUnitsEnum>(board.Units)), 1);
    // A Reset of the running driver brings Celsius back.
    rig.driver->Utility->Reset();
    EXPECT_EQ(static_cast<int>(static_cast<LUMOTamberTemperatureUnitsEnum>(board.Units)), 0);
}

} // namespace
