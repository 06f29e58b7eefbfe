#pragma once

#include "values/api.h"

#include <string>

// The option record of one driver, filled from the option string at every
// Initialize.
struct TAMBER_API IviOptions
{
    bool cache = true;
    std::string driverSetup;
    std::string resourceName;
    bool interchangeCheck = false;
    bool queryInstrStatus = false;
    bool rangeCheck = true;
    bool recordCoercions = false;
    bool simulate = false;
    bool reset = false;
    bool idQuery = false;
    bool debugPrint = false;
    std::string logFile;
    std::string selfTestLogFile;
    int logLevel = 0;
    int ddsDebugLevel = 0;
    int ddsTransportDebugLevel = 0;
    std::string logMode = "w";
    bool preferPCIe = false;
    bool ddsControl = false;
    bool ddsData = false;
    std::string ddsNetworkInterface;
    int ddsDomainId = -1; // -1 selects domain 0
    bool allowInvalidCal = false;
    int zk3850Timeout = 0; // milliseconds; 0 keeps the ZKP client's own
    bool initializedFromIvi = false;
    bool dataReaderEnabled = true;
    std::string model;

    // Back to the values an option string is parsed from; driverSetup,
    // resourceName, reset and idQuery keep theirs.
    void restoreDefaults();
};
