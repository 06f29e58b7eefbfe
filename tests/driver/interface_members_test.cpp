// The property members of the host interface as a host meets them: a
// read-only member refuses a write when the host compiles, a writable one
// takes it, and a read always yields a determinate value.

#include "driverRig.h"

#include <type_traits>
#include <utility>

using namespace drvtest;

namespace {

template <typename Member, typename T>
constexpr bool writable = std::is_assignable_v<Member&, T>;

#define MEMBER(Iface, name) decltype(std::declval<Iface&>().name)

// Every read-only member of the interface: no assignment at all.
static_assert(!writable<MEMBER(LibTamber, Initialized), bool>);
static_assert(!writable<MEMBER(LibTamber, BackplaneFailsafe), bool>);
static_assert(!writable<MEMBER(LibTamber, OverTemperature), int>);
static_assert(!writable<MEMBER(LibTamberChannels, Count), int>);
static_assert(!writable<MEMBER(LibTamberChannel, OverCurrent), bool>);
static_assert(!writable<MEMBER(LibTamberChannel, OverVoltage), bool>);
static_assert(!writable<MEMBER(LibTamberBoardTemperature, BoardTemperature), double>);
static_assert(!writable<MEMBER(LibTamberPlatform, SerialNumber), std::string>);
static_assert(!writable<MEMBER(LibTamberPlatform, InstrumentHardwareRevision), std::string>);
static_assert(!writable<MEMBER(LibTamberSelfTest, Report), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityDriverOperation, DriverSetup), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityDriverOperation, IoResourceDescriptor),
                        std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityDriverOperation, LogicalName), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, Description), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, Revision), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, Vendor), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, GroupCapabilities), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, Identifier), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, InstrumentFirmwareRevision),
                        std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, InstrumentManufacturer),
                        std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, InstrumentModel), std::string>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, SpecificationMajorVersion), int>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, SpecificationMinorVersion), int>);
static_assert(!writable<MEMBER(lumoInherentCapabilityIdentity, SupportedInstrumentModels),
                        std::string>);

// The writable members keep their assignment.
static_assert(writable<MEMBER(LibTamberChannel, Output), double>);
static_assert(writable<MEMBER(LibTamberChannel, Enabled), bool>);
static_assert(writable<MEMBER(LibTamberChannel, SwitchMode), LUMOTamberSwitchModeEnum>);
static_assert(writable<MEMBER(LibTamberChannel, BusConnection), bool>);
static_assert(writable<MEMBER(LibTamberChannel, SenseConnection), bool>);
static_assert(writable<MEMBER(LibTamberTrigger, BackplaneOutput), LUMOTamberBackplaneTriggerEnum>);
static_assert(writable<MEMBER(LibTamberTrigger, OutputSource), LUMOTamberOutputSourceEnum>);
static_assert(writable<MEMBER(LibTamberBoardTemperature, Units), LUMOTamberTemperatureUnitsEnum>);
static_assert(writable<MEMBER(lumoInherentCapabilityDriverOperation, Cache), bool>);
static_assert(writable<MEMBER(lumoInherentCapabilityDriverOperation, Simulate), bool>);

// Both kinds keep the member layout hosts were compiled against.
static_assert(sizeof(MEMBER(LibTamberChannels, Count)) == sizeof(MEMBER(LibTamberChannel, Output)));

#undef MEMBER

// A simulated ZKP read leaves the caller's output as it was, so a member
// read must start from a value-initialised local, never an indeterminate one.
TEST(InterfaceMembers, SimulatedReadsThroughMembersYieldZero)
{
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    driver->Initialize("127.0.0.1::inst3", false, false, "Simulate=true");
    LibTamberChannel* ch = driver->Channels->get_Item("CH1");
    const double output = ch->Output;
    const bool enabled = ch->Enabled;
    const LUMOTamberSwitchModeEnum mode = ch->SwitchMode;
    EXPECT_EQ(output, 0.0);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(static_cast<int>(mode), 0);
    // Writable members still write.
    ch->Output = 4.5;
    driver->DriverOperation->Cache = false;
    const bool cache = driver->DriverOperation->Cache;
    EXPECT_FALSE(cache);
    driver->Close();
}

} // namespace
