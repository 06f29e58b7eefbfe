// Wire form of requests and replies: exact bytes, item counts, format and
// size errors, unpacking of every item kind.

#include <gtest/gtest.h>

#include <cstring>

#include "sim/zkpChassis.h"
#include "zkp_test_support.h"

using zktest::Client;
using zktest::RawPeer;

namespace {

constexpr std::uint16_t kX = zkwire::kSequenceXor;
// Split a 16-bit value into its two wire bytes, high one first: 0x1234 gives 0x12 and 0x34.
std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

// Connects a client for unit 5 to a peer that answers nothing by itself, so each reply is written
// by the test. peer is declared before c and therefore outlives it; the client closes its side
// while the peer's sockets still exist.
struct PeerClient : ::testing::Test {
    RawPeer peer;
    std::unique_ptr<Client> c;
    void SetUp() override
    {
        c = std::make_unique<Client>(std::vector<std::string>{peer.nodeAddress(5)}, 0, 500);
        ASSERT_EQ(c->result, 0);
        ASSERT_TRUE(peer.accept());
    }
};

TEST_F(PeerClient, RequestFramesCarryHeaderPayloadAndFrameNumbers)
{
    std::int32_t channel = 3;
    double value = 2.5;
    // The return value counts the items packed, not bytes: two here, and zero for the empty format
    // below.
    ASSERT_EQ(zkOpSend(c->client, 0, 0x00040100, "%4 %8", &channel, &value), 2);
    ASSERT_EQ(zkOpSend(c->client, 0, 0x7FFF0003, ""), 0);
    ASSERT_EQ(zkClientSend(c->client), 0);

    // The payload length 0x0C is 4 + 8 bytes, and 2.5 is the IEEE double 0x4004000000000000. Only
    // header frames show a number, yet payload frames use one up too, which is why the second
    // request is numbered 2.
    const std::vector<std::uint8_t> expected = {
        // request 1: header frame, frame number 0
        0xB6, 0x05, 0x00, 0x08, hi(0 ^ kX), lo(0 ^ kX), 0x00, 0x01, 0x00, 0x04, 0x01, 0x00,
        // its payload frame (frame 1): "%4 %8" of {3, 2.5}
        0xB6, 0x05, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x40, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        // request 2 carries frame number 2, and an empty payload frame still goes out
        0xB6, 0x05, 0x00, 0x08, hi(2 ^ kX), lo(2 ^ kX), 0x00, 0x01, 0x7F, 0xFF, 0x00, 0x03,
        0xB6, 0x05, 0x00, 0x00};
    EXPECT_EQ(peer.read(expected.size()), expected);
    // Two requests of two frames each used the numbers 0 to 3, so the next is 4.
    EXPECT_EQ(zkClientGetSendSeq(c->client, 0), 4);
}

TEST_F(PeerClient, ItemsOfEveryKindArePackedBigEndian)
{
    std::uint8_t b = 0xA1;
    std::uint16_t s = 0x1234;
    std::uint32_t words[2] = {0x01020304, 0x05060708};
    std::int32_t count = 2;
    std::uint16_t arr[2] = {0xBEEF, 0x0102};
    std::uint16_t* arrp = arr;
    // %84 is eight bytes taken as 4-byte words, here two of them, and counts as one item. %a2
    // counts as two, the element count and the array, and takes the address of the array pointer.
    // That makes 1 + 1 + 1 + 2 = 5.
    ASSERT_EQ(zkOpSend(c->client, 0, 1, "%1%2 %84 %a2", &b, &s, words, &count, &arrp), 5);
    ASSERT_EQ(zkClientSend(c->client), 0);
    // The header frame takes 12 bytes and the payload frame's own header 4. The payload is 1 + 2 +
    // 8 + 4 + 4 = 19, the last two being the array's count and its two 16-bit elements.
    const auto bytes = peer.read(12 + 4 + 19);
    ASSERT_EQ(bytes.size(), 35u);
    const std::vector<std::uint8_t> payload(bytes.begin() + 16, bytes.end());
    EXPECT_EQ(payload, (std::vector<std::uint8_t>{0xA1, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 2, 0xBE, 0xEF,
                                                  0x01, 0x02}));
}

TEST_F(PeerClient, ReplyItemsAreUnpackedAndArraysAllocated)
{
    ASSERT_EQ(zkOpSend(c->client, 0, 0x7FFF0005, ""), 0);
    const std::vector<std::uint8_t> payload = {0, 0, 0, 0,                              // %4 status
                                               0x40, 0x04, 0, 0, 0, 0, 0, 0,            // %8 2.5
                                               1, 2, 3, 4, 5, 6, 7, 8,                  // %84
                                               0, 0, 0, 3, 'a', 'b', 0};                // %a1
    // The reply can be written before the receive call, because it waits in the socket. It carries
    // frame number 0, that of the request it answers.
    peer.write(zktest::replyBytes(5, 0, 0x7FFF0005, payload));
    int index = 0;
    std::int32_t status = -1;
    double d = 0;
    std::uint32_t words[2] = {0, 0};
    std::int32_t count = 0;
    char* text = nullptr;
    // 0x8000FFFA is the complement of 0x7FFF0005, the opcode form that replies carry. The array
    // item again needs two arguments, and text receives memory that the caller releases with
    // zkFree.
    ASSERT_EQ(zkOpRecv(c->client, &index, static_cast<int>(0x8000FFFA), "%4 %8 %84 %a1", &status, &d, words, &count,
                       &text),
              5);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0x05060708u);
    ASSERT_EQ(count, 3);
    ASSERT_NE(text, nullptr);
    // The array's third byte is a zero. Both strings are built with an explicit length so that
    // this byte is compared too.
    EXPECT_EQ(std::string(text, 3), std::string("ab\0", 3));
    zkFree(text);
}

TEST_F(PeerClient, AHeaderOnlyReplyLeavesTargetsAndShortPayloadKeepsTheRest)
{
    // reply 1: flags 0, no payload frame
    std::vector<std::uint8_t> r1 = zktest::replyBytes(5, 0, 1, {});
    // Keeps the 12-byte header frame and cuts off the empty payload frame that replyBytes
    // appended. Clearing the flag below makes the header agree, otherwise the client would take
    // the next reply's header for a payload.
    r1.resize(12);
    r1[7] = 0;
    // reply 2: payload of the status only, for a "%4 %4" format
    const auto r2 = zktest::replyBytes(5, 1, 1, {0, 0, 0, 7});
    r1.insert(r1.end(), r2.begin(), r2.end());
    ASSERT_EQ(zkOpSend(c->client, 0, 1, ""), 0);
    ASSERT_EQ(zkOpSend(c->client, 0, 1, ""), 0);
    peer.write(r1);
    int index = 0;
    std::int32_t a = -5;
    std::int32_t b = -6;
    EXPECT_EQ(zkOpRecv(c->client, &index, ~1, "%4 %4", &a, &b), 0);
    EXPECT_EQ(a, -5);
    // The result is 2 although the payload held just the first value: it counts the items of the
    // format, not those filled. A caller that needs to notice a short payload must preset its
    // targets, as b shows by keeping -6.
    EXPECT_EQ(zkOpRecv(c->client, &index, ~1, "%4 %4", &a, &b), 2);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, -6);
}

// A connection numbers its frames for as long as it lives: a rack that runs
// for days passes 2^31 frames, and the numbering must carry on through it
// (only the low 16 bits go on the wire).
TEST_F(PeerClient, FrameNumbersCarryOnPastTheLargestCount)
{
    // The counters are set by hand, as sending 2^31 frames would take too long. sendSeq is the
    // number of the next frame to send, while recvSeq is that of the last one received, hence one
    // less.
    zkConnection* conn = c->client->nodeTable[0]->connection;
    conn->sendSeq = 0x7FFFFFFF;
    conn->recvSeq = 0x7FFFFFFE;
    ASSERT_EQ(zkOpSend(c->client, 0, 1, ""), 0);
    ASSERT_EQ(zkOpSend(c->client, 0, 1, ""), 0);
    ASSERT_EQ(zkClientSend(c->client), 0);
    // Each request is a 12-byte header frame and a 4-byte empty payload frame, so the second
    // header starts at offset 16.
    const auto sent = peer.read(32);
    ASSERT_EQ(sent.size(), 32u);
    // The first header is frame 0x7FFFFFFF, with low bits 0xFFFF. Its payload frame is 0x80000000,
    // which makes the second header 0x80000001 and its low bits 0x0001.
    EXPECT_EQ(sent[4], hi(0xFFFF ^ kX));
    EXPECT_EQ(sent[5], lo(0xFFFF ^ kX));
    EXPECT_EQ(sent[16 + 4], hi(0x0001 ^ kX));
    EXPECT_EQ(sent[16 + 5], lo(0x0001 ^ kX));

    std::vector<std::uint8_t> replies = zktest::replyBytes(5, 0x7FFFFFFFu, 1, {0, 0, 0, 1});
    const auto second = zktest::replyBytes(5, 0x80000001u, 1, {0, 0, 0, 2});
    replies.insert(replies.end(), second.begin(), second.end());
    peer.write(replies);
    for (std::int32_t expected : {1, 2}) {
        int index = 0;
        std::int32_t status = -1;
        EXPECT_EQ(zkOpRecv(c->client, &index, ~1, "%4", &status), 1);
        EXPECT_EQ(status, expected);
    }
    // Four frames went each way: 0x7FFFFFFF + 4 and 0x7FFFFFFE + 4. The casts are needed since
    // both results lie beyond the largest int.
    EXPECT_EQ(static_cast<std::uint32_t>(zkClientGetSendSeq(c->client, 0)), 0x80000003u);
    EXPECT_EQ(static_cast<std::uint32_t>(zkClientGetRecvSeq(c->client, 0)), 0x80000002u);
}

// The format reader with the size callback: item count, or a code; the
// payload length lands in *total.
int parseSize(int* total, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    // The argument list is passed by address so that the reader and its callback advance the same
    // list. Callers start with *total at 0.
    const int r = zkClientParsef(format, &ap, zkClientParsefSize, total);
    va_end(ap);
    return r;
}

struct FormatCase {
    const char* format;
    int items;
    int bytes;
};

TEST(ZkpFormat, ItemCountsAndPayloadLengths)
{
    // Plain items point at scratch; an array takes a count (2) and an array pointer.
    std::uint64_t scratch[2] = {0, 0};
    std::int32_t count = 2;
    void* array = scratch;
    // "%84 %2 %1" is 8 + 2 + 1 = 11 bytes in three items. "%44" is a single 4-byte word, and a
    // lone % at the end of the text adds nothing.
    const FormatCase plain[] = {
        {"", 0, 0}, {"%4", 1, 4}, {"%4 %8", 2, 12}, {"%4%4", 2, 8}, {"%84 %2 %1", 3, 11}, {"%44", 1, 4}, {"%4 %", 1, 4},
    };
    for (const auto& tc : plain) {
        int total = 0;
        // Three pointers are passed whatever the format needs, three being the most items in the
        // table; surplus variadic arguments are ignored.
        EXPECT_EQ(parseSize(&total, tc.format, scratch, scratch, scratch), tc.items) << tc.format;
        EXPECT_EQ(total, tc.bytes) << tc.format;
    }
    int total = 0;
    EXPECT_EQ(parseSize(&total, "%4 %a1", scratch, &count, &array), 3);
    EXPECT_EQ(total, 4 + 4 + 2);
    total = 0;
    // Each array adds its 4-byte count to its elements: %a1 gives 4 + 2 * 1 = 6 and %a4 gives 4 +
    // 2 * 4 = 12. Each also takes two arguments, which is why count and array are repeated.
    EXPECT_EQ(parseSize(&total, "%4 %a1 %a4", scratch, &count, &array, &count, &array), 5);
    EXPECT_EQ(total, 4 + 6 + 12);
}

struct ErrorCase {
    const char* format;
    int code;
};

TEST(ZkpFormat, MalformedFormatsAndSizesAreRefusedWithTheirCodes)
{
    // Text that does not form an item gives ZK_ERR_FORMAT; a well-formed item with an unsupported
    // width, such as %3, gives ZK_ERR_SIZE. The last case shows that an error after a good item
    // replaces the count.
    const ErrorCase cases[] = {
        {"%0", ZK_ERR_FORMAT}, {"%a 1", ZK_ERR_FORMAT}, {"%4 x", ZK_ERR_FORMAT}, {"4", ZK_ERR_FORMAT},
        {"%b", ZK_ERR_FORMAT}, {"%a", ZK_ERR_FORMAT},   {"%3", ZK_ERR_SIZE},     {"%9", ZK_ERR_SIZE},
        {"%4 %5", ZK_ERR_SIZE},
    };
    for (const auto& tc : cases) {
        std::uint64_t scratch = 0;
        int total = 0;
        EXPECT_EQ(parseSize(&total, tc.format, &scratch, &scratch), tc.code) << tc.format;
    }
}

// Runs the client against a simulated chassis with one card at unit 3, where the replies come from
// the simulator. chassis is declared before c so that it is still there when the client is
// destroyed.
class ChassisClient : public ::testing::Test {
protected:
    sim::ZkpChassis chassis;
    std::unique_ptr<Client> c;
    void SetUp() override
    {
        ASSERT_EQ(chassis.start(), 0);
        chassis.addCard(3);
        c = std::make_unique<Client>(std::vector<std::string>{chassis.nodeAddress(3)}, 0, 1000);
        ASSERT_EQ(c->result, 0);
    }
    // One put_Output round trip, proving the connection is in step.
    void expectRoundTrip(double value)
    {
        std::int32_t channel = 0;
        ASSERT_EQ(zkOpSend(c->client, 0, zkwire::op::kPutOutput, "%4 %8", &channel, &value), 2);
        int index = 0;
        std::int32_t status = -1;
        ASSERT_EQ(zkOpRecv(c->client, &index, ~zkwire::op::kPutOutput, "%4", &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(chassis.card(3).resistance, value);
    }
};

TEST_F(ChassisClient, LargestPayloadIsSentAndOneByteMoreIsRefusedWithoutLeavingAFrame)
{
    // The array's count takes 4 bytes of the payload, so 32763 data bytes fill it to exactly
    // 0x7FFF.
    std::vector<std::uint8_t> data(0x7FFF - 4, 0x5A);
    std::int32_t count = static_cast<std::int32_t>(data.size());
    std::uint8_t* p = data.data();
    ASSERT_EQ(zkOpSend(c->client, 0, 0x7FFF0003, "%a1", &count, &p), 2);
    int index = 0;
    std::int32_t status = 0;
    std::int32_t type = 0;
    // Receiving the reply first also guarantees that the chassis has seen the request before its
    // log is read.
    ASSERT_EQ(zkOpRecv(c->client, &index, ~zkwire::op::kDiscover, "%4 %4", &status, &type), 2);
    ASSERT_EQ(chassis.requests().size(), 1u);
    EXPECT_EQ(chassis.requests()[0].payload.size(), 0x7FFFu);

    const int seq = zkClientGetSendSeq(c->client, 0);
    // One byte more than before: 32764 + 4 = 0x8000, just over the limit.
    std::vector<std::uint8_t> big(0x7FFF - 3, 0);
    count = static_cast<std::int32_t>(big.size());
    p = big.data();
    EXPECT_EQ(zkOpSend(c->client, 0, 0x7FFF0003, "%a1", &count, &p), ZK_ERR_SIZE);
    // A header frame queued before the size check would already have advanced this number.
    EXPECT_EQ(zkClientGetSendSeq(c->client, 0), seq) << "an orphan header frame was queued";
    expectRoundTrip(12.5);
}

TEST_F(ChassisClient, NullPointersAreRefusedBeforeAnythingIsQueued)
{
    const int seq = zkClientGetSendSeq(c->client, 0);
    std::int32_t count = 4;
    std::uint8_t* none = nullptr;
    // The count of 4 promises elements that the null array pointer cannot supply. The next call
    // passes null for the item itself, and the third has a valid pointer but an unsupported width.
    EXPECT_EQ(zkOpSend(c->client, 0, 1, "%a1", &count, &none), ZK_ERR_BAD_BUFFER);
    EXPECT_EQ(zkOpSend(c->client, 0, 1, "%4", nullptr), ZK_ERR_BAD_BUFFER);
    EXPECT_EQ(zkOpSend(c->client, 0, 1, "%3", &count), ZK_ERR_SIZE);
    EXPECT_EQ(zkClientGetSendSeq(c->client, 0), seq);
    expectRoundTrip(7.0);
}

} // namespace
