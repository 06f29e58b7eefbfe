#pragma once

// Codes the framework raises itself. The texts live in the error manager's
// message tables.
namespace tamberCodes {

constexpr int code(unsigned value) { return static_cast<int>(value); }

constexpr int kSuccess = 0;
constexpr int kCannotOpenFile = code(0x80047002U);
constexpr int kOptionNameUnknown = code(0x8004704BU);
constexpr int kOptionValueUnknown = code(0x8004704CU);
constexpr int kInternalError = code(0x80044000U);
constexpr int kThreadErrorsQueued = code(0x80044011U);
constexpr int kLogFileAlreadyOpen = code(0x80044052U);
constexpr int kInvalidLogMode = code(0x80044053U);

} // namespace tamberCodes
