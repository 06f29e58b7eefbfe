// Channel operations against simulated cards on both card transports (ZKP
// beside pilk cards over HTTP or DDS): what goes on the wire, what the cards
// keep, and which card a channel reaches.

#include "driverRig.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace drvtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Two pilk cards (CH1, CH2 and CH101, CH102) and two ZKP cards (CH201 in
// slot 3, CH301 in slot 5).
class MixedCards : public OverEachTransport
{
protected:
    // The numbers beside the pilk cards are their channel counts; each ZKP card adds one channel.
    // GetParam() chooses the transport of the pilk cards, so each test runs against the same six
    // channels whichever transport is in use.
    MixedCards() : rig({{"slot1_1", 2}, {"slot1_2", 2}}, {3, 5}, GetParam()) {}
    void SetUp() override { rig.initialize(); }

    // The state of every card and channel, to compare before and after.
    struct Snapshot {
        std::vector<sim::TamberChannelState> pilk;
        std::vector<sim::ZkpCardState> zkp;
    };
    // Copies the state straight from the simulated cards, not through the driver, so a wrong read
    // of the driver cannot hide a wrong write. The order is fixed, CH1, CH2, CH101, CH102 and then
    // slots 3 and 5, and EachWriteChangesOnlyItsOwnChannel relies on it to turn an index into a
    // channel name.
    Snapshot snapshot()
    {
        Snapshot s;
        for (auto name : {"CH1", "CH2"})
            s.pilk.push_back(sim::tamberChannel(rig.params(), "slot1_1", name));
        for (auto name : {"CH101", "CH102"})
            s.pilk.push_back(sim::tamberChannel(rig.params(), "slot1_2", name));
        s.zkp.push_back(rig.zkp().card(3));
        s.zkp.push_back(rig.zkp().card(5));
        return s;
    }

    Rig rig;
};

// Exact comparison of the doubles is meant: a channel that was not written keeps the very same
// value, so even a tiny difference is a change.
bool samePilk(const sim::TamberChannelState& a, const sim::TamberChannelState& b)
{
    return a.resistance == b.resistance && a.enabled == b.enabled &&
           a.switchMode == b.switchMode && a.busConnected == b.busConnected &&
           a.senseConnected == b.senseConnected;
}

// Compares what the channel writes can set on a ZKP card. The over-current and over-voltage flags
// are left out, since no write here concerns them.
bool sameZkp(const sim::ZkpCardState& a, const sim::ZkpCardState& b)
{
    return a.resistance == b.resistance && a.enabled == b.enabled && a.switchMode == b.switchMode;
}

// Takes ints so that a value chosen at run time, such as the enable byte, can stand in the braces
// without a narrowing error. Each value is cut to its low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The channel requests the ZKP chassis received (open, close and discovery
// left out).
std::vector<sim::ZkpRequest> channelRequests(const sim::ZkpChassis& chassis)
{
    std::vector<sim::ZkpRequest> out;
    // The upper half of the opcode tells the group: 0x00040100 masked with 0xFFFF0000 gives
    // 0x00040000 and is kept.
    for (const auto& r : chassis.requests())
        if ((r.opcode & 0xFFFF0000U) == 0x00040000U)
            out.push_back(r);
    return out;
}

} // namespace

TAMBER_OVER_EACH_TRANSPORT(MixedCards);

TEST_P(MixedCards, ZkpPutOutputSendsChannelAndBigEndianDouble)
{
    rig.zkp().clearRequests();
    EXPECT_EQ(rig.channel("CH201")->put_Output(2.5), 0);

    auto sent = channelRequests(rig.zkp());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].opcode, 0x00040100U);
    EXPECT_EQ(sent[0].unit, 3);
    // Four zero bytes for the channel on its card, then the double. 2.5 is 1.25 times 2^1, which
    // makes its bits 0x4004000000000000, and the highest byte goes first.
    EXPECT_EQ(sent[0].payload, bytes({0, 0, 0, 0, 0x40, 0x04, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rig.zkp().card(3).resistance, 2.5);

    // Reads the value back through the driver too, so that writing and reading must agree on the
    // byte order.
    double back = 0;
    EXPECT_EQ(rig.channel("CH201")->get_Output(back), 0);
    EXPECT_EQ(back, 2.5);
}

TEST_P(MixedCards, PilkPutOutputWritesARealToTheChannelPath)
{
    rig.pilk().resetCounters();
    EXPECT_EQ(rig.channel("CH101")->put_Output(2.5), 0);

    auto requests = rig.pilk().requests();
    // A write is a single request: no read goes before it and none follows to confirm it.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "PUT");
    // CH101 is on the second pilk card, hence slot1_2. The doubled slash belongs to the path and
    // must stay, as the parameter is stored under the same spelling below.
    EXPECT_EQ(requests[0].target, "/card/slot1_2/tamber//channels/CH101/resistance");
    // The number has to travel as a real, so its type is checked on the wire and again in the
    // store, not just its value.
    EXPECT_EQ(requests[0].value.type(), pilk::realType);
    EXPECT_EQ(static_cast<double>(requests[0].value), 2.5);
    pilk::Object stored;
    ASSERT_TRUE(rig.params().getParam("slot1_2", "tamber//channels/CH101/resistance", stored));
    EXPECT_EQ(stored.type(), pilk::realType);
    EXPECT_EQ(static_cast<double>(stored), 2.5);

    double back = 0;
    // Lower case on purpose: a channel is found whatever the case of its name.
    EXPECT_EQ(rig.channel("ch101")->get_Output(back), 0);
    EXPECT_EQ(back, 2.5);
}

// Every write reaches the channel it names and nothing else: neither the
// channel of the same number on other ZKP cards nor other pilk cards.
TEST_P(MixedCards, EachWriteChangesOnlyItsOwnChannel)
{
    struct Write {
        const char* channel;
        std::function<void(LibTamberChannel*)> write;
    };
    // Each row must set something the channel does not hold at that point. Writing 11.0 to CH1 a
    // second time, for instance, would count as no change and fail the row.
    const std::vector<Write> writes = {
        {"CH1", [](LibTamberChannel* c) { c->put_Output(11.0); }},
        {"CH102", [](LibTamberChannel* c) { c->put_Enabled(true); }},
        {"CH101", [](LibTamberChannel* c) { c->put_SwitchMode(LUMOTamberSwitchModeEnum(3)); }},
        {"CH2", [](LibTamberChannel* c) { c->put_BusConnection(true); }},
        {"CH101", [](LibTamberChannel* c) { c->put_SenseConnection(true); }},
        {"CH201", [](LibTamberChannel* c) { c->put_Output(7.25); }},
        {"CH301", [](LibTamberChannel* c) { c->put_Enabled(true); }},
        {"CH301", [](LibTamberChannel* c) { c->put_SwitchMode(LUMOTamberSwitchModeEnum(2)); }},
    };
    const std::vector<std::string> pilkNames = {"CH1", "CH2", "CH101", "CH102"};
    for (const Write& w : writes) {
        // Taken anew for each row, because the writes of the earlier rows stay on the cards.
        Snapshot before = snapshot();
        w.write(rig.channel(w.channel));
        Snapshot after = snapshot();
        int changed = 0;
        for (std::size_t i = 0; i < before.pilk.size(); ++i) {
            if (!samePilk(before.pilk[i], after.pilk[i])) {
                ++changed;
                EXPECT_EQ(pilkNames[i], w.channel) << "write to " << w.channel;
            }
        }
        for (std::size_t i = 0; i < before.zkp.size(); ++i) {
            if (!sameZkp(before.zkp[i], after.zkp[i])) {
                ++changed;
                // The std::string on one side makes this a comparison of the texts; two plain
                // literals would be compared by address.
                EXPECT_EQ(i == 0 ? "CH201" : "CH301", std::string(w.channel))
                    << "write to " << w.channel;
            }
        }
        // 0 would mean that the write was lost, 2 or more that it also reached a channel it did
        // not name.
        EXPECT_EQ(changed, 1) << "write to " << w.channel;
    }
}

TEST_P(MixedCards, ReadsComeFromTheOwningCard)
{
    // The cards hold different values, so an answer from the wrong card shows as a wrong number:
    // 1.5 belongs to slot 3, 9.5 to slot 5 and 3.5 to CH101.
    rig.zkp().updateCard(3, [](sim::ZkpCardState& s) {
        s.resistance = 1.5;
        s.enabled = 0;
        s.switchMode = 4;
    });
    rig.zkp().updateCard(5, [](sim::ZkpCardState& s) {
        s.resistance = 9.5;
        s.enabled = 0x01;
        s.switchMode = 6;
    });
    rig.params().setParam("slot1_2", sim::tamberChannelPath("CH101", "resistance"),
                          pilk::Object(3.5));

    double r = 0;
    // Starts as the opposite of what CH201 answers, so a read that wrote nothing is noticed. The
    // false from that read then serves the same purpose for CH301.
    bool on = true;
    LUMOTamberSwitchModeEnum mode{};
    rig.channel("CH201")->get_Output(r);
    EXPECT_EQ(r, 1.5);
    rig.channel("CH201")->get_Enabled(on);
    EXPECT_FALSE(on);
    rig.channel("CH201")->get_SwitchMode(mode);
    EXPECT_EQ(mode, 4);
    rig.channel("CH301")->get_Output(r);
    EXPECT_EQ(r, 9.5);
    rig.channel("CH301")->get_Enabled(on);
    EXPECT_TRUE(on) << "any nonzero byte reads as enabled";
    rig.channel("CH301")->get_SwitchMode(mode);
    EXPECT_EQ(mode, 6);
    rig.channel("CH101")->get_Output(r);
    EXPECT_EQ(r, 3.5);

    // A host's variable that was never set is not read: bytes that are no
    // bool and no mode (which the undefined-behaviour sanitizer catches
    // when they are read as such) are simply replaced.
    std::memset(&on, 0xBE, sizeof on);
    std::memset(&mode, 0xBE, sizeof mode);
    rig.channel("CH201")->get_Enabled(on);
    EXPECT_FALSE(on);
    rig.channel("CH201")->get_SwitchMode(mode);
    EXPECT_EQ(mode, 4);
}

TEST_P(MixedCards, ZkpEnableSendsFFOrZeroByte)
{
    for (bool value : {true, false}) {
        rig.zkp().clearRequests();
        rig.channel("CH201")->put_Enabled(value);
        auto sent = channelRequests(rig.zkp());
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].opcode, 0x00040102U);
        // Four bytes for the channel and one for the value. True goes out as 0xFF, although a
        // card's answer counts as true for other nonzero bytes as well.
        EXPECT_EQ(sent[0].payload, bytes({0, 0, 0, 0, value ? 0xFF : 0x00}));
    }
}

TEST_P(MixedCards, PropertyMembersCallTheOperations)
{
    // Assigning to a member has to act as the put_ operation and converting it as the get_
    // operation, which is why the reads below need casts.
    LibTamberChannel* ch = rig.channel("CH2");
    ch->Output = 4.75;
    ch->Enabled = true;
    ch->SwitchMode = LUMOTamberSwitchModeEnum(5);
    ch->BusConnection = true;
    ch->SenseConnection = true;
    // The state is taken from the card before the members are read, so an assignment that only
    // stored the value in the member would not pass.
    sim::TamberChannelState s = sim::tamberChannel(rig.params(), "slot1_1", "CH2");
    EXPECT_EQ(s.resistance, 4.75);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.switchMode, 5);
    EXPECT_TRUE(s.busConnected);
    EXPECT_TRUE(s.senseConnected);
    EXPECT_EQ(static_cast<double>(ch->Output), 4.75);
    EXPECT_TRUE(static_cast<bool>(ch->Enabled));
    EXPECT_EQ(static_cast<LUMOTamberSwitchModeEnum>(ch->SwitchMode), 5);
    EXPECT_TRUE(static_cast<bool>(ch->BusConnection));
    EXPECT_TRUE(static_cast<bool>(ch->SenseConnection));
}

TEST_P(MixedCards, ZkpStatusFlagsReadTheCardsFlags)
{
    // 0x02 has its lowest bit clear and must still read as true. The over-voltage flag differs
    // between slots 3 and 5, so an answer from the wrong card shows.
    rig.zkp().updateCard(5, [](sim::ZkpCardState& s) {
        s.overCurrent = 0x02;
        s.overVoltage = 0;
    });
    rig.zkp().updateCard(3, [](sim::ZkpCardState& s) { s.overVoltage = 1; });
    bool oc = false, ov = true;
    EXPECT_EQ(rig.channel("CH301")->get_OverCurrent(oc), 0);
    EXPECT_TRUE(oc);
    EXPECT_EQ(rig.channel("CH301")->get_OverVoltage(ov), 0);
    EXPECT_FALSE(ov);
    EXPECT_EQ(rig.channel("CH201")->get_OverVoltage(ov), 0);
    EXPECT_TRUE(ov);

    rig.zkp().clearRequests();
    rig.channel("CH201")->get_OverCurrent(oc);
    auto sent = channelRequests(rig.zkp());
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].opcode, 0x00040105U);
    // A read sends the channel alone, with no value after it.
    EXPECT_EQ(sent[0].payload, bytes({0, 0, 0, 0}));
}

// A property one transport lacks fails on a card of the other with the
// property's not-supported report, and nothing reaches that card.
TEST_P(MixedCards, TransportOnlyPropertiesRefuseTheOtherTransport)
{
    struct Case {
        const char* channel;
        const char* property;
        std::function<void(LibTamberChannel*)> call;
    };
    // The calls that read write into this one variable by reference, so it has to outlive the
    // list. Its value does not matter.
    bool flag = false;
    const std::vector<Case> cases = {
        {"CH1", "OverCurrent", [&](LibTamberChannel* c) { c->get_OverCurrent(flag); }},
        {"CH101", "OverVoltage", [&](LibTamberChannel* c) { c->get_OverVoltage(flag); }},
        {"CH201", "BusConnection", [&](LibTamberChannel* c) { c->put_BusConnection(true); }},
        {"CH301", "BusConnection", [&](LibTamberChannel* c) { c->get_BusConnection(flag); }},
        {"CH201", "SenseConnection", [&](LibTamberChannel* c) { c->put_SenseConnection(true); }},
        {"CH301", "SenseConnection", [&](LibTamberChannel* c) { c->get_SenseConnection(flag); }},
    };
    for (const Case& c : cases) {
        // Both logs are emptied for each case, so the two checks at the end cover this call alone.
        // They find nothing because the driver refuses the property before it sends a request.
        rig.pilk().resetCounters();
        rig.zkp().clearRequests();
        LibTamberChannel* ch = rig.channel(c.channel);
        Outcome out = outcomeOf([&] { c.call(ch); });
        EXPECT_TRUE(out.threw) << c.property;
        EXPECT_EQ(out.code, kPropertyNotSupported) << c.property;
        EXPECT_EQ(out.message,
                  std::string("Does not support this class-compliant feature: property ") +
                      c.property);
        EXPECT_TRUE(rig.pilk().requests().empty()) << c.property;
        EXPECT_TRUE(channelRequests(rig.zkp()).empty()) << c.property;
    }
    // The refusal is also written to the call log, not only thrown to the caller.
    EXPECT_THAT(rig.callLog(), HasSubstr("Error:  Does not support this class-compliant feature: "
                                         "property OverCurrent"));
}

TEST_P(MixedCards, OperationsAfterCloseFailNotInitialized)
{
    LibTamberChannel* ch = rig.channel("CH1");
    int count = 0;
    ASSERT_EQ(rig.driver->Channels->get_Count(count), 0);
    // Two channels on each of the two pilk cards and one on each of the two ZKP cards make six.
    EXPECT_EQ(count, 6);
    rig.driver->Close();
    // The channel collection can still be asked after Close and reports the missing connection.
    // The channel objects cannot, so the call goes through the driver and not through the pointer
    // obtained earlier.
    Outcome out = outcomeOf([&] { rig.driver->Channels->get_Count(count); });
    EXPECT_EQ(out.code, kNotInitialized);
    EXPECT_EQ(out.message, "A connection to the instrument has not been established.");
    (void)ch; // gone with Close; must not be used
}
