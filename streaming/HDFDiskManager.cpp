#include "streaming/HDFDiskManager.h"

// The writer is not built yet: nothing is queued, nothing is written.

HDFDiskManager::HDFDiskManager(ErrorManagerKR*) {}

void HDFDiskManager::push(boost::intrusive_ptr<VRTDataPacket> const&) {}

void HDFDiskManager::enable() {}

void HDFDiskManager::disable() {}

void HDFDiskManager::reset() {}
