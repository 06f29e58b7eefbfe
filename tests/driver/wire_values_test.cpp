// Channel values at the ends of their ranges, over every card transport:
// what a host writes is what the card keeps, what the card keeps is what a
// host reads back, bit for bit, and a card's answer that no value of the
// host's type can hold is refused rather than handed out as another value.

#include "driverRig.h"

#include <cstring>
#include <limits>

using namespace drvtest;

namespace {

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One pilk card (CH1, CH2) and one ZKP card (CH101).
class WireValues : public OverEachTransport
{
protected:
    WireValues() : rig({{"slot1_1", 2}}, {3}, GetParam()) { rig.initialize(); }

    Rig rig;
};
TAMBER_OVER_EACH_TRANSPORT(WireValues);

TEST_P(WireValues, ResistanceAndSwitchModeTravelUnchanged)
{
    using Limits = std::numeric_limits<double>;
    const double resistances[] = {0.0,          -0.0,         123456.78901234567,
                                  Limits::denorm_min(), Limits::max(), -1.5,
                                  Limits::infinity(),   -Limits::infinity(), Limits::quiet_NaN()};
    const std::int32_t modes[] = {std::numeric_limits<std::int32_t>::min(), -1, 0, 7,
                                  std::numeric_limits<std::int32_t>::max()};
    for (const char* name : {"CH2", "CH101"}) {
        const bool pilkCard = std::string(name) == "CH2";
        LibTamberChannel* channel = rig.channel(name);
        for (double r : resistances) {
            ASSERT_EQ(channel->put_Output(r), 0) << name << " " << r;
            const double kept = pilkCard
                                    ? sim::tamberChannel(rig.params(), "slot1_1", name).resistance
                                    : rig.zkp().card(3).resistance;
            EXPECT_TRUE(sameBits(kept, r)) << name << " wrote " << r << ", card kept " << kept;
            double back = 99;
            ASSERT_EQ(channel->get_Output(back), 0) << name << " " << r;
            EXPECT_TRUE(sameBits(back, r)) << name << " wrote " << r << ", read " << back;
        }
        for (std::int32_t m : modes) {
            ASSERT_EQ(channel->put_SwitchMode(static_cast<LUMOTamberSwitchModeEnum>(m)), 0);
            const int kept = pilkCard
                                 ? sim::tamberChannel(rig.params(), "slot1_1", name).switchMode
                                 : rig.zkp().card(3).switchMode;
            EXPECT_EQ(kept, m) << name;
            LUMOTamberSwitchModeEnum back{};
            ASSERT_EQ(channel->get_SwitchMode(back), 0) << name << " " << m;
            EXPECT_EQ(static_cast<std::int32_t>(back), m) << name;
        }
    }
}

// A pilk card states its mode as a 64-bit integer. One past what the mode
// type holds is refused with the mode as stated; cut to its low 32 bits it
// would pass for another mode (2^32 + 3 for 3), reported as read.
TEST_P(WireValues, APilkModePastTheModeTypeIsRefusedNotCut)
{
    const struct {
        long long stated;
        bool refused;
    } rows[] = {
        {2147483647LL, false},
        {-2147483648LL, false},
        {2147483648LL, true},
        {4294967299LL, true},
        {-2147483649LL, true},
    };
    rig.driver->DriverOperation->put_Cache(false);
    for (const auto& row : rows) {
        rig.params().setParam("slot1_1", sim::tamberChannelPath("CH2", "switch_mode"),
                              pilk::Object(row.stated));
        LUMOTamberSwitchModeEnum mode = static_cast<LUMOTamberSwitchModeEnum>(99);
        const Outcome out = outcomeOf([&] { rig.channel("CH2")->get_SwitchMode(mode); });
        if (row.refused) {
            EXPECT_EQ(out.code, kInternalError) << row.stated;
            EXPECT_NE(out.message.find(std::to_string(row.stated)), std::string::npos)
                << out.message;
            EXPECT_EQ(static_cast<int>(mode), 99) << row.stated;
        } else {
            EXPECT_FALSE(out.threw) << row.stated << ": " << out.message;
            EXPECT_EQ(static_cast<long long>(mode), row.stated);
        }
    }
}

} // namespace
