// A ZKP card's reply to a channel read that ends before the value: the read
// fails, and the host's variable keeps what it held, as it does for a reply
// without payload, whether the reply's status is 0 or a warning (which
// alone lets a whole reply's value through). Nothing the card did not send
// may reach the host.

#include "driverRig.h"

#include <functional>

using namespace drvtest;

namespace {

constexpr std::uint32_t kGetOutput = 0x00040101U;
constexpr std::uint32_t kGetEnabled = 0x00040103U;
constexpr std::uint32_t kGetSwitchMode = 0x00040301U;
constexpr std::int32_t kWarning = 0x00010001;

struct ReadCase {
    const char* name;
    std::uint32_t opcode;
    // Reply bytes cut from the end: exactly the value after the status.
    int valueBytes;
    // Sets the host's variable to something no card answers, reads, and
    // tells whether the variable still holds it.
    std::function<bool(LibTamberChannel*, Outcome&)> readKeeps;
};

const std::vector<ReadCase>& readCases()
{
    static const std::vector<ReadCase> cases = {
        {"get_Output", kGetOutput, 8,
            [](LibTamberChannel* ch, Outcome& out) {
                double value = -7.5;
                out = outcomeOf([&] { ch->get_Output(value); });
                return value == -7.5;
            }},
        {"get_Enabled held true", kGetEnabled, 1,
            [](LibTamberChannel* ch, Outcome& out) {
                bool value = true;
                out = outcomeOf([&] { ch->get_Enabled(value); });
                return value;
            }},
        {"get_Enabled held false", kGetEnabled, 1,
            [](LibTamberChannel* ch, Outcome& out) {
                bool value = false;
                out = outcomeOf([&] { ch->get_Enabled(value); });
                return !value;
            }},
        {"get_SwitchMode", kGetSwitchMode, 4,
            [](LibTamberChannel* ch, Outcome& out) {
                LUMOTamberSwitchModeEnum value = LUMOTamberSwitchModeEnum(77);
                out = outcomeOf([&] { ch->get_SwitchMode(value); });
                return value == 77;
            }},
    };
    return cases;
}

TEST(ChannelShortReply, AReplyWithoutTheValueFailsAndLeavesTheHostsVariable)
{
    Rig rig({}, {3});
    rig.initialize();
    // The card holds values unlike every variable's preset.
    rig.zkp().updateCard(3, [](sim::ZkpCardState& card) {
        card.resistance = 2.5;
        card.enabled = 0x01;
        card.switchMode = 4;
    });
    for (const ReadCase& c : readCases()) {
        for (std::int32_t status : {0, kWarning}) {
            SCOPED_TRACE(std::string(c.name) + (status == 0 ? ", status 0" : ", warning"));
            rig.zkp().injectFault(cutReply(c.opcode, c.valueBytes, status));
            Outcome out;
            const bool kept = c.readKeeps(rig.channel("CH1"), out);
            EXPECT_TRUE(out.threw);
            EXPECT_EQ(out.code, static_cast<int>(0xBAAD002CU));
            EXPECT_EQ(out.message, "Operation arguments do not match expected.");
            EXPECT_TRUE(kept) << "the variable took a value the reply did not carry";
            rig.zkp().clearFaults();
        }
    }
}

} // namespace
