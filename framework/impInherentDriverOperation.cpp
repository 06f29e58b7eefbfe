/*
 * Answers the host's questions about a driver's general settings and lets it change some of them.
 * The constructor ties each property object to its get and put methods, and every method runs its
 * body through logOnlyCall or a CallFrame on the owning driver. The settings live in the owner's
 * option record, which Initialize fills as well, so no second copy is kept here. Puts come in
 * three kinds: some store the value, some accept only false, and the simulation switch may only
 * repeat what the connection manager already does.
 */
#include "framework/impInherentDriverOperation.h"

#include "connections/impHTTPClient.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"

namespace {

using Iface = lumoInherentCapabilityDriverOperation;

// A switch the driver does not offer can only be set off.
void refuseOn(ImpLumoInherent* owner, bool val, const char* property)
{
    // False passes without effect; true leaves by exception, so code after a call to this runs
    // only for false. For put_InterchangeCheck(true) the message is filled with "true",
    // "InterchangeCheck" and "val", in that order.
    if (val)
        owner->errorManager.raise(tamberCodes::kInvalidValue, "true", property, "val");
}

} // namespace

ImpLumoInherentCapabilityDriverOperation::ImpLumoInherentCapabilityDriverOperation(
    ImpLumoInherent* owner_)
    : owner(owner_)
{
    // The three text properties are bound with a getter alone, the switches below with a getter
    // and a setter.
    DriverSetup.bind(this, &Iface::get_DriverSetup);
    IoResourceDescriptor.bind(this, &Iface::get_IoResourceDescriptor);
    LogicalName.bind(this, &Iface::get_LogicalName);
    InterchangeCheck.bind(this, &Iface::get_InterchangeCheck, &Iface::put_InterchangeCheck);
    Cache.bind(this, &Iface::get_Cache, &Iface::put_Cache);
    QueryInstrumentStatus.bind(this, &Iface::get_QueryInstrumentStatus,
                               &Iface::put_QueryInstrumentStatus);
    RangeCheck.bind(this, &Iface::get_RangeCheck, &Iface::put_RangeCheck);
    RecordCoercions.bind(this, &Iface::get_RecordCoercions, &Iface::put_RecordCoercions);
    Simulate.bind(this, &Iface::get_Simulate, &Iface::put_Simulate);
}

ImpLumoInherentCapabilityDriverOperation::~ImpLumoInherentCapabilityDriverOperation() = default;

// The IVI interchange and coercion machinery is not kept by this framework:
// the methods answer as if nothing were recorded.
int ImpLumoInherentCapabilityDriverOperation::ClearInterchangeWarnings()
{
    return logOnlyCall(owner, "ClearInterchangeWarnings", [] {});
}

int ImpLumoInherentCapabilityDriverOperation::InvalidateAllAttributes()
{
    return logOnlyCall(owner, "InvalidateAllAttributes", [] {});
}

int ImpLumoInherentCapabilityDriverOperation::ResetInterchangeCheck()
{
    return logOnlyCall(owner, "ResetInterchangeCheck", [] {});
}

int ImpLumoInherentCapabilityDriverOperation::GetNextCoercionRecord(std::string& record)
{
    // Emptying the caller's string matters: text left from an earlier use would otherwise look
    // like a recorded coercion.
    return logOnlyCall(owner, "GetNextCoercionRecord", [&] { record.clear(); });
}

int ImpLumoInherentCapabilityDriverOperation::GetNextInterchangeWarning(std::string& warning)
{
    return logOnlyCall(owner, "GetNextInterchangeWarning", [&] { warning.clear(); });
}

int ImpLumoInherentCapabilityDriverOperation::get_LogicalName(std::string& name)
{
    return logOnlyCall(owner, "get_LogicalName", [&] { name.clear(); });
}

int ImpLumoInherentCapabilityDriverOperation::get_DriverSetup(std::string& text)
{
    return CallFrame::plain(owner, "get_DriverSetup").run([&] {
        text = owner->options.driverSetup;
    });
}

int ImpLumoInherentCapabilityDriverOperation::get_IoResourceDescriptor(std::string& text)
{
    return CallFrame::plain(owner, "get_IoResourceDescriptor").run([&] {
        text = owner->options.resourceName;
    });
}

int ImpLumoInherentCapabilityDriverOperation::get_InterchangeCheck(bool& value)
{
    // Interchange checking is never performed, whatever the option string said.
    return logOnlyCall(owner, "get_InterchangeCheck", [&] { value = false; });
}

int ImpLumoInherentCapabilityDriverOperation::put_InterchangeCheck(bool val)
{
    // An accepted false is not stored anywhere, because the getter answers false without reading
    // the option record.
    return CallFrame::plain(owner, "put_InterchangeCheck")
        .withoutInitializedCheck()
        .parameter("val", val)
        .run([&] { refuseOn(owner, val, "InterchangeCheck"); });
}

int ImpLumoInherentCapabilityDriverOperation::get_Cache(bool& value)
{
    return logOnlyCall(owner, "get_Cache", [&] { value = owner->options.cache; });
}

int ImpLumoInherentCapabilityDriverOperation::put_Cache(bool val)
{
    return CallFrame::plain(owner, "put_Cache")
        .withoutInitializedCheck()
        .parameter("val", val)
        .run([&] {
            // The manager outlives Close, so the switch reaches it then too;
            // a DDS manager has no reply cache.
            if (auto* http = dynamic_cast<HTTPClientManager*>(owner->clientManager))
                http->set_caching(val);
            // Stored last, so the record keeps its old value if the manager's switch throws.
            // Before the first Initialize there is no manager; the cast of a null pointer gives
            // null and only the record changes.
            owner->options.cache = val;
        });
}

int ImpLumoInherentCapabilityDriverOperation::get_QueryInstrumentStatus(bool& value)
{
    return CallFrame::plain(owner, "get_QueryInstrumentStatus").run([&] {
        value = owner->options.queryInstrStatus;
    });
}

int ImpLumoInherentCapabilityDriverOperation::put_QueryInstrumentStatus(bool val)
{
    return CallFrame::plain(owner, "put_QueryInstrumentStatus").parameter("val", val).run([&] {
        // Only the record changes here. Unlike put_Cache, this call keeps the frame's initialized
        // check.
        owner->options.queryInstrStatus = val;
    });
}

int ImpLumoInherentCapabilityDriverOperation::get_RangeCheck(bool& value)
{
    return logOnlyCall(owner, "get_RangeCheck", [&] { value = owner->options.rangeCheck; });
}

int ImpLumoInherentCapabilityDriverOperation::put_RangeCheck(bool val)
{
    // The value has to be in the logger's list before the call line is built, since Log writes
    // what the list holds and then empties it.
    owner->logger.Parameter("val", val);
    return logOnlyCall(owner, "put_RangeCheck", [&] { owner->options.rangeCheck = val; });
}

int ImpLumoInherentCapabilityDriverOperation::get_RecordCoercions(bool& value)
{
    return logOnlyCall(owner, "get_RecordCoercions",
                       [&] { value = owner->options.recordCoercions; });
}

int ImpLumoInherentCapabilityDriverOperation::put_RecordCoercions(bool val)
{
    return CallFrame::plain(owner, "put_RecordCoercions")
        .withoutInitializedCheck()
        .parameter("val", val)
        .run([&] {
            refuseOn(owner, val, "RecordCoercions");
            // Reached only with val false. The write still counts, because the getter reads the
            // record: a true already held there is turned off by this call.
            owner->options.recordCoercions = false;
        });
}

int ImpLumoInherentCapabilityDriverOperation::get_Simulate(bool& value)
{
    return CallFrame::plain(owner, "get_Simulate").run([&] { value = owner->options.simulate; });
}

int ImpLumoInherentCapabilityDriverOperation::put_Simulate(bool val)
{
    return CallFrame::plain(owner, "put_Simulate").parameter("val", val).run([&] {
        // Whether the driver talks to real cards or to none is settled by
        // Initialize: the setting may only repeat it. Switching it on while
        // real cards are connected would make the driver report simulation
        // (and make card operations behave as simulated) while it drives
        // hardware.
        bool managerSimulates = owner->clientManager && owner->clientManager->simulate();
        // Without a manager managerSimulates is false, so false is accepted and true raises. With
        // a simulating manager it is the reverse: true passes and false raises. The raise comes
        // before the store, so a refused value never reaches the option record.
        if (val != managerSimulates)
            owner->errorManager.raise(tamberCodes::kSimulationFixed, "Simulate");
        owner->options.simulate = val;
    });
}
