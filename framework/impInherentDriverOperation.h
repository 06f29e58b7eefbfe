/*
 * Lets a caller that holds only the base interface reach one driver's operation settings and
 * queues through the stored owner pointer. Getters hand their value out through a reference
 * parameter and the put calls take theirs as an argument, which leaves the int return free for a
 * status.
 */
#pragma once

#include "framework/lumoInherent.h"

#include <string>

// A forward declaration is enough here because the class only stores a pointer; a source file that
// dereferences owner needs the full definition.
class ImpLumoInherent;

// The framework's driver operation capability; the settings live in the
// owner's option record.
class ImpLumoInherentCapabilityDriverOperation : public lumoInherentCapabilityDriverOperation
{
public:
    explicit ImpLumoInherentCapabilityDriverOperation(ImpLumoInherent* owner);
    ~ImpLumoInherentCapabilityDriverOperation() override;

    int ClearInterchangeWarnings() override;
    int GetNextCoercionRecord(std::string& record) override;
    int GetNextInterchangeWarning(std::string& warning) override;
    int InvalidateAllAttributes() override;
    int ResetInterchangeCheck() override;
    int get_DriverSetup(std::string& text) override;
    int get_IoResourceDescriptor(std::string& text) override;
    int get_LogicalName(std::string& name) override;
    int get_InterchangeCheck(bool& value) override;
    int put_InterchangeCheck(bool val) override;
    int get_Cache(bool& value) override;
    int put_Cache(bool val) override;
    int get_QueryInstrumentStatus(bool& value) override;
    int put_QueryInstrumentStatus(bool val) override;
    int get_RangeCheck(bool& value) override;
    int put_RangeCheck(bool val) override;
    int get_RecordCoercions(bool& value) override;
    int put_RecordCoercions(bool val) override;
    int get_Simulate(bool& value) override;
    int put_Simulate(bool val) override;

private:
    ImpLumoInherent* owner;
};
