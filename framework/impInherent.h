#pragma once

#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/iviOptions.h"
#include "framework/lumoInherent.h"
#include "framework/selftestLogging.h"
#include "framework/state.h"
#include "framework/internalException.h"
#include "values/api.h"
#include "values/pilk.h"
#include "values/transferExceptions.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ClientManager;
class StreamManager;

// The base of every driver implementation: owns the error manager, both
// logs, the option record, the connection manager, the driver state and the
// stream manager, and runs Initialize and Close. A driver derives from it,
// supplies the hooks and hands its capability objects `self`.
//
// One driver object is to be used from one host thread at a time.
class TAMBER_API ImpLumoInherent : public lumoInherent
{
public:
    explicit ImpLumoInherent(std::unique_ptr<State> state);
    // Releases the members; neither Close nor cleanUp runs here (the driver's
    // own destructor runs cleanUp first).
    ~ImpLumoInherent() override;
    ImpLumoInherent(const ImpLumoInherent&) = delete;
    ImpLumoInherent& operator=(const ImpLumoInherent&) = delete;

    int Close() override;
    int Initialize(const std::string& resourceName, bool idQuery, bool reset,
                   const std::string& optionString) override;
    int Initialize(const std::string& resourceName, bool idQuery, bool reset) override;
    int get_Initialized(bool& initialized) override;

    // Driver hooks.
    // {card interface directory name, description, card type number}.
    virtual std::vector<std::string> getInterfaces() = 0;
    // Runs first in every Initialize; may add message rows.
    virtual void populateIVISpecificDriverMessages() = 0;
    // DriverSetup keys the framework does not know (lower case, no blanks).
    virtual void parseDriverSetupOption(std::string key, std::string value) = 0;
    // The driver's start-up once the cards are discovered; cleans up its own
    // partial work when it fails.
    virtual void init(bool reset) = 0;
    // The driver's shut-down: ends the ZKP client, drops the card list.
    virtual void cleanUp() = 0;
    virtual bool data_reader_required();

    // Resets the option record and the slot lists, applies the option string
    // and opens the logs it names.
    void parseOptionString(std::string optionString);

    // Card discovery and the card-wide queries; all need a connection
    // manager, the controller reads also a completed discovery.
    void clientInit(std::string resourceName, const bool& simulate);
    void initControllerGroup();
    std::string findControllerPath(std::string cardPath);
    std::string getControllerPath(std::string cardPath);
    // 3 PTP, 2 NTP, 1 other or absent, 0 when the controllers disagree.
    int getSystemTimeSource();
    // The controllers' common domain, or -1.
    int getLXIDomain();
    int getPTPDomain();
    // Switch every card's data stream on or off (true or false to its
    // "common/stream/enable") in one write through the connection manager;
    // ZKP cards, which have no stream, are left alone (a rack of ZKP cards
    // alone writes nothing). Wardline::LUMOException 0x8004701D before the
    // first Initialize; the write's own failure as it is: pilk::BadTransfer
    // for a card that cannot be written (pilk::CheckTransfer for unusual
    // replies, pilk::EmptyTransfer when the driver has no card, as after
    // Close); under DDS control also InternalException.
    void global_stream_enable();
    void global_stream_disable();
    bool is_dds_enabled();
    int num_dds_enabled();
    int num_dds_only_devices();

    // Repeated-capability names: a name may be qualified by its card as
    // "<card number>!<name>", the card number being chassis * 100 + slot.
    std::string slotPrefix(int n);
    std::string fixRepCapName(std::string name);
    std::string stripSlotFromName(std::string name);
    std::deque<std::string> split(std::string text, char separator);
    std::string getHostFromResource(std::string resource);
    std::string getHostFromClientResource(std::string resource);

    // The value every card of a group agrees on; 0x80044050 when they differ
    // or when there is no value at all. Instantiated for double.
    template <typename T>
    void checkMatch(std::deque<pilk::Object> values, T& out);
    template <typename T>
    void getProperty(int group, std::string path, T& out);

    // Members, in the order they are built (and released in reverse).
    ErrorManagerKR errorManager;
    FunctionLogger logger;
    SelfTestLogger selfTestLogger;
    IviOptions options;
    // Created by the first Initialize that reaches the transport choice and
    // kept for the object's life.
    ClientManager* clientManager = nullptr;
    std::unique_ptr<State> state;
    StreamManager* streamManager = nullptr;
    int controllerGroup = 0;
    std::vector<std::string> legacySlots;
    std::map<std::string, std::string> slotModels;
    ImpLumoInherent* self;

private:
    // The steps of Initialize: the option record from the arguments and the
    // option string; the DDS option conflicts; the transport (created the
    // first time) readied for a new discovery; card discovery and the
    // driver's start-up.
    void applyOptions(const std::string& resourceName, bool idQuery, bool reset,
                      const std::string& optionString);
    void checkOptionConflicts();
    void chooseTransport();
    void discoverAndStart(const std::string& resourceName, bool reset);
    void createClientManager();
    // One controller read with the reply cache off; false when the
    // controllers answered 404.
    bool readControllers(const std::string& parameter, std::deque<pilk::Object>& values);
};
