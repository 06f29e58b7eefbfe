/*
 * Puts the option record back to its defaults; ResetWithDefaults calls it, then sets simulate
 * again from the client manager.
 */
#include "framework/iviOptions.h"

void IviOptions::restoreDefaults()
{
    // These values repeat the header's member initializers, so a default has to change in both
    // places.
    cache = true;
    interchangeCheck = false;
    queryInstrStatus = false;
    rangeCheck = true;
    recordCoercions = false;
    simulate = false;
    logFile.clear();
    selfTestLogFile.clear();
    logMode = "w";
    logLevel = 0;
    ddsDebugLevel = 0;
    ddsTransportDebugLevel = 0;
    debugPrint = false;
    preferPCIe = false;
    ddsControl = false;
    ddsData = false;
    ddsNetworkInterface.clear();
    ddsDomainId = -1;
    allowInvalidCal = false;
    zk3850Timeout = 0;
    initializedFromIvi = false;
    dataReaderEnabled = true;
    model.clear();
}
