#pragma once

// Constants of the ZKP socket protocol and the table of its operations,
// shared by the client library, its callers and the simulated chassis so that
// both ends speak exactly the same framing and payloads.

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
// A unit answering this has nothing beyond it: a probe of the units stops.
constexpr std::int32_t kCardTypeEndOfChassis = -2;

// One operation: its request code and the argument formats of its request
// and reply payloads. The first item of every reply is the card's 32-bit
// status. An operation stands for its code wherever a code is expected, so a
// fault injection, a request log or a switch over codes names it directly.
struct Operation {
    std::uint32_t code;
    const char* request;
    const char* reply;

    constexpr operator std::uint32_t() const { return code; }
    // The request and reply codes as the library's functions take them.
    constexpr int requestCode() const { return static_cast<int>(code); }
    constexpr int replyCode() const { return static_cast<int>(~code); }
};

// A reply carries the bitwise complement of its request's code.
constexpr std::uint32_t replyOpcode(std::uint32_t request) { return ~request; }

// The operations of this system, one row each: name, request code, request
// format, reply format. Every caller of the library, the driver, the
// simulated chassis and the benchmarks take codes and formats from here; the
// constants in zkwire::op and the table kOperations are both made from these
// rows, so an operation cannot have a constant without its table entry (the
// simulator checks request lengths against the table).
#define ZKWIRE_OPERATIONS(X) \
    X(kFirmwareRevision, 0x00000001, "", "%4 %a1") \
    X(kOpen, 0x7FFF0001, "", "%4") \
    X(kClose, 0x7FFF0002, "", "%4") \
    X(kDiscover, 0x7FFF0003, "", "%4 %4") \
    /* One exchange serves both the model and the serial-number query. */ \
    X(kModelSerial, 0x7FFF0005, "", "%4 %a1 %a1") \
    X(kReset, 0x7FFF000F, "", "%4") \
    X(kSelfTest, 0x7FFF0010, "", "%4 %4 %a1") \
    X(kBackplaneFailsafe, 0x00040020, "", "%4 %1") \
    X(kOverTemperature, 0x00040021, "", "%4 %4") \
    X(kOdometerNames, 0x00040022, "", "%4 %a1") \
    X(kOdometerCounts, 0x00040023, "", "%4 %a4") \
    /* Channel operations carry the channel's number first. */ \
    X(kPutOutput, 0x00040100, "%4 %8", "%4") \
    X(kGetOutput, 0x00040101, "%4", "%4 %8") \
    X(kPutEnabled, 0x00040102, "%4 %1", "%4") \
    X(kGetEnabled, 0x00040103, "%4", "%4 %1") \
    X(kGetOverVoltage, 0x00040104, "%4", "%4 %1") \
    X(kGetOverCurrent, 0x00040105, "%4", "%4 %1") \
    X(kPutBackplaneOutput, 0x00040200, "%4", "%4") \
    X(kGetBackplaneOutput, 0x00040201, "", "%4 %4") \
    X(kPutOutputSource, 0x00040202, "%4", "%4") \
    X(kGetOutputSource, 0x00040203, "", "%4 %4") \
    X(kPutSwitchMode, 0x00040300, "%4 %4", "%4") \
    X(kGetSwitchMode, 0x00040301, "%4", "%4 %4") \
    /* end */

namespace op {
#define ZKWIRE_OPERATION_CONSTANT(name, code, request, reply) \
    inline constexpr Operation name{code, request, reply};
ZKWIRE_OPERATIONS(ZKWIRE_OPERATION_CONSTANT)
#undef ZKWIRE_OPERATION_CONSTANT
} // namespace op

inline constexpr Operation kOperations[] = {
#define ZKWIRE_OPERATION_ENTRY(name, code, request, reply) op::name,
    ZKWIRE_OPERATIONS(ZKWIRE_OPERATION_ENTRY)
#undef ZKWIRE_OPERATION_ENTRY
};

// Each code names one operation: a second entry with the same code would
// leave its formats in doubt.
constexpr bool operationCodesDistinct()
{
    for (const Operation& a : kOperations) {
        int same = 0;
        for (const Operation& b : kOperations)
            same += a.code == b.code ? 1 : 0;
        if (same != 1)
            return false;
    }
    return true;
}
static_assert(operationCodesDistinct(), "two operations share a code");

// The operation of a request code; nullptr for a code this system does not use.
constexpr const Operation* findOperation(std::uint32_t code)
{
    for (const Operation& operation : kOperations) {
        if (operation.code == code)
            return &operation;
    }
    return nullptr;
}

// Payload bytes of a format without arrays ("%4 %8" is 12); -1 for a format
// with an array, whose size depends on its count.
constexpr int fixedPayloadSize(const char* format)
{
    int size = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        if (p[1] == 'a')
            return -1;
        if (p[1] >= '1' && p[1] <= '9')
            size += p[1] - '0';
    }
    return size;
}

} // namespace zkwire
