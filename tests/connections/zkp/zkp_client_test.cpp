// The client library against the simulated chassis: connections shared per
// endpoint, node failures, deferred sending, reply checks and injected faults.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstring>
#include <functional>
#include <thread>

#include "connections/zkp/net.h"
#include "connections/zkp/netInternals.h"
#include "sim/zkpChassis.h"
#include "zkp_test_support.h"

using zktest::Client;
using zktest::elapsedMs;
namespace op = zkwire::op;

namespace {

// A reply carries the bitwise complement of its request's opcode, so request 1 is answered by ~1,
// which is -2 as an int.
int reply(std::uint32_t request) { return static_cast<int>(~request); }

// A loopback port where nothing listens.
int closedPort()
{
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
    // socket never listens and is closed before the return, so a connect to that port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Fixture with one running chassis that holds cards in units 3 and 4. Unit 0 addresses the chassis
// itself.
class ZkpChassisTest : public ::testing::Test {
protected:
    sim::ZkpChassis chassis;
    void SetUp() override
    {
        ASSERT_EQ(chassis.start(), 0);
        chassis.addCard(3);
        chassis.addCard(4);
    }
    // put_Output then get_Output on one node; true when both came back clean.
    static void roundTrip(zkClient* client, int node, double value)
    {
        std::int32_t channel = 0;
        // zkOpSend returns the number of values it packed, one for each item of the format, so "%4
        // %8" gives 2. A failed assertion in this helper leaves the helper but not the calling
        // test.
        ASSERT_EQ(zkOpSend(client, node, op::kPutOutput, "%4 %8", &channel, &value), 2);
        // The index goes in as the node whose reply is wanted and comes back as the node that
        // answered.
        int index = node;
        std::int32_t status = -1;
        ASSERT_EQ(zkOpRecv(client, &index, reply(op::kPutOutput), "%4", &status), 1);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(zkOpSend(client, node, op::kGetOutput, "%4", &channel), 1);
        double back = -1;
        // The receive takes the addresses of its targets in the order of the format and returns
        // how many items it handled. The first is the status of the operation, separate from the
        // result of the call.
        ASSERT_EQ(zkOpRecv(client, &index, reply(op::kGetOutput), "%4 %8", &status, &back), 2);
        ASSERT_EQ(index, node);
        ASSERT_EQ(back, value);
    }
};

TEST_F(ZkpChassisTest, NodesOfOneEndpointShareOneConnection)
{
    // The arguments are the node addresses, the client flags and the time-out in milliseconds. A
    // node's index is its position in this list, not its unit number.
    Client c({chassis.nodeAddress(3), chassis.nodeAddress(4), chassis.nodeAddress(0)}, 0, 2000);
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(zkNodeFirst(&c.failed), nullptr);
    for (int i = 0; i < 3; ++i) {
        const zkNode* n = zkNodeFindIndex(&c.ok, i);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->status, 0);
    }
    roundTrip(c.client, 0, 10.0);
    roundTrip(c.client, 1, 20.0);
    EXPECT_EQ(chassis.card(3).resistance, 10.0);
    EXPECT_EQ(chassis.card(4).resistance, 20.0);
    EXPECT_EQ(chassis.connectionCount(), 1);
    EXPECT_EQ(chassis.sequenceErrors(), 0);
    // Frames are numbered per connection, across units.
    EXPECT_EQ(zkClientGetSendSeq(c.client, 2), 8);
    // Each round trip sends two requests, so four have gone out. Request numbers grow by two,
    // hence 0, 2, 4, 6 and then 8 as the next one, while the receive side stands at 7. Node 2 sent
    // nothing itself and still shows these numbers, because it shares the connection.
    EXPECT_EQ(zkClientGetRecvSeq(c.client, 2), 7);
}

TEST_F(ZkpChassisTest, NodeFailuresAreReportedPerNodeAndTheOthersStayUsable)
{
    // A node string holds an address, an optional port and a unit, separated by spaces.
    const std::string refused = "127.0.0.1 " + std::to_string(closedPort()) + " 2";
    Client c({chassis.nodeAddress(3), refused, chassis.nodeAddress(4), chassis.address() + " 7117 300",
              chassis.nodeAddress(3), ""},
             0, 2000);
    ASSERT_EQ(c.result, 0);
    struct Expect {
        int index;
        bool ok;
        int status;
    };
    // The six nodes cover a duplicate, a refused connection, a good node, a unit number of 300
    // that is turned down as a bad address, the node that displaces the first one, and an empty
    // address. A failure keeps its cause in the status of its own node, and the init as a whole
    // still returns 0.
    const Expect expected[] = {
        {0, false, ZK_ERR_DUPLICATE},  // the later node for unit 3 keeps it
        {1, false, ZK_ERR_REFUSED},
        {2, true, 0},
        {3, false, ZK_ERR_BAD_ADDRESS},
        {4, true, 0},
        {5, true, 0},  // an empty address: numbered, never connected
    };
    for (const auto& e : expected) {
        // Init sorts the nodes into two lists but keeps their original indexes, so a node is
        // looked up by the same number in either list.
        const zkNode* n = zkNodeFindIndex(e.ok ? &c.ok : &c.failed, e.index);
        ASSERT_NE(n, nullptr) << e.index;
        EXPECT_EQ(n->status, e.status) << e.index;
    }
    roundTrip(c.client, 4, 1.5);
    roundTrip(c.client, 2, 2.5);
    std::int32_t channel = 0;
    // Node 0 failed and node 5 was never connected. Neither can take an operation, although node 5
    // stands in the ok list with status 0.
    EXPECT_EQ(zkOpSend(c.client, 0, op::kGetOutput, "%4", &channel), ZK_ERR_BAD_INDEX);
    EXPECT_EQ(zkOpSend(c.client, 5, op::kGetOutput, "%4", &channel), ZK_ERR_BAD_INDEX);
    EXPECT_EQ(chassis.connectionCount(), 1);
}

TEST_F(ZkpChassisTest, SendsWaitForTheReceiveAndGoOutTogether)
{
    Client c({chassis.nodeAddress(3), chassis.nodeAddress(4)}, 0, 2000);
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(zkOpSend(c.client, 0, op::kOpen, ""), 0);
    ASSERT_EQ(zkOpSend(c.client, 1, op::kOpen, ""), 0);
    // The pause gives a frame sent too early time to reach the chassis. Without it the log could
    // be empty merely because the frame was still on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(chassis.requests().empty()) << "frames left the buffer before a receive";
    // The first receive flushes the frames of both nodes, so the second finds its request already
    // sent.
    for (int node : {0, 1}) {
        int index = node;
        std::int32_t status = -1;
        ASSERT_EQ(zkOpRecv(c.client, &index, reply(op::kOpen), "%4", &status), 1);
        EXPECT_EQ(status, 0);
    }
    const auto log = chassis.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].unit, 3);
    // Frame numbers 0 and 2 show that the two units draw on one numbering, in the order in which
    // the operations were queued.
    EXPECT_EQ(log[0].frame, 0u);
    EXPECT_EQ(log[1].unit, 4);
    EXPECT_EQ(log[1].frame, 2u);
    EXPECT_TRUE(chassis.card(3).open && chassis.card(4).open);
}

TEST_F(ZkpChassisTest, MismatchedRepliesAreSkippedOnlyWhenTheClientAllowsIt)
{
    // The same exchange runs with and without the skip flag. Both replies arrive on one
    // connection, unit 3's first, while the test asks for unit 4's.
    for (int flags : {0, static_cast<int>(ZK_FLAG_SKIP_MISMATCH)}) {
        Client c({chassis.nodeAddress(3), chassis.nodeAddress(4)}, flags, 2000);
        ASSERT_EQ(c.result, 0);
        ASSERT_EQ(zkOpSend(c.client, 0, op::kOpen, ""), 0);
        ASSERT_EQ(zkOpSend(c.client, 1, op::kOpen, ""), 0);
        int index = 1; // unit 4's reply comes second on the connection
        std::int32_t status = -1;
        const int r = zkOpRecv(c.client, &index, reply(op::kOpen), "%4", &status);
        if (flags == 0) {
            EXPECT_EQ(r, ZK_ERR_MISMATCH);
            // The skipped reply's payload was read, so unit 4's reply is next.
            EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kOpen), "%4", &status), 1);
        } else {
            EXPECT_EQ(r, 1);
        }
        EXPECT_EQ(index, 1);
        EXPECT_EQ(status, 0);
    }
}

// Skipping replies of other operations counts against the receive's
// deadline even while the socket never runs dry: here both replies are
// already there and the deadline has passed when the receive begins.
TEST_F(ZkpChassisTest, SkippingMismatchedRepliesEndsAtTheDeadline)
{
    Client c({chassis.nodeAddress(3), chassis.nodeAddress(4)}, ZK_FLAG_SKIP_MISMATCH, 2000);
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(zkOpSend(c.client, 0, op::kOpen, ""), 0);
    ASSERT_EQ(zkOpSend(c.client, 1, op::kOpen, ""), 0);
    // Sends the queued frames without receiving, so that the replies can arrive before the receive
    // below starts.
    ASSERT_GE(zkClientSend(c.client), 0);
    // Polls for up to 500 * 2 ms = 1 second until the chassis has logged both requests.
    for (int i = 0; i < 500 && chassis.requests().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(chassis.requests().size(), 2u);

    // Puts the deadline one nanosecond into the past on the monotonic clock. hasDeadline makes the
    // receive use it in place of the client's 2000 ms.
    c.client->deadline = zkdetail::fromNs(zkdetail::monotonicNs() - 1);
    c.client->hasDeadline = 1;
    int index = 1;  // unit 4's reply comes second: unit 3's is skipped first
    std::int32_t status = -1;
    EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kOpen), "%4", &status), ZK_ERR_TIMEOUT);
    // The expired deadline is taken back so that it does not affect later use of the client.
    c.client->hasDeadline = 0;
}

TEST_F(ZkpChassisTest, AReceiveForAnyNodeTakesTheFirstReplyAndNamesItsNode)
{
    // The units are given in reverse order, so the index 1 expected below can be mistaken neither
    // for unit 3 nor for the first node.
    Client c({chassis.nodeAddress(4), chassis.nodeAddress(3)}, 0, 2000);
    ASSERT_EQ(zkOpSend(c.client, 1, op::kOverTemperature, ""), 0);
    // The request is still in the send buffer here and leaves with the receive, so the reply
    // already carries the new 77.
    chassis.updateCard(3, [](sim::ZkpCardState& s) { s.overTemperature = 77; });
    // An index of -1 accepts a reply from any node. The receive then writes the answering node
    // into it.
    int index = -1;
    std::int32_t status = -1;
    std::int32_t value = 0;
    ASSERT_EQ(zkOpRecv(c.client, &index, reply(op::kOverTemperature), "%4 %4", &status, &value), 2);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(value, 77);
}

TEST_F(ZkpChassisTest, OperationsOffAndNoConnectLeaveAnEmptyClient)
{
    Client c({chassis.nodeAddress(3)}, ZK_FLAG_NO_CONNECT | ZK_FLAG_OPS_OFF | ZK_FLAG_SKIP_MISMATCH);
    ASSERT_EQ(c.result, 0);
    ASSERT_NE(c.client, nullptr);
    EXPECT_NE(zkNodeFirst(&c.nodes), nullptr) << "nodes stay where they were";
    std::int32_t channel = 0;
    int index = 7;
    double value = 1.0;
    // While operations are off, send and receive return 0 without looking at the node, so even an
    // index that does not exist passes. The receive also leaves its targets alone, which is why
    // value stays 1.0. A caller cannot take 0 as proof that something was exchanged.
    EXPECT_EQ(zkOpSend(c.client, 7, op::kGetOutput, "%4", &channel), 0);
    EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kGetOutput), "%4 %8", &channel, &value), 0);
    EXPECT_EQ(value, 1.0);
    ASSERT_EQ(zkClientDisableFlags(c.client, ZK_FLAG_OPS_OFF), 0);
    // With operations back on, the missing connections show: the send has no such node and the
    // receive has nothing to wait for.
    EXPECT_EQ(zkOpSend(c.client, 0, op::kGetOutput, "%4", &channel), ZK_ERR_BAD_INDEX);
    EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kGetOutput), "%4"), ZK_ERR_NOTHING_TO_DO);
    EXPECT_EQ(chassis.connectionCount(), 0);
}

TEST(ZkpClientSettings, FlagsAndTimeOut)
{
    Client c({}, 0);
    ASSERT_EQ(c.result, 0);
    struct FlagCase {
        int flags;
        int result;
    };
    // The calls build on one another: 0x20 and 0x10 are accepted and add up to the 0x30 read
    // below. 0x22 is refused as a whole, although its 0x20 part could be set, because the other
    // bit is accepted only at init. Zero and the unknown 0x40 are invalid calls. None of the
    // refused calls changes the flags.
    const FlagCase cases[] = {{0x20, 0}, {0x10, 0}, {0x01, ZK_ERR_INIT_ONLY}, {0x22, ZK_ERR_INIT_ONLY},
                              {0x40, ZK_ERR_INVALID_CALL}, {0, ZK_ERR_INVALID_CALL}};
    for (const auto& tc : cases) {
        EXPECT_EQ(zkClientEnableFlags(c.client, tc.flags), tc.result) << tc.flags;
    }
    EXPECT_EQ(zkClientGetFlags(c.client), 0x30);
    EXPECT_EQ(zkClientDisableFlags(c.client, 0x10), 0);
    EXPECT_EQ(zkClientGetFlags(c.client), 0x20);

    struct timespec t = {0, 0};
    zkClientGetTimeout(c.client, &t);
    // The client was made without a time-out, so the default of 25 seconds applies.
    EXPECT_EQ(t.tv_sec, 25);
    EXPECT_EQ(t.tv_nsec, 0);
    const struct timespec bad = {-1, 0};
    EXPECT_EQ(zkClientSetTimeout(c.client, &bad), ZK_ERR_BAD_TIME);
    EXPECT_EQ(zkClientSetTimeout(c.client, nullptr), ZK_ERR_BAD_TIME);
    // Nanoseconds above one second are accepted and come back as given, without being carried over
    // into the seconds. Code that does arithmetic with the time-out must allow for that.
    const struct timespec odd = {0, 1500000000};
    EXPECT_EQ(zkClientSetTimeout(c.client, &odd), 0);
    zkClientGetTimeout(c.client, &t);
    EXPECT_EQ(t.tv_sec, 0);
    EXPECT_EQ(t.tv_nsec, 1500000000);
    EXPECT_EQ(zkClientEnableFlags(nullptr, 0x20), ZK_ERR_BAD_HANDLE);
}

TEST(ZkpClientSettings, AFailedInitLeavesNoHandleBehind)
{
    // The handle starts as a value that is not null, so the null found afterwards proves that the
    // failed init overwrote it. A caller can then test the handle alone.
    zkClient* client = reinterpret_cast<zkClient*>(0x1);
    zkList ok;
    zkList failed;
    EXPECT_EQ(zkClientInit(&client, 0, nullptr, &ok, &failed), ZK_ERR_BAD_HANDLE);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(zkClientInit(nullptr, 0, &ok, &ok, &failed), ZK_ERR_BAD_HANDLE);
}

// ---- injected faults -------------------------------------------------------------

struct FaultCase {
    // Describes one fault: what the chassis does wrong, how the client is set up, and what the
    // receive must return and leave in its targets.
    const char* name;
    sim::ZkpFault fault;
    int flags;
    std::uint32_t opcode; // kGetOutput ("%4" -> "%4 %8") or kOdometerNames ("" -> "%4 %a1")
    // The expected result of zkOpRecv: the number of items handled, or a negative library code.
    int result;
    // Receives the targets after the call. Those the receive did not write still hold their
    // starting values.
    std::function<void(std::int32_t status, double value, std::int32_t count, const char* text)> check;
    bool reconnect; // the chassis closed the connection
};

sim::ZkpFault fault(sim::ZkpFaultKind kind, int amount = 0, std::int32_t status = 0)
{
    sim::ZkpFault f;
    f.kind = kind;
    f.amount = amount;
    f.status = status;
    // Unit 3 is node 0 in the clients these tests create, and that is the node they send to.
    f.unit = 3;
    return f;
}

TEST_F(ZkpChassisTest, EveryInjectedFaultEndsInTimeWithItsCodeAndTheConnectionRecovers)
{
    using K = sim::ZkpFaultKind;
    // The delayed reply comes at 300 + 150 = 450 ms, which is after this time-out.
    constexpr int kTimeoutMs = 300;
    chassis.updateCard(3, [](sim::ZkpCardState& s) { s.resistance = 42.0; });
    const auto any = [](std::int32_t, double, std::int32_t, const char*) {};
    // Faults in the content of a reply still count as a receive: a status other than 0, of either
    // sign, is passed through and 2 is returned. Faults in the framing give an error code. A reply
    // naming unit 0 is a mismatch because unit 0 is another node of this client, while one naming
    // unit 200, which belongs to no node, is accepted.
    const FaultCase cases[] = {
        {"negative status", fault(K::Status, 0, static_cast<std::int32_t>(0x80008004u)), 0, op::kGetOutput, 2,
         [](std::int32_t s, double, std::int32_t, const char*) { EXPECT_EQ(s, static_cast<std::int32_t>(0x80008004u)); },
         false},
        {"positive status", fault(K::Status, 0, 0x00020001), 0, op::kGetOutput, 2,
         [](std::int32_t s, double v, std::int32_t, const char*) {
             EXPECT_EQ(s, 0x00020001);
             EXPECT_EQ(v, 42.0);
         },
         false},
        {"no payload", fault(K::NoPayload), 0, op::kGetOutput, 0,
         [](std::int32_t s, double v, std::int32_t, const char*) {
             // With no payload the result is 0 and both targets keep their starting values of -7
             // and -1.0.
             EXPECT_EQ(s, -7);
             EXPECT_EQ(v, -1.0);
         },
         false},
        {"short payload", fault(K::ShortPayload), 0, op::kGetOutput, 2,
         [](std::int32_t s, double v, std::int32_t, const char*) {
             // The call returned 2 here although only the status arrived and the value kept its
             // -1.0. The count alone does not prove that a value was delivered.
             EXPECT_EQ(s, 0);
             EXPECT_EQ(v, -1.0);
         },
         false},
        {"long payload", fault(K::LongPayload, 9), 0, op::kGetOutput, 2,
         [](std::int32_t, double v, std::int32_t, const char*) { EXPECT_EQ(v, 42.0); }, false},
        {"wrong sequence", fault(K::WrongSequence), 0, op::kGetOutput, ZK_ERR_SEQUENCE, any, false},
        {"wrong opcode", fault(K::WrongOpcode), 0, op::kGetOutput, ZK_ERR_MISMATCH, any, false},
        {"wrong unit", fault(K::WrongUnit, 0), 0, op::kGetOutput, ZK_ERR_MISMATCH, any, false},
        {"unknown unit", fault(K::WrongUnit, 200), 0, op::kGetOutput, 2, any, false},
        {"bad marker", fault(K::BadMarker), 0, op::kGetOutput, ZK_ERR_DECODE, any, false},
        {"length bit 15", fault(K::LengthBit15), 0, op::kGetOutput, ZK_ERR_DECODE, any, false},
        {"reply too late", fault(K::Delay, kTimeoutMs + 150), ZK_FLAG_SKIP_MISMATCH, op::kGetOutput, ZK_ERR_TIMEOUT,
         any, false},
        // Replies of other operations that never let the socket run dry:
        // skipping them must not hold the receive past its time-out.
        {"endless other replies", fault(K::Flood, 3000), ZK_FLAG_SKIP_MISMATCH, op::kGetOutput,
         ZK_ERR_TIMEOUT, any, true},
        {"close in mid-frame", fault(K::CloseMidFrame), 0, op::kGetOutput, ZK_ERR_LOST, any, true},
        {"array count beyond the bytes", fault(K::ArrayCountTooLarge, 100000), 0, op::kOdometerNames, 3,
         [](std::int32_t s, double, std::int32_t count, const char* text) {
             EXPECT_EQ(s, 0);
             // The reply claims 100000 elements but carries 9 bytes, the eight characters of the
             // names and a closing zero. This is an assertion so that a wrong count leaves the
             // lambda before the next line reads 9 bytes from the text.
             ASSERT_EQ(count, 9) << "the count must shrink to the bytes that came";
             EXPECT_EQ(std::string(text, 9), std::string("K1,K2,K3\0", 9));
         },
         false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Node 1 is the chassis unit 0. It sends nothing itself and is there so that the wrong
        // unit case has another known node to name.
        Client c({chassis.nodeAddress(3), chassis.nodeAddress(0)}, tc.flags, kTimeoutMs);
        ASSERT_EQ(c.result, 0);
        ASSERT_EQ(zkNodeFirst(&c.failed), nullptr);
        // The table is constant, so the fault is copied before the opcode of the case is filled
        // in. That opcode limits the fault to the operation under test.
        sim::ZkpFault f = tc.fault;
        f.opcode = tc.opcode;
        chassis.injectFault(f);

        // Starting values that no correct reply in these cases contains, so the checks can tell a
        // written target from an untouched one.
        std::int32_t status = -7;
        double value = -1.0;
        std::int32_t count = 0;
        // A null pointer asks the receive to allocate the array. The caller then owns it and gives
        // it back with zkFree.
        char* text = nullptr;
        int index = 0;
        std::int32_t channel = 0;
        const auto start = std::chrono::steady_clock::now();
        int r = 0;
        if (tc.opcode == op::kOdometerNames) {
            ASSERT_EQ(zkOpSend(c.client, 0, tc.opcode, ""), 0);
            r = zkOpRecv(c.client, &index, reply(tc.opcode), "%4 %a1", &status, &count, &text);
        } else {
            ASSERT_EQ(zkOpSend(c.client, 0, tc.opcode, "%4", &channel), 1);
            r = zkOpRecv(c.client, &index, reply(tc.opcode), "%4 %8", &status, &value);
        }
        // The bound holds for each case, so a fault may not keep the receive beyond its time-out,
        // apart from 150 ms of tolerance for a busy machine.
        EXPECT_LE(elapsedMs(start), kTimeoutMs + 150);
        EXPECT_EQ(r, tc.result);
        tc.check(status, value, count, text);
        zkFree(text);

        if (tc.reconnect) {
            // A closed connection stays unusable until it is reconnected. After the other faults
            // the same connection goes on working.
            ASSERT_EQ(zkClientReconnectIndex(c.client, 0), 0);
        }
        // This runs before clearFaults and uses the same get_Output operation, so it also depends
        // on a fault being used up by one request. After the delayed reply it is the skip flag
        // that lets it pass over the late answer.
        roundTrip(c.client, 0, 5.0);
        chassis.clearFaults();
        // The round trip stored 5.0 in the card, so the 42.0 that the checks compare with is put
        // back for the next case.
        chassis.updateCard(3, [](sim::ZkpCardState& s) { s.resistance = 42.0; });
    }
}

// ---- waits -------------------------------------------------------------------------

// A host's timer may tick every few tens of milliseconds or every
// millisecond: either way the wait ends when its budget does, neither early
// nor stretched by the waits the signals cut short.
TEST_F(ZkpChassisTest, AnInterruptedWaitStillRunsItsFullTime)
{
    struct sigaction sa {};
    // The handler does nothing, but it has to exist: the default action of SIGALRM would end the
    // process.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the waits see EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    for (const long tickUs : {50000L, 1000L}) {
        SCOPED_TRACE("a tick every " + std::to_string(tickUs) + " us");
        Client c({chassis.nodeAddress(3)}, 0, 400);
        // The reply is held back for 1000 ms, well past the 400 ms time-out, so the end of the
        // wait must come from the client.
        sim::ZkpFault f = fault(sim::ZkpFaultKind::Delay, 1000);
        chassis.injectFault(f);
        std::int32_t channel = 0;
        ASSERT_EQ(zkOpSend(c.client, 0, op::kGetOutput, "%4", &channel), 1);
        struct itimerval timer {};
        timer.it_value.tv_usec = tickUs;
        timer.it_interval.tv_usec = tickUs;
        setitimer(ITIMER_REAL, &timer, nullptr);
        int index = 0;
        std::int32_t status = 0;
        double value = 0;
        const auto start = std::chrono::steady_clock::now();
        const int r = zkOpRecv(c.client, &index, reply(op::kGetOutput), "%4 %8", &status, &value);
        const auto took = elapsedMs(start);
        // The timer is stopped before the checks and before the next round, so no more signals
        // arrive from it.
        timer = {};
        setitimer(ITIMER_REAL, &timer, nullptr);
        EXPECT_EQ(r, ZK_ERR_TIMEOUT);
        // A wait that ended at the first signal would take about 50 ms or less. One that began its
        // 400 ms anew after each signal would not end while the timer ticks. The limits of 380 and
        // 600 ms exclude both.
        EXPECT_GE(took, 380);
        EXPECT_LE(took, 600);
        chassis.clearFaults();
    }
    // The old handler comes back only after the timer has been stopped, because a late signal
    // could otherwise meet the default action.
    sigaction(SIGALRM, &old, nullptr);
}

// The first wait for a reply may end before the budget does (it runs on a
// coarser clock); a reply that comes after it, still within the budget, is
// read all the same.
TEST_F(ZkpChassisTest, AReplyLateInItsBudgetIsStillRead)
{
    constexpr int kBudgetMs = 1000;
    const struct {
        const char* name;
        int delayMs;
    } cases[] = {{"early in the budget", 150}, {"past the middle of the budget", 750}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c({chassis.nodeAddress(3)}, 0, kBudgetMs);
        ASSERT_EQ(c.result, 0);
        // Stores 7.5 in the card while no fault is set, so the delayed reply has a known value to
        // bring.
        roundTrip(c.client, 0, 7.5);
        sim::ZkpFault f = fault(sim::ZkpFaultKind::Delay, tc.delayMs);
        // The delay is limited to get_Output, the one operation sent before the faults are
        // cleared.
        f.opcode = op::kGetOutput;
        chassis.injectFault(f);
        std::int32_t channel = 0;
        ASSERT_EQ(zkOpSend(c.client, 0, op::kGetOutput, "%4", &channel), 1);
        int index = 0;
        std::int32_t status = -1;
        double value = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kGetOutput), "%4 %8", &status, &value), 2);
        EXPECT_LE(elapsedMs(start), kBudgetMs + 150);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(value, 7.5);
        chassis.clearFaults();
        roundTrip(c.client, 0, 5.0);
    }
}

TEST(ZkpWaits, APeerThatTricklesBytesCannotStretchTheReceive)
{
    zktest::RawPeer peer;
    Client c({peer.nodeAddress(1)}, 0, 300);
    ASSERT_EQ(c.result, 0);
    ASSERT_TRUE(peer.accept());
    ASSERT_EQ(zkOpSend(c.client, 0, 1, ""), 0);
    ASSERT_EQ(zkClientSend(c.client), 0);
    // The reply arrives a byte every 30 ms: every wait sees progress, yet the
    // whole receive must end at the time-out.
    const auto bytes = zktest::replyBytes(1, 0, 1, {0, 0, 0, 0, 0, 0, 0, 0});
    // At 30 ms a byte, about ten bytes arrive within the 300 ms, fewer than the header and the 8
    // payload bytes together. A time-out that started again with each byte would let the receive
    // finish.
    std::thread trickle([&] {
        for (std::uint8_t b : bytes) {
            peer.write({b});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    int index = 0;
    std::int32_t a = 0;
    std::int32_t b = 0;
    const auto start = std::chrono::steady_clock::now();
    // The checks up to the join use EXPECT, because an assertion would return with the thread
    // still joinable and std::thread would then terminate the program.
    EXPECT_EQ(zkOpRecv(c.client, &index, ~1, "%4 %4", &a, &b), ZK_ERR_TIMEOUT);
    EXPECT_LE(elapsedMs(start), 450);
    // The thread writes through peer and reads bytes, so it must end before either goes out of
    // scope.
    trickle.join();
}

TEST_F(ZkpChassisTest, DescriptorsAbove1024Work)
{
    // select cannot handle descriptors from 1024 on with its usual fd_set, so this test shows that
    // the client's waits do not depend on that limit.
    struct rlimit lim {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 1100) {
        // A process may raise its soft limit no further than the hard limit. If that is below 1100
        // the test cannot run and is skipped.
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1100);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < 1100) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    // Fill the low descriptors so the client's socket lands above 1024.
    std::vector<int> fillers;
    // open returns the lowest free descriptor, so repeating it closes the gaps and climbs until
    // 1030 is reached.
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < 1030; fd = ::open("/dev/null", O_RDONLY)) {
        fillers.push_back(fd);
    }
    {
        // The inner block ends the client while the low descriptors are still taken.
        Client c({chassis.nodeAddress(3)}, 0, 1000);
        ASSERT_EQ(c.result, 0);
        roundTrip(c.client, 0, 3.25);
        int index = -1;
        ASSERT_EQ(zkOpSend(c.client, 0, op::kOpen, ""), 0);
        std::int32_t status = -1;
        EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kOpen), "%4", &status), 1);
        EXPECT_EQ(index, 0);
    }
    for (int fd : fillers) {
        ::close(fd);
    }
}

TEST(ZkpWaits, AConnectThatNeverCompletesEndsAtTheClientTimeOut)
{
    // A listener whose accept queue is full drops further connection requests,
    // so a new connect hangs until the client gives up. The client connects
    // first (taking the one queue slot), then reconnects with a short time-out.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    Client c({"127.0.0.1 " + std::to_string(ntohs(a.sin_port)) + " 1"}, 0, 300);
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(zkNodeFirst(&c.failed), nullptr);
    std::vector<int> fillers;
    // These connects do not block, so they return at once whether or not the queue has room. Their
    // purpose is to use up whatever the kernel still accepts.
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    // The reconnect returns 0 even when the connection fails. The outcome has to be asked for with
    // zkClientGetNextError, which also names the node.
    EXPECT_EQ(zkClientReconnectIndex(c.client, 0), 0);
    const auto took = elapsedMs(start);
    int index = -1;
    const int status = zkClientGetNextError(c.client, &index);
    // The sockets are closed before any check, so a skip leaves none of them open.
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
    if (status == 0) {
        GTEST_SKIP() << "this kernel completed the connect";
    }
    EXPECT_EQ(status, ZK_ERR_CONNECT_TIMEOUT);
    EXPECT_EQ(index, 0);
    // The lower limit shows that the client waited out its 300 ms instead of giving up at once,
    // with 20 ms left for coarse timers.
    EXPECT_GE(took, 280);
    EXPECT_LE(took, 500);
}

TEST(ZkpWaits, AFlushToAPeerThatStopsReadingEndsAtTheTimeOut)
{
    zktest::RawPeer peer; // accepts, never reads
    Client c({peer.nodeAddress(1)}, 0, 300);
    ASSERT_EQ(c.result, 0);
    ASSERT_TRUE(peer.accept());
    // 0x7FF0 is 32752 bytes, just below 32768, where bit 15 of a length would be set.
    std::vector<std::uint8_t> block(0x7FF0, 0x11);
    std::int32_t count = static_cast<std::int32_t>(block.size());
    std::uint8_t* p = block.data();
    int r = 0;
    std::int64_t slowest = 0;
    // 4000 blocks of 32752 bytes are about 131 MB, more than the socket buffers are expected to
    // take, so a send must block at some point. The loop ends with the first error.
    for (int i = 0; i < 4000 && r >= 0; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // No receive is called here: a send that finds the buffer full has to flush it, so
        // zkOpSend itself can wait and return the time-out.
        r = zkOpSend(c.client, 0, 1, "%a1", &count, &p);
        // The time-out applies to each call, so the longest single send is measured and not the
        // whole loop.
        slowest = std::max(slowest, elapsedMs(start));
    }
    EXPECT_EQ(r, ZK_ERR_TIMEOUT);
    EXPECT_LE(slowest, 450);
}

TEST(ZkpClientErrors, FailingConnectionsAreReportedInTurn)
{
    sim::ZkpChassis a;
    sim::ZkpChassis b;
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(b.start(), 0);
    a.addCard(3);
    b.addCard(3);
    Client c({a.nodeAddress(3), b.nodeAddress(3)}, 0, 500);
    ASSERT_EQ(c.result, 0);
    int index = 9;
    // Without a failed connection the call returns 0 and leaves the index as it was, here at 9.
    EXPECT_EQ(zkClientGetNextError(c.client, &index), 0);
    EXPECT_EQ(index, 9);
    a.stop();
    b.stop();
    for (int node : {0, 1}) {
        // The send succeeds on a dead connection because it just fills the buffer. The loss shows
        // in the receive.
        ASSERT_GE(zkOpSend(c.client, node, op::kOpen, ""), 0);
        int i = node;
        std::int32_t status = 0;
        EXPECT_EQ(zkOpRecv(c.client, &i, reply(op::kOpen), "%4", &status), ZK_ERR_LOST);
    }
    int first = -1;
    int second = -1;
    int third = -1;
    // Reading an error does not clear it. The calls take turns between the failed connections, so
    // the third comes back to the first. A loop that reads until 0 comes back would not end while
    // a connection is lost.
    EXPECT_EQ(zkClientGetNextError(c.client, &first), ZK_ERR_LOST);
    EXPECT_EQ(zkClientGetNextError(c.client, &second), ZK_ERR_LOST);
    EXPECT_EQ(zkClientGetNextError(c.client, &third), ZK_ERR_LOST);
    EXPECT_NE(first, second);
    EXPECT_EQ(first, third);
}

TEST(ZkpClientErrors, ALostChassisDoesNotFailOperationsOnTheOthers)
{
    // Each chassis has its turn at being the dead one, so the result cannot depend on whether the
    // lost connection stands before or after the living one.
    for (int dead : {0, 1}) {
        SCOPED_TRACE(dead);
        sim::ZkpChassis chassis[2];
        for (auto& ch : chassis) {
            ASSERT_EQ(ch.start(), 0);
            ch.addCard(3);
        }
        Client c({chassis[0].nodeAddress(3), chassis[1].nodeAddress(3)}, 0, 500);
        ASSERT_EQ(c.result, 0);
        chassis[dead].stop();
        std::int32_t status = 0;
        int i = dead;
        ASSERT_GE(zkOpSend(c.client, dead, op::kOpen, ""), 0);
        EXPECT_EQ(zkOpRecv(c.client, &i, reply(op::kOpen), "%4", &status), ZK_ERR_LOST);
        const int alive = 1 - dead;
        // The second round shows that the error is still not passed on once the living connection
        // has been used.
        for (int round = 0; round < 2; ++round) {
            i = alive;
            status = -1;
            ASSERT_EQ(zkOpSend(c.client, alive, op::kOpen, ""), 0);
            EXPECT_EQ(zkOpRecv(c.client, &i, reply(op::kOpen), "%4", &status), 1);
            EXPECT_EQ(status, 0);
        }
    }
}

// ---- the simulated chassis ------------------------------------------------------

TEST_F(ZkpChassisTest, APipelinedDiscoveryProbeIsAnsweredUnitByUnit)
{
    // The second argument is the card type. The cards of the fixture were added without one and
    // report type 7.
    chassis.addCard(9, 3);
    std::vector<std::string> units;
    for (int u = 0; u < 255; ++u) {
        units.push_back(chassis.nodeAddress(u));
    }
    Client c(units, 0, 2000);
    ASSERT_EQ(c.result, 0);
    // All 255 requests are queued before the first receive, so the chassis gets a long run of
    // frames and has to keep the replies in the same order.
    for (int u = 0; u < 255; ++u) {
        ASSERT_EQ(zkOpSend(c.client, u, op::kDiscover, ""), 0);
    }
    std::vector<int> found;
    for (int u = 0; u < 255; ++u) {
        int index = u;
        std::int32_t status = 0;
        std::int32_t type = -1;
        ASSERT_EQ(zkOpRecv(c.client, &index, reply(op::kDiscover), "%4 %4", &status, &type), 2) << u;
        ASSERT_EQ(status, 0);
        // Unit 0 answers with type 0, and an empty unit answers with status 0 and type -1. An
        // empty slot is therefore recognised by its type, not by an error.
        if (u == 0) {
            EXPECT_EQ(type, 0);
        } else if (type != -1) {
            // Unit and type are packed into one number, so unit 9 with type 3 becomes 903 and one
            // comparison checks both.
            found.push_back(u * 100 + type);
        }
    }
    EXPECT_EQ(found, (std::vector<int>{307, 407, 903}));
    EXPECT_EQ(chassis.requests().size(), 255u);
    EXPECT_EQ(chassis.sequenceErrors(), 0);
}

TEST(ZkpChassisHelper, ChassisOnARandomLoopbackAddressAnswersOnTheDefaultPort)
{
    auto chassis = sim::startZkpChassisOnLoopback();
    ASSERT_NE(chassis, nullptr);
    EXPECT_EQ(chassis->port(), 7117);
    chassis->addCard(2);
    chassis->updateCard(2, [](sim::ZkpCardState& s) {
        s.serial = "SN-42";
        s.model = "zk3850-5310";
    });
    Client c({chassis->address() + " 2"}, 0, 2000); // no port: 7117
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(zkOpSend(c.client, 0, op::kModelSerial, ""), 0);
    int index = 0;
    std::int32_t status = -1;
    std::int32_t n1 = 0;
    std::int32_t n2 = 0;
    char* serial = nullptr;
    char* model = nullptr;
    // An array item counts twice, once for its length and once for its data, so the status and two
    // arrays give 1 + 2 + 2 = 5.
    ASSERT_EQ(zkOpRecv(c.client, &index, reply(op::kModelSerial), "%4 %a1 %a1", &status, &n1, &serial, &n2, &model), 5);
    // The text is sent with its closing zero, so SN-42 has a length of 6 and the model one of 12.
    // Code that builds a string from the length must drop that last byte.
    EXPECT_EQ(std::string(serial, static_cast<std::size_t>(n1)), std::string("SN-42", 6));
    EXPECT_EQ(std::string(model, static_cast<std::size_t>(n2)), std::string("zk3850-5310", 12));
    zkFree(serial);
    zkFree(model);

    // A caller-supplied array too small for what the card sends.
    ASSERT_EQ(zkOpSend(c.client, 0, op::kModelSerial, ""), 0);
    char small[4];
    char* smallp = small;
    // A pointer that is not null tells the receive to fill the caller's array, whose capacity goes
    // in through the length.
    std::int32_t capacity = 4;
    n2 = 0;
    model = nullptr;
    EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kModelSerial), "%4 %a1 %a1", &status, &capacity, &smallp, &n2,
                       &model),
              ZK_ERR_ARRAY_TOO_LONG);
    // The length comes back as the 6 bytes that were needed, so a caller can repeat the operation
    // with a large enough array.
    EXPECT_EQ(capacity, 6);
    // The second array may have been allocated although the call failed, so it is released here
    // too.
    zkFree(model);
    // The refused reply was read to its end: the next operation is in step.
    ASSERT_EQ(zkOpSend(c.client, 0, op::kGetEnabled, "%4", &status), 1);
    std::uint8_t enabled = 9;
    EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kGetEnabled), "%4 %1", &status, &enabled), 2);
    EXPECT_EQ(enabled, 0);
}

// ---- node lists ------------------------------------------------------------------

TEST(ZkpNodeList, AddFindWalkAndRemove)
{
    zkList list;
    zkListInit(&list);
    EXPECT_EQ(zkNodeFirst(&list), nullptr);
    zkNode* a = zkNodeAddAddress(&list, "10.0.0.5 7117 3");
    zkNode* b = zkNodeAddAddress(&list, "10.0.0.50 4");
    ASSERT_TRUE(a && b);
    // An address may have at most 127 characters. One of 128 is refused and adds no node, so the
    // list now holds a, b and the 127-character node.
    EXPECT_EQ(zkNodeAddAddress(&list, std::string(128, 'x').c_str()), nullptr);
    EXPECT_NE(zkNodeAddAddress(&list, std::string(127, 'x').c_str()), nullptr);
    EXPECT_EQ(a->index, -1);
    EXPECT_EQ(zkNodeFirst(&list), a);
    EXPECT_EQ(zkNodeNext(a), b);
    EXPECT_EQ(zkNodePrev(a), nullptr);
    EXPECT_EQ(zkNodeFindAddress(&list, "0.0.5"), a);
    EXPECT_EQ(zkNodeFindAddress(&list, "0.50"), b);
    b->priv = 9;
    EXPECT_EQ(zkNodeFindPriv(&list, 9), b);
    // Searching for 0 finds nothing, and neither does searching for index -1, although that is the
    // value of nodes not yet numbered.
    EXPECT_EQ(zkNodeFindPriv(&list, 0), nullptr);
    EXPECT_EQ(zkNodeFindIndex(&list, -1), nullptr);
    zkList other;
    zkListInit(&other);
    // A move takes the node out of its list and links it into the other, so the pointer stays
    // valid and its neighbours are those of the new list.
    ASSERT_EQ(zkNodeMove(a, &other), 0);
    EXPECT_EQ(zkNodeFirst(&other), a);
    EXPECT_EQ(zkNodeNext(a), nullptr);
    // Three nodes were added and one has moved away, so two are removed.
    EXPECT_EQ(zkNodeRemoveAll(&list), 2);
    EXPECT_EQ(zkNodeRemove(a), 0);
    EXPECT_EQ(zkNodeFirst(&other), nullptr);
    EXPECT_EQ(zkNodeMove(nullptr, &list), ZK_ERR_BAD_HANDLE);
}

TEST(ZkpNet, SystemErrorsMapToLibraryCodes)
{
    struct Case {
        int error;
        unsigned code;
    };
    // Several system errors share a code: an interrupted call and one that would block look the
    // same to the caller, and so do a reset connection and a broken pipe.
    const Case cases[] = {{0, 0},
                          {EINTR, 0xBAAD0012},
                          {EAGAIN, 0xBAAD0012},
                          {ECONNREFUSED, 0xBAAD000F},
                          {ECONNRESET, 0xBAAD0011},
                          {EPIPE, 0xBAAD0011},
                          {ETIMEDOUT, 0xBAAD0010},
                          {EHOSTUNREACH, 0xBAAD000D},
                          {EACCES, 0xBAAD0004}};
    for (const auto& tc : cases) {
        // The codes have their top bit set and are negative as an int, so they are compared as
        // unsigned values.
        EXPECT_EQ(static_cast<unsigned>(zkNetRemapError(tc.error)), tc.code) << tc.error;
    }
}

} // namespace
