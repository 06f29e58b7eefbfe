// Values crossing threads: decoded on one thread, checked and released on
// another while that one builds values of its own, as replies pass from a
// transfer thread to the host's thread.
#include "heapBytes.h"
#include "sim/cardModel.h"
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pilk::Object;

// Short and long strings, string arrays and nested objects, all depending
// on the seed.
Object sample(int seed) {
    Object v;
    for (int i = 0; i < 120; ++i) {
        std::string key = "k" + std::to_string(seed) + "_" + std::to_string(i);
        Object& m = v[key];
        switch (i % 4) {
        case 0:
            m = Object(std::string(static_cast<std::size_t>(i % 40), static_cast<char>('a' + seed % 26)));
            break;
        case 1:
            for (unsigned k = 0; k < 5; ++k)
                m[k] = Object("element " + std::to_string(seed * 1000 + i) + "/" + std::to_string(k));
            break;
        case 2:
            m["inner"] = Object(key + key);
            break;
        default:
            m = Object(static_cast<long long>(seed) * i);
            break;
        }
    }
    return v;
}

TEST(PilkThreads, ValuesDecodedOnOneThreadAreReleasedOnAnother) {
    constexpr int kRounds = 40;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, Object*>> queue;

    std::thread producer([&] {
        for (int r = 0; r < kRounds; ++r) {
            std::string bytes = sim::encodePilk(sample(r));
            auto* value = new Object;
            pilk::Deserialize reader(*value);
            reader.load(bytes.data(), static_cast<int>(bytes.size()));
            std::lock_guard<std::mutex> lock(mutex);
            queue.emplace_back(r, value);
            ready.notify_one();
        }
    });

    for (int r = 0; r < kRounds; ++r) {
        std::pair<int, Object*> item;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            item = queue.front();
            queue.pop_front();
        }
        // Built here while the producer still decodes: both threads take
        // and return string holders at the same time.
        Object expected = sample(item.first);
        EXPECT_TRUE(*item.second == expected) << "round " << item.first;
        delete item.second;  // released on this thread
        // What was released here is reused here and must come out intact.
        Object again = sample(item.first + 1000);
        EXPECT_EQ(sim::encodePilk(again), sim::encodePilk(sample(item.first + 1000)));
    }
    producer.join();  // the producer's thread ends with its cached holders

    // Values still build and release normally after the other thread ended.
    Object last = sample(7);
    std::string bytes = sim::encodePilk(last);
    Object back;
    pilk::Deserialize reader(back);
    EXPECT_EQ(reader.load(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_TRUE(back == last);
}

// A thread that made and released many values keeps a bounded amount of
// memory for the values it makes later, whatever their strings, names and
// arrays held, and gives all of it back when it ends. Each case releases
// more than any part of that cache takes; the bound is above what it keeps
// of each case (at most about 1.4 MB, beside the slabs its kept strings
// pin) and well below what it would keep if it held on to the storage of
// what it released.
TEST(PilkThreads, AThreadKeepsBoundedMemoryOfWhatItReleasedUntilItEnds) {
    if (!heapBytes::reported())
        GTEST_SKIP() << "the allocator does not report the bytes it handed out";
    constexpr long long kBound = 2 << 20;
    struct Released {
        const char* what;
        std::function<void()> release;  // makes values and releases them
    };
    const Released released[] = {
        {"long strings",
         [] {
             Object a;
             for (unsigned i = 0; i < 20000; ++i)
                 a[i] = Object(std::string(1000, static_cast<char>('a' + i % 26)));
         }},
        {"strings of a few dozen bytes",
         [] {
             Object a;
             for (unsigned i = 0; i < 20000; ++i)
                 a[i] = Object(std::string(20 + i % 40, static_cast<char>('a' + i % 26)));
         }},
        {"objects with long member names",
         [] {
             Object a;
             for (unsigned i = 0; i < 1100; ++i)
                 a[i][std::string(20000, 'n') + std::to_string(i)] = Object(1);
         }},
        {"decoded objects with long member names",
         [] {
             Object source;
             for (unsigned i = 0; i < 300; ++i)
                 source[i][std::string(20000, 'd') + std::to_string(i)] = Object(true);
             std::string bytes = sim::encodePilk(source);
             Object decoded;
             pilk::Deserialize reader(decoded);
             EXPECT_EQ(reader.load(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
         }},
        {"long arrays cut short",
         [] {
             for (int i = 0; i < 70; ++i) {
                 Object a;
                 a.length(200000);
                 a.length(1);
             }
         }},
        {"long arrays emptied",
         [] {
             Object a;
             for (unsigned i = 0; i < 70; ++i) {
                 a[i][199999u] = Object(1);
                 a[i].length(0);
             }
         }},
        {"many arrays, short and long",
         [] {
             Object a;
             for (unsigned i = 0; i < 1100; ++i)
                 a[i].length(i % 2 ? 3 : 300);
         }},
    };
    for (Released const& r : released) {
        long long before = heapBytes::inUse();
        long long kept = 0;
        std::thread releasing([&] {
            long long start = heapBytes::inUse();
            r.release();
            kept = heapBytes::inUse() - start;
        });
        releasing.join();
        EXPECT_LT(kept, kBound) << r.what;
        EXPECT_LT(heapBytes::inUse() - before, 64 << 10) << r.what << ": not given back when the thread ended";
    }
}

// Strings made on one thread lie side by side in blocks of many, which go
// back only when all their strings have. A thread that releases them one of
// each block first, then the rest, keeps a bounded number of blocks for the
// strings it makes later, not a block for each string it kept.
TEST(PilkThreads, StringsReleasedScatteredOverTheirBlocksKeepFewBlocks) {
    if (!heapBytes::reported())
        GTEST_SKIP() << "the allocator does not report the bytes it handed out";
    constexpr long long kBound = 2 << 20;
    // Far more blocks than the bound holds: a block holds 126 short strings.
    constexpr unsigned kStride = 126;
    constexpr unsigned kStrings = 4000 * kStride;
    const long long before = heapBytes::inUse();
    std::vector<Object> strings(kStrings);
    std::thread maker([&] {
        for (unsigned i = 0; i < kStrings; ++i)
            strings[i] = Object("s" + std::to_string(i));
    });
    maker.join();
    long long held = 0;
    std::thread releasing([&] {
        for (unsigned first = 0; first < kStride; ++first)
            for (unsigned i = first; i < kStrings; i += kStride)
                strings[i] = Object();
        std::vector<Object>().swap(strings);
        held = heapBytes::inUse() - before;
    });
    releasing.join();
    EXPECT_LT(held, kBound);
    EXPECT_LT(heapBytes::inUse() - before, 64 << 10) << "not given back when the thread ended";
}

// Strings live side by side in blocks that hold many of them, and a value
// may outlive the thread that made it: a value decoded on one thread and
// released on a second after the first has ended is released whole, and
// once both threads have ended their memory is all given back.
TEST(PilkThreads, AValueOutlivingItsThreadIsReleasedWholeOnAnother) {
    if (!heapBytes::reported())
        GTEST_SKIP() << "the allocator does not report the bytes it handed out";
    Object source;
    for (unsigned i = 0; i < 5000; ++i)
        source[i] = Object(std::string(4 + i % 30, static_cast<char>('a' + i % 26)));
    std::string bytes = sim::encodePilk(source);
    long long before = heapBytes::inUse();
    auto* value = new Object;
    std::thread maker([&] {
        pilk::Deserialize reader(*value);
        EXPECT_EQ(reader.load(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        // Strings made and dropped here as well, so that the blocks the value
        // uses are shared with holders this thread gives back as it ends.
        for (unsigned i = 0; i < 3000; ++i)
            Object(std::string(1 + i % 20, 'x'));
    });
    maker.join();
    std::thread releaser([&] {
        EXPECT_TRUE(*value == source);
        delete value;
    });
    releaser.join();
    EXPECT_LT(heapBytes::inUse() - before, 64 << 10) << "not given back when both threads ended";
}

}  // namespace
