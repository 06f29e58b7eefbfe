// The driver's identity and platform data: constant texts, the per-card
// result texts of pilk and ZKP cards, serial numbers, hardware revisions and
// the call log opened and closed at run time.

#include "driverRig.h"

#include "connections/impInherentClient.h"
#include "connections/zkp/wire.h"
#include "sim/httpCardInfo.h"

#include <functional>

using namespace drvtest;

namespace {

// Requests of one opcode the ZKP chassis received, with their units.
std::vector<int> unitsAsked(const sim::ZkpChassis& chassis, std::uint32_t opcode)
{
    // Keeps the order of arrival and any repeats, so comparing with {3, 5} checks at once which
    // units were asked, in what order and how often.
    std::vector<int> units;
    for (const sim::ZkpRequest& request : chassis.requests())
        if (request.opcode == opcode)
            units.push_back(request.unit);
    return units;
}

// Pilk cards slot1_1 and slot1_2 (ids 101, 102), each with the given info.
void addInfo(Rig& rig, std::size_t cards, const std::vector<sim::PilkCardInfo>& infos)
{
    // Cards without an entry in infos get the default info, so an empty list means defaults for
    // all of them. The tests call this before Initialize.
    for (std::size_t i = 0; i < cards; ++i)
        sim::addPilkCardInfo(rig.params(), rig.httpDir(i),
                             i < infos.size() ? infos[i] : sim::PilkCardInfo());
}

// Identity and platform texts of pilk cards, over each transport.
class PilkIdentity : public OverEachTransport
{
};
TAMBER_OVER_EACH_TRANSPORT(PilkIdentity);

// Sets only the two values the tests tell cards apart by; the rest keeps the defaults. Tests that
// do not look at serials leave "SN".
sim::PilkCardInfo withModel(const std::string& model, const std::string& serial = "SN")
{
    sim::PilkCardInfo info;
    info.model = model;
    info.serial = serial;
    return info;
}

// The card id (member name) of the card at position i of the card list.
std::string cardId(Rig& rig, std::size_t i)
{
    // Pilk cards come before ZKP cards in the list: with one pilk card, position 1 is the first
    // ZKP card. A position past the end makes at() throw.
    ClientManager* manager = rig.imp()->clientManager;
    return std::to_string(manager->resourceFor(manager->cardPaths().at(i)).id);
}

TEST(CapIdentity, DriverTextsAreTheDriversOwnBeforeAnyCard)
{
    // No cards and no Initialize: the texts below must come from the driver itself, while the
    // instrument model, which depends on the cards, is refused.
    Rig rig({}, {});
    lumoInherentCapabilityIdentity& id = *rig.driver->Identity;
    struct Row
    {
        // A reference to the property object; the text is read only when the loop converts it to a
        // string.
        PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly>& member;
        const char* text;
    };
    const Row rows[] = {
        {id.Description, "Software driver to interface with QXV Instruments Tamber instruments"},
        {id.Identifier, "LUMOTamber"},
        {id.Revision, "4.3.0"},
        {id.Vendor, "QXV Instruments Corporation"},
        {id.SupportedInstrumentModels,
         "zk3850-5310, PLQ-2611, PLQ-2612, PLQ-2613, PLQ-2614, PLQ-2621, PLQ-2622, PLQ-2623"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(static_cast<std::string>(row.member), row.text);
    // A marker used throughout these tests: if it is still there after a failed call, the call did
    // not write to the caller's string.
    std::string text = "kept";
    EXPECT_EQ(outcomeOf([&] { id.get_InstrumentModel(text); }).code, kNotInitialized);
    EXPECT_EQ(text, "kept");
}

TEST_P(PilkIdentity, PilkCardsAnswerPerCardOnOneLine)
{
    Rig rig({{"slot1_1", 1}, {"slot1_2", 1}}, {}, GetParam());
    addInfo(rig, 2, {withModel("PLQ-2611"), withModel("PLQ-2612")});
    rig.initialize();
    std::string text;
    EXPECT_EQ(rig.driver->Identity->get_InstrumentModel(text), 0);
    // One member per card in card order, named by the card's id.
    EXPECT_EQ(text, R"({"101": "PLQ-2611", "102": "PLQ-2612"})");
}

TEST(CapIdentity, ZkpCardsAloneGetTheDriversPlainTextsWithoutTraffic)
{
    Rig rig({}, {3, 5});
    rig.initialize();
    // Emptied after Initialize, so the empty log at the end shows that neither query sent
    // anything.
    rig.zkp().clearRequests();
    std::string manufacturer;
    std::string model;
    EXPECT_EQ(rig.driver->Identity->get_InstrumentManufacturer(manufacturer), 0);
    EXPECT_EQ(rig.driver->Identity->get_InstrumentModel(model), 0);
    // Without a pilk card the answer is the bare text, with no braces or card ids, even though
    // there are two cards.
    EXPECT_EQ(manufacturer, "QXV Instruments Corporation");
    EXPECT_EQ(model, "zk3850-5310");
    EXPECT_TRUE(rig.zkp().requests().empty());
}

TEST_P(PilkIdentity, MixedCardsListPilkCardsFirstThenZkpCards)
{
    Rig rig({{"slot1_1", 1}}, {5}, GetParam());
    addInfo(rig, 1, {withModel("PLQ-2621")});
    // Differs from the driver's own "zk3850-5310", so finding it in the answer proves that the
    // card was asked this time.
    rig.zkp().updateCard(5, [](sim::ZkpCardState& card) { card.model = "zk3850-5310 rev B"; });
    rig.initialize();
    const std::string zkp = cardId(rig, 1);

    std::string text;
    rig.driver->Identity->get_InstrumentManufacturer(text);
    // The first raw string ends with the quote that opens the id, and the next begins with the
    // quote that closes it, so the id lands between them as a member name.
    EXPECT_EQ(text, R"({"101": "QXV Instruments Corporation", ")" + zkp +
                        R"(": "QXV Instruments Corporation"})");
    rig.driver->Identity->get_InstrumentModel(text);
    // The same string served the manufacturer query; the new answer replaces it and is not
    // appended.
    EXPECT_EQ(text, R"({"101": "PLQ-2621", ")" + zkp + R"(": "zk3850-5310 rev B"})");
}

TEST(CapIdentity, FirmwareComesFromTheChassisControllerPlainForOneZkpCard)
{
    Rig rig({}, {3});
    rig.zkp().setFirmwareRevision("2.7.1");
    rig.initialize();
    rig.zkp().clearRequests();
    std::string text;
    EXPECT_EQ(rig.driver->Identity->get_InstrumentFirmwareRevision(text), 0);
    EXPECT_EQ(text, "2.7.1");
    // Unit 0 is the chassis controller. The card in slot 3 is not asked, though the answer is
    // given on its behalf.
    EXPECT_EQ(unitsAsked(rig.zkp(), zkwire::op::kFirmwareRevision), std::vector<int>{0});
}

TEST_P(PilkIdentity, FirmwareOfSeveralCardsIsPerCard)
{
    Rig rig({{"slot1_1", 1}}, {3, 5}, GetParam());
    addInfo(rig, 1, {});
    rig.zkp().setFirmwareRevision("2.7.1");
    rig.initialize();
    rig.zkp().clearRequests();
    auto id = [&](std::size_t i) { return cardId(rig, i); };
    std::string text;
    EXPECT_EQ(rig.driver->Identity->get_InstrumentFirmwareRevision(text), 0);
    // The pilk card reports its own revision, the 1.0.0 of the default info, while both ZKP cards
    // repeat their chassis's.
    EXPECT_EQ(text,
              R"({"101": "1.0.0", ")" + id(1) + R"(": "2.7.1", ")" + id(2) + R"(": "2.7.1"})");
    // Both cards sit in one chassis: its controller is asked once per card.
    EXPECT_EQ(unitsAsked(rig.zkp(), zkwire::op::kFirmwareRevision), (std::vector<int>{0, 0}));
}

TEST(CapIdentity, AFailingZkpCardIsRaisedAfterEveryCardWasAsked)
{
    Rig rig({{"slot1_1", 1}}, {3, 5});
    addInfo(rig, 1, {withModel("PLQ-2611")});
    rig.initialize();
    // The fault is on the first ZKP card, so a request to card 5 shows that the walk goes on after
    // a failure.
    rig.zkp().injectFault(statusFault(zkwire::op::kModelSerial, 3, code(0x80028013U)));
    rig.zkp().clearRequests();

    std::string text;
    const Outcome out = outcomeOf([&] { rig.driver->Identity->get_InstrumentModel(text); });
    EXPECT_EQ(out.code, code(0x80028013U));
    EXPECT_EQ(unitsAsked(rig.zkp(), zkwire::op::kModelSerial), (std::vector<int>{3, 5}));
    // The text is handed out before the failure is raised.
    const std::string zkp5 = cardId(rig, 2);
    // Card 3 is left out altogether instead of appearing with an empty text; the cards that
    // answered keep their members.
    EXPECT_EQ(text, R"({"101": "PLQ-2611", ")" + zkp5 + R"(": "zk3850-5310"})");
}

// Every ZKP card is asked and the last failure raised, but a warning on a
// later card does not take an earlier card's error's place: a host that
// lets warnings pass would take an answer that lacks the first card.
TEST(CapIdentity, AWarningOfALaterZkpCardDoesNotHideAnErrorOfAnEarlierOne)
{
    // The error has its top bit set and is negative as a 32-bit integer; the warning is positive.
    // That sign is what separates the two.
    const std::int32_t kError = code(0x80028013U);
    const std::int32_t kWarning = 0x00040001;
    struct Query
    {
        const char* name;
        std::uint32_t opcode;
        // For the firmware revision both entries are 0, since both requests go to the controller.
        // The two faults then differ only in the order in which they are used up.
        std::vector<int> units;  // asked for cards 3 and 5, in turn
        std::function<int(LibTamber&, std::string&)> run;
    };
    const Query queries[] = {
        {"model", zkwire::op::kModelSerial, {3, 5},
         [](LibTamber& d, std::string& t) { return d.Identity->get_InstrumentModel(t); }},
        // The chassis controller answers for each of its cards.
        {"firmware revision", zkwire::op::kFirmwareRevision, {0, 0},
         [](LibTamber& d, std::string& t) {
             return d.Identity->get_InstrumentFirmwareRevision(t);
         }},
        {"serial number", zkwire::op::kModelSerial, {3, 5},
         [](LibTamber& d, std::string& t) { return d.Platform->get_SerialNumber(t); }},
    };
    // Row one fails if the last failure simply wins, row two if the first one does. Row three
    // shows that a card that succeeds does not wipe out the warning before it.
    const struct
    {
        std::int32_t card3, card5, raised;
    } rows[] = {
        {kError, kWarning, kError},
        {kWarning, kError, kError},
        {kWarning, 0, kWarning},
    };
    for (const Query& query : queries) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(query.name) + ": " + std::to_string(row.card3) + ", " +
                         std::to_string(row.card5));
            // A new rig for each query and row, so no fault or answer carries over into the next
            // combination.
            Rig rig({{"slot1_1", 1}}, {3, 5});
            // The pilk card answers properly, so the code that is raised can only come from the
            // ZKP cards.
            addInfo(rig, 1, {withModel("PLQ-2611")});
            rig.initialize();
            // Each fault answers one request, the first card's before the
            // second's; a card without failure gets its reply on time.
            const std::int32_t statuses[] = {row.card3, row.card5};
            for (std::size_t card = 0; card < 2; ++card) {
                sim::ZkpFault fault = statusFault(query.opcode, query.units[card], statuses[card]);
                // Status 0 means the card should succeed. Its entry stays in the queue as a Delay
                // instead of a status, so there is still one fault per request.
                if (statuses[card] == 0)
                    fault.kind = sim::ZkpFaultKind::Delay;
                rig.zkp().injectFault(fault);
            }
            rig.zkp().clearRequests();
            std::string text;
            EXPECT_EQ(outcomeOf([&] { query.run(*rig.driver, text); }).code, row.raised);
            // Both cards are asked in every row, also after an error on the first.
            EXPECT_EQ(unitsAsked(rig.zkp(), query.opcode), query.units);
        }
    }
}

TEST_P(PilkIdentity, PilkAnswersThatCannotBeMembersOrReadsThatFail)
{
    Rig rig({{"slot1_1", 1}}, {}, GetParam());
    addInfo(rig, 1, {});
    rig.initialize();
    // The read itself succeeds, but a number is no text and cannot become a member, which counts
    // as an inconsistency between slots and not as a network failure.
    rig.params().setParam("slot1_1", "common/vendor", pilk::Object(12));
    rig.pilk().setFault("slot1_1", "common/model", 404);

    std::string text = "kept";
    const Outcome number =
        outcomeOf([&] { rig.driver->Identity->get_InstrumentManufacturer(text); });
    EXPECT_EQ(number.code, kInconsistentSlots);
    EXPECT_EQ(number.message, "Virtual instrument not consistent across slots.");
    // Identity queries report a missing key as a network failure, not as an
    // unsupported property.
    EXPECT_EQ(outcomeOf([&] { rig.driver->Identity->get_InstrumentModel(text); }).code,
              kNetworkError);
    // Covers both calls. Here nothing is handed out, unlike a failing ZKP card, where the other
    // cards' answer still arrives.
    EXPECT_EQ(text, "kept");
}

// ---- platform --------------------------------------------------------------

TEST_P(PilkIdentity, SerialNumbersJoinPilkCardsThenZkpCards)
{
    struct Row
    {
        const char* name;
        // The lengths of the two lists also decide how many cards of each kind the row's rig gets.
        std::vector<std::string> pilkSerials;
        std::vector<std::string> zkpSerials;
        const char* expected;
    };
    // In the third row the comma depends on a card having come before, not on its text: "" and
    // "B2" give ",B2". The last row shows that ZKP serials are read from the cards and joined,
    // even without a pilk card.
    const Row rows[] = {
        {"two pilk cards", {"A1", "B2"}, {}, "A1,B2"},
        {"pilk and ZKP", {"A1"}, {"Z9"}, "A1,Z9"},
        {"an empty first pilk serial keeps its comma", {"", "B2"}, {}, ",B2"},
        {"ZKP cards only", {}, {"Z1", "Z2"}, "Z1,Z2"},
    };
    for (const Row& row : rows) {
        std::vector<HttpCard> http;
        // Pilk cards become slot1_1, slot1_2 and so on; the ZKP cards take chassis slots from 3
        // upwards.
        for (std::size_t i = 0; i < row.pilkSerials.size(); ++i)
            http.push_back({"slot1_" + std::to_string(i + 1), 1});
        std::vector<int> slots;
        for (std::size_t i = 0; i < row.zkpSerials.size(); ++i)
            slots.push_back(static_cast<int>(3 + i));
        Rig rig(http, slots, GetParam());
        for (std::size_t i = 0; i < row.pilkSerials.size(); ++i)
            sim::addPilkCardInfo(rig.params(), rig.httpDir(i),
                                 withModel("PLQ-2611", row.pilkSerials[i]));
        for (std::size_t i = 0; i < row.zkpSerials.size(); ++i)
            rig.zkp().updateCard(slots[i],
                                 [&](sim::ZkpCardState& card) { card.serial = row.zkpSerials[i]; });
        rig.initialize();
        std::string text;
        EXPECT_EQ(rig.driver->Platform->get_SerialNumber(text), 0) << row.name;
        EXPECT_EQ(text, row.expected) << row.name;
    }
}

TEST_P(PilkIdentity, SerialNumberFailures)
{
    Rig rig({{"slot1_1", 1}}, {3, 5}, GetParam());
    addInfo(rig, 1, {});
    rig.initialize();
    std::string text = "kept";

    rig.pilk().setFault("slot1_1", "common/serial", 404);
    const Outcome absent = outcomeOf([&] { rig.driver->Platform->get_SerialNumber(text); });
    // The same 404 on the model key is reported as a network error by the identity query; the
    // serial number treats it as a property the card does not have.
    EXPECT_EQ(absent.code, kPropertyNotSupported);
    EXPECT_EQ(absent.message,
              "Does not support this class-compliant feature: property SerialNumber");
    // With the pilk fault still set, the next call would report that failure again and not the one
    // of the ZKP card.
    rig.pilk().clearFaults();

    rig.zkp().injectFault(statusFault(zkwire::op::kModelSerial, 3, code(0x80028013U)));
    rig.zkp().clearRequests();
    EXPECT_EQ(outcomeOf([&] { rig.driver->Platform->get_SerialNumber(text); }).code,
              code(0x80028013U));
    // Every ZKP card is asked before the failure is raised.
    EXPECT_EQ(unitsAsked(rig.zkp(), zkwire::op::kModelSerial), (std::vector<int>{3, 5}));
    // Neither failure hands out a partial list, although in the second case the pilk card and card
    // 5 had answered.
    EXPECT_EQ(text, "kept");
}

TEST_P(PilkIdentity, HardwareRevisionsAreTextsOrObjectsPerCard)
{
    Rig rig({{"slot1_1", 1}}, {5}, GetParam());
    sim::PilkCardInfo info;
    // Starts from an undefined value, which the named parts below turn into an object. They are
    // added as pcb, then assembly, but the answer lists them in name order, assembly first.
    info.hardwareRevision = pilk::Object();
    info.hardwareRevision["pcb"] = pilk::Object("C");
    info.hardwareRevision["assembly"] = pilk::Object("7");
    addInfo(rig, 1, {info});
    rig.initialize();
    const std::string zkp = cardId(rig, 1);
    rig.zkp().clearRequests();

    std::string text;
    EXPECT_EQ(rig.driver->Platform->get_InstrumentHardwareRevision(text), 0);
    // A ZKP card gets a fixed text as its member, which is why no request may appear in the log.
    EXPECT_EQ(text, R"({"101": {"assembly": "7", "pcb": "C"}, ")" + zkp +
                        R"(": "Cannot query from instrument"})");
    EXPECT_TRUE(rig.zkp().requests().empty());

    text = "kept";
    // Caching is switched off before the stored value changes, so that the next call reads the new
    // value from the card. The 3 put there is neither a text nor an object.
    rig.driver->DriverOperation->put_Cache(false);
    rig.params().setParam("slot1_1", "common/hardware_revision", pilk::Object(3));
    EXPECT_EQ(outcomeOf([&] { rig.driver->Platform->get_InstrumentHardwareRevision(text); }).code,
              kInconsistentSlots);
    EXPECT_EQ(text, "kept");
}

TEST(CapPlatform, HardwareRevisionIsNotAskedWhileSimulating)
{
    Rig rig({}, {});
    // Calls the driver directly to pass the simulate option. The rig has no cards, so the answer
    // cannot come from one, and it is a plain text without card ids.
    rig.driver->Initialize("127.0.0.1::inst3", false, false, "simulate=true");
    std::string text;
    EXPECT_EQ(rig.driver->Platform->get_InstrumentHardwareRevision(text), 0);
    EXPECT_EQ(text, "Not available while simulating");
}

class CapLogFile : public ::testing::Test
{
protected:
    CapLogFile() : rig({}, {3}) {}
    // Runs after every test, whether or not the files were made; removing a missing file merely
    // returns an error, which is ignored. Tests in one process share the names, and some check
    // that a file does not exist, so a leftover would make them fail.
    ~CapLogFile() override
    {
        for (const std::string& file : {first, second})
            std::remove(file.c_str());
    }
    // A file that cannot be opened gives an empty text, just as an empty file does.
    std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Rig rig;
    // The process id keeps test processes that run at the same time from using each other's files.
    std::string first = "/tmp/tambercap" + std::to_string(::getpid()) + "a.log";
    std::string second = "/tmp/tambercap" + std::to_string(::getpid()) + "b.log";
};

TEST_F(CapLogFile, OpeningStartsTheFileWithItsOwnCallLine)
{
    LibTamberPlatform& platform = *rig.driver->Platform;
    EXPECT_EQ(outcomeOf([&] { platform.OpenLogFile(first, "w"); }).code, kNotInitialized);
    // The refusal comes before the file is touched: not even an empty one is created.
    EXPECT_FALSE(std::ifstream(first).good());

    rig.driver->Initialize(rig.resource(), false, false);
    EXPECT_EQ(platform.OpenLogFile(first, "a"), 0);
    bool initialized = false;
    // An ordinary call between opening and closing, so the log has an entry of its own to be found
    // below.
    rig.driver->get_Initialized(initialized);
    EXPECT_EQ(platform.CloseLogFile(), 0);
    const std::string text = read(first);
    // Without a line break find gives npos, and substr then takes the whole text.
    const std::string firstLine = text.substr(0, text.find('\n'));
    const std::string opening = "  OpenLogFile    fileName = " + first + ", accessMode = a";
    // Searching backwards from position 0 can only match at the start, so 0 means the line begins
    // with this text. What stands between this and the tail checked below is left open.
    EXPECT_EQ(firstLine.rfind("Function call:  ", 0), 0u);
    // Must stop the test: with a shorter line the unsigned subtraction below would wrap round and
    // substr would throw.
    ASSERT_GT(firstLine.size(), opening.size());
    EXPECT_EQ(firstLine.substr(firstLine.size() - opening.size()), opening);
    EXPECT_NE(text.find("get_Initialized"), std::string::npos);
    EXPECT_NE(text.find("CloseLogFile"), std::string::npos);
}

TEST_F(CapLogFile, RefusedOpensLeaveNoCallLine)
{
    rig.driver->Initialize(rig.resource(), false, false);
    LibTamberPlatform& platform = *rig.driver->Platform;
    const Outcome mode = outcomeOf([&] { platform.OpenLogFile(first, "x"); });
    EXPECT_EQ(mode.code, code(0x80044053U));
    // An unknown access mode is refused before any file is created.
    EXPECT_FALSE(std::ifstream(first).good());

    // An assertion, because the second open below is only refused while this log is open.
    ASSERT_EQ(platform.OpenLogFile(first, "w"), 0);
    const Outcome again = outcomeOf([&] { platform.OpenLogFile(second, "w"); });
    EXPECT_EQ(again.code, code(0x80044052U));
    EXPECT_FALSE(std::ifstream(second).good());
    platform.CloseLogFile();
    const std::string text = read(first);
    // The error of the refused open goes to the log that is already open, but the call line with
    // the second file's name does not.
    EXPECT_NE(text.find("Error:  Log file already open."), std::string::npos);
    EXPECT_EQ(text.find("fileName = " + second), std::string::npos);
    // Closing with no log open is no failure.
    EXPECT_EQ(platform.CloseLogFile(), 0);
}

TEST_F(CapLogFile, ClosingAnUninitializedDriversLogIsRefusedAndKeepsItOpen)
{
    rig.driver->Initialize(rig.resource(), false, false);
    ASSERT_EQ(rig.driver->Platform->OpenLogFile(first, "w"), 0);
    rig.driver->Close();
    // Close closed the log: open it again on the closed driver through the
    // framework, then ask the platform to close it.
    rig.imp()->logger.openFile(first, "a");
    // The log is open but the driver is not initialized, and the missing initialization decides:
    // the call is refused and the log stays on.
    EXPECT_EQ(outcomeOf([&] { rig.driver->Platform->CloseLogFile(); }).code, kNotInitialized);
    EXPECT_TRUE(rig.imp()->logger.isLoggingOn());
    // The platform refuses to close it, so the logger is closed directly, before the file is read.
    rig.imp()->logger.closeFile();
    const std::string text = read(first);
    // Unlike a refused OpenLogFile, the refused close leaves its name in the log, along with the
    // error text.
    EXPECT_NE(text.find("CloseLogFile"), std::string::npos);
    EXPECT_NE(text.find("Error:  A connection to the instrument has not been established."),
              std::string::npos);
}

} // namespace
