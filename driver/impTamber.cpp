/*
 * Builds the driver object from its state and capability objects, and runs the driver-specific
 * part of opening and closing a session. The constructor creates the capabilities, while init
 * prepares the state, optionally resets the card, populates the channels and hands out the client
 * path groups. When init fails, it calls cleanUp before the error leaves. The destructor calls
 * cleanUp too, and only then deletes the capabilities.
 */
#include "driver/impTamber.h"

#include "connections/impInherentClient.h"
#include "driver/impTamberBoardTemperature.h"
#include "driver/impTamberChannels.h"
#include "driver/impTamberInherentIdentity.h"
#include "driver/impTamberInherentUtility.h"
#include "driver/impTamberPlatform.h"
#include "driver/impTamberSelfTest.h"
#include "driver/impTamberState.h"
#include "driver/impTamberTrigger.h"
#include "framework/errorCodes.h"
#include "framework/impInherentDriverOperation.h"
#include "framework/internalException.h"
#include "values/client.h"

#include <memory>

namespace {

template <typename T>
void deleteAndClear(T*& pointer)
{
    // Deleting null does nothing, so a partly built set can be passed through here; clearing the
    // pointer keeps a second pass from deleting twice.
    delete pointer;
    pointer = nullptr;
}

// Deletes the capability objects; those not made are null and stay so.
void deleteCapabilities(LibTamber& driver)
{
    deleteAndClear(driver.Utility);
    deleteAndClear(driver.Identity);
    deleteAndClear(driver.DriverOperation);
    deleteAndClear(driver.Platform);
    deleteAndClear(driver.Trigger);
    deleteAndClear(driver.Channels);
    deleteAndClear(driver.BoardTemperature);
    deleteAndClear(driver.SelfTest);
}

} // namespace

ImpTamber::ImpTamber() : ImpTamber(new ImpTamberState) {}

// The base class takes ownership of the state through the unique_ptr. tamberState is a second,
// typed pointer to the same object and must not be deleted here.
ImpTamber::ImpTamber(ImpTamberState* state)
    : ImpLumoInherent(std::unique_ptr<State>(state)), tamberState(state)
{
    tamberState->owner = self;
    createCapabilities();
    Initialized.bind(this, &LibTamber::get_Initialized);
    BackplaneFailsafe.bind(this, &LibTamber::get_BackplaneFailsafe);
    OverTemperature.bind(this, &LibTamber::get_OverTemperature);
}

void ImpTamber::createCapabilities()
{
    // Whatever was made before a failed allocation is released again, so a
    // failing Create leaks nothing.
    try {
        DriverOperation = new ImpLumoInherentCapabilityDriverOperation(self);
        Identity = new ImpTamberIdentity(self);
        Utility = new ImpTamberUtility(self);
        Platform = new ImpTamberPlatform(self);
        Trigger = new ImpTamberTrigger(self);
        Channels = new ImpTamberChannels(self);
        BoardTemperature = new ImpTamberBoardTemperature(self);
        SelfTest = new ImpTamberSelfTest(self);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the release has to
        // happen here. If making Trigger fails, the four objects before it are deleted and the
        // rest are still null.
        deleteCapabilities(*this);
        throw;
    }
}

ImpTamber::~ImpTamber()
{
    // Has to precede the deletion, because cleanUp calls Depopulate on the Channels object.
    cleanUp();
    try {
        deleteCapabilities(*this);
    } catch (...) {
    }
}

int ImpTamber::Close()
{
    return ImpLumoInherent::Close();
}

int ImpTamber::Initialize(const std::string& resourceName, bool idQuery, bool reset,
                          const std::string& optionString)
{
    return ImpLumoInherent::Initialize(resourceName, idQuery, reset, optionString);
}

int ImpTamber::Initialize(const std::string& resourceName, bool idQuery, bool reset)
{
    return ImpLumoInherent::Initialize(resourceName, idQuery, reset);
}

int ImpTamber::get_Initialized(bool& value)
{
    return ImpLumoInherent::get_Initialized(value);
}

// Every key that reaches this method is reported as unknown, whatever its value.
void ImpTamber::parseDriverSetupOption(std::string key, std::string /*value*/)
{
    // This driver has no DriverSetup keys of its own.
    errorManager.raise(tamberCodes::kOptionNameUnknown, key);
}

void ImpTamber::populateIVISpecificDriverMessages() {}

std::vector<std::string> ImpTamber::getInterfaces()
{
    return {kCardInterface, "Variable Resistance", "7"};
}

void ImpTamber::init(bool reset)
{
    auto* utility = static_cast<ImpTamberUtility*>(Utility);
    try {
        tamberState->init();
        if (reset)
            utility->resetInternal();
        static_cast<ImpTamberChannels*>(Channels)->Populate();

        ClientManager* manager = clientManager;
        // The groups are assigned last, so an exception from the state, the reset or Populate
        // leaves them untouched.
        static_cast<ImpTamberPlatform*>(Platform)->group = manager->addPathGroup("");
        static_cast<ImpTamberBoardTemperature*>(BoardTemperature)->group = manager->commonGroup();
        std::deque<std::string> common = manager->getGroup(manager->commonGroup());
        static_cast<ImpTamberSelfTest*>(SelfTest)->group =
            manager->addDequeGroup(common, "self_test/");
    } catch (const pilk::CheckTransfer&) {
        // A card asked to have its error queue read: what it holds is the
        // reason Initialize fails.
        int code = 0;
        std::string message;
        try {
            // Done before cleanUp, which destroys the client and clears the state.
            utility->ErrorQueryInternal(code, message);
        } catch (...) {
            // The catch-all at the end does not cover exceptions thrown inside this handler, so
            // cleanUp is called here as well. The failure to read the queue then replaces the
            // original exception.
            cleanUp();
            throw;
        }
        cleanUp();
        // A card that flagged an error but queued none must still fail
        // Initialize: code 0 would read as success.
        if (code == 0)
            errorManager.raise(tamberCodes::kInstrumentError);
        // Code and message are local copies, so they outlast the cleanup and carry the card's own
        // error to the caller.
        throw InternalException(code, message);
    } catch (...) {
        cleanUp();
        throw;
    }
}

// Can run after a partial init, and again from the destructor after a failed one, so each step
// must cope with having nothing left to do. Each has its own try block: an exception in one
// neither skips the others nor escapes into the destructor or replaces the error init is
// reporting.
void ImpTamber::cleanUp()
{
    try {
        tamberState->clear();
    } catch (...) {
    }
    try {
        if (clientManager)
            clientManager->destroyZkpClient();
    } catch (...) {
    }
    try {
        if (Channels)
            static_cast<ImpTamberChannels*>(Channels)->Depopulate();
    } catch (...) {
    }
}
