#pragma once

// The host-facing interfaces every driver of the family offers: the driver
// interface and its three inherent capabilities. A host reaches them through
// the driver it gets from the library's factory.

#include "framework/propertyTemplate.h"
#include "values/api.h"

#include <string>

// The driver interface every driver of the family offers its host. Slot
// order is part of the library's binary interface: do not reorder.
class TAMBER_API lumoInherent
{
public:
    virtual ~lumoInherent() {}
    virtual int Close() = 0;
    virtual int Initialize(const std::string& resourceName, bool idQuery, bool reset,
                           const std::string& optionString) = 0;
    virtual int Initialize(const std::string& resourceName, bool idQuery, bool reset) = 0;
    virtual int get_Initialized(bool& initialized) = 0;
};

// How the driver was opened and its IVI settings. Slot order is part of the
// library's binary interface: do not reorder.
class TAMBER_API lumoInherentCapabilityDriverOperation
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

    PropertyTemplate<lumoInherentCapabilityDriverOperation, std::string, ReadOnly> DriverSetup;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, std::string, ReadOnly> IoResourceDescriptor;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, std::string, ReadOnly> LogicalName;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> InterchangeCheck;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> Cache;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> QueryInstrumentStatus;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> RangeCheck;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> RecordCoercions;
    PropertyTemplate<lumoInherentCapabilityDriverOperation, bool> Simulate;
};

// What the driver is and what its instruments report. Slot order is part of
// the library's binary interface: do not reorder.
class TAMBER_API lumoInherentCapabilityIdentity
{
public:
    virtual ~lumoInherentCapabilityIdentity() {}
    virtual int get_Description(std::string& value) = 0;
    virtual int get_Revision(std::string& value) = 0;
    virtual int get_Vendor(std::string& value) = 0;
    virtual int get_GroupCapabilities(std::string& value) = 0;
    virtual int get_Identifier(std::string& value) = 0;
    virtual int get_InstrumentFirmwareRevision(std::string& value) = 0;
    virtual int get_InstrumentManufacturer(std::string& value) = 0;
    virtual int get_InstrumentModel(std::string& value) = 0;
    virtual int get_SpecificationMajorVersion(int& value) = 0;
    virtual int get_SpecificationMinorVersion(int& value) = 0;
    virtual int get_SupportedInstrumentModels(std::string& value) = 0;

    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> Description;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> Revision;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> Vendor;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> GroupCapabilities;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> Identifier;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> InstrumentFirmwareRevision;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> InstrumentManufacturer;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> InstrumentModel;
    PropertyTemplate<lumoInherentCapabilityIdentity, int, ReadOnly> SpecificationMajorVersion;
    PropertyTemplate<lumoInherentCapabilityIdentity, int, ReadOnly> SpecificationMinorVersion;
    PropertyTemplate<lumoInherentCapabilityIdentity, std::string, ReadOnly> SupportedInstrumentModels;
};

// The utility operations every driver of the family offers to its host.
// Slot order is part of the library's binary interface: do not reorder.
class TAMBER_API lumoInherentCapabilityUtility
{
public:
    virtual ~lumoInherentCapabilityUtility() {}
    virtual int Disable() = 0;
    virtual int ErrorQuery(int& code, std::string& message) = 0;
    virtual int LockObject() = 0;
    virtual int Reset() = 0;
    virtual int ResetWithDefaults() = 0;
    virtual int SelfTest(int& code, std::string& message) = 0;
    virtual int UnlockObject() = 0;
};
