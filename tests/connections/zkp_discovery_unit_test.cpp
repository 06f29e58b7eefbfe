// ZKP discovery when a unit's answer to the discover operation names another
// unit: the answer is not the asked unit's, whether the unit it names has a
// node or not. A probe ends there as at any reply from another unit, and a
// listed slot whose answer cannot be told to be its own is refused.

#include "connTestUtil.h"

#include "sim/zkpChassis.h"

#include <gmock/gmock.h>

using namespace conntest;
using ::testing::IsEmpty;

namespace {

struct WrongUnitCase {
    const char* name;
    const char* slotPart; // appended to the chassis address; empty: probe every unit
    int askedUnit;
    int replyUnit;
    int code;
};

TEST(ZkpDiscoveryReplyUnit, AnAnswerNamingAnotherUnitIsNotTheAskedUnitsAnswer)
{
    const WrongUnitCase cases[] = {
        {"probe, answer from another card's unit", "", 2, 5, kNoModules},
        // The probe has nodes for units 0 to 254.
        {"probe, answer from a unit without node", "", 2, 255, kNoModules},
        {"listed slot, answer from an unlisted card's unit", "::inst5", 5, 2, kModuleMissing},
        {"listed slot, answer from a unit beyond the listed ones", "::inst5", 5, 200, kModuleMissing},
    };
    for (const WrongUnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim::ZkpChassis> chassis = sim::startZkpChassisOnLoopback();
        ASSERT_TRUE(chassis) << "no loopback address free on port 7117";
        chassis->addCard(2);
        chassis->addCard(5);
        sim::ZkpFault fault;
        fault.kind = sim::ZkpFaultKind::WrongUnit;
        fault.opcode = zkwire::op::kDiscover;
        fault.unit = c.askedUnit;
        fault.amount = c.replyUnit;
        chassis->injectFault(fault);

        TestDriver driver;
        OpenManager manager{&driver};
        auto list = resources(chassis->address() + c.slotPart);
        InternalException e = internalFrom([&] { manager.AddClients(list); });
        EXPECT_EQ(e.code, c.code) << std::hex << e.code << " " << e.message;
        EXPECT_THAT(manager.cardPaths(), IsEmpty());
        EXPECT_EQ(manager.getZkpClient(), nullptr);
        manager.destroyZkpClient();
        chassis->stop();
    }
}

} // namespace
