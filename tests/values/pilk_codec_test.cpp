// The pilk encoding: byte-exact writing and reading of streams cut anywhere.
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pilk::Object;
using Bytes = std::vector<unsigned char>;

// ---- building expected streams ------------------------------------------

Bytes bytes(std::initializer_list<int> list) {
    // Takes ints so that the tables can write plain hex literals; each is cut to its low eight
    // bits.
    Bytes out;
    for (int b : list)
        out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Takes the left side by value and appends to it, so a chain of + over temporaries builds a whole
// stream from left to right.
Bytes operator+(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(int byte, std::size_t n) { return Bytes(n, static_cast<unsigned char>(byte)); }

// 0x3A is the pad byte: it carries no value and only moves what follows to a wanted offset.
Bytes pads(std::size_t n) { return repeat(0x3A, n); }

// A number travels as eight bytes, highest byte first: 1 gives seven zero bytes and then 01, and
// -2, passed as its unsigned 64-bit pattern, gives seven FF and then FE.
Bytes item(std::uint64_t v) {
    Bytes out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
    return out;
}

// Copies the bit pattern instead of converting the number, so the sign of -0.0 survives into the
// expected bytes.
Bytes item(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return item(u);
}

// Both ends are included, and to below from gives no bytes.
Bytes integerItems(long long from, long long to) {
    Bytes out;
    // The cast is needed: a long long converts equally well to both item overloads, so the call
    // would be ambiguous without it.
    for (long long i = from; i <= to; ++i)
        out = out + item(static_cast<std::uint64_t>(i));
    return out;
}

Bytes chars(std::string const& s) { return Bytes(s.begin(), s.end()); }

// Streams are compared in this form so that a failed check prints readable byte pairs: 0x5B
// becomes "5B" followed by a blank.
std::string hex(Bytes const& b) {
    std::ostringstream out;
    for (unsigned char c : b)
        out << "0123456789ABCDEF"[c >> 4] << "0123456789ABCDEF"[c & 15] << ' ';
    return out.str();
}

std::string text(Object const& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Both ends are included. The first length(0) already makes the value an array, so integers(1, 0),
// whose loop never runs, is the empty array (5B 5D) and not the undefined value (7E).
Object integers(long long from, long long to) {
    Object a;
    a.length(0);
    for (long long i = from; i <= to; ++i)
        a[static_cast<unsigned>(i - from)] = Object(i);
    return a;
}

// As in integers, length(0) comes first so that an empty list still gives an array.
Object array(std::initializer_list<Object> list) {
    Object a;
    a.length(0);
    unsigned i = 0;
    for (auto const& e : list)
        a[i++] = e;
    return a;
}

// ---- the split harness ---------------------------------------------------

enum class Cut { Whole, Single, Random };
const char* cutName(Cut c) { return c == Cut::Whole ? "whole" : c == Cut::Single ? "1-byte" : "random"; }

// Only Whole uses the last argument: the writer's harness passes its buffer room there, the
// reader's the length of the stream. Random pieces of 1 to 23 bytes can end inside a tag with its
// count, an 8-byte item or a run of pads.
int pieceSize(Cut cut, std::mt19937& rng, int whole) {
    switch (cut) {
    case Cut::Whole:
        return whole;
    case Cut::Single:
        return 1;
    default:
        return std::uniform_int_distribution<int>(1, 23)(rng);
    }
}

// Writes the value through buffers of the given cut, placed at shifting
// addresses so that aligned and unaligned output both occur.
Bytes encode(Object const& value, Cut cut, std::mt19937& rng) {
    // The loop gathers whatever each store call returns until the writer reports done. No piece
    // size may change the bytes, which is why the callers compare the result with a fixed stream
    // or with another cut.
    pilk::Serialize writer(value);
    Bytes out;
    // One buffer for every call: a fresh megabyte each time is a fresh
    // mapping under the sanitizers, and a thousand values then spend their
    // time in page faults, which a busy machine makes minutes long.
    thread_local std::vector<char> buffer(1 << 20);
    int calls = 0;
    while (!writer.done()) {
        // Half the buffer at most, so that the shift of up to 7 bytes below still leaves the piece
        // inside it.
        int n = pieceSize(cut, rng, 1 << 19);
        std::size_t shift = rng() % 8;
        int r = writer.store(buffer.data() + shift, n);
        EXPECT_GE(r, 1) << "store made no progress";
        // A writer that returns nothing while not done would loop forever; the call limit ends the
        // loop as well if done() never turns true.
        if (r < 1 || ++calls > 10000000)
            break;
        out.insert(out.end(), buffer.data() + shift, buffer.data() + shift + r);
    }
    // A finished writer has to return 0 even when it is offered room, and has to stay finished.
    EXPECT_EQ(writer.store(buffer.data(), 16), 0);
    EXPECT_TRUE(writer.done());
    return out;
}

// The result of one decode call. The three fields after the value tell the possible ends apart:
// refused, complete, or merely out of input.
struct Decoded {
    Object value;
    // With the Whole cut this is 0 wherever in the stream the bad byte lies, so the tests only ask
    // whether it is -1.
    int failedAt = -1;  // piece start of a -1 result
    bool done = false;
    // Bytes the reader took in accepted pieces; a refused piece adds nothing.
    std::size_t consumed = 0;
};

// Feeds the stream until the reader refuses, the root value is complete or the bytes run out.
// Running out is no failure by itself: failedAt then stays -1 and done stays false.
Decoded decode(Bytes const& stream, Cut cut, std::mt19937& rng) {
    Decoded d;
    pilk::Deserialize reader(d.value);
    // The 16 spare bytes leave room for the shift, which moves each piece to a changing address so
    // that items are read from aligned and unaligned places.
    std::vector<char> buffer(stream.size() + 16);
    std::size_t pos = 0;
    while (pos < stream.size()) {
        int n = static_cast<int>(std::min<std::size_t>(
            static_cast<std::size_t>(pieceSize(cut, rng, static_cast<int>(stream.size()))),
            stream.size() - pos));
        std::size_t shift = rng() % 8;
        std::memcpy(buffer.data() + shift, stream.data() + pos, static_cast<std::size_t>(n));
        int r = reader.load(buffer.data() + shift, n);
        if (r < 0) {
            d.failedAt = static_cast<int>(pos);
            break;
        }
        pos += static_cast<std::size_t>(r);
        // The reader takes less than it was offered only when the root ends inside the piece; when
        // it ends exactly at the piece's end, done() stops the loop.
        if (r < n || reader.done())
            break;
    }
    d.done = reader.done();
    d.consumed = pos;
    return d;
}

// ---- worked examples: encode byte-exact, decode back, every cut -----------

struct RoundTrip {
    const char* name;
    // A function and not a stored value, so that every pass encodes a freshly built object.
    std::function<Object()> value;
    // In these streams a count byte holds the count less one, so 02 announces three and FF 256.
    // Tag 27 starts the last or only chunk of a string and 22 a chunk with more to follow; 40 and
    // 23 do the same for member names. 3D and 2A start runs of integers and reals, 2D and 2B
    // single ones.
    Bytes stream;
};

// Pads stand before a number's tag so that its first item falls on a multiple of 4, counted from
// the start of the stream, or of 8 for a run of reals. A root integer has 3 pads and a tag, so its
// item is at 4. The array of 1.5 and -2.0 has 5B, 5 pads, a tag and a count, so its items start at
// 8.
std::vector<RoundTrip> roundTrips() {
    // Lengths around the chunk limit of 256: 256 fits one chunk, 257 leaves a last chunk of one
    // byte, and 512 gives two full chunks with no empty one after them. The letters differ so that
    // the three can also serve as member names with a known order.
    const std::string s256(256, 'a'), s257 = std::string(256, 'b') + "c", s512(512, 'd');
    return {
        {"integer 1", [] { return Object(1); }, pads(3) + bytes({0x2D}) + item(std::uint64_t(1))},
        {"integer -2", [] { return Object(-2); }, pads(3) + bytes({0x2D}) + item(std::uint64_t(-2))},
        {"real -0.0", [] { return Object(-0.0); }, pads(3) + bytes({0x2B}) + item(-0.0)},
        {"string abc", [] { return Object("abc"); }, bytes({0x27, 0x02, 0x61, 0x62, 0x63})},
        {"empty string", [] { return Object(""); }, bytes({0x60})},
        {"undefined", [] { return Object(); }, bytes({0x7E})},
        {"true", [] { return Object(true); }, bytes({0x3F})},
        {"false", [] { return Object(false); }, bytes({0x21})},
        {"empty array", [] { return integers(1, 0); }, bytes({0x5B, 0x5D})},
        {"reals 1.5 -2.0", [] { return array({Object(1.5), Object(-2.0)}); },
         bytes({0x5B}) + pads(5) + bytes({0x2A, 0x01}) + item(1.5) + item(-2.0) + bytes({0x5D})},
        {"integers 1 2 3", [] { return integers(1, 3); },
         bytes({0x5B, 0x3A, 0x3D, 0x02}) + integerItems(1, 3) + bytes({0x5D})},
        {"true x 7", [] { return array({Object(true), Object("x"), Object(7)}); },
         bytes({0x5B, 0x3F, 0x27, 0x00, 0x78, 0x3A, 0x3A, 0x2D}) + item(std::uint64_t(7)) + bytes({0x5D})},
        {"object a=1",
         [] {
             Object o;
             o["a"] = Object(1);
             return o;
         },
         bytes({0x7B, 0x40, 0x00, 0x61}) + pads(3) + bytes({0x2D}) + item(std::uint64_t(1)) + bytes({0x7D})},
        {"empty array then 1", [] { return array({integers(1, 0), Object(1)}); },
         bytes({0x5B, 0x5B, 0x5D, 0x2D}) + item(std::uint64_t(1)) + bytes({0x5D})},
        {"two empty strings", [] { return array({Object(""), Object("")}); },
         bytes({0x5B, 0x60, 0x60, 0x5D})},
        {"integer string integer", [] { return array({Object(1), Object("st"), Object(2)}); },
         bytes({0x5B, 0x3A, 0x3A, 0x2D}) + item(std::uint64_t(1)) + bytes({0x27, 0x01, 0x73, 0x74}) + pads(3) +
             bytes({0x2D}) + item(std::uint64_t(2)) + bytes({0x5D})},
        {"256 integers: one run", [] { return integers(1, 256); },
         bytes({0x5B, 0x3A, 0x3D, 0xFF}) + integerItems(1, 256) + bytes({0x5D})},
        {"257 integers: run and single", [] { return integers(1, 257); },
         bytes({0x5B, 0x3A, 0x3D, 0xFF}) + integerItems(1, 256) + pads(3) + bytes({0x2D}) +
             integerItems(257, 257) + bytes({0x5D})},
        {"258 integers: runs of 256 and 2", [] { return integers(1, 258); },
         bytes({0x5B, 0x3A, 0x3D, 0xFF}) + integerItems(1, 256) + pads(2) + bytes({0x3D, 0x01}) +
             integerItems(257, 258) + bytes({0x5D})},
        {"reals after a string re-pad to 8",
         [] { return array({Object("ab"), Object(0.5), Object(0.25), Object(7)}); },
         bytes({0x5B, 0x27, 0x01, 0x61, 0x62}) + pads(1) + bytes({0x2A, 0x01}) + item(0.5) + item(0.25) +
             pads(3) + bytes({0x2D}) + item(std::uint64_t(7)) + bytes({0x5D})},
        {"string 256", [s256] { return Object(s256); }, bytes({0x27, 0xFF}) + chars(s256)},
        {"string 257", [s257] { return Object(s257); },
         bytes({0x22, 0xFF}) + chars(s257.substr(0, 256)) + bytes({0x27, 0x00, 0x63})},
        {"string 512", [s512] { return Object(s512); },
         bytes({0x22, 0xFF}) + chars(s512.substr(0, 256)) + bytes({0x27, 0xFF}) + chars(s512.substr(256))},
        {"names 256 257 512 and empty",
         [s256, s257, s512] {
             // The empty name is set last, yet its tag 5E comes first in the stream: members are
             // written in name order, not in the order they were set.
             Object o;
             o[s256] = Object(true);
             o[s257] = Object(false);
             o[s512] = Object();
             o[""] = Object("");
             return o;
         },
         bytes({0x7B, 0x5E, 0x60}) + bytes({0x40, 0xFF}) + chars(s256) + bytes({0x3F}) + bytes({0x23, 0xFF}) +
             chars(s257.substr(0, 256)) + bytes({0x40, 0x00, 0x63, 0x21}) + bytes({0x23, 0xFF}) +
             chars(s512.substr(0, 256)) + bytes({0x40, 0xFF}) + chars(s512.substr(256)) +
             bytes({0x7E, 0x7D})},
        {"object members in name order, nested",
         [] {
             // Set as b before a, so the expected stream also shows the sorting. The real inside b
             // lands at offset 28, a multiple of 4 but not of 8, as is enough for a single real.
             Object o;
             o["b"][0u] = Object(2.5);
             o["a"]["x"] = Object(-1);
             return o;
         },
         // 7B 40 00 61 | 7B 40 00 78 | pads to tag at 11 | item | 7D | 40 00 62 | 5B ...
         bytes({0x7B, 0x40, 0x00, 0x61, 0x7B, 0x40, 0x00, 0x78}) + pads(3) + bytes({0x2D}) +
             item(std::uint64_t(-1)) + bytes({0x7D, 0x40, 0x00, 0x62, 0x5B}) + pads(2) + bytes({0x2B}) +
             item(2.5) + bytes({0x5D, 0x7D})},
        {"root real is never a run", [] { return Object(3.0); }, pads(3) + bytes({0x2B}) + item(3.0)},
    };
}

// The parameter is the cut, so the whole table runs once for each way of splitting the streams.
class PilkWorkedExamples : public ::testing::TestWithParam<Cut> {};

TEST_P(PilkWorkedExamples, EncodeByteExactAndDecodeBack) {
    // Whole and Single give the same pieces under any seed; only Random gains from several.
    for (unsigned seed = 0; seed < (GetParam() == Cut::Random ? 5u : 1u); ++seed) {
        std::mt19937 rng(seed);
        for (auto const& c : roundTrips()) {
            Object v = c.value();
            Bytes encoded = encode(v, GetParam(), rng);
            EXPECT_EQ(hex(encoded), hex(c.stream)) << c.name << " (" << cutName(GetParam()) << ")";
            // Decodes the table's bytes and not the writer's output, so a mistake made alike in
            // both directions cannot cancel out.
            Decoded d = decode(c.stream, GetParam(), rng);
            EXPECT_EQ(d.failedAt, -1) << c.name;
            EXPECT_TRUE(d.done) << c.name;
            EXPECT_EQ(d.consumed, c.stream.size()) << c.name;
            EXPECT_EQ(d.value, v) << c.name << ": " << text(d.value) << " != " << text(v);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, PilkWorkedExamples, ::testing::Values(Cut::Whole, Cut::Single, Cut::Random),
                         [](auto const& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // cutName, with its "1-byte", cannot be used here.
                             return std::string(info.param == Cut::Whole    ? "Whole"
                                                : info.param == Cut::Single ? "OneByte"
                                                                            : "Random");
                         });

// ---- decoding: accepted forms the writer never makes, and refusals ---------

struct DecodeCase {
    const char* name;
    Bytes stream;
    std::function<Object()> expected;  // null: the load must fail
    // For refused streams the table holds 0 here and the test does not look at it.
    std::size_t consumed;              // for accepted streams
};

// The reader is more lenient than the writer: it takes items at any offset, runs of one and chunks
// below 256 bytes that are not the last. A run of one integer right after 5B has its item at
// offset 3, and the stream is 1 + 2 + 8 + 1 = 12 bytes long.
std::vector<DecodeCase> decodeCases() {
    auto undefinedValue = [] { return Object(); };
    return {
        {"object without members is undefined", bytes({0x7B, 0x7D}), undefinedValue, 2},
        {"array holding an empty object", bytes({0x5B, 0x7B, 0x7D, 0x5D}), [] { return array({Object()}); }, 4},
        {"leading pads", pads(5) + bytes({0x3F}), [] { return Object(true); }, 6},
        {"empty member name", bytes({0x7B, 0x5E, 0x3F, 0x7D}),
         [] {
             // The tag 5E stands for the whole empty name, with no count byte after it, so the
             // value tag follows at once.
             Object o;
             o[""] = Object(true);
             return o;
         },
         4},
        {"repeated name keeps the later value", bytes({0x7B, 0x40, 0x00, 0x61, 0x3F, 0x40, 0x00, 0x61, 0x21, 0x7D}),
         [] {
             // The stream gives a as true and then as false; one member must remain, holding the
             // second.
             Object o;
             o["a"] = Object(false);
             return o;
         },
         10},
        {"repeated name replacing an array", bytes({0x7B, 0x40, 0x00, 0x61, 0x5B, 0x7E, 0x5D, 0x40, 0x00, 0x61, 0x60, 0x7D}),
         [] {
             // The first value of a is an array that is already complete when the name comes
             // again, so the string has to replace a container and not just another scalar.
             Object o;
             o["a"] = Object("");
             return o;
         },
         12},
        {"extra bytes after the root are left", bytes({0x3F, 0x3F, 0x7E}), [] { return Object(true); }, 1},
        {"run of one item", bytes({0x5B, 0x3D, 0x00}) + item(std::uint64_t(5)) + bytes({0x5D}),
         [] { return integers(5, 5); }, 12},
        {"unpadded single items in an array", bytes({0x5B, 0x2D}) + item(std::uint64_t(5)) + bytes({0x2B}) + item(0.5) + bytes({0x5D}),
         [] { return array({Object(5), Object(0.5)}); }, 20},
        {"short non-last chunk", bytes({0x22, 0x01, 0x61, 0x62, 0x27, 0x00, 0x63}), [] { return Object("abc"); }, 7},
        {"short non-last name chunk",
         bytes({0x7B, 0x23, 0x00, 0x61, 0x40, 0x00, 0x62, 0x7E, 0x7D}),
         [] {
             // The name arrives as chunks of one byte each, a and then b, and only the joined name
             // may become a member.
             Object o;
             o["ab"] = Object();
             return o;
         },
         9},
        {"pads before member values and elements", bytes({0x7B, 0x40, 0x00, 0x61, 0x3A, 0x3A, 0x21, 0x7D}),
         [] {
             // The two pads align nothing here; the reader has to skip any number of them before a
             // value tag, though not before a member name, as a case below shows.
             Object o;
             o["a"] = Object(false);
             return o;
         },
         8},
        {"run tag at the root", bytes({0x3D, 0x00}), nullptr, 0},
        {"real run as a member value", bytes({0x7B, 0x40, 0x00, 0x61, 0x2A, 0x00}), nullptr, 0},
        {"closing bracket where an element tag is expected", bytes({0x5B, 0x3A, 0x5D}), nullptr, 0},
        {"pad where a member name is expected", bytes({0x7B, 0x3A}), nullptr, 0},
        {"closing bracket where a member value is expected", bytes({0x7B, 0x40, 0x00, 0x61, 0x5D}), nullptr, 0},
        {"x where a value tag is expected", bytes({0x5B, 0x78}), nullptr, 0},
        {"x at the root", bytes({0x78}), nullptr, 0},
        {"pads then a name tag at the root", pads(2) + bytes({0x40}), nullptr, 0},
        {"name tag where a value is expected", bytes({0x5B, 0x40, 0x00, 0x61}), nullptr, 0},
        // A string left open by a non-last chunk takes nothing but another chunk.
        {"integer after a non-last chunk in an array", bytes({0x5B, 0x22, 0x00, 0x61, 0x2D}) + item(std::uint64_t(1)),
         nullptr, 0},
        {"empty-string tag after a non-last chunk", bytes({0x22, 0x00, 0x61, 0x60}), nullptr, 0},
        {"pad between string chunks in an array", bytes({0x5B, 0x22, 0x00, 0x61, 0x3A, 0x27, 0x00, 0x62, 0x5D}),
         nullptr, 0},
        {"closing brace after a non-last string chunk", bytes({0x7B, 0x40, 0x00, 0x61, 0x22, 0x00, 0x61, 0x7D}),
         nullptr, 0},
        {"empty-name tag after a non-last name chunk", bytes({0x7B, 0x23, 0x00, 0x61, 0x5E, 0x7E, 0x7D}), nullptr, 0},
    };
}

TEST(PilkDecode, AcceptedAndRefusedStreamsUnderEveryCut) {
    for (Cut cut : {Cut::Whole, Cut::Single, Cut::Random}) {
        std::mt19937 rng(7);
        for (auto const& c : decodeCases()) {
            Decoded d = decode(c.stream, cut, rng);
            // A refused stream has no expected value, and what its target holds at that point is
            // left unchecked.
            if (!c.expected) {
                EXPECT_NE(d.failedAt, -1) << c.name << " (" << cutName(cut) << ")";
                continue;
            }
            EXPECT_EQ(d.failedAt, -1) << c.name << " (" << cutName(cut) << ")";
            EXPECT_TRUE(d.done) << c.name;
            EXPECT_EQ(d.consumed, c.consumed) << c.name;
            EXPECT_EQ(d.value, c.expected()) << c.name << ": " << text(d.value);
        }
    }
}

// Naming an element through the subscript is enough to create it, so this is an array of length 1
// whose element is undefined.
Object arrayOfUndefined() {
    Object a;
    a[0u];
    return a;
}

TEST(PilkDecode, LoadReportsWhereTheRootEnds) {
    Object target;
    pilk::Deserialize reader(target);
    const char stream[] = {0x3A, 0x3A};
    // Three pads in all come before the tag, two here and one in the next piece, so skipping pads
    // has to work across load calls.
    EXPECT_EQ(reader.load(stream, 2), 2);  // pads in a piece of their own
    EXPECT_FALSE(reader.done());
    const char rest[] = {0x3A, 0x2D, 0, 0, 0, 0, 0, 0, 0, 9, 0x7E, 0x7E};
    // The last pad, the tag and eight item bytes make 10; the two 7E after the root are not taken,
    // and the return value tells the caller where they begin.
    EXPECT_EQ(reader.load(rest, 12), 10);
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(target, Object(9));
    EXPECT_EQ(reader.load(rest, 12), 0);  // idle after the root
    EXPECT_EQ(reader.load(rest, 0), 0);

    // A reader without a target counts as done and takes nothing; it does not report a failure.
    pilk::Deserialize idle;
    EXPECT_TRUE(idle.done());
    EXPECT_EQ(idle.load(rest, 5), 0);

    // The same reader serves the next stream after init.
    Object second;
    reader.init(second);
    EXPECT_FALSE(reader.done());
    const char array[] = {0x5B, 0x7E, 0x5D};
    EXPECT_EQ(reader.load(array, 3), 3);
    EXPECT_TRUE(reader.done());
    EXPECT_EQ(second, arrayOfUndefined());
}

TEST(PilkDecode, AFailedReaderStaysFailedUntilInit) {
    Object target;
    pilk::Deserialize reader(target);
    const char bad[] = {0x5B, 0x78};
    // 78 is no value tag, so the piece is refused although its first byte opened an array
    // correctly.
    EXPECT_EQ(reader.load(bad, 2), -1);
    const char good[] = {0x5D};
    // 5D would close the open array in a reader that had not failed, so -1 here shows that the
    // failure is remembered and not found anew.
    EXPECT_EQ(reader.load(good, 1), -1);
    // init drops both the failure and the half-read array, even with the same target.
    reader.init(target);
    const char fine[] = {0x21};
    EXPECT_EQ(reader.load(fine, 1), 1);
    EXPECT_EQ(target, Object(false));
}

// Every proper prefix of a valid stream is consumed without complaint and
// leaves done() false.
TEST(PilkDecode, TruncatedStreamsAreNotFailures) {
    for (auto const& c : roundTrips()) {
        // Long streams are cut at every 37th place to save time. The step is odd, so successive
        // cuts still fall at different places within the 8-byte items.
        for (std::size_t cut = 0; cut < c.stream.size(); cut += (c.stream.size() > 600 ? 37 : 1)) {
            Object target;
            pilk::Deserialize reader(target);
            // An empty prefix is not loaded at all: it only checks that a reader which has just
            // got its target is not done.
            int r = cut ? reader.load(reinterpret_cast<char const*>(c.stream.data()), static_cast<int>(cut)) : 0;
            EXPECT_EQ(r, static_cast<int>(cut)) << c.name << " cut at " << cut;
            EXPECT_FALSE(reader.done()) << c.name << " cut at " << cut;
        }
    }
}

TEST(PilkDecode, TruncatedTargetHoldsWhatWasCompleted) {
    // {a: 1, b: "xy...} cut inside b's string: a is there, b is undefined.
    Bytes stream = bytes({0x7B, 0x40, 0x00, 0x61}) + pads(3) + bytes({0x2D}) + item(std::uint64_t(1)) +
                   bytes({0x40, 0x00, 0x62, 0x27, 0x01, 0x78});
    Object target;
    pilk::Deserialize reader(target);
    EXPECT_EQ(reader.load(reinterpret_cast<char const*>(stream.data()), static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    EXPECT_FALSE(reader.done());
    Object expected;
    expected["a"] = Object(1);
    // Creates the member without giving it a value: the name b was complete in the stream, so the
    // member exists even though its string does not yet.
    expected["b"];
    EXPECT_EQ(target, expected);
}

TEST(PilkDecode, TargetIsReplaced) {
    Object target;
    target["old"] = Object(1);
    {
        // The braces end this reader before the same target is handed to the next one.
        pilk::Deserialize reader(target);
        const char stream[] = {0x7B, 0x40, 0x00, 0x6E, 0x3F, 0x7D};
        EXPECT_EQ(reader.load(stream, 6), 6);
    }
    Object expected;
    expected["n"] = Object(true);
    EXPECT_EQ(target, expected);

    pilk::Deserialize reader(target);
    const char scalar[] = {0x27, 0x00, 0x7A};
    // Tag and count only, so the single letter is still to come. A scalar is put into the target
    // once it is complete, unlike an array or object, which fills in place while it is read.
    EXPECT_EQ(reader.load(scalar, 2), 2);
    EXPECT_EQ(target, expected);  // not yet complete: untouched
    EXPECT_EQ(reader.load(scalar + 2, 1), 1);
    EXPECT_EQ(target, Object("z"));
}

// Strings decoded after others of other lengths were released (whose
// storage the thread may hand out again) hold exactly their own bytes: a
// shorter string keeps nothing of a longer one before it, a longer one is
// not cut to a shorter one's room, and values still alive are not touched.
TEST(PilkDecode, StringsAfterReleasedStringsHoldTheirOwnBytes) {
    std::mt19937 rng(7);
    auto strings = [](std::size_t length, char fill, unsigned count) {
        Object a;
        // The lengths vary by up to two bytes and the index is appended, so no two elements are
        // equal and one that got a neighbour's bytes would be noticed.
        for (unsigned i = 0; i < count; ++i)
            a[i] = Object(std::string(length + i % 3, static_cast<char>(fill + i % 5)) + "|" + std::to_string(i));
        return a;
    };
    // Lives through all rounds while their strings are made and released around it; the last check
    // finds any write into its storage.
    Object kept = strings(30, 'k', 50);
    Object const keptCopy = kept;
    // The lengths go down and up in turn, so that a string may be given room that is too large as
    // well as room that is too small for it.
    const std::size_t lengths[] = {40, 16, 60, 20, 5, 90, 33};
    for (std::size_t length : lengths) {
        // The starting letter changes from one round to the next, 40 giving f and 16 giving c, so
        // leftover bytes of the round before would differ from the expected ones.
        Object expected = strings(length, static_cast<char>('a' + length % 7), 300);
        Decoded d = decode(encode(expected, Cut::Whole, rng), Cut::Whole, rng);
        ASSERT_TRUE(d.done) << length;
        EXPECT_EQ(d.value, expected) << length;
        Object member;
        // The same kind of string as a single member, read one byte at a time, so that it is put
        // together over many load calls and not copied from one piece.
        member["m"] = expected.get(7u);
        Decoded m = decode(encode(member, Cut::Single, rng), Cut::Single, rng);
        EXPECT_EQ(m.value, member) << length;
    }
    EXPECT_EQ(kept, keptCopy);
}

// A peer announcing a full run but sending one item must not make the
// reader allocate the announced elements up front.
TEST(PilkDecode, MemoryGrowsOnlyWithArrivingItems) {
    // FF announces 256 integers, but only one arrives whole, followed by three of the eight bytes
    // of the second.
    Bytes stream = bytes({0x5B, 0x3A, 0x3D, 0xFF}) + item(std::uint64_t(4)) + bytes({0, 0, 0});
    Object target;
    pilk::Deserialize reader(target);
    EXPECT_EQ(reader.load(reinterpret_cast<char const*>(stream.data()), static_cast<int>(stream.size())),
              static_cast<int>(stream.size()));
    EXPECT_FALSE(reader.done());
    // Neither the announced count nor the partly received item may show in the length.
    ASSERT_EQ(target.length(), 1u);
    EXPECT_EQ(target.get(0u), Object(4));
}

// Depth 2 gives 5B 5B 5D 5D: the innermost array is empty, and depth counts the arrays, itself
// included.
Bytes nestedArrays(int depth) { return repeat(0x5B, static_cast<std::size_t>(depth)) + repeat(0x5D, static_cast<std::size_t>(depth)); }

TEST(PilkDecode, NestingDepthIsBounded) {
    const int deepest = pilk::Deserialize::maxDepth;
    std::mt19937 rng(3);
    // The limit itself is still accepted; only one level more is refused, as the loop below
    // checks.
    Decoded ok = decode(nestedArrays(deepest), Cut::Whole, rng);
    EXPECT_EQ(ok.failedAt, -1);
    EXPECT_TRUE(ok.done);
    // The deepest accepted value survives copy, comparison, text and release.
    Object copy(ok.value);
    EXPECT_EQ(copy, ok.value);
    std::ostringstream out;
    out << copy;
    EXPECT_EQ(out.str(), std::string(static_cast<std::size_t>(deepest), '[') + std::string(static_cast<std::size_t>(deepest), ']'));
    EXPECT_EQ(hex(encode(copy, Cut::Random, rng)), hex(nestedArrays(deepest)));

    for (Cut cut : {Cut::Whole, Cut::Single}) {
        Decoded tooDeep = decode(nestedArrays(deepest + 1), cut, rng);
        EXPECT_NE(tooDeep.failedAt, -1) << cutName(cut);
        EXPECT_FALSE(tooDeep.done);
    }
    // Objects count the same way.
    Bytes objects;
    // Opens one object more than allowed and closes none. A stream that merely stops is no
    // failure, so the refusal can only come from the opening that goes too deep.
    for (int i = 0; i <= deepest; ++i)
        objects = objects + bytes({0x7B, 0x40, 0x00, 0x6B});
    Decoded deepObjects = decode(objects, Cut::Random, rng);
    EXPECT_NE(deepObjects.failedAt, -1);
}

TEST(PilkEncode, IdleAndZeroLengthStores) {
    pilk::Serialize idle;
    char buffer[16];
    EXPECT_TRUE(idle.done());
    EXPECT_EQ(idle.store(buffer, 16), 0);

    Object v(1);
    pilk::Serialize writer(v);
    // Calls without room return 0 and must not advance the writer; the full store afterwards still
    // yields the whole value.
    EXPECT_EQ(writer.store(buffer, 0), 0);
    EXPECT_EQ(writer.store(buffer, -5), 0);
    EXPECT_FALSE(writer.done());
    // Three pads, the tag and eight item bytes are 12, so four of the 16 bytes offered stay
    // unused.
    EXPECT_EQ(writer.store(buffer, 16), 12);  // the pad count did not move
    EXPECT_TRUE(writer.done());
    EXPECT_EQ(writer.store(buffer, 16), 0);

    writer.init(v);
    // Clearing drops the value that was just set, so the writer is idle again without having
    // written a byte of it.
    writer.clear();
    EXPECT_TRUE(writer.done());
    EXPECT_EQ(writer.store(buffer, 16), 0);
}

// Random trees through random cuts: decode(encode(v)) == v.
Object randomValue(std::mt19937& rng, int depth) {
    // Kinds 5 to 7 are the containers. Below depth 4 only scalars are drawn, which ends the
    // recursion.
    int kind = std::uniform_int_distribution<int>(0, depth > 4 ? 4 : 7)(rng);
    switch (kind) {
    case 0:
        return Object();
    case 1:
        // A 32-bit number shifted by at most 31 stays below 2 to the 63rd, so the shift cannot
        // overflow. These integers are never negative; the worked examples cover negative ones.
        return Object(static_cast<long long>(rng()) << (rng() % 32));
    case 2:
        return Object(rng() % 2 == 0);
    case 3:
        // One real in eight is NaN, so the comparison after decoding relies on two Objects holding
        // NaN being equal, which plain doubles are not.
        return rng() % 8 == 0 ? Object(std::numeric_limits<double>::quiet_NaN())
                              : Object(std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 64) - 32));
    case 4: {
        // One string in five may have up to 699 bytes, enough for three chunks; the others have at
        // most 5 and are often empty.
        std::size_t n = rng() % 5 == 0 ? rng() % 700 : rng() % 6;
        std::string s(n, '\0');
        for (auto& ch : s)
            ch = static_cast<char>(rng());
        return Object(s);
    }
    case 5:
    case 6: {
        Object a;
        a.length(0);
        // One array in four may have up to 599 elements, more than one run can hold.
        unsigned n = rng() % 4 == 0 ? rng() % 600 : rng() % 8;
        bool numbers = rng() % 2 == 0;
        // In a numbers array about nine elements in ten are numbers, two integers to one real.
        // Changes of kind and the odd other value end runs at irregular places, so the padding is
        // tried at many offsets. Arrays of more than 8 elements pass depth 5 to their children,
        // which allows scalars only and keeps the tree small.
        for (unsigned i = 0; i < n; ++i)
            a[i] = numbers && rng() % 10 != 0 ? (rng() % 3 ? Object(static_cast<long long>(rng())) : Object(0.5 * rng()))
                                              : randomValue(rng, n > 8 ? 5 : depth + 1);  // long: flat
        return a;
    }
    default: {
        Object o;
        unsigned n = rng() % 6;
        for (unsigned i = 0; i < n; ++i) {
            // Names are empty, short or long enough for a second chunk. With only three letters,
            // short names often repeat; the later value then replaces the earlier, so the object
            // may have fewer than n members.
            std::string name(rng() % 3 == 0 ? rng() % 300 : rng() % 4, 'n');
            for (auto& ch : name)
                ch = static_cast<char>('a' + rng() % 3);
            o[name] = randomValue(rng, depth + 1);
        }
        return o;
    }
    }
}

TEST(PilkRoundTrip, RandomValuesThroughRandomCuts) {
    std::mt19937 rng(2024);
    for (int i = 0; i < 1000; ++i) {
        Object v = randomValue(rng, 0);
        // Relies on the three cuts having the values 0, 1 and 2, so each of them gets about a
        // third of the values.
        Cut cut = static_cast<Cut>(i % 3);
        Bytes once = encode(v, Cut::Whole, rng);
        Bytes again = encode(v, cut, rng);
        // The writer's bytes may not depend on the buffers it was given. The checks here stop at
        // the first failure, since the number of the value is enough to find it again with the
        // fixed seed.
        ASSERT_EQ(once, again) << "value " << i;
        Decoded d = decode(once, cut, rng);
        ASSERT_EQ(d.failedAt, -1) << "value " << i;
        ASSERT_TRUE(d.done);
        ASSERT_EQ(d.consumed, once.size());
        ASSERT_EQ(d.value, v) << "value " << i;
    }
}

}  // namespace
