// The simulated chassis answers every card operation with its card's state,
// in the formats the driver uses.

#include <gtest/gtest.h>

#include <string>

#include "sim/zkpChassis.h"
#include "zkp_test_support.h"

using zktest::Client;
namespace op = zkwire::op;

namespace {

// Fixture that gives each test its own chassis and a client connected to two nodes: node 0 is the
// card in slot 5, node 1 is slot 0, the controller. Each helper pairs one send with one receive,
// because a reply left unread would be taken for the answer to the next request. A reply is asked
// for by the bitwise complement of its request's code.
class SimCard : public ::testing::Test {
protected:
    sim::ZkpChassis chassis;
    // Declared after the chassis, so it is destroyed first and the client goes away while the
    // chassis still exists.
    std::unique_ptr<Client> c;
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so the tests may use c without
        // checking it.
        ASSERT_EQ(chassis.start(), 0);
        chassis.addCard(5);
        // The order of the addresses fixes the node numbers that the tests pass.
        c = std::make_unique<Client>(std::vector<std::string>{chassis.nodeAddress(5), chassis.nodeAddress(0)}, 0, 2000);
        ASSERT_EQ(c->result, 0);
    }
    // Sends a write of up to two 32-bit items ("", "%4" or "%4 %4") and
    // returns the card's status.
    std::int32_t put(std::uint32_t opcode, const char* format, std::int32_t a = 0, std::int32_t b = 0)
    {
        // Counts the items from the format's length: "" gives 1 / 3 = 0, "%4" gives 3 / 3 = 1 and
        // "%4 %4" gives 6 / 3 = 2. This holds only for two-character items parted by single
        // spaces.
        const int items = static_cast<int>(std::string(format).size() + 1) / 3;
        // Both pointers are passed whatever the format; it decides how many of them are used.
        EXPECT_EQ(zkOpSend(c->client, 0, static_cast<int>(opcode), format, &a, &b), items);
        int index = 0;
        // Starts at -1 so that a receive which stores nothing is not returned as success.
        std::int32_t status = -1;
        EXPECT_EQ(zkOpRecv(c->client, &index, static_cast<int>(~opcode), "%4", &status), 1);
        return status;
    }
    // Reads a 32-bit value. With channel set, the request carries channel number 0; otherwise it
    // is sent without a payload, as card-wide operations expect.
    std::int32_t get4(std::uint32_t opcode, bool channel)
    {
        std::int32_t zero = 0;
        EXPECT_EQ(channel ? zkOpSend(c->client, 0, static_cast<int>(opcode), "%4", &zero)
                          : zkOpSend(c->client, 0, static_cast<int>(opcode), ""),
                  channel ? 1 : 0);
        int index = 0;
        std::int32_t status = -1;
        std::int32_t value = -1;
        EXPECT_EQ(zkOpRecv(c->client, &index, static_cast<int>(~opcode), "%4 %4", &status, &value), 2);
        EXPECT_EQ(status, 0);
        return value;
    }
    // Like get4, but for replies whose value is a single byte, hence "%1" and a one-byte variable.
    std::uint8_t get1(std::uint32_t opcode, bool channel)
    {
        std::int32_t zero = 0;
        EXPECT_GE(channel ? zkOpSend(c->client, 0, static_cast<int>(opcode), "%4", &zero)
                          : zkOpSend(c->client, 0, static_cast<int>(opcode), ""),
                  0);
        int index = 0;
        std::int32_t status = -1;
        // Differs from the 0 and 1 the tests expect, so a value that was never stored shows.
        std::uint8_t value = 0xEE;
        EXPECT_EQ(zkOpRecv(c->client, &index, static_cast<int>(~opcode), "%4 %1", &status, &value), 2);
        EXPECT_EQ(status, 0);
        return value;
    }
    // Reads a counted text. "%a1" fills both a count and a buffer, so the receive reports three
    // items with the status, and the buffer has to be released with zkFree.
    std::string text(std::uint32_t opcode, int node = 0)
    {
        EXPECT_EQ(zkOpSend(c->client, node, static_cast<int>(opcode), ""), 0);
        int index = node;
        std::int32_t status = -1;
        std::int32_t n = 0;
        char* t = nullptr;
        EXPECT_EQ(zkOpRecv(c->client, &index, static_cast<int>(~opcode), "%4 %a1", &status, &n, &t), 3);
        EXPECT_EQ(status, 0);
        // Copies by count before the buffer is freed, so a terminating NUL sent by the card stays
        // in the result; a null buffer or a zero count gives an empty string.
        std::string s = t && n > 0 ? std::string(t, static_cast<std::size_t>(n)) : std::string();
        zkFree(t);
        return s;
    }
};

TEST_F(SimCard, WritesChangeTheCardAndReadsReturnIt)
{
    // Sent by hand because the enabled flag is one byte and put handles only 32-bit items.
    std::int32_t channel = 0;
    std::uint8_t on = 1;
    ASSERT_EQ(zkOpSend(c->client, 0, op::kPutEnabled, "%4 %1", &channel, &on), 2);
    int index = 0;
    std::int32_t status = -1;
    ASSERT_EQ(zkOpRecv(c->client, &index, ~op::kPutEnabled, "%4", &status), 1);
    EXPECT_EQ(get1(op::kGetEnabled, true), 1);

    EXPECT_EQ(put(op::kPutSwitchMode, "%4 %4", 0, 2), 0);
    EXPECT_EQ(get4(op::kGetSwitchMode, true), 2);
    EXPECT_EQ(put(op::kPutBackplaneOutput, "%4", 6), 0);
    EXPECT_EQ(get4(op::kGetBackplaneOutput, false), 6);
    EXPECT_EQ(put(op::kPutOutputSource, "%4", 3), 0);
    EXPECT_EQ(get4(op::kGetOutputSource, false), 3);
    // Looks at the card's state directly as well, so the check doesn't rest on the replies alone.
    const auto card = chassis.card(5);
    EXPECT_EQ(card.enabled, 1);
    EXPECT_EQ(card.switchMode, 2);
    EXPECT_EQ(card.backplaneOutput, 6);
    EXPECT_EQ(card.outputSource, 3);

    // A reset puts the settings back and is counted.
    EXPECT_EQ(put(op::kReset, ""), 0);
    // The mode was 2 before the reset, so 0 shows that it really changed.
    EXPECT_EQ(get4(op::kGetSwitchMode, true), 0);
    EXPECT_EQ(chassis.card(5).resetCount, 1);
}

TEST_F(SimCard, StatusFlagsTemperatureAndTexts)
{
    chassis.updateCard(5, [](sim::ZkpCardState& s) {
        s.overCurrent = 1;
        s.overVoltage = 0;
        s.backplaneFailsafe = 1;
        s.overTemperature = 3;
        s.odometerNames = "RA,RB";
        s.odometerCounts = {11, 22};
        s.selfTestResult = 4;
        s.selfTestMessage = "relay RB stuck";
    });
    chassis.setFirmwareRevision("2.1.7");
    EXPECT_EQ(get1(op::kGetOverCurrent, true), 1);
    EXPECT_EQ(get1(op::kGetOverVoltage, true), 0);
    EXPECT_EQ(get1(op::kBackplaneFailsafe, false), 1);
    EXPECT_EQ(get4(op::kOverTemperature, false), 3);
    // Length 6 takes the five characters and the NUL after them, which the card counts as part of
    // the text.
    EXPECT_EQ(text(op::kOdometerNames), std::string("RA,RB", 6));
    EXPECT_EQ(text(op::kFirmwareRevision, 1), std::string("2.1.7", 6));

    ASSERT_EQ(zkOpSend(c->client, 0, op::kOdometerCounts, ""), 0);
    int index = 0;
    std::int32_t status = -1;
    std::int32_t n = 0;
    std::int32_t* counts = nullptr;
    ASSERT_EQ(zkOpRecv(c->client, &index, ~op::kOdometerCounts, "%4 %a4", &status, &n, &counts), 3);
    // Has to be fatal: the lines below index two elements.
    ASSERT_EQ(n, 2);
    EXPECT_EQ(counts[0], 11);
    EXPECT_EQ(counts[1], 22);
    zkFree(counts);

    ASSERT_EQ(zkOpSend(c->client, 0, op::kSelfTest, ""), 0);
    std::int32_t result = -1;
    n = 0;
    char* message = nullptr;
    ASSERT_EQ(zkOpRecv(c->client, &index, ~op::kSelfTest, "%4 %4 %a1", &status, &result, &n, &message), 4);
    EXPECT_EQ(result, 4);
    EXPECT_STREQ(message, "relay RB stuck");
    zkFree(message);
}

TEST_F(SimCard, RefusedRequestsCarryACardStatus)
{
    struct Case {
        const char* name;
        int node;
        std::uint32_t opcode;
        std::int32_t channel;
        std::uint32_t status;
    };
    // Every case sends just one 32-bit channel number, which is why the output put lacks its
    // value. The controller answers a card operation with the same status as an unknown opcode.
    const Case cases[] = {
        {"channel 1 of a one-channel card", 0, op::kGetOutput, 1, 0x80008003},
        {"unknown opcode", 0, 0x00040999, 0, 0x8000800E},
        {"card operation at the controller", 1, op::kGetOutput, 0, 0x8000800E},
        {"output put without its value", 0, op::kPutOutput, 0, 0x80008003},
    };
    for (const auto& tc : cases) {
        ASSERT_EQ(zkOpSend(c->client, tc.node, static_cast<int>(tc.opcode), "%4", &tc.channel), 1) << tc.name;
        int index = tc.node;
        // Starts at 0 here, since a refusal is expected and a status never stored must not pass
        // for one.
        std::int32_t status = 0;
        EXPECT_EQ(zkOpRecv(c->client, &index, static_cast<int>(~tc.opcode), "%4", &status), 1) << tc.name;
        EXPECT_EQ(static_cast<std::uint32_t>(status), tc.status) << tc.name;
    }
    // An "always" fault keeps answering until it is cleared.
    sim::ZkpFault f;
    f.kind = sim::ZkpFaultKind::Status;
    f.status = static_cast<std::int32_t>(0x80008009u);
    f.opcode = op::kOpen;
    f.once = false;
    chassis.injectFault(f);
    // Two rounds show that the fault outlives its first use.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(static_cast<std::uint32_t>(put(op::kOpen, "")), 0x80008009u);
    }
    chassis.clearFaults();
    EXPECT_EQ(put(op::kOpen, ""), 0);
    EXPECT_EQ(chassis.card(5).openCount, 3);
}

// Every operation's request is checked against its arguments in the table of
// operations: one byte short is refused whole and leaves the card as it was.
// The bytes are nonzero, so a write that went through would show, except the
// first word of a channel operation, which names channel 0.
TEST_F(SimCard, EveryOperationRefusesARequestShortOfItsArguments)
{
    int checked = 0;
    for (const zkwire::Operation& operation : zkwire::kOperations) {
        const int size = zkwire::fixedPayloadSize(operation.request);
        // An operation without fixed arguments can't be sent one byte short.
        if (size <= 0)
            continue;
        ++checked;
        const sim::ZkpCardState before = chassis.card(5);
        std::string format;
        // One "%1" per byte, so a size of 8 gives seven items.
        for (int i = 0; i < size - 1; ++i)
            format += "%1 ";
        // The send below passes twelve pointers, so a longer format would read past them.
        ASSERT_LE(size - 1, 12);
        std::uint8_t b[12];
        // With size 8, seven bytes go out: four zeros for channel 0, then three of 0x41. With size
        // 4 only three go out, too few for a channel word, so all are 0x41.
        for (int i = 0; i < 12; ++i)
            b[i] = i >= 4 || size - 1 < 4 ? 0x41 : 0;
        ASSERT_EQ(zkOpSend(c->client, 0, operation.requestCode(), format.c_str(), &b[0], &b[1], &b[2], &b[3], &b[4],
                           &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11]),
                  size - 1)
            << std::hex << operation.code;
        int index = 0;
        std::int32_t status = 0;
        EXPECT_EQ(zkOpRecv(c->client, &index, operation.replyCode(), "%4", &status), 1) << std::hex << operation.code;
        EXPECT_EQ(static_cast<std::uint32_t>(status), 0x80008003u) << std::hex << operation.code;
        const sim::ZkpCardState after = chassis.card(5);
        EXPECT_EQ(after.resistance, before.resistance) << std::hex << operation.code;
        EXPECT_EQ(after.enabled, before.enabled) << std::hex << operation.code;
        EXPECT_EQ(after.switchMode, before.switchMode) << std::hex << operation.code;
        EXPECT_EQ(after.backplaneOutput, before.backplaneOutput) << std::hex << operation.code;
        EXPECT_EQ(after.outputSource, before.outputSource) << std::hex << operation.code;
    }
    // Keeps the test from passing when the loop skipped every operation.
    EXPECT_GT(checked, 0);
}

} // namespace
