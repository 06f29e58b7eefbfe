// A card's pilk reply never drives an unbounded allocation: past the body
// and value bounds the transfer fails as an undecodable body does (libcurl's
// write failure, 23), and the process never holds much more than the bound.
#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "childProcess.h"
#include "sanitizerBuild.h"
#include "sim/httpChassis.h"
#include "values/client.h"

namespace {

using pilk::BadTransfer;
using pilk::Client;
using pilk::Object;

// The peak resident size of this process, in bytes.
long long peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

struct Fetch {
    int code = 0;             // 0: the GET succeeded, else its single transfer code
    long long growth = 0;     // peak resident growth during the GET
    std::size_t length = 0;   // elements or bytes of the value got
};

#ifdef TAMBER_TEST_SANITIZED
constexpr bool measuresMemory = false;  // shadow memory and red zones change every figure
#else
constexpr bool measuresMemory = true;
#endif

// One GET; its result and, where memory is measured, its resident peak.
Fetch fetchOnce(std::string const& url, bool measure) {
    Fetch out;
    ::malloc_trim(0);
    if (measure) {
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    long long before = peakResident();
    {
        Client client;
        Object value;
        try {
            client.get(url, value);
            if (value.type() == pilk::arrayType)
                out.length = value.length();
            else if (value.type() == pilk::stringType)
                out.length = value.str().size();
        } catch (BadTransfer const& e) {
            out.code = e.codes.size() == 1 ? *e.codes.begin() : -2;
        }
        out.growth = peakResident() - before;
    }
    return out;
}

// One GET in a child process, so that its resident peak is the client's
// alone (the chassis and its prepared bodies stay in the parent). Under the
// sanitizers nothing is measured and the GET runs in this process: a child
// forked from a threaded process can deadlock on the sanitizer's allocator.
Fetch fetchInChild(std::string const& url) {
    if (!measuresMemory)
        return fetchOnce(url, false);
    const childProcess::Ending ending = childProcess::run(
        [&](childProcess::Report& report) {
            // The free memory inherited from the parent is handed back before
            // the peak starts afresh: reusing it would hide the client's growth.
            Fetch out = fetchOnce(url, true);
            return report.write(&out, sizeof out) ? 0 : 1;
        },
        std::chrono::minutes(2));
    Fetch out{-1, 0, 0};
    if (ending.report.size() == sizeof out)
        std::memcpy(&out, ending.report.data(), sizeof out);
    else
        out.code = -1;
    return out;
}

TEST(PilkReplyBounds, RepliesPastTheBoundsFailAndMemoryStaysNearTheBound) {
    constexpr long long bound = Client::maxPilkReplyBytes;
    constexpr std::size_t items = Client::maxPilkReplyItems;
    // '[' true... ']' as the encoder writes an array of booleans.
    Object pair;
    pair[0u] = true;
    pair[1u] = true;
    std::string frame = sim::encodePilk(pair);
    ASSERT_EQ(frame.size(), 4u);
    auto trueArray = [&](long long count) {
        std::string body(static_cast<std::size_t>(count) + 2, frame[1]);
        body.front() = frame[0];
        body.back() = frame[3];
        return body;
    };
    // The dearest values per byte: members with distinct names, and texts.
    Object members;
    Object texts;
    Object numbers;  // written as runs of 8-byte items
    for (std::size_t i = 0; i < items; ++i) {
        members["m" + std::to_string(i)] = true;
        texts[static_cast<unsigned>(i)] = "t";
        numbers[static_cast<unsigned>(i)] = static_cast<long long>(i);
    }
    numbers[static_cast<unsigned>(items)] = 1;
    // One text of about the body bound (its chunk headers included).
    std::string longText = sim::encodePilk(Object(std::string(bound - bound / 64, 't')));
    ASSERT_LE(static_cast<long long>(longText.size()), bound);

    struct Row {
        char const* name;
        std::string body;
        int code;             // 0: succeeds
        std::size_t length;   // elements or bytes when it succeeds
    } rows[] = {
        {"values at the bound", trueArray(items), 0, items},
        {"one value past the bound", trueArray(items + 1), 23, 0},
        {"members at the bound", sim::encodePilk(members), 0, 0},
        {"texts at the bound", sim::encodePilk(texts), 0, items},
        {"numbers past the bound", sim::encodePilk(numbers), 23, 0},
        {"text at the body bound", longText, 0, static_cast<std::size_t>(bound - bound / 64)},
        {"20 MB of one-byte values", trueArray(20'000'000), 23, 0},
        {"50 MB of one-byte values", trueArray(50'000'000), 23, 0},
        {"50 MB of text", sim::encodePilk(Object(std::string(50'000'000, 'u'))), 23, 0},
    };

    sim::HttpChassis chassis;
    chassis.start();
    int n = 0;
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string card = "c" + std::to_string(n++);
        chassis.setParam(card, "big", Object(1));
        sim::HttpFault fault;
        fault.contentType = "application/pilk";
        fault.body = std::move(row.body);
        chassis.setFault(card, "big", std::move(fault));
        Fetch got = fetchInChild(chassis.cardPath(card) + "big");
        EXPECT_EQ(got.code, row.code);
        if (row.code == 0) {
            EXPECT_EQ(got.length, row.length);
        }
        if (measuresMemory) {
            EXPECT_LE(got.growth, 4 * bound) << got.growth / (1024 * 1024) << " MiB";
        }
        chassis.clearFaults();
    }
    chassis.stop();
}

}  // namespace
