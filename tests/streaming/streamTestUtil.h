#pragma once

// What the streaming tests share: descriptors over one buffer or laid into
// pool blocks, and matchers for stream exceptions.

#include "sim/streamBlocks.h"
#include "streaming/cardIOManager.h"
#include "streaming/packetDecoderInternals.h"
#include "streaming/streamExceptions.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace streamTest {

using DescriptorPtr = boost::intrusive_ptr<PacketDescriptor>;

using namespace testCodes;

using sim::lay_out;

// The words of a descriptor through operator[], host order.
inline std::vector<std::uint32_t> words_of(const PacketDescriptor& d)
{
    std::vector<std::uint32_t> out;
    for (unsigned i = 0; i < d.packet_size(); ++i)
        out.push_back(d[i]);
    return out;
}

// Host-order words of wire words.
inline std::vector<std::uint32_t> host_words(const std::vector<std::uint32_t>& wire)
{
    std::vector<std::uint32_t> out;
    for (std::uint32_t w : wire)
        out.push_back(load_be32(&w));
    return out;
}

inline const int* as_words(const std::vector<std::uint32_t>& wire)
{
    return reinterpret_cast<const int*>(wire.data());
}

// The code and message of the stream exception `action` raises; code 0 and
// "none" when it raises nothing.
struct Failure
{
    int code = 0;
    std::string message = "none";
    bool operator==(const Failure& o) const { return code == o.code && message == o.message; }
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f)
{
    return os << std::hex << "0x" << static_cast<unsigned>(f.code) << std::dec << " \""
              << f.message << "\"";
}

inline Failure failure_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const LUMOStreamException& e) {
        return {e.code, e.message};
    } catch (const LUMOPacketDecodeException& e) {
        return {e.code, "decode: " + e.message};
    }
    return {};
}

inline const Failure kNoFailure{};
inline const Failure kNotEnoughBytes{code(0x8004400EU), "Not enough bytes given"};
inline const Failure kSizeCorrupt{code(0x8004400EU), "Packet size is corrupted or invalid"};
inline const Failure kOutOfRange{code(0x80044000U), "Packet Index out of Range"};
inline const Failure kNoMemory{code(0x80047056U), "Could not allocate necessary memory."};

} // namespace streamTest
