#pragma once

// The driver's utility: the reset of the cards, Disable as a full Reset, and
// the self-test of every card (over ZKP, or through the self-test capability
// for the pilk cards).

#include "framework/impInherentUtility.h"

#include <chrono>
#include <string>

class ImpTamberSelfTest;

class ImpTamberUtility : public ImpLumoInherentCapabilityUtility
{
public:
    explicit ImpTamberUtility(ImpLumoInherent* owner);
    ~ImpTamberUtility() override;

    int Disable() override;
    int SelfTest(int& result, std::string& message) override;

    // Resets the cards: the temperature unit back to Celsius (initialized
    // driver only), the ZKP reset to every ZKP card, "reset" to every pilk
    // card.
    void resetInternal() override;

    // How long SelfTest waits for the pilk cards to finish.
    static constexpr std::chrono::milliseconds kPilkSelfTestBudget{20000};
    // The least ZKP reply time-out during a self-test.
    static constexpr std::chrono::milliseconds kSelfTestZkpTimeout{20000};

private:
    // Sleeps in short slices until no pilk card runs its test any more or
    // the budget is spent.
    void waitForPilkCards(ImpTamberSelfTest* selfTest);
};
