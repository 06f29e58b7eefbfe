// pilk::Client against the simulated chassis on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "failingAllocations.h"
#include "sim/httpChassis.h"
#include "values/client.h"

namespace {

using pilk::BadTransfer;
using pilk::CheckTransfer;
using pilk::Client;
using pilk::EmptyTransfer;
using pilk::Object;

using sim::encodePilk;

// A TCP socket on a free loopback port, listening if asked; url names a
// parameter on it. -1 when no port could be had.
int loopbackSocket(bool listening, std::string& url) {
    // The address below keeps port 0 from its zero initialisation, which asks the kernel for a
    // free port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: each step runs only if those before it succeeded, and getsockname comes
    // last because the port is known only after bind. It overwrites address with the real one.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The descriptor is negative when socket itself failed, and then there is nothing to
        // close.
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Written only on success. The port comes back in network byte order, hence ntohs.
    url = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/card/x/y";
    // The caller owns the descriptor and closes it.
    return fd;
}

// Turns a request body recorded by the chassis back into a value, so that tests can compare values
// and not bytes.
Object decode(std::string const& bytes) {
    Object value;
    pilk::Deserialize reader(value);
    reader.load(bytes.data(), static_cast<int>(bytes.size()));
    return value;
}

// Mixes a floating-point number, a text and a nested array. The array is first written at index 2,
// so its elements 0 and 1 are never assigned.
Object sample() {
    Object value;
    value["gain"] = 2.5;
    value["name"] = "CH1";
    value["taps"][2] = 7;
    return value;
}

// gtest builds a new fixture for each test, so each one starts with its own chassis and its own
// client, with no connections, groups or parameters left by another.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { chassis.start(); }

    // cardPath already ends in a slash, so the path is appended as it is: "a" and "p" give the
    // target /card/a/p.
    std::string url(std::string const& card, std::string const& path) { return chassis.cardPath(card) + path; }

    // Lists the requests in the order the chassis recorded them. Transfers of one batch run side
    // by side, so tests that expect several must sort the list first.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (auto const& request : chassis.requests())
            out.push_back(request.method + " " + request.target);
        return out;
    }

    // Declared before the client, so it is destroyed after it: the client goes away while its
    // server still exists.
    sim::HttpChassis chassis;
    Client client;
};

TEST_F(ClientTest, GetReturnsTheServedValue) {
    chassis.setParam("slot1_3", "tamber/cfg", sample());
    Object target;
    client.get(url("slot1_3", "tamber/cfg"), target);
    EXPECT_EQ(target, sample());

    auto requests = chassis.requests();
    // ASSERT and not EXPECT, because requests[0] is read next and must exist.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/card/slot1_3/tamber/cfg");
    EXPECT_EQ(requests[0].header("Accept"), "application/pilk,text/*");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/pilk");
}

TEST_F(ClientTest, PutSendsChunkedPilkBodyWithTheRequestHeaders) {
    // The parameter has to exist before the PUT, since the chassis answers 404 for a path it does
    // not know.
    chassis.setParam("slot1_3", "tamber/cfg", Object(0));
    Object value = sample();
    client.put(url("slot1_3", "tamber/cfg"), value);

    auto requests = chassis.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_TRUE(requests[0].chunked);
    EXPECT_FALSE(requests[0].hasHeader("Content-Length"));
    // The recorded body matches a separate encoding of the same value, so the pieces handed to
    // libcurl joined up without loss.
    EXPECT_EQ(requests[0].body, encodePilk(value));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/pilk");
    EXPECT_EQ(requests[0].header("Accept"), "application/pilk,text/*");
    // The empty Expect line suppresses the header, so no interim reply is
    // awaited before the body.
    EXPECT_FALSE(requests[0].hasHeader("Expect"));

    Object stored;
    ASSERT_TRUE(chassis.getParam("slot1_3", "tamber/cfg", stored));
    EXPECT_EQ(stored, value);
}

TEST_F(ClientTest, LargePutBodyArrivesIntact) {
    // Several buffers' worth of body: the encoder must resume exactly.
    Object value;
    // Numbers alternate with texts of 0 to 16 characters, so buffer ends fall at varied places: i
    // = 3 stores the number 3, i = 5 stores "xxxxx" and i = 17 an empty text.
    for (unsigned i = 0; i < 5000; ++i)
        value[i] = (i % 3 == 0) ? Object(static_cast<long long>(i)) : Object(std::string(i % 17, 'x'));
    chassis.setParam("c", "big", Object(0));
    client.put(url("c", "big"), value);
    Object stored;
    ASSERT_TRUE(chassis.getParam("c", "big", stored));
    EXPECT_EQ(stored, value);

    Object back;
    // The same value comes back over a GET, which puts the decoder through the same test of
    // resuming between pieces.
    client.get(url("c", "big"), back);
    EXPECT_EQ(back, value);
}

TEST_F(ClientTest, BatchesStayWithinConnectionLimitsAndReuseConnections) {
    Client::paths_t paths;
    for (int card = 0; card < 20; ++card) {
        std::string dir = "slot1_" + std::to_string(card + 10);
        chassis.setParam(dir, "tamber/temp", Object(card));
        sim::HttpFault slow;
        // The delay keeps transfers open long enough to overlap. With instant replies the limits
        // might never be reached and the checks on them would show little.
        slow.delayMs = 200;
        chassis.setFault(dir, "tamber/temp", slow);
        paths.push_back(url(dir, "tamber/temp"));
    }
    // 100 values over 20 paths make five GETs per path. The results of path n fill slots 5n to 5n
    // + 4, so card 3 owns slots 15 to 19.
    Client::values_t values(100);  // five GETs per card
    client.get(paths, values);
    for (int card = 0; card < 20; ++card) {
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(static_cast<int>(values[static_cast<std::size_t>(card * 5 + k)]), card);
    }
    EXPECT_EQ(chassis.requestCount(), 100u);
    // Two connections for each of 20 cards would make 40, so it is the overall limit of 16 that
    // holds here. Equality shows that the client also uses all of it.
    EXPECT_EQ(chassis.maxConcurrent(), 16);
    for (int card = 0; card < 20; ++card)
        EXPECT_LE(chassis.maxConcurrent("slot1_" + std::to_string(card + 10)), 2);
    // The loop above only sets an upper limit. This line shows that a card really gets its second
    // connection.
    EXPECT_EQ(chassis.maxConcurrent("slot1_10"), 2);
    std::size_t connections = chassis.connectionsAccepted();
    EXPECT_LE(connections, 16u);

    chassis.clearFaults();
    Client::values_t again;
    client.get(paths, again);
    // An empty result list gets one GET per path. These 20 requests must run on the connections
    // kept from the first batch, so the accepted count does not move.
    EXPECT_EQ(chassis.connectionsAccepted(), connections);
}

// Sorted (target, value) pairs of the PUTs the chassis received.
std::vector<std::pair<std::string, long long>> putsOf(sim::HttpChassis const& chassis) {
    std::vector<std::pair<std::string, long long>> out;
    // Each recorded request is taken to be a PUT of an integer, so callers reset the counters
    // before the batch they want to look at.
    for (auto const& request : chassis.requests())
        out.emplace_back(request.target, static_cast<long long>(decode(request.body)));
    // Parallel PUTs may arrive in any order. Sorting makes the list comparable, but it also means
    // the order of two PUTs to the same path is not checked.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(ClientTest, PutPairsPathsAndValuesByRatio) {
    chassis.setParam("a", "p", Object(0));
    chassis.setParam("b", "p", Object(0));
    chassis.setParam("c", "p", Object(0));
    chassis.setParam("d", "p", Object(0));
    Client::paths_t two{url("a", "p"), url("b", "p")};
    Client::paths_t four{url("a", "p"), url("b", "p"), url("c", "p"), url("d", "p")};

    Client::values_t fourValues{Object(1), Object(2), Object(3), Object(4)};
    // Four values over two paths give each path two in a row: 1 and 2 go to a, 3 and 4 to b.
    client.put(two, fourValues);
    EXPECT_EQ(putsOf(chassis), (std::vector<std::pair<std::string, long long>>{
                                   {"/card/a/p", 1}, {"/card/a/p", 2}, {"/card/b/p", 3}, {"/card/b/p", 4}}));

    // Clears the recorded requests, without which putsOf would list the first batch again.
    chassis.resetCounters();
    Client::values_t twoValues{Object(1), Object(2)};
    // The ratio the other way round: four paths over two values, so each value serves two
    // neighbouring paths.
    client.put(four, twoValues);
    EXPECT_EQ(putsOf(chassis), (std::vector<std::pair<std::string, long long>>{
                                   {"/card/a/p", 1}, {"/card/b/p", 1}, {"/card/c/p", 2}, {"/card/d/p", 2}}));

    chassis.resetCounters();
    client.put(four, Object(9));
    EXPECT_EQ(putsOf(chassis), (std::vector<std::pair<std::string, long long>>{
                                   {"/card/a/p", 9}, {"/card/b/p", 9}, {"/card/c/p", 9}, {"/card/d/p", 9}}));
}

TEST_F(ClientTest, GetFillsValuesPerPath) {
    chassis.setParam("a", "p", Object(1));
    chassis.setParam("b", "p", Object(2));
    Client::paths_t two{url("a", "p"), url("b", "p")};

    Client::values_t four(4);
    // The list's size sets the number of GETs: four slots over two paths fetch each path twice and
    // store its results side by side.
    client.get(two, four);
    EXPECT_EQ(four, (Client::values_t{Object(1), Object(1), Object(2), Object(2)}));

    Client::values_t one;
    // An empty list is not an error for get. It grows to one value per path.
    client.get(url("b", "p"), one);
    EXPECT_EQ(one, (Client::values_t{Object(2)}));

    chassis.resetCounters();
    Client::values_t three(3);
    client.get(url("a", "p"), three);
    EXPECT_EQ(three, (Client::values_t{Object(1), Object(1), Object(1)}));
    // Repeated slots are not filled from one reply: three slots cost three requests.
    EXPECT_EQ(chassis.requestCount(), 3u);
}

TEST_F(ClientTest, GroupFormsExpandPathMajor) {
    chassis.setParam("slot1_1", "x", Object(10));
    chassis.setParam("slot1_10", "x", Object(20));
    chassis.setParam("slot1_1", "y", Object(11));
    chassis.setParam("slot1_10", "y", Object(21));
    // Group numbers count up from 0 in the order of adding, so this group only moves the one under
    // test to number 1.
    EXPECT_EQ(client.addGroup({"unused"}), 0);
    int group = client.addGroup({chassis.cardPath("slot1_1"), chassis.cardPath("slot1_10")});
    EXPECT_EQ(group, 1);
    EXPECT_EQ(client.getGroup(group), (Client::paths_t{chassis.cardPath("slot1_1"), chassis.cardPath("slot1_10")}));

    Client::values_t values;
    Client::paths_t paths{"x", "y"};
    // The paths form the outer loop and the group's bases the inner one: x of both cards comes
    // first (10, 20), then y of both (11, 21).
    client.get(group, paths, values);
    EXPECT_EQ(values, (Client::values_t{Object(10), Object(20), Object(11), Object(21)}));

    // "slot1_1" is also part of "slot1_10": both are fetched, the first
    // matching base answers.
    chassis.resetCounters();
    Object target;
    client.get(group, "slot1_1", "x", target);
    EXPECT_EQ(target, Object(10));
    EXPECT_EQ(chassis.requestCount(), 2u);

    chassis.resetCounters();
    // Here the card text is found in one base only, so a single PUT goes out.
    client.put(group, "slot1_10", "y", Object(5));
    EXPECT_EQ(putsOf(chassis), (std::vector<std::pair<std::string, long long>>{{"/card/slot1_10/y", 5}}));

    client.cleanup();
    // Numbering starts at 0 again, which shows that cleanup dropped the earlier groups. An empty
    // group can be added; only using it fails.
    EXPECT_EQ(client.addGroup({}), 0);
}

// What the client raised, as one comparable record.
struct Outcome {
    std::string kind;  // "ok", "check", "empty", "bad"
    std::string message;
    // HTTP statuses and libcurl's own codes share this set, so a code that occurs twice appears
    // once.
    std::set<int> codes;
};

// BadTransfer is tried last, so the two other kinds keep their own names even where it would match
// them too. An exception outside these three passes through to the caller.
Outcome outcomeOf(std::function<void()> const& call) {
    try {
        call();
        return {"ok", "", {}};
    } catch (CheckTransfer const& e) {
        return {"check", e.what(), e.codes};
    } catch (EmptyTransfer const& e) {
        return {"empty", e.what(), e.codes};
    } catch (BadTransfer const& e) {
        return {"bad", e.what(), e.codes};
    }
}

TEST_F(ClientTest, ArgumentErrorsSendNothing) {
    // These two calls return 0 and 1, so 2 is the first number past the end in the "group n" row.
    int empty = client.addGroup({});
    int group = client.addGroup({chassis.cardPath("a")});
    // The rows' lambdas hold these lists by reference, so the lists must outlive the rows.
    Client::paths_t none;
    Client::paths_t three{url("a", "1"), url("a", "2"), url("a", "3")};
    // A put of four paths may share two values, but a get needs a slot for each path, so 4x2 is a
    // mismatch here.
    Client::paths_t four{url("a", "1"), url("a", "2"), url("a", "3"), url("a", "4")};
    Client::values_t noValues;
    Client::values_t two{Object(1), Object(2)};
    Object target;
    struct Row {
        char const* name;
        std::function<void()> call;
        Outcome expected;
    } rows[] = {
        {"put M=0", [&] { client.put(none, Object(1)); }, {"empty", "empty arguments", {}}},
        {"put N=0", [&] { client.put(three, noValues); }, {"empty", "empty arguments", {}}},
        {"get M=0", [&] { client.get(none, two); }, {"empty", "empty arguments", {}}},
        {"put 3x2", [&] { client.put(three, two); }, {"bad", "mismatched argument sizes", {}}},
        {"get 4x2", [&] { client.get(four, two); }, {"bad", "mismatched argument sizes", {}}},
        {"group -1", [&] { client.getGroup(-1); }, {"bad", "invalid address group (-1)", {-1}}},
        {"group n", [&] { client.getGroup(2); }, {"bad", "invalid address group (2)", {2}}},
        {"get group -1", [&] { client.get(-1, "x", two); }, {"bad", "invalid address group (-1)", {-1}}},
        {"empty group", [&] { client.put(empty, "x", Object(1)); }, {"empty", "empty arguments", {}}},
        {"no card match", [&] { client.get(group, "zz", "x", target); }, {"empty", "empty arguments", {}}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Outcome got = outcomeOf(row.call);
        EXPECT_EQ(got.kind, row.expected.kind);
        EXPECT_EQ(got.message, row.expected.message);
        EXPECT_EQ(got.codes, row.expected.codes);
    }
    // A rejected get must neither resize nor overwrite the caller's list.
    EXPECT_EQ(two, (Client::values_t{Object(1), Object(2)}));
    EXPECT_EQ(chassis.requestCount(), 0u);
    // A rejected call leaves nothing queued behind: the next batch sends
    // exactly its own request.
    chassis.setParam("a", "1", Object(3));
    client.get(url("a", "1"), target);
    EXPECT_EQ(chassis.requestCount(), 1u);
}

TEST_F(ClientTest, ReplyOutcomes) {
    std::string pilkInt = encodePilk(Object(42));
    struct PathFault {
        char const* path;
        sim::HttpFault fault;
    };
    auto status = [](int s) {
        sim::HttpFault f;
        f.status = s;
        return f;
    };
    // An empty type leaves the reply without a usable Content-Type, which the "no content type"
    // row relies on.
    auto body = [](std::string type, std::string bytes, int s = 200) {
        sim::HttpFault f;
        f.status = s;
        f.contentType = std::move(type);
        f.body = std::move(bytes);
        return f;
    };
    // The type argument stays empty so that the header added by hand is the one the client has to
    // recognise, in spite of its letter case and its parameter.
    sim::HttpFault lowerCase = body("", pilkInt);
    lowerCase.headers.emplace_back("content-type", "Application/Pilk; charset=binary");
    // The connection ends before the whole reply has arrived, so libcurl reports 18, a partial
    // transfer. In the "pilk cut short" row the HTTP reply is complete but its value is not, which
    // gives 23.
    sim::HttpFault cut = body("application/pilk", encodePilk(Object(std::string(100, 'z'))));
    cut.closeMidReply = true;

    struct Row {
        char const* name;
        std::vector<PathFault> faults;
        // Codes from one batch are merged, as with 404 and 500. Warnings such as 201 are left out
        // as soon as there is a real error, and repeated codes are named once.
        Outcome expected;
        // A failed transfer can still have changed its target: in "pilk plus a byte" the 42 was
        // decoded before the extra byte was refused.
        Object firstTarget;  // what the first GET target holds afterwards
    } rows[] = {
        {"404 and 500", {{"a", status(404)}, {"b", status(500)}}, {"bad", "error during transfer (404, 500)", {404, 500}}, Object()},
        {"two 302", {{"a", status(302)}, {"b", status(302)}}, {"check", "warning during transfer (302)", {302}}, Object()},
        {"201 and 404", {{"a", status(201)}, {"b", status(404)}}, {"bad", "error during transfer (404)", {404}}, Object()},
        {"204", {{"a", status(204)}}, {"check", "warning during transfer (204)", {204}}, Object()},
        {"text reply", {{"a", body("text/plain", "abc")}}, {"ok", "", {}}, Object("abc")},
        {"no content type", {{"a", body("", pilkInt)}}, {"bad", "error during transfer (23)", {23}}, Object()},
        {"json body", {{"a", body("application/json", "{}")}}, {"bad", "error during transfer (23)", {23}}, Object()},
        {"json type, no body", {{"a", body("application/json", "")}}, {"ok", "", {}}, Object()},
        {"404 with json body", {{"a", body("application/json", "{\"e\":1}", 404)}}, {"bad", "error during transfer (404)", {404}}, Object()},
        {"405 with text body", {{"a", body("text/html", "<p>no</p>", 405)}}, {"bad", "error during transfer (405)", {405}}, Object()},
        {"pilk cut short", {{"a", body("application/pilk", pilkInt.substr(0, 7))}}, {"bad", "error during transfer (23)", {23}}, Object()},
        {"pilk plus a byte", {{"a", body("application/pilk", pilkInt + "~")}}, {"bad", "error during transfer (23)", {23}}, Object(42)},
        {"invalid pilk", {{"a", body("application/pilk", "x")}}, {"bad", "error during transfer (23)", {23}}, Object()},
        {"lower-case header", {{"a", lowerCase}}, {"ok", "", {}}, Object(42)},
        {"closed mid-reply", {{"a", cut}}, {"bad", "error during transfer (18)", {18}}, Object()},
    };
    int rowNumber = 0;
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own card name, so faults set for one row cannot answer the requests of
        // another.
        std::string card = "row" + std::to_string(rowNumber++);
        Client::paths_t paths;
        for (auto& entry : row.faults) {
            chassis.setParam(card, entry.path, Object(1));
            chassis.setFault(card, entry.path, entry.fault);
            paths.push_back(url(card, entry.path));
        }
        // One slot per path, so values[0] belongs to the row's first fault.
        Client::values_t values(paths.size());
        Outcome got = outcomeOf([&] { client.get(paths, values); });
        EXPECT_EQ(got.kind, row.expected.kind);
        EXPECT_EQ(got.message, row.expected.message);
        EXPECT_EQ(got.codes, row.expected.codes);
        EXPECT_EQ(values[0], row.firstTarget);
    }
}

TEST_F(ClientTest, PutOutcomesIgnoreReplyBodies) {
    chassis.setParam("c", "ro", Object(1), sim::HttpChassis::ReadOnly);
    chassis.setParam("c", "rw", Object(1));
    sim::HttpFault junk;
    junk.contentType = "application/json";
    junk.body = "{\"whatever\": true}";
    // The same reply would fail a GET with 23. A PUT looks at the status alone, so it succeeds.
    chassis.setFault("c", "rw", junk);

    EXPECT_NO_THROW(client.put(url("c", "rw"), Object(2)));
    Outcome got = outcomeOf([&] { client.put(url("c", "ro"), Object(2)); });
    EXPECT_EQ(got.message, "error during transfer (405)");
    got = outcomeOf([&] { client.put(url("c", "nope"), Object(2)); });
    EXPECT_EQ(got.message, "error during transfer (404)");
    Object stored;
    ASSERT_TRUE(chassis.getParam("c", "ro", stored));
    // The refused PUT left the read-only parameter at its first value.
    EXPECT_EQ(stored, Object(1));
}

TEST_F(ClientTest, PutOfATextTooLongForTheEncoderFailsInsteadOfHanging) {
    // The encoder counts within a text in an int: one byte more than that
    // used to make it spin on the same chunk for ever inside the upload (or,
    // past 4 GiB, send a text cut to its low bits as a success).
    std::string big;
    // The text takes 2 GiB, so a machine that cannot supply it skips the test and does not fail
    // it.
    try {
        big.assign(static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1, 'x');
    } catch (std::bad_alloc const&) {
        GTEST_SKIP() << "no memory for a 2 GiB text";
    }
    chassis.setParam("c", "v", Object(1));
    struct Row {
        char const* name;
        Object value;
        // Builds the value around an empty text and returns a reference to that text, so the long
        // one can be swapped in without a second 2 GiB copy.
        std::function<std::string&(Object&)> text;  // where the long text goes
    } rows[] = {
        {"the value itself", Object(""), [](Object& v) -> std::string& { return v.str(); }},
        {"an array element after a number", Object(), [](Object& v) -> std::string& {
             v[0u] = 5;
             v[1u] = "";
             return v[1u].str();
         }},
        {"a member value", Object(), [](Object& v) -> std::string& {
             v["a"] = true;
             v["b"] = "";
             return v["b"].str();
         }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string& slot = row.text(row.value);
        slot.swap(big);  // the one long text goes from row to row
        Outcome got = outcomeOf([&] { client.put(url("c", "v"), row.value); });
        // Taken back before the checks, so the next row finds the long text in big again. The
        // reference stays good because put does not rebuild row.value.
        slot.swap(big);
        EXPECT_EQ(got.kind, "bad");
        // The read callback gives up the upload, and libcurl reports that as an abort by callback.
        EXPECT_EQ(got.codes, (std::set<int>{CURLE_ABORTED_BY_CALLBACK}));
    }
    // Assigning a new string gives the 2 GiB back, where clear() may keep the capacity.
    big = std::string();
    Object stored;
    ASSERT_TRUE(chassis.getParam("c", "v", stored));
    EXPECT_EQ(stored, Object(1));
    // The client goes on as before.
    client.put(url("c", "v"), Object(2));
    ASSERT_TRUE(chassis.getParam("c", "v", stored));
    EXPECT_EQ(stored, Object(2));
}

TEST_F(ClientTest, NothingNewStartsAfterTheFirstFailure) {
    chassis.setParam("c", "slow", Object(1));
    chassis.setParam("c", "later1", Object(1));
    chassis.setParam("c", "later2", Object(1));
    sim::HttpFault slow;
    // The 404 for the missing path arrives well before this reply, so the failure is known while
    // the slow transfer is still running.
    slow.delayMs = 150;
    chassis.setFault("c", "slow", slow);
    // A card has at most two transfers at a time, so the first two paths start together and the
    // later ones wait in the queue. "missing" is never set on the chassis, which gives the 404.
    Client::paths_t paths{url("c", "missing"), url("c", "slow"), url("c", "later1"), url("c", "later2")};
    Client::values_t values;
    Outcome got = outcomeOf([&] { client.get(paths, values); });
    EXPECT_EQ(got.message, "error during transfer (404)");
    auto sent = targets();
    // The first two requests run on separate connections, so either may be recorded first.
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"GET /card/c/missing", "GET /card/c/slow"}));
    EXPECT_EQ(values[1], Object(1));  // the transfer in flight was allowed to end

    // The queues were emptied: the next batch sends only its own request.
    chassis.resetCounters();
    Object target;
    client.get(url("c", "later2"), target);
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /card/c/later2"}));
}

TEST_F(ClientTest, NoListenerFailsWithConnectError) {
    // A port that was just free on loopback: nobody listens there.
    std::string dead;
    // Binding finds a free port, and closing the socket right after leaves that port with nobody
    // behind it.
    int fd = loopbackSocket(false, dead);
    ASSERT_GE(fd, 0);
    ::close(fd);

    Object target;
    Outcome got = outcomeOf([&] { client.get(dead, target); });
    EXPECT_EQ(got.kind, "bad");
    EXPECT_EQ(got.message, "error during transfer (7)");
    // 7 is libcurl's code for a connection that could not be made. It lands in the same set as
    // HTTP statuses do.
    EXPECT_EQ(got.codes, (std::set<int>{7}));
}

TEST_F(ClientTest, SilentServerTimesOut) {
    // Listens (the kernel completes the connection) but never answers.
    std::string silent;
    int fd = loopbackSocket(true, silent);
    ASSERT_GE(fd, 0);

    Object target;
    Outcome got = outcomeOf([&] { client.get(silent, target); });
    ::close(fd);
    // 28 is libcurl's timeout code. The connection itself succeeds, so what ends the call is the
    // wait for a reply. The socket stays open until the call returns, since closing it sooner
    // would end that wait in another way.
    EXPECT_EQ(got.message, "error during transfer (28)");
    EXPECT_EQ(got.codes, (std::set<int>{28}));
}

// A host's environment may name a web proxy (a lab machine on a company
// network often does): the card's controller is still reached at the
// address the request names. The proxy here refuses every connection, so a
// request sent through it fails.
TEST_F(ClientTest, ProxyVariablesOfTheHostAreNotUsed) {
    std::string refusing;
    // Bound but not listening, and kept open until the end: connections are refused, and no other
    // program can take the port meanwhile.
    int proxy = loopbackSocket(false, refusing);
    ASSERT_GE(proxy, 0);
    // The helper's url goes on after the port, so it is cut at its first slash, leaving the host
    // and port for the proxy setting.
    const std::string proxyUrl = "http://" + refusing.substr(0, refusing.find('/'));
    chassis.setParam("c", "v", Object(4));
    // HTTP_PROXY in capitals is not in the list because libcurl ignores that spelling for http.
    for (char const* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        ASSERT_EQ(setenv(variable, proxyUrl.c_str(), 1), 0);
        Object target;
        Outcome got = outcomeOf([&] { client.get(url("c", "v"), target); });
        // Removed before the checks, so the setting does not reach the next round or a later test.
        unsetenv(variable);
        EXPECT_EQ(got.kind, "ok") << got.message;
        EXPECT_TRUE(target == Object(4));
        client.close();  // the next variable meets a fresh connection
    }
    ::close(proxy);
}

TEST_F(ClientTest, CloseDropsConnectionsAndClientStaysUsable) {
    chassis.setParam("c", "v", Object(4));
    Object target;
    client.get(url("c", "v"), target);
    client.close();
    // Starts as true, so the false checked below can only have been written by the call.
    bool on = true;
    client.get_caching(on);
    EXPECT_FALSE(on);
    Object again;
    // close dropped the connection, so this GET has to open a new one.
    client.get(url("c", "v"), again);
    EXPECT_EQ(again, Object(4));
}

// A transfer the client has no memory for fails its call, and only that
// call: the failure must not unwind through libcurl, which would then
// refuse every later transfer of the client.
TEST_F(ClientTest, ATransferWithoutMemoryForItFailsOnlyItsOwnCall) {
    // 4 MiB is well above the 1 MiB limit set below, while the small value stays well under it.
    const Object big(std::string(4u << 20, 'M'));
    chassis.setParam("c", "big", big);
    chassis.setParam("c", "small", Object(7));
    for (bool put : {false, true}) {
        Object target;
        // Limited to this thread because the chassis runs in the same process, and its own threads
        // must still be able to allocate the big value.
        failingAllocations::onlyThread = static_cast<pid_t>(::syscall(SYS_gettid));
        failingAllocations::failFrom = 1u << 20;
        // Stays false if the call succeeds or throws something else. The catch-all swallows such
        // an exception so that the resets below are still reached.
        bool outOfMemory = false;
        try {
            if (put) {
                Object value = big;  // the copy is made before allocations fail
                client.put(url("c", "big"), value);
            } else {
                client.get(url("c", "big"), target);
            }
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        } catch (...) {
        }
        // Switched off before the checks, so that gtest and the next GET allocate normally.
        failingAllocations::failFrom = 0;
        failingAllocations::onlyThread = 0;
        EXPECT_TRUE(outOfMemory) << (put ? "put" : "get");
        Object small;
        // The same client is used again at once, which shows that the failed transfer left it in
        // working order.
        EXPECT_NO_THROW(client.get(url("c", "small"), small)) << (put ? "put" : "get");
        EXPECT_EQ(small, Object(7));
    }
}

// Where the url names a card, the key ends right after that name. Both slot1_3 rows therefore give
// one key, so their requests count against the same limit per card.
TEST(PendingKey, CardRequestsShareAQueue) {
    struct Row {
        char const* url;
        char const* key;
    } rows[] = {
        {"10.0.0.5/card/slot1_3/tamber/x", "10.0.0.5/card/slot1_3"},
        {"10.0.0.5/card/slot1_3/common/y", "10.0.0.5/card/slot1_3"},
        {"10.0.0.5/dds/enabled", "10.0.0.5"},
        {"10.0.0.5/card/", "10.0.0.5/card/"},
        {"abc/d", "abc/d"},
        {"a/b/c", "a/b/c"},
        {"host:80/x/card/y/z", "host:80/x/card/y"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(Client::pendingKey(row.url), row.key) << row.url;
}

TEST(BadTransferText, CodesEndTheMessage) {
    std::set<int> none;
    // A set keeps its codes in ascending order, so the message reads "23, 404" although 404 is
    // written first.
    std::set<int> two{404, 23};
    // With no codes the text stays as given, without empty brackets.
    EXPECT_EQ(std::string(BadTransfer("x", none).what()), "x");
    EXPECT_EQ(std::string(BadTransfer("x", two).what()), "x (23, 404)");
    EXPECT_EQ(std::string(BadTransfer("x", 7).what()), "x (7)");
    // A single code given as a number ends up as a set of one, so callers can read codes the same
    // way in either case.
    EXPECT_EQ(BadTransfer("x", 7).codes, (std::set<int>{7}));
    EXPECT_EQ(std::string(CheckTransfer("w", two).what()), "w (23, 404)");
    EXPECT_EQ(std::string(EmptyTransfer("empty arguments").what()), "empty arguments");
}

}  // namespace
