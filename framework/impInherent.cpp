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

void ImpLumoInherent::closeLogs()
{
    logger.closeFile();
    selfTestLogger.closeFile();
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

int ImpLumoInherent::Initialize(const std::string& resourceName, bool idQuery, bool reset,
                                const std::string& optionString)
{
    // Refused before anything is touched: the running session keeps its
    // logs, cards and queues, and no call line is written for this call.
    if (state->initialized)
        errorManager.logErrorAndThrow(tamberCodes::kAlreadyInitialized, "Initialize");

    const bool callLogWasOpen = logger.isLoggingOn();
    const bool selfTestLogWasOpen = selfTestLogger.isLoggingOn();
    bool discoveryStarted = false;
    try {
        const CallFrame frame = CallFrame::plain(self, "Initialize");
        try {
            try {
                populateIVISpecificDriverMessages();
                errorManager.clearErrors();
                options.idQuery = idQuery;
                options.reset = reset;
                options.resourceName = resourceName;
                parseOptionString(optionString);

                if (options.ddsControl) {
                    if (options.preferPCIe)
                        throw InternalException(
                            tamberCodes::kOptionConflict,
                            errorManager.populateErrorString(tamberCodes::kOptionConflict,
                                                             "DDSControl", "True",
                                                             "PreferPCIeConnection", "True"));
                    if (options.simulate)
                        throw InternalException(
                            tamberCodes::kOptionConflict,
                            errorManager.populateErrorString(tamberCodes::kOptionConflict,
                                                             "DDSControl", "True", "Simulate",
                                                             "True"));
                }
                if (options.ddsData)
                    throw InternalException(
                        tamberCodes::kInternalError,
                        errorManager.populateErrorString(tamberCodes::kInternalError,
                                                         "DDSData is currently not supported"));

                // The transport chosen first stays for the object's life.
                if (clientManager == nullptr)
                    createClientManager();
                clientManager->Disconnect();
                if (auto* http = dynamic_cast<HTTPClientManager*>(clientManager))
                    http->set_caching(options.cache);
                streamManager->set_pcie_preferred(options.preferPCIe);

                logger.Parameter("resourceName", resourceName);
                logger.Parameter("idQuery", idQuery);
                logger.Parameter("reset", reset);
                logger.Parameter("optionString", optionString);
                logger.Log("Initialize");

                discoveryStarted = true;
                try {
                    try {
                        clientInit(resourceName, options.simulate);
                    } catch (const DDSTimeoutException&) {
                        throw InternalException(
                            tamberCodes::kInternalError,
                            errorManager.populateErrorString(tamberCodes::kInternalError,
                                                             "DDS not available on device"));
                    }
                    // This driver reads no DDS data, but the reads still tell
                    // whether every controller answers.
                    const int ddsEnabled = num_dds_enabled();
                    if (options.dataReaderEnabled && data_reader_required() && ddsEnabled > 0 &&
                        num_dds_only_devices() > 0)
                        throw InternalException(
                            tamberCodes::kInternalError,
                            errorManager.populateErrorString(
                                tamberCodes::kInternalError,
                                "DDS data required on device, but DriverSetup does not "
                                "contain this option"));
                    if (options.zk3850Timeout > 0)
                        clientManager->setZkpTimeout(options.zk3850Timeout);
                    init(reset);
                } catch (const InternalException&) {
                    // The driver's own errors end the session's logs before
                    // they are raised.
                    closeLogs();
                    throw;
                }
            } catch (...) {
                frame.mapCurrentException();
            }
        } catch (const InternalException& e) {
            // A failed Initialize must never look like success: an error
            // query that found nothing to report leaves code 0 behind.
            if (e.code == 0)
                errorManager.logErrorAndThrow(tamberCodes::kInstrumentError);
            errorManager.logErrorAndThrow(e);
        }
    } catch (...) {
        // Leave nothing of this attempt open, so that a later Initialize
        // (which may name the same log files) starts afresh.
        if (!callLogWasOpen)
            logger.closeFile();
        if (!selfTestLogWasOpen)
            selfTestLogger.closeFile();
        if (discoveryStarted && clientManager != nullptr) {
            try {
                clientManager->destroyZkpClient();
            } catch (...) {
            }
        }
        throw;
    }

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
