#pragma once

// The call log at run time, and the cards' serial numbers and hardware
// revisions.

#include "driver/libTamber.h"

#include <string>

class ImpLumoInherent;

class ImpTamberPlatform : public LibTamberPlatform
{
public:
    explicit ImpTamberPlatform(ImpLumoInherent* owner);
    ~ImpTamberPlatform() override;

    int CloseLogFile() override;
    int OpenLogFile(std::string fileName, std::string accessMode) override;
    int get_SerialNumber(std::string& value) override;
    int get_InstrumentHardwareRevision(std::string& value) override;

    // The group of the pilk card paths; set by the driver at every
    // Initialize.
    int group = 0;
    ImpLumoInherent* owner;
};
