#pragma once

#include "framework/lumoInherent.h"

#include <mutex>
#include <string>

class ImpLumoInherent;

// Framework half of the utility capability. A driver derives from it and
// supplies resetInternal (its instrument reset).
class ImpLumoInherentCapabilityUtility : public lumoInherentCapabilityUtility
{
public:
    explicit ImpLumoInherentCapabilityUtility(ImpLumoInherent* owner);
    ~ImpLumoInherentCapabilityUtility() override;

    int Disable() override;
    int ErrorQuery(int& code, std::string& message) override;
    int LockObject() override;
    int Reset() override;
    int ResetWithDefaults() override;
    int SelfTest(int& code, std::string& message) override;
    int UnlockObject() override;

    // The driver's reset of its instruments.
    virtual void resetInternal() = 0;
    // Runs after resetInternal in ResetWithDefaults; nothing to do here.
    virtual void resetIVIInternal();
    // The error query without a call frame: the oldest queued warning or
    // error, else one entry of the cards' own error queues, taken in turn.
    virtual void ErrorQueryInternal(int& code, std::string& message);

protected:
    void advanceCurrentInstrument();

    ImpLumoInherent* owner;
    std::mutex mutex;
    int currentInstrument = 0;
};
