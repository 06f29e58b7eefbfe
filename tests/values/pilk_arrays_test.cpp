// Arrays of strings in the pilk reader: the element queue of a released long
// array is filled again by the next one read on the same thread, so an array
// read after a released one must hold exactly what a thread that never
// released anything reads from the same bytes: no element of the released
// array may show through, whatever the new array's length and content,
// wherever the stream is cut and wherever it is refused.
#include "heapBytes.h"
#include "sim/cardModel.h"
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using pilk::Object;

// An array of count strings; the lengths cycle through short ones, ones
// that need storage of their own and ones of several chunks.
Object strings(unsigned count, char letter, bool longOnes = false) {
    Object a;
    a.length(0);
    for (unsigned i = 0; i < count; ++i) {
        std::size_t size = 1 + i % 15;
        if (longOnes && i % 7 == 3)
            size = i % 2 ? 40 : 300;
        a[i] = Object(std::string(size, static_cast<char>(letter + i % 3)));
    }
    return a;
}

Object numbers(unsigned count) {
    Object a;
    a.length(0);
    for (unsigned i = 0; i < count; ++i)
        a[i] = Object(static_cast<long long>(i) * 3);
    return a;
}

// What the reader made and returned, piece by piece.
struct Outcome {
    Object value;
    std::vector<int> results;
    bool done;
};

// Reads the stream in pieces of the given size (0: whole); stops at the
// first refusal. An item limit of 0 is none.
Outcome read(std::string const& stream, std::size_t piece, std::size_t itemLimit) {
    Outcome out;
    pilk::Deserialize reader;
    reader.setItemLimit(itemLimit);
    reader.init(out.value);
    for (std::size_t at = 0; at < stream.size();) {
        std::size_t n = piece ? std::min(piece, stream.size() - at) : stream.size();
        int r = reader.load(stream.data() + at, static_cast<int>(n));
        out.results.push_back(r);
        if (r <= 0)
            break;
        at += n;
    }
    out.done = reader.done();
    return out;
}

// The same read on a thread of its own, which has released nothing.
Outcome readOnFreshThread(std::string const& stream, std::size_t piece, std::size_t itemLimit) {
    Outcome out;
    std::thread([&] { out = read(stream, piece, itemLimit); }).join();
    return out;
}

struct Case {
    const char* what;
    Object released;  // read and dropped first, on this thread
    std::string stream;
    std::size_t itemLimit;
};

std::vector<Case> cases() {
    const std::string many = sim::encodePilk(strings(1000, 'a'));
    std::string manyOpen = many.substr(0, many.size() - 1);  // without its close
    Object inObject;
    inObject["list"] = strings(300, 'k');
    inObject["tail"] = Object(7);
    Object nested;
    nested[0u] = strings(200, 'm');
    nested[1u] = strings(150, 'p');
    Object mixed = strings(500, 'd');
    mixed[500] = Object(5);
    mixed[501] = strings(80, 'g');
    mixed[502] = Object("after");
    return {
        {"as many strings", strings(1000, 'x'), many, 0},
        {"fewer strings", strings(1000, 'x'), sim::encodePilk(strings(100, 'b')), 0},
        {"more strings", strings(100, 'x'), sim::encodePilk(strings(1000, 'b')), 0},
        {"long strings among them", strings(1000, 'x', true), sim::encodePilk(strings(900, 'c', true)), 0},
        {"numbers released", numbers(1000), many, 0},
        {"strings, then other values", strings(1000, 'x'), sim::encodePilk(mixed), 0},
        {"strings in an object", strings(1000, 'x'), sim::encodePilk(inObject), 0},
        {"arrays of strings in an array", strings(1000, 'x'), sim::encodePilk(nested), 0},
        {"refused after some strings", strings(1000, 'x'), manyOpen + "\x01", 0},
        {"open at the end", strings(1000, 'x'), manyOpen, 0},
        {"past the item limit", strings(1000, 'x'), many, 600},
    };
}

TEST(PilkArrays, ArraysAfterReleasedArraysHoldTheirOwnElements) {
    for (Case const& c : cases()) {
        for (std::size_t piece : {0, 1, 7, 1000}) {
            const Outcome expected = readOnFreshThread(c.stream, piece, c.itemLimit);
            // Whatever queue this thread kept from earlier rounds is taken
            // first, so that the one kept is the released array's.
            const Outcome occupy = read(sim::encodePilk(strings(100, 'z')), 0, 0);
            { Object dropped = c.released; }
            const Outcome got = read(c.stream, piece, c.itemLimit);
            EXPECT_EQ(got.results, expected.results) << c.what << ", pieces of " << piece;
            EXPECT_EQ(got.done, expected.done) << c.what << ", pieces of " << piece;
            // Compared, not printed: the test framework prints a value as a
            // map of members, which an array is not.
            EXPECT_TRUE(got.value == expected.value) << c.what << ", pieces of " << piece;
        }
    }
}

// An array read shorter than the released one, then lengthened by the
// caller: the new elements are undefined, never the released strings.
TEST(PilkArrays, LengthenedArrayAfterReleasedArrayHasUndefinedElements) {
    { Object dropped = strings(1000, 'x'); }
    const std::string stream = sim::encodePilk(strings(100, 'b'));
    Outcome got = read(stream, 0, 0);
    ASSERT_TRUE(got.done);
    got.value.length(1000);
    for (unsigned i = 100; i < 1000; ++i)
        ASSERT_EQ(got.value.get(i).type(), pilk::undefinedType) << i;
    got.value.length(2000);
    EXPECT_EQ(got.value.get(1999).type(), pilk::undefinedType);
}

// Values read on one thread from queues another thread's arrays left, and
// released on a third: each owns its elements.
TEST(PilkArrays, ThreadsReadAndReleaseArraysOfStrings) {
    const std::string stream = sim::encodePilk(strings(2000, 'q', true));
    const Object expected = strings(2000, 'q', true);
    std::vector<Object> made(4);
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < made.size(); ++t)
        readers.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                Outcome o = read(stream, round % 2 ? 0 : 333, 0);
                if (round == 19)
                    made[t] = o.value;
            }
        });
    for (auto& r : readers)
        r.join();
    for (Object const& v : made) {
        ASSERT_EQ(v.type(), pilk::arrayType);
        ASSERT_EQ(v.length(), expected.length());
        for (unsigned i = 0; i < v.length(); ++i)
            ASSERT_TRUE(v.get(i) == expected.get(i)) << "element " << i << ": " << v.get(i).value_str();
    }
    std::thread([&] { made.clear(); }).join();
}

// A thread that read and released long arrays of strings, of every length
// around the most a kept queue may hold, keeps a bounded amount of memory
// and gives all of it back when it ends.
TEST(PilkArrays, ThreadKeepsBoundedMemoryOfReleasedArraysUntilItEnds) {
    if (!heapBytes::reported())
        GTEST_SKIP() << "the allocator does not report the bytes it handed out";
    std::vector<std::string> streams;
    for (unsigned count : {16383u, 16384u, 16385u, 100000u, 5000u})
        streams.push_back(sim::encodePilk(strings(count, 'r')));
    const long long before = heapBytes::inUse();
    long long kept = 0;
    std::thread([&] {
        const long long start = heapBytes::inUse();
        for (int round = 0; round < 3; ++round)
            for (std::string const& stream : streams) {
                Outcome o = read(stream, 0, 0);
                EXPECT_TRUE(o.done);
            }
        kept = heapBytes::inUse() - start;
    }).join();
    EXPECT_LT(kept, 2 << 20);
    EXPECT_LT(heapBytes::inUse() - before, 64 << 10) << "not given back when the thread ended";
}

// The short strings a kept queue keeps in place pin the blocks they lie
// in: a released array whose strings each lie in a block of their own (each
// made by a thread of its own) keeps only a bounded number of those blocks
// on the releasing thread, and none once that thread ends.
TEST(PilkArrays, StringsKeptInPlacePinFewBlocks) {
    if (!heapBytes::reported())
        GTEST_SKIP() << "the allocator does not report the bytes it handed out";
    constexpr unsigned kStrings = 2000;  // a block each: 8 MB if all were kept
    const long long before = heapBytes::inUse();
    Object scattered;
    scattered.length(kStrings);
    for (unsigned i = 0; i < kStrings; ++i)
        std::thread([&, i] { scattered[i] = Object(std::string(1 + i % 15, 's')); }).join();
    long long kept = 0;
    std::thread([&] {
        scattered.clear();
        kept = heapBytes::inUse() - before;
        // The next array read fills the kept queue: still what it held.
        Outcome o = read(sim::encodePilk(strings(kStrings, 'n')), 0, 0);
        EXPECT_TRUE(o.value == strings(kStrings, 'n'));
    }).join();
    EXPECT_LT(kept, 3 << 20);
    EXPECT_LT(heapBytes::inUse() - before, 64 << 10) << "not given back when the thread ended";
}

}  // namespace
