/*
 * Publishes a stream source's parameters on the chassis and gates the source on the enable
 * parameter, which is read afresh at each gate call.
 */
#include "sim/httpStreamCard.h"

namespace sim {

void addStreamCard(ParamStore& chassis, const std::string& cardDir, StreamSource& source,
                   const std::string& device, bool enabled)
{
    chassis.setParam(cardDir, "common/stream/port", pilk::Object(static_cast<int>(source.port())),
                     ParamStore::ReadOnly);
    if (!device.empty())
        chassis.setParam(cardDir, "common/stream/pxifile", pilk::Object(device),
                         ParamStore::ReadOnly);
    chassis.setParam(cardDir, "common/stream/enable", pilk::Object(enabled));
    // The directory is captured by value because the gate outlives this call; the chassis is only
    // referenced.
    source.set_gate([&chassis, cardDir] { return streamEnabled(chassis, cardDir); });
}

bool streamEnabled(const ParamStore& chassis, const std::string& cardDir)
{
    pilk::Object value;
    // A missing or non-boolean value counts as off.
    return chassis.getParam(cardDir, "common/stream/enable", value) &&
           value.type() == pilk::booleanType && static_cast<bool>(value);
}

} // namespace sim
