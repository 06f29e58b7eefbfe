#pragma once

#include "framework/propertyTemplate.h"

#include <string>

class ImpLumoInherent;

// How the driver was opened and its IVI settings. Slot order is part of the
// library's binary interface: do not reorder.
class lumoInherentCapabilityDriverOperation
{
public:
    virtual ~lumoInherentCapabilityDriverOperation() {}
    virtual int ClearInterchangeWarnings() = 0;
    virtual int GetNextCoercionRecord(std::string& record) = 0;
    virtual int GetNextInterchangeWarning(std::string& warning) = 0;
    virtual int InvalidateAllAttributes() = 0;
    virtual int ResetInterchangeCheck() = 0;
    virtual int get_DriverSetup(std::string& text) = 0;
    virtual int get_IoResourceDescriptor(std::string& text) = 0;
    virtual int get_LogicalName(std::string& name) = 0;
    virtual int get_InterchangeCheck(bool& value) = 0;
    virtual int put_InterchangeCheck(bool val) = 0;
    virtual int get_Cache(bool& value) = 0;
    virtual int put_Cache(bool val) = 0;
    virtual int get_QueryInstrumentStatus(bool& value) = 0;
    virtual int put_QueryInstrumentStatus(bool val) = 0;
    virtual int get_RangeCheck(bool& value) = 0;
    virtual int put_RangeCheck(bool val) = 0;
    virtual int get_RecordCoercions(bool& value) = 0;
    virtual int put_RecordCoercions(bool val) = 0;
    virtual int get_Simulate(bool& value) = 0;
    virtual int put_Simulate(bool val) = 0;

    PropertyTemplate<lumoInherentCapabilityDriverOperation, std::string> DriverSetup;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, std::string> IoResourceDescriptor;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, std::string> LogicalName;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> InterchangeCheck;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> Cache;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> QueryInstrumentStatus;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> RangeCheck;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> RecordCoercions;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> Simulate;
};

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
