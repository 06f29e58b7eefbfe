// The reader's nesting bound holds however the stream is cut: a member's
// short array of numbers, which the reader takes in one step when it lies
// whole in the piece, counts as a level like any other array.
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

// `levels` objects, each the member "k" of the one around it; the innermost
// holds `inner` as its member "k".
std::string nestedObjects(int levels, std::string const& inner) {
    std::string stream;
    for (int i = 0; i < levels; ++i)
        stream += std::string("\x7B\x40\x00\x6B", 4);
    stream += inner;
    stream += std::string(static_cast<std::size_t>(levels), '\x7D');
    return stream;
}

struct Outcome {
    bool failed = false;
    bool done = false;
};

// Feeds the stream in pieces of the given size (0: all of it at once).
Outcome decodeInPieces(std::string const& stream, std::size_t piece) {
    pilk::Object target;
    pilk::Deserialize reader(target);
    Outcome out;
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = piece ? std::min(piece, stream.size() - at) : stream.size();
        int r = reader.load(stream.data() + at, static_cast<int>(n));
        if (r < 0) {
            out.failed = true;
            break;
        }
        at += n;
    }
    out.done = reader.done();
    return out;
}

TEST(PilkDepth, AMembersArrayOfNumbersCountsAsALevelWhateverTheCut) {
    const std::string item = std::string(7, '\0') + '\x05';
    struct Inner {
        const char* what;
        std::string array;
    };
    const Inner inners[] = {
        {"empty array", "\x5B\x5D"},
        {"one integer", std::string("\x5B\x2D", 2) + item + "\x5D"},
        {"a run of integers", std::string("\x5B\x3A\x3D\x01", 4) + item + item + "\x5D"},
        {"a run of reals", std::string("\x5B\x3A\x3A\x3A\x3A\x3A\x2A\x01", 8) + item + item + "\x5D"},
    };
    const int deepest = pilk::Deserialize::maxDepth;
    for (Inner const& inner : inners) {
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
            // The array is the deepest level accepted.
            Outcome fits = decodeInPieces(nestedObjects(deepest - 1, inner.array), piece);
            EXPECT_FALSE(fits.failed) << inner.what << ", pieces of " << piece;
            EXPECT_TRUE(fits.done) << inner.what << ", pieces of " << piece;
            // One level more is refused, as a nested object there is.
            Outcome deeper = decodeInPieces(nestedObjects(deepest, inner.array), piece);
            EXPECT_TRUE(deeper.failed) << inner.what << ", pieces of " << piece;
            EXPECT_FALSE(deeper.done) << inner.what << ", pieces of " << piece;
        }
    }
}

}  // namespace
