#pragma once

// The stream id: the 32-bit word that names one channel stream of one card.
// Hosts name the streams they want with it, so this header stands alone.

#include "framework/cardNumber.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The 32-bit stream id word (host order): channel in bits 7-0, slot in 15-8,
// chassis in 23-16, sub-channel in 30-24 and the digital-IO flag in bit 31.
struct stream_id_t
{
    std::uint32_t value = 0;

    constexpr stream_id_t() = default;
    constexpr explicit stream_id_t(std::uint32_t v) : value(v) {}
    // The ints of host and stream manager lists convert byte for byte.
    constexpr explicit stream_id_t(int v) : value(static_cast<std::uint32_t>(v)) {}
    static constexpr stream_id_t make(unsigned chassis, unsigned slot, unsigned channel,
                                      unsigned sub_channel = 0, bool dio = false)
    {
        return stream_id_t(static_cast<std::uint32_t>(
            (channel & 0xFFu) | (slot & 0xFFu) << 8 | (chassis & 0xFFu) << 16 |
            (sub_channel & 0x7Fu) << 24 | (dio ? 0x80000000u : 0u)));
    }

    constexpr unsigned channel() const { return value & 0xFFu; }
    constexpr unsigned slot() const { return (value >> 8) & 0xFFu; }
    constexpr unsigned chassis() const { return (value >> 16) & 0xFFu; }
    constexpr unsigned sub_channel() const { return (value >> 24) & 0x7Fu; }
    constexpr bool is_dio() const { return (value & 0x80000000u) != 0; }
    // Byte 3: sub-channel and DIO flag together.
    constexpr unsigned byte3() const { return value >> 24; }
    // chassis × 100 + slot, the numbering of the connection manager's cards.
    constexpr int card_id() const { return static_cast<int>(cardNumber::of(chassis(), slot())); }
    constexpr int as_int() const { return static_cast<int>(value); }
};

constexpr bool operator==(stream_id_t a, stream_id_t b) { return a.value == b.value; }
constexpr bool operator!=(stream_id_t a, stream_id_t b) { return a.value != b.value; }

// Chassis, slot, DIO flag (streams without it first), channel, then the whole
// byte 3: the streams of one card are contiguous, analog before DIO.
constexpr bool operator<(stream_id_t a, stream_id_t b)
{
    if (a.chassis() != b.chassis())
        return a.chassis() < b.chassis();
    if (a.slot() != b.slot())
        return a.slot() < b.slot();
    if (a.is_dio() != b.is_dio())
        return !a.is_dio();
    if (a.channel() != b.channel())
        return a.channel() < b.channel();
    return a.byte3() < b.byte3();
}

// What the disk writer keys and files a packet by: stream id, OUI word,
// packet class code, information class code.
struct vrt_packet_metadata_t
{
    stream_id_t stream_id;
    std::uint32_t class_oui = 0;
    std::uint16_t packet_class = 0;
    std::uint16_t information_class = 0;
};

// The hash of a stream id is its 32-bit value. Serves as the hasher of
// unordered containers and, with equal(), as the hash-compare of concurrent
// hash maps.
struct stream_id_hash
{
    std::size_t operator()(stream_id_t id) const { return id.value; }
    std::size_t hash(stream_id_t id) const { return id.value; }
    bool equal(stream_id_t a, stream_id_t b) const { return a == b; }
};

namespace std {
template <>
struct hash<stream_id_t>
{
    std::size_t operator()(stream_id_t id) const { return id.value; }
};
} // namespace std
