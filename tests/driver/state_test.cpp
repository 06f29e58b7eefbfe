// The driver state's own queries over a driver's life: its initialized check
// follows Initialize and Close, and its fixed answers hold throughout.

#include "driverRig.h"

using namespace drvtest;

TEST(DriverState, InitializedCheckFollowsInitializeAndClose)
{
    // A simulating driver on a listed slot: no chassis is contacted.
    Rig rig({}, {});
    ImpTamberState& state = *rig.imp()->tamberState;
    EXPECT_EQ(state.initialized(), kNotInitialized);

    rig.driver->Initialize("127.0.0.1::inst3", false, false, "simulate=true");
    EXPECT_EQ(state.initialized(), 0);
    EXPECT_EQ(state.getPluginType(), 7);
    EXPECT_TRUE(state.ignoreMissingSlotsInSimulationMode());
    EXPECT_EQ(state.getInstrumentManufacturer(), "QXV Instruments Corporation");
    EXPECT_EQ(state.getInstrumentModel(), "zk3850-5310");

    rig.driver->Close();
    EXPECT_EQ(state.initialized(), kNotInitialized);
}
