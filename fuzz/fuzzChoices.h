#pragma once

// Choices a fuzz target draws from one seed byte of its input (block
// sizes, capacities, flags): a small xorshift generator, so that the same
// input always makes the same choices.

#include <cstdint>

struct Choices {
    std::uint32_t state;
    explicit Choices(std::uint8_t seed) : state(0x9E3779B9u ^ (seed * 0x01000193u)) {}
    // A number below range (range > 0).
    unsigned next(unsigned range) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (state >> 8) % range;
    }
};
