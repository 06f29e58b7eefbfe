// Values crossing threads: decoded on one thread, checked and released on
// another while that one builds values of its own, as replies pass from a
// transfer thread to the host's thread.
#include "values/pilk.h"
#include "values/pilkCodec.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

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

std::string encode(Object const& v) {
    pilk::Serialize writer(v);
    std::string out;
    char buffer[1024];
    for (int n; (n = writer.store(buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(PilkThreads, ValuesDecodedOnOneThreadAreReleasedOnAnother) {
    constexpr int kRounds = 40;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, Object*>> queue;

    std::thread producer([&] {
        for (int r = 0; r < kRounds; ++r) {
            std::string bytes = encode(sample(r));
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
        EXPECT_EQ(encode(again), encode(sample(item.first + 1000)));
    }
    producer.join();  // the producer's thread ends with its cached holders

    // Values still build and release normally after the other thread ended.
    Object last = sample(7);
    std::string bytes = encode(last);
    Object back;
    pilk::Deserialize reader(back);
    EXPECT_EQ(reader.load(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    EXPECT_TRUE(back == last);
}

}  // namespace
