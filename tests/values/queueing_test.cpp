// pilk::Client: a call that fails while it queues its requests.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "failingAllocations.h"
#include "sim/httpChassis.h"
#include "values/client.h"

namespace {

using pilk::Client;
using pilk::Object;

// Allocations of this test's thread of at least this many bytes fail until
// the guard ends (the chassis' serving threads are spared).
class NoMemoryFrom {
public:
    explicit NoMemoryFrom(std::size_t bytes) {
        failingAllocations::onlyThread = static_cast<pid_t>(::syscall(SYS_gettid));
        failingAllocations::failFrom = bytes;
    }
    ~NoMemoryFrom() {
        failingAllocations::failFrom = 0;
        failingAllocations::onlyThread = 0;
    }
};

// A call that runs out of memory part way through queueing its requests
// fails, and nothing of it may be left queued: a later call would send the
// failed call's requests, writing a value the caller was told was not
// written, or decoding a reply into a value (and reading a URL) the caller
// may already have freed.
TEST(ClientQueueing, RequestsOfACallThatFailedWhileQueueingAreNeverSent) {
    sim::HttpChassis chassis;
    chassis.start();
    chassis.setParam("a", "v", Object(1));
    chassis.setParam("b", "w", Object(2));

    // The second path's card key alone needs more memory than there is.
    constexpr std::size_t kLimit = 1u << 20;
    const std::string hugeCard(kLimit, 'x');

    // Each call is handed two values, or one for every path.
    using Call = std::function<void(Client&, Client::paths_t&, Client::values_t&, Client::values_t&)>;
    struct Row {
        char const* call;
        Call run;
    } rows[] = {
        {"get of a list",
         [](Client& c, Client::paths_t& p, Client::values_t& two, Client::values_t&) { c.get(p, two); }},
        {"put of one value to a list",
         [](Client& c, Client::paths_t& p, Client::values_t& two, Client::values_t&) { c.put(p, two.front()); }},
        {"put of a value per path",
         [](Client& c, Client::paths_t& p, Client::values_t& two, Client::values_t&) { c.put(p, two); }},
        {"put of a list shorter than the paths",
         [](Client& c, Client::paths_t& p, Client::values_t&, Client::values_t& one) { c.put(p, one); }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.call);
        Client client;
        Client::paths_t paths{chassis.cardPath("a") + "v", chassis.cardPath(hugeCard) + "v"};
        Client::values_t values{Object(7), Object(7)};
        Client::values_t single{Object(7)};
        chassis.resetCounters();

        bool outOfMemory = false;
        try {
            NoMemoryFrom guard(kLimit);
            row.run(client, paths, values, single);
        } catch (std::bad_alloc const&) {
            outOfMemory = true;
        }
        ASSERT_TRUE(outOfMemory);
        EXPECT_EQ(chassis.requestCount(), 0u);

        Object target;
        client.get(chassis.cardPath("b") + "w", target);
        EXPECT_TRUE(target == Object(2));
        std::vector<std::string> sent;
        for (auto const& request : chassis.requests())
            sent.push_back(request.method + " " + request.target);
        EXPECT_EQ(sent, std::vector<std::string>{"GET /card/b/w"});
        EXPECT_TRUE(values[0] == Object(7));
        EXPECT_TRUE(single[0] == Object(7));
        Object kept;
        ASSERT_TRUE(chassis.getParam("a", "v", kept));
        EXPECT_TRUE(kept == Object(1));
    }
}

}  // namespace
