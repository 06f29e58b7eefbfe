/*
 * Gives one temperature for the pilk cards in a unit the caller picks. The getter walks the card
 * list, reads the shared group once and passes the result through convert with the unit that
 * put_Units last stored. Setting the unit only stores it in this object, so it takes effect at the
 * next read and writes nothing to a card.
 */
#include "driver/impTamberBoardTemperature.h"

#include "driver/impTamberState.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"

namespace {

using Iface = LibTamberBoardTemperature;

double convert(double celsius, LUMOTamberTemperatureUnitsEnum units)
{
    // A reading of 25 becomes 77 in Fahrenheit and 298.15 in Kelvin; Celsius, or a unit with no
    // case here, passes through unchanged.
    switch (units) {
    case LUMOTamberTemperatureUnitsFahrenheit:
        return celsius * 1.8 + 32;
    case LUMOTamberTemperatureUnitsKelvin:
        return 273.15 + celsius;
    default:
        return celsius;
    }
}

} // namespace

ImpTamberBoardTemperature::ImpTamberBoardTemperature(ImpLumoInherent* owner_) : owner(owner_)
{
    BoardTemperature.bind(this, &Iface::get_BoardTemperature);
    Units.bind(this, &Iface::get_Units, &Iface::put_Units);
}

ImpTamberBoardTemperature::~ImpTamberBoardTemperature() = default;

int ImpTamberBoardTemperature::get_BoardTemperature(double& value)
{
    return CallFrame::property(owner, "get_BoardTemperature", "BoardTemperature").run([&] {
        auto* state = static_cast<ImpTamberState*>(owner->state.get());
        // One group read answers for every pilk card at once, so it is made
        // at the first pilk card only; a ZKP card anywhere in the list still
        // stops the read when the walk reaches it.
        bool read = false;
        double celsius = 0;
        cardOp::walk(
            owner, state->cards, cardOp::Loop::FirstFailure, cardOp::Serves::PilkOnly,
            "BoardTemperature", [](const clientData&) { return 0; },
            [&](const clientData&) {
                if (read)
                    return;
                owner->getProperty<double>(group, "temperature", celsius);
                read = true;
            });
        // When no pilk card was reached there is no reading, so the caller's value stays as it was
        // instead of becoming a converted zero such as 32 Fahrenheit.
        if (read)
            value = convert(celsius, units);
    });
}

int ImpTamberBoardTemperature::get_Units(LUMOTamberTemperatureUnitsEnum& value)
{
    return CallFrame::property(owner, "get_Units", "Units").run([&] { value = units; });
}

int ImpTamberBoardTemperature::put_Units(LUMOTamberTemperatureUnitsEnum value)
{
    return CallFrame::property(owner, "put_Units", "Units")
        .parameter("val", static_cast<int>(value))
        .run([&] { units = value; });
}
