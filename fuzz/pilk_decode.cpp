// Feeds arbitrary bytes to the pilk reader in arbitrary pieces. Whatever it
// accepts must encode again and decode back to an equal value, and the
// re-encoding must be stable.
//
// Input layout: the first byte seeds the piece sizes, the rest is the stream.
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A small deterministic generator for piece sizes.
struct Pieces {
    std::uint32_t state;
    explicit Pieces(std::uint8_t seed) : state(0x9E3779B9u ^ seed) {}
    int next(int most) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Mostly small pieces, now and then a large one.
        int size = (state & 7) == 0 ? static_cast<int>(state >> 8) % 4096 + 1
                                    : static_cast<int>(state >> 8) % 17 + 1;
        return size < most ? size : most;
    }
};

std::string encode(pilk::Object const& value, Pieces& pieces) {
    pilk::Serialize writer(value);
    std::string out;
    std::vector<char> buffer(4096 + 8);
    while (!writer.done()) {
        int n = pieces.next(4096);
        int shift = static_cast<int>(pieces.state % 8);
        int r = writer.store(buffer.data() + shift, n);
        if (r < 1 || r > n)
            std::abort();  // a value the reader built must always encode
        out.append(buffer.data() + shift, static_cast<std::size_t>(r));
    }
    return out;
}

bool decodeWhole(std::string const& stream, pilk::Object& target) {
    pilk::Deserialize reader(target);
    int r = reader.load(stream.data(), static_cast<int>(stream.size()));
    return r == static_cast<int>(stream.size()) && reader.done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    Pieces pieces(data[0]);
    char const* stream = reinterpret_cast<char const*>(data + 1);
    int length = static_cast<int>(size - 1);

    pilk::Object target;
    pilk::Deserialize reader(target);
    int pos = 0;
    bool failed = false;
    while (pos < length) {
        int n = pieces.next(length - pos);
        std::vector<char> piece(stream + pos, stream + pos + n);  // exact bounds for ASan
        int r = reader.load(piece.data(), n);
        if (r < 0) {
            failed = true;
            break;
        }
        if (r > n)
            std::abort();
        pos += r;
        if (r < n) {
            if (!reader.done())
                std::abort();  // only a finished root leaves bytes behind
            break;
        }
    }

    // Whatever state the target is in, it must copy, compare and print.
    pilk::Object copy(target);
    if (!(copy == target))
        std::abort();
    std::ostringstream text;
    text << target;

    if (failed || !reader.done())
        return 0;

    std::string once = encode(target, pieces);
    pilk::Object back;
    if (!decodeWhole(once, back) || !(back == target))
        std::abort();
    if (encode(back, pieces) != once)
        std::abort();
    return 0;
}
