// Requests to cards of two chassis that go out in one flush and are read
// back with a receive for any node: whichever chassis answers first, and
// however the replies of both are queued, every reply is named by the node
// that sent it and carries that card's value.

#include <gtest/gtest.h>

#include <map>

#include "connections/zkp/net.h"
#include "sim/zkpChassis.h"
#include "zkp_test_support.h"

using zktest::Client;
namespace op = zkwire::op;

namespace {

int reply(std::uint32_t request) { return static_cast<int>(~request); }

struct OrderCase {
    const char* name;
    int slowNode;      // the node whose replies come late, or -1
    int requestsEach;  // requests queued to each node before the first receive
};

TEST(ZkpTwoChassis, RepliesReadForAnyNodeNameTheirOwnNode)
{
    const OrderCase cases[] = {
        {"both at once", -1, 1},
        {"first node late", 0, 1},
        {"second node late", 1, 1},
        {"several queued to each", -1, 4},
        {"several queued, first node late", 0, 4},
    };
    for (const OrderCase& oc : cases) {
        SCOPED_TRACE(oc.name);
        sim::ZkpChassis chassis[2];
        const std::int32_t values[2] = {11, 22};
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(chassis[k].start(), 0);
            chassis[k].addCard(3);
            chassis[k].updateCard(3, [&](sim::ZkpCardState& s) { s.overTemperature = values[k]; });
        }
        if (oc.slowNode >= 0) {
            sim::ZkpFault late;
            late.kind = sim::ZkpFaultKind::Delay;
            late.amount = 50;
            late.once = false;
            chassis[oc.slowNode].injectFault(late);
        }
        Client c({chassis[0].nodeAddress(3), chassis[1].nodeAddress(3)}, 0, 2000);
        ASSERT_EQ(c.result, 0);
        for (int r = 0; r < oc.requestsEach; ++r)
            for (int node = 0; node < 2; ++node)
                ASSERT_EQ(zkOpSend(c.client, node, op::kOverTemperature, ""), 0);
        std::map<int, int> repliesPerNode;
        for (int r = 0; r < 2 * oc.requestsEach; ++r) {
            int index = -1;
            std::int32_t status = -1;
            std::int32_t value = 0;
            ASSERT_EQ(zkOpRecv(c.client, &index, reply(op::kOverTemperature), "%4 %4", &status, &value), 2)
                << "reply " << r;
            ASSERT_TRUE(index == 0 || index == 1) << index;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(value, values[index]) << "reply " << r << " named node " << index;
            ++repliesPerNode[index];
        }
        EXPECT_EQ(repliesPerNode[0], oc.requestsEach);
        EXPECT_EQ(repliesPerNode[1], oc.requestsEach);
        // Both connections stand at a frame start: each node answers its
        // own next request.
        for (int node = 0; node < 2; ++node) {
            ASSERT_EQ(zkOpSend(c.client, node, op::kOverTemperature, ""), 0);
            int index = node;
            std::int32_t status = -1;
            std::int32_t value = 0;
            EXPECT_EQ(zkOpRecv(c.client, &index, reply(op::kOverTemperature), "%4 %4", &status, &value), 2);
            EXPECT_EQ(index, node);
            EXPECT_EQ(value, values[node]);
        }
    }
}

} // namespace
