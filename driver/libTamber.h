#pragma once

// libTamber: the driver for variable-resistance instrument cards.
//
// A host program includes this header only. It creates a driver with
// LibTamber::Create(), connects it to its cards with Initialize, reads and
// writes properties of the driver, its channels and its sub-interfaces,
// and ends with Close. Every operation returns 0 on success and throws
// Wardline::LUMOException (a code below zero is an error, zero or above a
// warning) otherwise.
//
//     std::unique_ptr<LibTamber> driver(LibTamber::Create());
//     driver->Initialize("192.168.1.20::slot1_3", false, false);
//     LibTamberChannel* ch = driver->Channels->get_Item("CH1");
//     ch->put_Output(2.5);
//     driver->Close();
//
// The order of the virtual operations of every class below is part of the
// library's binary interface: operations are only ever appended.

#include "framework/LUMOException.h"
#include "framework/lumoInherent.h"
#include "framework/propertyTemplate.h"
#include "values/api.h"

#include <cstdint>
#include <string>
#include <vector>

// The card's own switch-mode numbers; the driver carries them unchanged.
enum LUMOTamberSwitchModeEnum : std::int32_t {};

// Unit of the board temperature.
enum LUMOTamberTemperatureUnitsEnum : std::int32_t {
    LUMOTamberTemperatureUnitsCelsius = 0,
    LUMOTamberTemperatureUnitsFahrenheit = 1,
    LUMOTamberTemperatureUnitsKelvin = 2,
};

// The card's own backplane trigger numbers; carried unchanged.
enum LUMOTamberBackplaneTriggerEnum : std::int32_t {};

// The card's own output source numbers; carried unchanged.
enum LUMOTamberOutputSourceEnum : std::int32_t {};

// One channel of a card. Obtained from the channel collection; valid until
// the next Close, failed Initialize or deletion of the driver.
class TAMBER_API LibTamberChannel
{
public:
    virtual ~LibTamberChannel() {}
    virtual int put_Enabled(bool value) = 0;
    virtual int get_Enabled(bool& value) = 0;
    // The resistance, in the card's unit, passed unchanged.
    virtual int put_Output(double value) = 0;
    virtual int get_Output(double& value) = 0;
    // ZKP cards only (0x80047012 for a pilk card).
    virtual int get_OverCurrent(bool& value) = 0;
    virtual int get_OverVoltage(bool& value) = 0;
    // Both kinds of card: the card's mode number, passed unchanged.
    virtual int put_SwitchMode(LUMOTamberSwitchModeEnum value) = 0;
    virtual int get_SwitchMode(LUMOTamberSwitchModeEnum& value) = 0;
    // pilk cards only (0x80047012 for a ZKP card).
    virtual int put_BusConnection(bool value) = 0;
    virtual int get_BusConnection(bool& value) = 0;
    virtual int put_SenseConnection(bool value) = 0;
    virtual int get_SenseConnection(bool& value) = 0;

    PropertyTemplate<LibTamberChannel, bool> Enabled;
    PropertyTemplate<LibTamberChannel, double> Output;
    PropertyTemplate<LibTamberChannel, bool, ReadOnly> OverCurrent;
    PropertyTemplate<LibTamberChannel, bool, ReadOnly> OverVoltage;
    PropertyTemplate<LibTamberChannel, LUMOTamberSwitchModeEnum> SwitchMode;
    PropertyTemplate<LibTamberChannel, bool> BusConnection;
    PropertyTemplate<LibTamberChannel, bool> SenseConnection;
};

// The channels of every card: card k (from 0) names its channels
// CH<100k+1>, CH<100k+2>, ...
class TAMBER_API LibTamberChannels
{
public:
    virtual ~LibTamberChannels() {}
    virtual int get_Count(int& count) = 0;
    // By name, without regard to letter case.
    virtual LibTamberChannel* get_Item(const std::string& name) = 0;
    // By position, from 1 to the count.
    virtual std::string get_Name(int index) = 0;

    PropertyTemplate<LibTamberChannels, int, ReadOnly> Count;
    PropertyTemplate<LibTamberChannels, LibTamberChannel*(const std::string&)> Item;
    PropertyTemplate<LibTamberChannels, std::string(int)> Name;
};

// Backplane trigger of ZKP cards.
class TAMBER_API LibTamberTrigger
{
public:
    virtual ~LibTamberTrigger() {}
    virtual int put_BackplaneOutput(LUMOTamberBackplaneTriggerEnum value) = 0;
    virtual int get_BackplaneOutput(LUMOTamberBackplaneTriggerEnum& value) = 0;
    virtual int put_OutputSource(LUMOTamberOutputSourceEnum value) = 0;
    virtual int get_OutputSource(LUMOTamberOutputSourceEnum& value) = 0;

    PropertyTemplate<LibTamberTrigger, LUMOTamberBackplaneTriggerEnum> BackplaneOutput;
    PropertyTemplate<LibTamberTrigger, LUMOTamberOutputSourceEnum> OutputSource;
};

// Board temperature of pilk cards.
class TAMBER_API LibTamberBoardTemperature
{
public:
    virtual ~LibTamberBoardTemperature() {}
    virtual int get_BoardTemperature(double& value) = 0;
    virtual int get_Units(LUMOTamberTemperatureUnitsEnum& value) = 0;
    virtual int put_Units(LUMOTamberTemperatureUnitsEnum value) = 0;

    PropertyTemplate<LibTamberBoardTemperature, double, ReadOnly> BoardTemperature;
    PropertyTemplate<LibTamberBoardTemperature, LUMOTamberTemperatureUnitsEnum> Units;
};

// Card data and the call log.
class TAMBER_API LibTamberPlatform
{
public:
    virtual ~LibTamberPlatform() {}
    virtual int CloseLogFile() = 0;
    // accessMode "w" (truncate) or "a" (append).
    virtual int OpenLogFile(std::string fileName, std::string accessMode) = 0;
    virtual int get_SerialNumber(std::string& value) = 0;
    virtual int get_InstrumentHardwareRevision(std::string& value) = 0;

    PropertyTemplate<LibTamberPlatform, std::string, ReadOnly> SerialNumber;
    PropertyTemplate<LibTamberPlatform, std::string, ReadOnly> InstrumentHardwareRevision;
};

// The cards' self-test.
class TAMBER_API LibTamberSelfTest
{
public:
    virtual ~LibTamberSelfTest() {}
    virtual int Initiate() = 0;
    virtual int GetStatus(int& code, std::string& message) = 0;
    virtual int get_Report(std::string& value) = 0;

    PropertyTemplate<LibTamberSelfTest, std::string, ReadOnly> Report;
};

// The driver. Owned by the host, deleted through the virtual destructor.
class TAMBER_API LibTamber : public lumoInherent
{
public:
    // A new driver, not yet initialized; no card is contacted.
    static LibTamber* Create();

    // Odometer counts of the named relays (comma-separated names): one count
    // per name for each card, the cards in order, so two cards give two
    // counts per name. 0x80047065 for a name a card does not know.
    virtual int GetOdometers(const std::string& relays, std::vector<int>& counts) = 0;
    // ZKP cards only.
    virtual int get_BackplaneFailsafe(bool& value) = 0;
    virtual int get_OverTemperature(int& value) = 0;

    PropertyTemplate<LibTamber, bool, ReadOnly> Initialized;
    lumoInherentCapabilityUtility* Utility = nullptr;
    lumoInherentCapabilityDriverOperation* DriverOperation = nullptr;
    lumoInherentCapabilityIdentity* Identity = nullptr;
    PropertyTemplate<LibTamber, bool, ReadOnly> BackplaneFailsafe;
    PropertyTemplate<LibTamber, int, ReadOnly> OverTemperature;
    LibTamberChannels* Channels = nullptr;
    LibTamberTrigger* Trigger = nullptr;
    LibTamberPlatform* Platform = nullptr;
    LibTamberSelfTest* SelfTest = nullptr;
    LibTamberBoardTemperature* BoardTemperature = nullptr;
};
