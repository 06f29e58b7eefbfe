#pragma once

#include <mutex>
#include <string>

class ImpLumoInherent;

// The utility operations every driver of the family offers to its host.
// Slot order is part of the library's binary interface: do not reorder.
class lumoInherentCapabilityUtility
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
