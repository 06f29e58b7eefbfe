// A ZKP reply whose frames name another unit than the card the driver asked:
// whether that unit is another card of the chassis, its controller or a unit
// no node stands for, the reply is not the asked card's answer. The call
// fails, and the card's next operation gets the card's own answer.

#include "driverRig.h"

#include <functional>

using namespace drvtest;

namespace {

constexpr int kSlot = 3;
constexpr int kOtherSlot = 4;
constexpr int kZkpTimeoutMs = 200;
constexpr int kNetworkTimeout = code(0xBAAD001AU);
constexpr int kResponseMismatch = code(0xBAAD0026U);

struct UnitCase {
    const char* name;
    int replyUnit;
    int code;
};

struct OperationCase {
    const char* name;
    std::uint32_t opcode;
    std::function<Outcome(LibTamberChannel*)> call;
};

TEST(ZkpReplyUnit, AReplyNamingAnotherUnitNeverPassesAsTheAskedCardsAnswer)
{
    // Units 0, 3 and 4 have nodes on the chassis's connection; 2 lies inside
    // the connection's unit table without a node, 200 beyond it.
    const UnitCase units[] = {
        {"another card of the chassis", kOtherSlot, kNetworkTimeout},
        {"the chassis controller", 0, kNetworkTimeout},
        {"a unit without node inside the table", 2, kResponseMismatch},
        {"a unit without node beyond the table", 200, kResponseMismatch},
    };
    const OperationCase operations[] = {
        {"get_Output", 0x00040101U,
         [](LibTamberChannel* ch) {
             double value = 0.0;
             return outcomeOf([&] { ch->get_Output(value); });
         }},
        {"put_Output", 0x00040100U,
         [](LibTamberChannel* ch) { return outcomeOf([&] { ch->put_Output(9.0); }); }},
    };

    Rig rig({}, {kSlot, kOtherSlot});
    rig.driver->Initialize(rig.resource(), false, false,
                           "DriverSetup=zk3850timeout=" + std::to_string(kZkpTimeoutMs));
    LibTamberChannel* channel = rig.channel("CH1"); // the card in slot 3
    for (const OperationCase& op : operations) {
        for (const UnitCase& unit : units) {
            SCOPED_TRACE(std::string(op.name) + ", reply from " + unit.name);
            rig.zkp().updateCard(kSlot, [](sim::ZkpCardState& card) { card.resistance = 2.5; });
            sim::ZkpFault fault;
            fault.kind = sim::ZkpFaultKind::WrongUnit;
            fault.opcode = op.opcode;
            fault.unit = kSlot;
            fault.amount = unit.replyUnit;
            rig.zkp().injectFault(fault);

            const Outcome out = op.call(channel);
            EXPECT_TRUE(out.threw) << "a reply from unit " << unit.replyUnit
                                   << " passed as the answer of the card in slot " << kSlot;
            EXPECT_EQ(out.code, unit.code) << std::hex << out.code << " " << out.message;

            // The card's next operation is answered by the card itself.
            double value = 0.0;
            ASSERT_NO_THROW(channel->get_Output(value));
            EXPECT_EQ(value, rig.zkp().card(kSlot).resistance);
            rig.zkp().clearFaults();
        }
    }
}

} // namespace
