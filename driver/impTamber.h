#pragma once

// The driver object behind LibTamber::Create(): the host's LibTamber joined
// with the framework base, which runs Initialize and Close. It owns the
// capability objects and implements the framework's hooks.

#include "driver/libTamber.h"
#include "framework/impInherent.h"

#include <string>
#include <vector>

class ImpTamberState;

class ImpTamber : public LibTamber, public ImpLumoInherent
{
public:
    ImpTamber();
    // As ImpTamber(), with the given state; the framework base owns it.
    explicit ImpTamber(ImpTamberState* state);
    // Closes the ZKP cards still open, then deletes the capability objects.
    ~ImpTamber() override;

    int Close() override;
    int Initialize(const std::string& resourceName, bool idQuery, bool reset,
                   const std::string& optionString) override;
    int Initialize(const std::string& resourceName, bool idQuery, bool reset) override;
    int get_Initialized(bool& value) override;

    int GetOdometers(const std::string& relays, std::vector<int>& counts) override;
    int get_BackplaneFailsafe(bool& value) override;
    int get_OverTemperature(int& value) override;

    // Framework hooks.
    void parseDriverSetupOption(std::string key, std::string value) override;
    // Builds the card list (opening the ZKP cards), resets the cards when
    // asked, creates the channels and the capabilities' card groups. On
    // failure it drops what it built before the error leaves.
    void init(bool reset) override;
    // Closes the ZKP cards, ends the ZKP client, drops the card list and the
    // channels. Never raises; safe to repeat.
    void cleanUp() override;
    std::vector<std::string> getInterfaces() override;
    void populateIVISpecificDriverMessages() override;

    ImpTamberState* tamberState;

private:
    void createCapabilities();
};
