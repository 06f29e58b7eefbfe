#pragma once

// The codes the tests expect, written out here rather than taken from the
// library's codes header: a wrong value there must fail the tests, not
// follow into them. One line each, by area; names as the library's.
namespace testCodes {

// A code as the signed int the exceptions and queues carry.
constexpr int code(unsigned value) { return static_cast<int>(value); }

// Driver and IVI errors.
constexpr int kInternalError = code(0x80044000U);
constexpr int kNetworkError = code(0x80044001U);
constexpr int kTimeout = code(0x80044003U);
constexpr int kMaximumSizeExceeded = code(0x80044006U);
constexpr int kFifoOverflow = code(0x8004400DU);
constexpr int kInvalidFrame = code(0x8004400EU);
constexpr int kThreadErrorsQueued = code(0x80044011U);
constexpr int kNotSupportedModel = code(0x80044013U);
constexpr int kOptionConflict = code(0x80044017U);
constexpr int kFileWrite = code(0x8004401AU);
constexpr int kInconsistentSlots = code(0x80044050U);
constexpr int kNoModules = code(0x80044051U);
constexpr int kModuleMissing = code(0x80044054U);
constexpr int kInstrumentError = code(0x80047001U);
constexpr int kInvalidValue = code(0x80047010U);
constexpr int kMethodNotSupported = code(0x80047011U);
constexpr int kPropertyNotSupported = code(0x80047012U);
constexpr int kNotInitialized = code(0x8004701DU);
constexpr int kOptionNameUnknown = code(0x8004704BU);
constexpr int kOutOfMemory = code(0x80047056U);
constexpr int kUnexpectedResponse = code(0x80047059U);
constexpr int kUnknownResource = code(0x80047060U);
constexpr int kSimulationFixed = code(0x80047062U);
constexpr int kUnknownName = code(0x80047065U);

// Streaming warnings.
constexpr int kDataLost = 0x00044000;
constexpr int kNewerRevision = 0x00044001;
constexpr int kNoPCIeConnection = 0x00044002;

// The ZKP library.
constexpr int kItemCountMismatch = code(0xBAAD002CU);

// Card firmware.
constexpr int kCardBusy = code(0x80028013U);

} // namespace testCodes
