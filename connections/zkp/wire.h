#pragma once

// Constants of the ZKP socket protocol, shared by the client library and the
// simulated chassis so that both ends speak exactly the same framing.

#include <cstdint>

namespace zkwire {

// Every frame starts with this marker byte.
constexpr std::uint8_t kMarker = 0xB6;
// Frame header: marker, unit, 16-bit big-endian payload length.
constexpr int kFrameHeaderSize = 4;
// Bit 15 of the length is never set, so a payload holds at most this much.
constexpr int kMaxPayload = 0x7FFF;
// Payload of the operation header frame: sequence, flags, opcode ("%2 %2 %4").
constexpr int kOpHeaderSize = 8;
// Flags bit 0 of an operation header: a payload frame follows.
constexpr std::uint16_t kFlagPayloadFollows = 0x0001;
// Port of a chassis endpoint when a node address names none.
constexpr int kDefaultPort = 7117;
// Units 0..255; unit 0 is the chassis controller, a card's unit is its slot.
constexpr int kUnitCount = 256;

// Both ends combine the low 16 bits of their frame counters with this value
// before writing or comparing a sequence field. It is deliberately nonzero so
// that an end which forgets the combination is caught at the first frame.
constexpr std::uint16_t kSequenceXor = 0x5A3C;

// Card types answered by the discover operation.
constexpr std::int32_t kCardTypeTamber = 7;
constexpr std::int32_t kCardTypeEmpty = -1;
constexpr std::int32_t kCardTypeController = 0;

// Operation codes. A reply carries the bitwise complement of its request's.
namespace op {
constexpr std::uint32_t kFirmwareRevision = 0x00000001; // "" -> "%4 %a1"
constexpr std::uint32_t kOpen = 0x7FFF0001;             // "" -> "%4"
constexpr std::uint32_t kClose = 0x7FFF0002;            // "" -> "%4"
constexpr std::uint32_t kDiscover = 0x7FFF0003;         // "" -> "%4 %4"
constexpr std::uint32_t kModelSerial = 0x7FFF0005;      // "" -> "%4 %a1 %a1"
constexpr std::uint32_t kReset = 0x7FFF000F;            // "" -> "%4"
constexpr std::uint32_t kSelfTest = 0x7FFF0010;         // "" -> "%4 %4 %a1"
constexpr std::uint32_t kBackplaneFailsafe = 0x00040020; // "" -> "%4 %1"
constexpr std::uint32_t kOverTemperature = 0x00040021;  // "" -> "%4 %4"
constexpr std::uint32_t kOdometerNames = 0x00040022;    // "" -> "%4 %a1"
constexpr std::uint32_t kOdometerCounts = 0x00040023;   // "" -> "%4 %a4"
constexpr std::uint32_t kPutOutput = 0x00040100;        // "%4 %8" -> "%4"
constexpr std::uint32_t kGetOutput = 0x00040101;        // "%4" -> "%4 %8"
constexpr std::uint32_t kPutEnabled = 0x00040102;       // "%4 %1" -> "%4"
constexpr std::uint32_t kGetEnabled = 0x00040103;       // "%4" -> "%4 %1"
constexpr std::uint32_t kGetOverVoltage = 0x00040104;   // "%4" -> "%4 %1"
constexpr std::uint32_t kGetOverCurrent = 0x00040105;   // "%4" -> "%4 %1"
constexpr std::uint32_t kPutBackplaneOutput = 0x00040200; // "%4" -> "%4"
constexpr std::uint32_t kGetBackplaneOutput = 0x00040201; // "" -> "%4 %4"
constexpr std::uint32_t kPutOutputSource = 0x00040202;  // "%4" -> "%4"
constexpr std::uint32_t kGetOutputSource = 0x00040203;  // "" -> "%4 %4"
constexpr std::uint32_t kPutSwitchMode = 0x00040300;    // "%4 %4" -> "%4"
constexpr std::uint32_t kGetSwitchMode = 0x00040301;    // "%4" -> "%4 %4"
} // namespace op

constexpr std::uint32_t replyOpcode(std::uint32_t request) { return ~request; }

} // namespace zkwire
