// Object members in the pilk reader: short arrays of numbers read in one
// step behave as read item by item, and an object read after a released one
// on the same thread holds exactly the members of its own stream, whatever
// names the released one had and wherever the stream is cut.
#include "sim/cardModel.h"
#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "values/pilk_holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using pilk::Object;

// A one-chunk member name (at most 256 bytes).
std::string name(std::string const& n) { return std::string("\x40", 1) + static_cast<char>(n.size() - 1) + n; }

const std::string kTrue = "\x3F";
const std::string kFalse = "\x21";
const std::string kOpen = "\x7B";
const std::string kClose = "\x7D";

Object members(std::vector<std::pair<std::string, Object>> const& list) {
    Object o;
    for (auto const& m : list)
        o[m.first] = m.second;
    return o;
}

struct Case {
    const char* what;
    Object released;  // decoded and dropped first, on this thread
    std::string stream;
    Object expected;
};

std::vector<Case> cases() {
    Object abc = members({{"alpha", Object(1)}, {"beta", Object("two")}, {"gamma", Object(true)}});
    Object nested = members({{"alpha", abc}, {"beta", abc}});
    return {
        {"same names", abc, sim::encodePilk(abc), abc},
        {"fewer names", abc, kOpen + name("alpha") + kTrue + name("beta") + kFalse + kClose,
         members({{"alpha", Object(true)}, {"beta", Object(false)}})},
        {"more names", members({{"alpha", Object(1)}}), sim::encodePilk(abc), abc},
        {"a name left out", abc, kOpen + name("alpha") + kTrue + name("gamma") + kFalse + kClose,
         members({{"alpha", Object(true)}, {"gamma", Object(false)}})},
        {"a name put in", abc, kOpen + name("alpha") + kTrue + name("arm") + kTrue + name("beta") + kFalse + kClose,
         members({{"alpha", Object(true)}, {"arm", Object(true)}, {"beta", Object(false)}})},
        {"names out of order", abc, kOpen + name("alpha") + kTrue + name("gamma") + kTrue + name("beta") + kFalse + kClose,
         members({{"alpha", Object(true)}, {"beta", Object(false)}, {"gamma", Object(true)}})},
        {"a repeated name keeps the later value", abc,
         kOpen + name("alpha") + kTrue + name("alpha") + kFalse + name("beta") + kTrue + kClose,
         members({{"alpha", Object(false)}, {"beta", Object(true)}})},
        {"a repeated later name", abc,
         kOpen + name("alpha") + kTrue + name("beta") + kTrue + name("beta") + kFalse + kClose,
         members({{"alpha", Object(true)}, {"beta", Object(false)}})},
        {"other first name", abc, kOpen + name("beta") + kTrue + kClose, members({{"beta", Object(true)}})},
        {"objects inside objects", nested, sim::encodePilk(nested), nested},
        {"an object inside of other names", nested,
         kOpen + name("alpha") + kOpen + name("beta") + kTrue + kClose + kClose,
         members({{"alpha", members({{"beta", Object(true)}})}})},
    };
}

// Decodes the stream in pieces of the given size (0: whole).
Object decodeInPieces(std::string const& stream, std::size_t piece) {
    Object target;
    pilk::Deserialize reader(target);
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t n = piece ? std::min(piece, stream.size() - at) : stream.size();
        int r = reader.load(stream.data() + at, static_cast<int>(n));
        EXPECT_EQ(r, static_cast<int>(n));
        if (r <= 0)
            break;
        at += n;
    }
    EXPECT_TRUE(reader.done());
    return target;
}

TEST(PilkMembers, ObjectsAfterReleasedObjectsHoldTheirOwnMembers) {
    for (Case const& c : cases()) {
        for (std::size_t piece : {0, 1, 3}) {
            {
                Object dropped = decodeInPieces(sim::encodePilk(c.released), 0);
                ASSERT_EQ(dropped, c.released) << c.what;
            }
            EXPECT_EQ(decodeInPieces(c.stream, piece), c.expected) << c.what << ", pieces of " << piece;
        }
    }
}

// A stream cut inside an object leaves the members completed so far, not
// those a released object of the same first name had after them.
TEST(PilkMembers, CutObjectHoldsOnlyCompletedMembers) {
    Object released = members({{"alpha", Object(1)}, {"beta", Object(2)}, {"gamma", Object(3)}, {"delta", Object(4)}});
    std::string stream = sim::encodePilk(released);
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        { Object dropped = decodeInPieces(stream, 0); }
        Object target;
        pilk::Deserialize reader(target);
        ASSERT_EQ(reader.load(stream.data(), static_cast<int>(cut)), static_cast<int>(cut));
        ASSERT_FALSE(reader.done());
        if (target.type() == pilk::undefinedType)
            continue;  // not even the first name yet
        // Members whose names the stream completed before the cut, each
        // with its value or, when that was cut, undefined.
        std::size_t held = 0, named = 0;
        for (auto const& m : target) {
            ++held;
            ASSERT_TRUE(released.get(m.first) == m.second || m.second.type() == pilk::undefinedType)
                << "cut at " << cut << ": " << m.first;
        }
        for (auto const& m : released)
            named += stream.find(name(m.first)) + name(m.first).size() <= cut;
        EXPECT_EQ(held, named) << "cut at " << cut;
        // The rest of the stream completes it.
        ASSERT_EQ(reader.load(stream.data() + cut, static_cast<int>(stream.size() - cut)),
                  static_cast<int>(stream.size() - cut));
        EXPECT_EQ(target, released) << "cut at " << cut;
    }
}

// The holders take the room a string has in itself as a constant where the
// standard library is known; it must be what the library's strings have.
TEST(PilkMembers, StringRoomInItselfIsTheLibrarys) {
    EXPECT_EQ(pilk::holders::kLocalCapacity, std::string().capacity());
}

// Member values that are arrays of numbers, whole in one piece or cut at
// every byte: accepted or refused alike.
TEST(PilkMembers, ArraysOfNumbersWholeOrCut) {
    auto item = [](int v) { return std::string(7, '\0') + static_cast<char>(v); };
    const std::string member = kOpen + name("a");
    struct ArrayCase {
        const char* what;
        std::string array;
        std::vector<long long> expected;  // empty: refused unless `empty`
        bool empty;
    };
    const ArrayCase arrays[] = {
        {"run", "\x5B\x3A\x3D\x01" + item(5) + item(6) + "\x5D", {5, 6}, false},
        {"run of one", "\x5B\x3D" + std::string(1, '\0') + item(7) + "\x5D", {7}, false},
        {"single items", "\x5B\x2D" + item(1) + "\x3A\x2D" + item(2) + "\x5D", {1, 2}, false},
        {"empty", "\x5B\x5D", {}, true},
        {"pad before the close", "\x5B\x2D" + item(1) + "\x3A\x5D", {}, false},
        {"only a pad", "\x5B\x3A\x5D", {}, false},
    };
    for (ArrayCase const& c : arrays) {
        std::string stream = member + c.array + kClose;
        const bool accepted = c.empty || !c.expected.empty();
        Object expected;
        expected["a"].length(0);
        for (unsigned i = 0; i < c.expected.size(); ++i)
            expected["a"][i] = Object(c.expected[i]);
        for (std::size_t piece : {std::size_t(0), std::size_t(1)}) {
            Object target;
            pilk::Deserialize reader(target);
            int last = 0;
            for (std::size_t at = 0; at < stream.size() && last >= 0;) {
                std::size_t n = piece ? piece : stream.size();
                last = reader.load(stream.data() + at, static_cast<int>(n));
                at += n;
            }
            EXPECT_EQ(last >= 0 && reader.done(), accepted) << c.what << ", pieces of " << piece;
            if (accepted) {
                EXPECT_EQ(target, expected) << c.what << ", pieces of " << piece;
            }
        }
    }
}

}  // namespace
