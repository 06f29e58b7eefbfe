#pragma once

// Board temperature of the pilk cards. The cards report degrees Celsius and
// must agree; the unit lives in the driver and is applied on the way out.

#include "driver/libTamber.h"

class ImpLumoInherent;

class ImpTamberBoardTemperature : public LibTamberBoardTemperature
{
public:
    explicit ImpTamberBoardTemperature(ImpLumoInherent* owner);
    ~ImpTamberBoardTemperature() override;

    int get_BoardTemperature(double& value) override;
    int get_Units(LUMOTamberTemperatureUnitsEnum& value) override;
    int put_Units(LUMOTamberTemperatureUnitsEnum value) override;

    // The common group of the pilk cards; set by the driver at every
    // Initialize.
    int group = 0;
    ImpLumoInherent* owner;
    LUMOTamberTemperatureUnitsEnum units = LUMOTamberTemperatureUnitsCelsius;
};
