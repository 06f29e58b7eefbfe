#include "framework/impInherent.h"

#include "connections/impHTTPClient.h"
#include "connections/impInherentClient.h"
#include "dds/impDDSClient.h"
#include "dds/libDDS.h"
#include "dds/libDDSException.h"
#include "framework/interfaceWrapper.h"
#include "framework/optionString.h"
#include "streaming/streamManager.h"

ImpLumoInherent::ImpLumoInherent(std::unique_ptr<State> state_)
    : errorManager(&logger), logger(&errorManager), selfTestLogger(&errorManager),
      state(std::move(state_)), streamManager(new StreamManager(errorManager, nullptr)),
      self(this)
{
}

ImpLumoInherent::~ImpLumoInherent()
{
    slotModels.clear();
    legacySlots.clear();
    delete streamManager;
    streamManager = nullptr;
    state.reset();
    if (clientManager != nullptr) {
        // The manager does not end the ZKP client itself; a driver whose
        // shut-down failed would otherwise leave its card connections open.
        try {
            clientManager->destroyZkpClient();
        } catch (...) {
        }
    }
    delete clientManager;
    clientManager = nullptr;
    // The option record, the logs (which close their files) and the error
    // manager go in reverse order of declaration.
}

bool ImpLumoInherent::data_reader_required()
{
    return false;
}

void ImpLumoInherent::parseOptionString(std::string optionString)
{
    OptionStringParser parser(errorManager, options, legacySlots, slotModels, logger,
                              selfTestLogger,
                              [this](const std::string& key, const std::string& value) {
                                  parseDriverSetupOption(key, value);
                              });
    parser.parseOptionString(optionString);
}

void ImpLumoInherent::createClientManager()
{
    if (options.ddsControl) {
        // Process-wide, and for the domains configured from now on: the
        // manager's own domain is configured below with this tracing.
        set_dds_debug_levels(options.ddsDebugLevel, options.ddsTransportDebugLevel);
        if (options.ddsNetworkInterface.empty())
            options.ddsNetworkInterface = ClientManager::getHostIPAddr();
        clientManager = new DDSClientManager(self);
    } else {
        clientManager = new HTTPClientManager(self);
    }
}

namespace {

// What one failed Initialize attempt undoes. The ZKP client that its
// discovery opened goes: the next discovery would start a new one and leave
// the old one's connections open. The rest stays as the attempt left it:
// the option record, the emptied queues, the connection manager and the
// cards a discovery registered with it (the next Initialize disconnects
// them), and the logs the option string opened. Only the driver's own
// errors (InternalException) of discovery and start-up close both logs, and
// before they are raised, so that the error line is not written.
class InitializeAttempt
{
public:
    explicit InitializeAttempt(ImpLumoInherent& driver) : driver_(driver) {}
    InitializeAttempt(const InitializeAttempt&) = delete;
    InitializeAttempt& operator=(const InitializeAttempt&) = delete;

    ~InitializeAttempt()
    {
        if (committed_ || !discovering_ || driver_.clientManager == nullptr)
            return;
        try {
            driver_.clientManager->destroyZkpClient();
        } catch (...) {
        }
    }

    // From here on the cards are contacted and the driver starts.
    void discoveryStarts() { discovering_ = true; }

    // Call in the handler of the failure, before it is mapped and raised.
    void failing()
    {
        if (!discovering_)
            return;
        try {
            throw;
        } catch (const InternalException&) {
            driver_.logger.closeFile();
            driver_.selfTestLogger.closeFile();
        } catch (...) {
        }
    }

    void commit() { committed_ = true; }

private:
    ImpLumoInherent& driver_;
    bool discovering_ = false;
    bool committed_ = false;
};

} // namespace

// Steps of Initialize, in the order it runs them; each raises what fails it
// and leaves the mapping to Initialize.

void ImpLumoInherent::applyOptions(const std::string& resourceName, bool idQuery, bool reset,
                                   const std::string& optionString)
{
    populateIVISpecificDriverMessages();
    errorManager.clearErrors();
    options.idQuery = idQuery;
    options.reset = reset;
    options.resourceName = resourceName;
    parseOptionString(optionString);
}

void ImpLumoInherent::checkOptionConflicts()
{
    if (options.ddsControl) {
        if (options.preferPCIe)
            errorManager.raise(tamberCodes::kOptionConflict, "DDSControl", "True",
                               "PreferPCIeConnection", "True");
        if (options.simulate)
            errorManager.raise(tamberCodes::kOptionConflict, "DDSControl", "True", "Simulate",
                               "True");
    }
    if (options.ddsData)
        errorManager.raise(tamberCodes::kInternalError, "DDSData is currently not supported");
}

void ImpLumoInherent::chooseTransport()
{
    // The transport chosen first stays for the object's life.
    if (clientManager == nullptr)
        createClientManager();
    clientManager->Disconnect();
    if (auto* http = dynamic_cast<HTTPClientManager*>(clientManager))
        http->set_caching(options.cache);
    streamManager->set_pcie_preferred(options.preferPCIe);
}

void ImpLumoInherent::discoverAndStart(const std::string& resourceName, bool reset)
{
    try {
        clientInit(resourceName, options.simulate);
    } catch (const DDSTimeoutException&) {
        errorManager.raise(tamberCodes::kInternalError, "DDS not available on device");
    }
    // This driver reads no DDS data, but the reads still tell whether every
    // controller answers.
    const int ddsEnabled = num_dds_enabled();
    if (options.dataReaderEnabled && data_reader_required() && ddsEnabled > 0 &&
        num_dds_only_devices() > 0)
        errorManager.raise(tamberCodes::kInternalError,
                           "DDS data required on device, but DriverSetup does not contain this "
                           "option");
    if (options.zk3850Timeout > 0)
        clientManager->setZkpTimeout(options.zk3850Timeout);
    init(reset);
}

int ImpLumoInherent::Initialize(const std::string& resourceName, bool idQuery, bool reset,
                                const std::string& optionString)
{
    // Refused before anything is touched: the running session keeps its
    // logs, cards and queues, and no call line is written for this call.
    if (state->initialized)
        errorManager.logErrorAndThrow(tamberCodes::kAlreadyInitialized, "Initialize");

    InitializeAttempt attempt(*this);
    try {
        try {
            applyOptions(resourceName, idQuery, reset, optionString);
            checkOptionConflicts();
            chooseTransport();
            logger.Parameter("resourceName", resourceName);
            logger.Parameter("idQuery", idQuery);
            logger.Parameter("reset", reset);
            logger.Parameter("optionString", optionString);
            logger.Log("Initialize");
            attempt.discoveryStarts();
            discoverAndStart(resourceName, reset);
        } catch (...) {
            attempt.failing();
            CallFrame::plain(self, "Initialize").mapCurrentException();
        }
    } catch (const InternalException& e) {
        // A failed Initialize must never look like success: an error query
        // that found nothing to report leaves code 0 behind.
        if (e.code == 0)
            errorManager.logErrorAndThrow(tamberCodes::kInstrumentError);
        errorManager.logErrorAndThrow(e);
    }
    attempt.commit();

    state->initialized = true;
    return errorManager.flush();
}

int ImpLumoInherent::Initialize(const std::string& resourceName, bool idQuery, bool reset)
{
    return Initialize(resourceName, idQuery, reset, std::string());
}

int ImpLumoInherent::get_Initialized(bool& initialized)
{
    return logOnlyCall(self, "get_Initialized", [&] { initialized = state->initialized; });
}

int ImpLumoInherent::Close()
{
    return CallFrame::plain(self, "Close").run([&] {
        try {
            cleanUp();
        } catch (...) {
            // The driver's shut-down must not keep the session alive.
        }
        logger.closeFile();
        selfTestLogger.closeFile();
        if (clientManager != nullptr) {
            clientManager->destroyZkpClient();
            clientManager->Disconnect();
        }
        state->initialized = false;
    });
}
