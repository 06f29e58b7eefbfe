// The pilk encoding's tags, its writer and reader states and its byte
// order, shared by the writer (pilkEncode.cpp) and the reader
// (pilkDecode.cpp). Inside the library only.
#ifndef TAMBER_VALUES_PILK_WIRE_H
#define TAMBER_VALUES_PILK_WIRE_H

#include <cstdint>

namespace pilk {
namespace wire {

// Tags of the encoding.
constexpr unsigned char kUndefined = 0x7E;
constexpr unsigned char kFalse = 0x21;
constexpr unsigned char kTrue = 0x3F;
constexpr unsigned char kInteger = 0x2D;
constexpr unsigned char kReal = 0x2B;
constexpr unsigned char kIntegerRun = 0x3D;
constexpr unsigned char kRealRun = 0x2A;
constexpr unsigned char kEmptyString = 0x60;
constexpr unsigned char kLastChunk = 0x27;
constexpr unsigned char kMoreChunk = 0x22;
constexpr unsigned char kArrayOpen = 0x5B;
constexpr unsigned char kArrayClose = 0x5D;
constexpr unsigned char kObjectOpen = 0x7B;
constexpr unsigned char kObjectClose = 0x7D;
constexpr unsigned char kEmptyName = 0x5E;
constexpr unsigned char kLastName = 0x40;
constexpr unsigned char kMoreName = 0x23;
constexpr unsigned char kPad = 0x3A;

constexpr int kChunk = 256;  // longest string or name chunk, longest run

// Writer and reader states.
enum {
    sStart = 0,
    sComplete = 1,
    sPushed = 2,
    sResume = 3,
    sName = 4,
    sValue = 5,
    sNameLength = 6,
    sNameBytes = 7,
    sNameMoreLength = 8,  // reader only
    sNameMoreBytes = 9,   // reader only
    sStringLength = 10,
    sStringBytes = 11,
    sStringMoreLength = 12,  // reader only
    sStringMoreBytes = 13,   // reader only
    sInteger = 14,
    sIntegerCount = 15,
    sIntegerMeasured = 16,  // writer only
    sIntegerItems = 17,
    sReal = 18,
    sRealCount = 19,
    sRealMeasured = 20,  // writer only
    sRealItems = 21,
    sFailed = -1,  // reader: refused input, unusable until init or clear
};

inline std::uint64_t toBigEndian(std::uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap64(v);
#endif
}

inline std::uint32_t toBigEndian32(std::uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap32(v);
#endif
}

}  // namespace wire
}  // namespace pilk

#endif
