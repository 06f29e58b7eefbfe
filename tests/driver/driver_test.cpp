// The driver object's life (create, Initialize, Close, re-Initialize,
// delete), its card records, the channel collection, and the shared card
// walk with its loops and its mapping of failures, against simulated cards.

#include "driverRig.h"

#include "connections/impInherentClient.h"
#include "framework/interfaceWrapper.h"

#include <gmock/gmock.h>

using namespace drvtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Opcode on which the open faults below are matched. With unit 5 it fails the opening of the card
// in slot 5 while slot 3 still opens.
constexpr int kOpenCard = 0x7FFF0001;

} // namespace

// Before Initialize the state query still answers, while the channel collection throws
// kNotInitialized even for a plain count.
TEST(DriverLife, NewDriverIsNotInitializedAndRefusesCardOperations)
{
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    // Starts as true so that the check below proves get_Initialized wrote false, rather than
    // finding a value nobody touched.
    bool initialized = true;
    EXPECT_EQ(driver->get_Initialized(initialized), 0);
    EXPECT_FALSE(initialized);
    EXPECT_FALSE(static_cast<bool>(driver->Initialized));
    // The refusal has to come before the output is written, so -1 must survive the failed call.
    int count = -1;
    Outcome out = outcomeOf([&] { driver->Channels->get_Count(count); });
    EXPECT_EQ(out.code, kNotInitialized);
    EXPECT_EQ(count, -1);
    out = outcomeOf([&] { driver->Channels->get_Item("CH1"); });
    EXPECT_EQ(out.code, kNotInitialized);
    EXPECT_EQ(static_cast<ImpTamber*>(driver.get())->getInterfaces(),
              (std::vector<std::string>{"tamber", "Variable Resistance", "7"}));
}

// A bad key inside DriverSetup must end Initialize with the key named in the message and leave the
// driver uninitialized. No chassis is started for this test.
TEST(DriverLife, UnknownDriverSetupKeyFailsInitialize)
{
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    // outcomeOf catches LUMOException and nothing else. An exception of another type passes
    // through it and fails the test.
    Outcome out = outcomeOf(
        [&] { driver->Initialize("127.0.0.1::inst3", false, false, "DriverSetup=frobnicate=1"); });
    EXPECT_EQ(out.code, kOptionNameUnknown);
    EXPECT_EQ(out.message, "The frobnicate name in the option string is unknown.");
    bool initialized = true;
    driver->get_Initialized(initialized);
    EXPECT_FALSE(initialized);
}

TEST(DriverLife, CardRecordsFollowTheCardList)
{
    // The two pilk cards take positions 0 and 1, and the ZKP card in slot 5 takes position 2.
    Rig rig({{"slot1_3", 1}, {"slot1_4", 1}}, {5});
    rig.initialize();
    const auto& cards = rig.imp()->tamberState->cards;
    // An ASSERT, because the loop and the handle checks below index both arrays and would run past
    // the end of a shorter list.
    ASSERT_EQ(cards.size(), 3U);
    // The expected slot is 100 times the one-based position plus a number for the place in the
    // chassis. Thus slot1_3 at position 0 gives 100 + 13 = 113, slot1_4 at position 1 gives 200 +
    // 14 = 214, and ZKP slot 5 at position 2 gives 300 + 5 = 305.
    struct Expected {
        std::string path;
        int index, slot, type;
    };
    const Expected expected[] = {
        {rig.http().cardPath("slot1_3") + "tamber/", 0, 113, clientData::kPilkCard},
        {rig.http().cardPath("slot1_4") + "tamber/", 1, 214, clientData::kPilkCard},
        {rig.zkp().address() + "/5/tamber/", 2, 305, clientData::kZkpCard},
    };
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i].path, expected[i].path) << i;
        EXPECT_EQ(cards[i].index, expected[i].index) << i;
        EXPECT_EQ(cards[i].slot, expected[i].slot) << i;
        EXPECT_EQ(cards[i].type, expected[i].type) << i;
    }
    // The handles of the pilk cards follow their list positions. For a ZKP card the handle is what
    // an exchange is opened with, as the walk tests below do.
    EXPECT_EQ(cards[0].handle, 0);
    EXPECT_EQ(cards[1].handle, 1);
    EXPECT_TRUE(rig.zkp().card(5).open);
}

// Close must both close the cards on the chassis and empty the driver's own list. If old records
// stayed, a second Initialize would number its cards from 4 instead of 0 and every channel name
// would shift.
TEST(DriverLife, CloseClosesZkpCardsAndReinitializeStartsAfresh)
{
    Rig rig({{"slot1_1", 2}}, {3, 5});
    rig.initialize();
    EXPECT_TRUE(rig.zkp().card(3).open);
    EXPECT_TRUE(rig.zkp().card(5).open);

    EXPECT_EQ(rig.driver->Close(), 0);
    EXPECT_FALSE(rig.zkp().card(3).open);
    EXPECT_FALSE(rig.zkp().card(5).open);
    EXPECT_EQ(rig.zkp().card(3).closeCount, 1);
    EXPECT_TRUE(rig.imp()->tamberState->cards.empty());

    // Calls Initialize directly instead of rig.initialize(), so this second session runs without
    // the option string and its log file. An HTTP rig needs no options to reach its controller.
    Outcome again = outcomeOf([&] { rig.driver->Initialize(rig.resource(), false, false); });
    ASSERT_FALSE(again.threw) << std::hex << again.code << " " << again.message;
    EXPECT_EQ(rig.imp()->tamberState->cards.size(), 3U);
    EXPECT_EQ(rig.imp()->tamberState->cards[0].index, 0);
    int count = 0;
    rig.driver->Channels->get_Count(count);
    // Two channels on the pilk card and one on each of the two ZKP cards: 2 + 1 + 1 = 4.
    EXPECT_EQ(count, 4);
    // CH201 is the first channel of the card at position 2. The pilk card is at 0 and slot 3 at 1,
    // so the write must arrive at slot 5.
    EXPECT_EQ(rig.channel("CH201")->put_Output(8.0), 0);
    EXPECT_EQ(rig.zkp().card(5).resistance, 8.0);
    // One open for each Initialize. A higher count would mean that a card was opened twice in one
    // session.
    EXPECT_EQ(rig.zkp().card(3).openCount, 2);
}

TEST(DriverLife, DeletingAnInitializedDriverClosesItsZkpCards)
{
    Rig rig({}, {3});
    rig.initialize();
    ASSERT_TRUE(rig.zkp().card(3).open);
    // Deletes the driver while the chassis still runs, so the close can reach the card and be
    // counted. The rig's destructor resets the same pointer again, which does nothing once it is
    // null.
    rig.driver.reset();
    EXPECT_FALSE(rig.zkp().card(3).open);
    EXPECT_EQ(rig.zkp().card(3).closeCount, 1);
}

// A card whose open is answered with a failure (its status, error or
// warning alike, or a reply without the status) ends Initialize with that
// code; the cards opened before it are closed again and a later Initialize
// works.
TEST(DriverLife, FailedCardOpenFailsInitializeCleanly)
{
    struct Case {
        sim::ZkpFault fault;
        int code;
    };
    // Built by hand because statusFault makes faults that carry a status, and this reply must
    // carry no payload at all.
    sim::ZkpFault noPayload;
    noPayload.kind = sim::ZkpFaultKind::NoPayload;
    noPayload.opcode = kOpenCard;
    noPayload.unit = 5;
    const Case cases[] = {
        {statusFault(kOpenCard, 5, code(0x80040123U)), code(0x80040123U)},
        {statusFault(kOpenCard, 5, 0x00010007), 0x00010007},
        {noPayload, kItemCountMismatch},
    };
    for (const Case& c : cases) {
        // A new rig for each case, so that the open and close counts start from zero and no fault
        // is left over from the case before.
        Rig rig({}, {3, 5});
        // Must come before initialize(), since that is the call that opens the cards.
        rig.zkp().injectFault(c.fault);
        Outcome out = outcomeOf([&] { rig.initialize(); });
        EXPECT_TRUE(out.threw);
        EXPECT_EQ(out.code, c.code);
        bool initialized = true;
        rig.driver->get_Initialized(initialized);
        EXPECT_FALSE(initialized);
        EXPECT_TRUE(rig.imp()->tamberState->cards.empty());
        EXPECT_FALSE(rig.zkp().card(3).open) << "the card opened first is closed again";
        EXPECT_EQ(rig.zkp().card(3).closeCount, 1);

        // The fault was used up by the first attempt, so the same resource string now opens both
        // cards. This also shows that the failed attempt left nothing behind that blocks a retry.
        rig.driver->Initialize(rig.resource(), false, false);
        EXPECT_TRUE(rig.zkp().card(5).open);
        int count = 0;
        rig.driver->Channels->get_Count(count);
        EXPECT_EQ(count, 2);
    }
}

TEST(DriverLife, ResetOnInitializeResetsTheCardsOnlyWhenAsked)
{
    // Both values are run, because a driver that reset on each Initialize would pass the true case
    // alone.
    for (bool reset : {false, true}) {
        Rig rig({}, {3});
        rig.initialize(reset);
        EXPECT_EQ(rig.zkp().card(3).resetCount, reset ? 1 : 0);
    }
}

// In simulation ZKP operations do nothing: every card opens, writes succeed,
// reads leave their output as it was and status flags read false.
TEST(DriverLife, SimulatedZkpCardsSucceedWithoutEffect)
{
    // No rig here: nothing is simulated on the network side, and Simulate=true has to be enough
    // for Initialize and the channel calls to succeed.
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    driver->Initialize("127.0.0.1::inst3", false, false, "Simulate=true");
    LibTamberChannel* ch = driver->Channels->get_Item("CH1");
    EXPECT_EQ(ch->put_Output(5.0), 0);
    // This start value, like those of on and mode below, must come back unchanged, which tells an
    // untouched output from one overwritten with a default.
    double r = 1.25;
    EXPECT_EQ(ch->get_Output(r), 0);
    EXPECT_EQ(r, 1.25);
    bool on = true;
    EXPECT_EQ(ch->get_Enabled(on), 0);
    EXPECT_TRUE(on);
    LUMOTamberSwitchModeEnum mode = LUMOTamberSwitchModeEnum(9);
    EXPECT_EQ(ch->get_SwitchMode(mode), 0);
    EXPECT_EQ(mode, 9);
    // Starts as true for the opposite reason: a status flag is written even in simulation, and
    // must turn false.
    bool flag = true;
    EXPECT_EQ(ch->get_OverCurrent(flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(driver->Close(), 0);
}

// A card that answers the set-up with a status from 201 to 399 asks for its
// error queue to be read: Initialize fails with the queued error, or with
// the instrument error when the queue turns out empty (never with code 0).
TEST(DriverLife, InstrumentErrorDuringSetupFailsInitializeWithTheCardsError)
{
    struct Case {
        int queued; // 0: the queue is empty
        int code;
        std::string message;
    };
    const Case cases[] = {
        {kInternalError, kInternalError, "An internal error has occurred: relay stuck."},
        {0, kInstrumentError,
         "Instrument error detected. Use ErrorQuery() to determine the error(s)."},
    };
    for (const Case& c : cases) {
        Rig rig({{"slot1_1", 2}}, {3});
        // Status 204 lies in the range that sends the driver to the error queue. It is set on the
        // channel count, which is read during set-up, so Initialize itself meets it.
        sim::HttpFault fault;
        fault.status = 204;
        rig.http().setFault("slot1_1", "tamber/channels_count", fault);
        // The count decides whether there is an error to fetch. The entry below is set in both
        // cases, but with a count of 0 its error_code is 0 too, and raising that would look like
        // success.
        rig.http().setParam("slot1_1", "common/error_queue/count", pilk::Object(c.queued ? 1 : 0));
        // The args of an entry supply the detail of the message: "relay stuck" appears after "An
        // internal error has occurred: " in the expected text.
        pilk::Object args;
        args.length(1);
        args[0u] = pilk::Object("relay stuck");
        pilk::Object entry;
        entry.insert("error_code", pilk::Object(c.queued));
        entry.insert("args", args);
        rig.http().setParam("slot1_1", "common/error_queue/next_entry", entry);

        Outcome out = outcomeOf([&] { rig.initialize(); });
        EXPECT_EQ(out.code, c.code);
        EXPECT_EQ(out.message, c.message);
        EXPECT_TRUE(rig.imp()->tamberState->cards.empty());
        EXPECT_FALSE(rig.zkp().card(3).open);
    }
}

// ---- channel collection -------------------------------------------------------

class Collection : public ::testing::Test
{
protected:
    // A pilk card with 3 channels, one with none, then a ZKP card.
    Collection() : rig({{"slot1_1", 3}, {"slot1_2", 0}}, {4}) {}
    // Initializes here rather than in the constructor, so the rig is complete first and an
    // exception is reported against the running test.
    void SetUp() override { rig.initialize(); }
    Rig rig;
};

// The card without channels still takes position 1, so the names jump from CH3 to CH201 and no
// CH101 exists. Positions passed to get_Name run on without a gap: position 4 is CH201.
TEST_F(Collection, CountsAndNamesByPosition)
{
    LibTamberChannels* channels = rig.driver->Channels;
    EXPECT_EQ(static_cast<int>(channels->Count), 4);
    const char* names[] = {"CH1", "CH2", "CH3", "CH201"};
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(channels->get_Name(i), names[i - 1]);
    EXPECT_EQ(channels->Name[4], "CH201");

    auto* imp = static_cast<ImpTamberChannels*>(channels);
    // channelNumber counts from 0 within each card, so the ZKP channel at position 4 has number 0
    // again.
    std::vector<int> numbers;
    for (auto* ch : imp->channels)
        numbers.push_back(ch->channelNumber);
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 0}));
}

TEST_F(Collection, NameOutsideTheRangeIsAnInvalidValue)
{
    // Positions are one-based and there are four channels, so 0 and 5 are the nearest values
    // outside the range.
    for (int index : {0, 5, -1}) {
        Outcome out = outcomeOf([&] { rig.driver->Channels->get_Name(index); });
        EXPECT_EQ(out.code, kInvalidValue) << index;
        EXPECT_EQ(out.message, "Invalid value (" + std::to_string(index) +
                                   ") for method get_Name, parameter index.");
    }
    // The call log records the argument of a call even when the call is refused.
    EXPECT_THAT(rig.callLog(), HasSubstr("get_Name    index = 5"));
}

TEST_F(Collection, ItemIgnoresLetterCaseAndRefusesUnknownNames)
{
    LibTamberChannels* channels = rig.driver->Channels;
    // Compares pointers: both spellings must yield the same channel object, not an equal copy.
    EXPECT_EQ(channels->get_Item("ch201"), channels->get_Item("CH201"));
    EXPECT_EQ(channels->Item["Ch2"], channels->get_Item("CH2"));
    // CH101 would belong to the card without channels and CH4 lies past the last channel of the
    // first card. The names with spaces show that nothing is trimmed.
    for (const char* name : {"CH101", "CH4", "", "CH 1", "CH1 "}) {
        Outcome out = outcomeOf([&] { channels->get_Item(name); });
        EXPECT_EQ(out.code, kUnknownName) << name;
        EXPECT_EQ(out.message, "Unknown name in selector.") << name;
    }
    EXPECT_THAT(rig.callLog(), HasSubstr("get_Item    ChannelName = CH4"));
}

// The lookups hand back what they found even while a worker thread's error
// waits; the count reports that error after its work.
TEST_F(Collection, LookupsDoNotReportQueuedErrors)
{
    // The queued code is not the one that surfaces: 0x80044000 goes in and get_Count raises
    // 0x80044011.
    rig.imp()->errorManager.queueAsyncError(code(0x80044000U), "worker");
    EXPECT_NE(rig.driver->Channels->get_Item("CH1"), nullptr);
    EXPECT_EQ(rig.driver->Channels->get_Name(1), "CH1");
    int count = 0;
    Outcome out = outcomeOf([&] { rig.driver->Channels->get_Count(count); });
    EXPECT_EQ(out.code, code(0x80044011U));
    // The count is filled in although the call threw, because the queued error is raised after the
    // work is done. That it was still there to raise also proves that the two lookups left it in
    // the queue.
    EXPECT_EQ(count, 4);
}

TEST(CollectionFailure, UnreadableChannelCountFailsInitialize)
{
    Rig rig({{"slot1_1", 2}}, {3});
    // Replaces the integer count with a floating-point 2.0. The value would fit, but the type is
    // wrong, and the driver must not convert it silently.
    rig.http().setParam("slot1_1", "tamber/channels_count", pilk::Object(2.0));
    Outcome out = outcomeOf([&] { rig.initialize(); });
    EXPECT_EQ(out.code, kInternalError);
    EXPECT_TRUE(rig.imp()->tamberState->cards.empty());
    EXPECT_TRUE(static_cast<ImpTamberChannels*>(rig.driver->Channels)->channels.empty());
    EXPECT_FALSE(rig.zkp().card(3).open) << "cleanUp closes what init opened";
}

// Channel names leave room for 100 channels per card: a card reporting more,
// or a negative count, fails Initialize naming the card and the count before
// anything is sized from it; 0 and 100 are accepted.
TEST(CollectionFailure, ChannelCountsOutsideZeroTo100FailInitialize)
{
    // The two largest magnitudes catch a count cut to 32 bits before the range check: 2^32 + 2
    // would become 2 and -2^32 would become 0, both of which look valid. The message must also
    // show the full number.
    struct Case {
        long long count;
        bool accepted;
    } cases[] = {{0, true},          {100, true},          {101, false},
                 {-1, false},         {2147483647, false},  {(1LL << 32) + 2, false},
                 {-(1LL << 32), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Rig rig({{"slot1_1", 2}}, {});
        rig.http().setParam("slot1_1", "tamber/channels_count", pilk::Object(c.count));
        Outcome out = outcomeOf([&] { rig.initialize(); });
        if (c.accepted) {
            EXPECT_FALSE(out.threw) << out.message;
            int count = -1;
            rig.driver->Channels->get_Count(count);
            EXPECT_EQ(count, c.count);
            continue;
        }
        EXPECT_EQ(out.code, kInternalError);
        EXPECT_EQ(out.message, "An internal error has occurred: card " +
                                   rig.http().cardPath("slot1_1") + "tamber/ reports " +
                                   std::to_string(c.count) + " channels; a card has 0 to 100.");
        EXPECT_TRUE(static_cast<ImpTamberChannels*>(rig.driver->Channels)->channels.empty());
    }
}

// ---- mapping of card failures ----------------------------------------------------

class Mapping : public ::testing::Test
{
protected:
    // CH1 is the pilk channel and CH101 the ZKP one, so a test picks the transport by the channel
    // name.
    Mapping() : rig({{"slot1_1", 1}}, {3}) {}
    void SetUp() override { rig.initialize(); }
    Rig rig;
};

TEST_F(Mapping, PilkFailuresBecomeDriverCodes)
{
    // message is compared as a prefix, since a network error goes on with details that are not
    // fixed here. logged tells whether the call log gets an error line: status 204 raises an error
    // without one.
    struct Case {
        const char* name;
        int httpStatus;
        int code;
        std::string message;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"404 alone", 404, kPropertyNotSupported,
         "Does not support this class-compliant feature: property SwitchMode", true},
        {"405 alone", 405, kPropertyNotSupported,
         "Does not support this class-compliant feature: property SwitchMode", true},
        {"204", 204, kInstrumentError,
         "Instrument error detected. Use ErrorQuery() to determine the error(s).", false},
        {"500", 500, kNetworkError, "A network error has occurred: ", true},
    };
    const std::string path = sim::tamberChannelPath("CH1", "switch_mode");
    LibTamberChannel* ch = rig.channel("CH1");
    for (const Case& c : cases) {
        sim::HttpFault fault;
        fault.status = c.httpStatus;
        rig.http().setFault("slot1_1", path, fault);
        LUMOTamberSwitchModeEnum mode{};
        // The log grows across the cases, so only the text added by this call is searched. An
        // error line from an earlier row would otherwise satisfy the check, or break the 204 row.
        std::string before = rig.callLog();
        Outcome out = outcomeOf([&] { ch->get_SwitchMode(mode); });
        std::string lines = rig.callLog().substr(before.size());
        EXPECT_EQ(out.code, c.code) << c.name;
        EXPECT_EQ(out.message.substr(0, c.message.size()), c.message) << c.name;
        if (c.logged)
            EXPECT_THAT(lines, HasSubstr("Error:  " + out.message)) << c.name;
        else
            EXPECT_THAT(lines, Not(HasSubstr("Error:  "))) << c.name;
        // An HTTP fault is cleared explicitly, unlike the one-time ZKP faults, so that it cannot
        // reach into the next case.
        rig.http().clearFaults();
    }
}

TEST_F(Mapping, WrongValueTypeIsAnInternalError)
{
    // An integer 5 where the driver reads a floating-point resistance. It is refused rather than
    // converted, and the caller's 3.0 stays.
    rig.http().setParam("slot1_1", sim::tamberChannelPath("CH1", "resistance"), pilk::Object(5));
    double r = 3.0;
    Outcome out = outcomeOf([&] { rig.channel("CH1")->get_Output(r); });
    EXPECT_EQ(out.code, kInternalError);
    EXPECT_THAT(out.message, HasSubstr("An internal error has occurred: "));
    EXPECT_EQ(r, 3.0);
}

// A card's own status is raised unchanged, whatever its sign; the call log
// tells an error from a warning.
TEST_F(Mapping, ZkpCardStatusIsRaisedUnchanged)
{
    struct Case {
        std::int32_t status;
        const char* line;
    };
    // The sign picks the log prefix: 0x80040321 is negative as a 32-bit integer and logs as an
    // error, while 0x00010002 is positive and logs as a warning. Both still throw.
    for (Case c : {Case{code(0x80040321U), "Error:  "}, Case{0x00010002, "Warning:  "}}) {
        rig.zkp().injectFault(statusFault(0x00040100U, 3, c.status));
        std::string before = rig.callLog();
        Outcome out = outcomeOf([&] { rig.channel("CH101")->put_Output(1.0); });
        EXPECT_TRUE(out.threw);
        EXPECT_EQ(out.code, c.status);
        EXPECT_THAT(rig.callLog().substr(before.size()), HasSubstr(c.line + out.message));
    }
}

// A live card that answers without a payload has not answered: the read
// fails and keeps the caller's value.
TEST_F(Mapping, ZkpReplyWithoutPayloadFromALiveCardFails)
{
    sim::ZkpFault f;
    f.kind = sim::ZkpFaultKind::NoPayload;
    // The opcode of the get_Output read, as against 0x00040100, which put_Output sends.
    f.opcode = 0x00040101U;
    rig.zkp().injectFault(f);
    double r = 7.0;
    Outcome out = outcomeOf([&] { rig.channel("CH101")->get_Output(r); });
    EXPECT_EQ(out.code, kItemCountMismatch);
    EXPECT_EQ(r, 7.0);
    // The connection is still in step: the next operation works.
    EXPECT_EQ(rig.channel("CH101")->get_Output(r), 0);
}

// ---- the card walk ----------------------------------------------------------------

// Three ZKP cards and a pilk card; the walk is run over records in an order
// the test chooses, each ZKP card served by a put of the resistance.
class Walk : public ::testing::Test
{
protected:
    Walk() : rig({{"slot1_1", 1}}, {3, 5, 7}) {}
    void SetUp() override
    {
        rig.initialize();
        // Sorts copies of the driver's records by kind, keeping their order: zkp[0], zkp[1] and
        // zkp[2] are slots 3, 5 and 7, and pilk[0] is slot1_1. The copies keep the path and handle
        // of the open session.
        for (const clientData& c : rig.imp()->tamberState->cards)
            (c.type == clientData::kZkpCard ? zkp : pilk).push_back(c);
    }

    // put_Output's walk over the records, inside the property frame.
    Outcome run(const std::vector<clientData>& records, cardOp::Loop loop,
                cardOp::Serves serves = cardOp::Serves::Both)
    {
        // The frame and the walk take the owner object, whose clientManager reaches both kinds of
        // card.
        ImpLumoInherent* owner = rig.imp()->self;
        return outcomeOf([&] {
            CallFrame::property(owner, "put_Output", "Output").run([&] {
                cardOp::walk(
                    owner, records, loop, serves, "Output",
                    [&](const clientData& card) {
                        // One exchange per card, in fixed order: send, receive, then the verdict
                        // that combines the two. The returned value is what the walk takes as the
                        // card's result, 0 for success.
                        cardOp::ZkpExchange op(owner->clientManager, card.handle);
                        std::int32_t channel = 0;
                        double value = 42.0;
                        op.send(zkwire::op::kPutOutput, &channel, &value);
                        op.receive();
                        return op.verdict();
                    },
                    [&](const clientData& card) {
                        // card.path already ends in a slash, so the key holds a double one:
                        // "tamber//channels/CH1/resistance". A fault meant for this put has to be
                        // set under that same spelling.
                        owner->clientManager->put(card.path + "/channels/CH1/resistance",
                                                  pilk::Object(42.0));
                    });
            });
        });
    }
    // A card keeps the value once written, so this tells visited from unvisited only for the first
    // run of a test.
    bool written(int slot) { return rig.zkp().card(slot).resistance == 42.0; }

    Rig rig;
    // The member pilk does not hide the namespace in run(): a name before :: is looked up among
    // namespaces and types, not variables.
    std::vector<clientData> zkp, pilk;
};

TEST_F(Walk, LastFailureVisitsEveryCardAndRaisesTheLastFailingOne)
{
    // Slot 3 fails first and the walk must still go on to slots 5 and 7. The fault is used up
    // here, so the rows below start without one.
    rig.zkp().injectFault(statusFault(0x00040100U, 3, code(0x80040001U)));
    Outcome out = run(zkp, cardOp::Loop::LastFailure);
    EXPECT_EQ(out.code, code(0x80040001U));
    EXPECT_TRUE(written(5));
    EXPECT_TRUE(written(7));

    // A warning fails the walk too, but never takes an earlier error's
    // place: a host that lets warnings pass would not learn of the error.
    const std::int32_t kError = code(0x80040001U), kOtherError = code(0x80040002U);
    const std::int32_t kWarning = 0x00010001, kOtherWarning = 0x00010002;
    const struct
    {
        // Statuses answered by slots 3 and 5, with 0 for success, and the code the walk must
        // raise. Slot 7 succeeds in each row. For example an error followed by a warning raises
        // the error, although the warning came last.
        std::int32_t card3, card5, raised;
    } rows[] = {
        {kError, kOtherError, kOtherError},
        {kError, kWarning, kError},
        {kWarning, kError, kError},
        {kWarning, kOtherWarning, kOtherWarning},
        {kWarning, 0, kWarning},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.card3) + ", " + std::to_string(row.card5));
        // Faults are injected anew for each row. LastFailure visits both cards and so uses up both
        // faults; a loop that stopped early would leave the second one for the next row.
        for (auto [slot, status] : {std::pair{3, row.card3}, std::pair{5, row.card5}})
            if (status != 0)
                rig.zkp().injectFault(statusFault(0x00040100U, slot, status));
        EXPECT_EQ(run(zkp, cardOp::Loop::LastFailure).code, row.raised);
    }
}

TEST_F(Walk, FirstFailureStopsAtTheFailingCard)
{
    // The middle card fails, so the two checks below can see both sides: slot 3 written before it,
    // slot 7 not reached after it.
    rig.zkp().injectFault(statusFault(0x00040100U, 5, code(0x80040002U)));
    Outcome out = run(zkp, cardOp::Loop::FirstFailure);
    EXPECT_EQ(out.code, code(0x80040002U));
    EXPECT_TRUE(written(3));
    EXPECT_FALSE(written(7)) << "cards after the failing one are not visited";
}

TEST_F(Walk, PilkFailureEndsTheWalkAtOnceOverAnEarlierZkpFailure)
{
    rig.zkp().injectFault(statusFault(0x00040100U, 3, code(0x80040001U)));
    sim::HttpFault fault;
    fault.status = 500;
    rig.http().setFault("slot1_1", "tamber//channels/CH1/resistance", fault);
    // The pilk card stands between two ZKP cards. Even under LastFailure its exception leaves the
    // walk at once, so the error kept from slot 3 is lost and slot 5 is never written.
    Outcome out = run({zkp[0], pilk[0], zkp[1]}, cardOp::Loop::LastFailure);
    EXPECT_EQ(out.code, kNetworkError);
    EXPECT_FALSE(written(5));
}

TEST_F(Walk, TransportRestrictionStopsAtTheFirstCardOfTheOtherKind)
{
    // The kind is checked as each card is reached, not for the whole list beforehand. Slot 3 is
    // therefore already written when the pilk card raises the error, and that write is not undone.
    Outcome out = run({zkp[0], pilk[0], zkp[1]}, cardOp::Loop::LastFailure,
                      cardOp::Serves::ZkpOnly);
    EXPECT_EQ(out.code, kPropertyNotSupported);
    EXPECT_TRUE(written(3));
    EXPECT_FALSE(written(5));
    EXPECT_EQ(run({}, cardOp::Loop::FirstFailure).threw, false) << "no card, no request";
}

TEST(CardVerdict, RulesInOrder)
{
    // Live client (null: operations are on) with expected receive count 2.
    struct Case {
        // recv is the item count or a negative failure code, status the card's own answer, and
        // send the verdict already formed for the request.
        int recv, status, send, verdict;
    };
    const int mismatch = kItemCountMismatch;
    const Case cases[] = {
        {2, 0, 0, 0},
        {-5, 9, mismatch, -5},          // a failed receive wins over all
        {1, 9, 0, mismatch},            // a wrong count wins over the status
        {0, 0, 0, mismatch},            // no payload from a live card
        {2, 9, mismatch, 9},            // the status wins over the send
        {2, 0, mismatch, mismatch},     // the send's verdict last
        {2, 0x00010001, 0, 0x00010001}, // a warning status fails too
    };
    for (const Case& c : cases)
        EXPECT_EQ(cardOp::cardVerdict(nullptr, c.recv, 2, c.status, c.send), c.verdict)
            << c.recv << " " << c.status << " " << c.send;
    // A full count of 2 gives 0, a short count of 1 gives the mismatch, and a negative count is
    // itself the error and passes through unchanged.
    EXPECT_EQ(cardOp::sendVerdict(nullptr, 2, 2), 0);
    EXPECT_EQ(cardOp::sendVerdict(nullptr, 1, 2), mismatch);
    EXPECT_EQ(cardOp::sendVerdict(nullptr, -3, 2), -3);
    EXPECT_EQ(cardOp::formatItemCount("%4 %a1 %a1"), 5);
    EXPECT_EQ(cardOp::formatItemCount(""), 0);
}
