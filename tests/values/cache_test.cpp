// The reply cache: the tree on its own, and its use by the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/httpChassis.h"
#include "values/client.h"

namespace {

using pilk::Client;
using pilk::Object;

using sim::encodePilk;

// ---- the tree -------------------------------------------------------------

class CacheTree : public ::testing::Test {
protected:
    // Tells only whether the path answers. The decoded value is dropped, so a test that cares for
    // the content calls load itself.
    bool hit(char const* path) {
        Object target;
        return cache.load(path, target);
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty tree.
    Client::TransferCache cache;
};

TEST_F(CacheTree, StoredReplyDecodesIntoTarget) {
    cache.store("10.0.0.5/card/slot1_3/tamber/x", encodePilk(Object(7)));
    Object target;
    ASSERT_TRUE(cache.load("10.0.0.5/card/slot1_3/tamber/x", target));
    EXPECT_EQ(target, Object(7));
    // Runs of '/' are one separator.
    Object again;
    // The doubled slash must lead to the node stored under the single one. Only a slash at the end
    // makes a difference, as the next test shows.
    ASSERT_TRUE(cache.load("10.0.0.5//card/slot1_3/tamber/x", again));
    EXPECT_EQ(again, Object(7));
}

TEST_F(CacheTree, OnlyStoredNodesAnswer) {
    cache.store("10.0.0.5/card/slot1_3/tamber/x", encodePilk(Object(7)));
    // The nodes above x exist in the tree as steps on the way, but no reply was stored in them, so
    // they must miss, like the paths beside and below x.
    EXPECT_FALSE(hit("10.0.0.5/card/slot1_3/tamber"));
    EXPECT_FALSE(hit("10.0.0.5/card"));
    EXPECT_FALSE(hit("10.0.0.5/card/slot1_3/tamber/x/deeper"));
    EXPECT_FALSE(hit("10.0.0.5/card/slot1_3/tamber/y"));
    // A trailing '/' names a different entry (the empty last segment).
    EXPECT_FALSE(hit("10.0.0.5/card/slot1_3/tamber/x/"));
    // Even an empty reply makes the node answer, and it does so under the name with the slash
    // alone.
    cache.store("10.0.0.5/card/", "");
    EXPECT_TRUE(hit("10.0.0.5/card/"));
    EXPECT_FALSE(hit("10.0.0.5/card"));
}

// A hit with nothing to decode must be told apart from a miss: load returns true, yet the 5 stays
// as it was.
TEST_F(CacheTree, EmptyReplyIsAHitThatLeavesTheTarget) {
    cache.store("h/a", "");
    Object target(5);
    EXPECT_TRUE(cache.load("h/a", target));
    EXPECT_EQ(target, Object(5));
}

TEST_F(CacheTree, StoringAParentDropsItsSubtree) {
    // The order matters: the child goes in first, so that storing its parent has something to
    // drop. A new reply for the parent makes older replies below it stale.
    cache.store("h/card/s/tamber/x", encodePilk(Object(1)));
    cache.store("h/card/s/tamber", encodePilk(Object(2)));
    EXPECT_FALSE(hit("h/card/s/tamber/x"));
    EXPECT_TRUE(hit("h/card/s/tamber"));
    // Storing below a stored node keeps the node's own reply.
    cache.store("h/card/s/tamber/y", encodePilk(Object(3)));
    EXPECT_TRUE(hit("h/card/s/tamber"));
    EXPECT_TRUE(hit("h/card/s/tamber/y"));
}

TEST_F(CacheTree, EraseRemovesSubtreesAndExpandsWildcards) {
    std::vector<std::string> const stored{
        "h/card/s1", "h/card/s1/tamber/x", "h/card/s1/tamber/y", "h/card/s2/tamber/x", "h/other",
    };
    struct Row {
        char const* erase;
        std::vector<bool> remains;  // per stored path
    } rows[] = {
        {"h/card/*/tamber/x", {true, false, true, false, true}},
        {"h/card/s1/*", {true, false, false, true, true}},
        {"h/card/s1", {false, false, false, true, true}},
        {"h/card/s9", {true, true, true, true, true}},
        {"h/nothing/*/x", {true, true, true, true, true}},
        {"h/card/s1/tamber/x", {true, false, true, true, true}},
        {"h/*", {false, false, false, false, false}},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.erase);
        // Each row starts from the full set again, so that no row depends on what an earlier one
        // erased.
        cache.clear();
        for (auto const& path : stored)
            cache.store(path.c_str(), encodePilk(Object(1)));
        cache.erase(row.erase);
        for (std::size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(hit(stored[i].c_str()), row.remains[i]) << stored[i];
    }
}

// Where a child is really named "*", erase takes the name literally and removes that child alone;
// h/a/x would have gone under the wildcard reading.
TEST_F(CacheTree, ALiteralStarChildIsNoWildcard) {
    cache.store("h/*/x", encodePilk(Object(1)));
    cache.store("h/a/x", encodePilk(Object(2)));
    cache.erase("h/*/x");
    EXPECT_FALSE(hit("h/*/x"));
    EXPECT_TRUE(hit("h/a/x"));
}

// A relative item starts from the URL without its last segment, here .../channels/CH1, so
// "../CH2/resistance" climbs to channels and goes down to CH2. An item with a leading '/' starts
// at the host. Surplus ".." stop at the host and never remove it. A '*' is passed on as it is, for
// erase to expand, and a trailing '/' is kept since it names an entry of its own.
TEST(InvalidationItems, ResolveAgainstTheRequestUrl) {
    char const* url = "10.0.0.5/card/slot1_3/tamber/channels/CH1/resistance";
    struct Row {
        char const* item;
        char const* resolved;
    } rows[] = {
        {"*", "10.0.0.5/card/slot1_3/tamber/channels/CH1/*"},
        {".", "10.0.0.5/card/slot1_3/tamber/channels/CH1"},
        {"..", "10.0.0.5/card/slot1_3/tamber/channels"},
        {"../CH2/resistance", "10.0.0.5/card/slot1_3/tamber/channels/CH2/resistance"},
        {"/card/slot1_3/", "10.0.0.5/card/slot1_3/"},
        {"/card//slot1_4/x", "10.0.0.5/card/slot1_4/x"},
        {"../../../../../../../..", "10.0.0.5"},
        {"/..", "10.0.0.5"},
        {"./mode", "10.0.0.5/card/slot1_3/tamber/channels/CH1/mode"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(Client::resolveInvalidation(url, row.item), row.resolved) << row.item;
}

// ---- the client's use of it ------------------------------------------------

class ClientCache : public ::testing::Test {
protected:
    // A new client has caching off, so the fixture switches it on; without that each get would
    // reach the chassis.
    void SetUp() override {
        chassis.start();
        client.caching(true);
    }

    std::string url(std::string const& card, std::string const& path) { return chassis.cardPath(card) + path; }

    // GETs the path and tells whether the chassis saw the request.
    bool reachesServer(std::string const& card, std::string const& path) {
        // The call is itself a get and may fill the cache, so the tests call it twice: once to
        // load, once to ask. A failed transfer still counts as a request, which is why BadTransfer
        // is swallowed; other exceptions end the test.
        std::size_t before = chassis.requestCount();
        Object target;
        try {
            client.get(url(card, path), target);
        } catch (pilk::BadTransfer const&) {
        }
        return chassis.requestCount() > before;
    }

    sim::HttpChassis chassis;
    Client client;
};

TEST_F(ClientCache, SecondGetIsAnsweredFromTheCache) {
    Object value;
    value["a"] = 1;
    value["b"] = "two";
    chassis.setParam("c", "v", value);
    EXPECT_TRUE(reachesServer("c", "v"));
    // The change is made in the chassis directly, without a put, so the client cannot know of it.
    // The old value and the count of one request prove that the second get never left the client.
    chassis.setParam("c", "v", Object(99));  // the card changed behind our back
    Object target;
    client.get(url("c", "v"), target);
    EXPECT_EQ(target, value);
    EXPECT_EQ(chassis.requestCount(), 1u);
}

TEST_F(ClientCache, WhatIsNotCached) {
    // A string whose reply encodes to exactly n bytes (one 256-byte chunk
    // plus a last chunk).
    auto replyOf = [](std::size_t n) { return Object(std::string(n - 4, 's')); };
    // These sizes sit on both sides of the limit: 512 bytes are still cached and 513 are not. If
    // the encoding's overhead of 4 bytes ever changed, the rows below would miss the limit, so the
    // test stops here first.
    ASSERT_EQ(encodePilk(replyOf(512)).size(), 512u);
    ASSERT_EQ(encodePilk(replyOf(513)).size(), 513u);

    chassis.setParam("c", "512", replyOf(512));
    chassis.setParam("c", "513", replyOf(513));
    chassis.setParam("c", "volatile", Object(1), sim::HttpChassis::Volatile);
    chassis.setParam("c", "nostore", Object(1));
    sim::HttpFault noStore;
    // The directive must be found in any letter case and behind another one in the list.
    noStore.headers.emplace_back("cache-control", "max-age=0, No-Store");
    chassis.setFault("c", "nostore", noStore);
    chassis.setParam("c", "laterNoCache", Object(1));
    sim::HttpFault laterNoCache;
    laterNoCache.headers.emplace_back("Cache-Control", "private, no-cache");
    chassis.setFault("c", "laterNoCache", laterNoCache);
    sim::HttpFault status203;
    // The body is a complete pilk reply, so the status alone is what keeps it out of the cache.
    status203.status = 203;
    status203.contentType = "application/pilk";
    status203.body = encodePilk(Object(3));
    chassis.setFault("c", "203", status203);
    sim::HttpFault status204;
    status204.status = 204;
    chassis.setFault("c", "204", status204);
    chassis.setParam("c", "dir/leaf", Object(1));
    chassis.setParam("c", "text", Object(0));
    sim::HttpFault text;
    // Here the content type is the reason: the status is not set, but the body is no pilk.
    text.contentType = "text/plain";
    text.body = "abc";
    chassis.setFault("c", "text", text);

    struct Row {
        char const* path;
        bool cached;
    } rows[] = {
        {"512", true},  {"513", false},         {"volatile", false}, {"nostore", false},
        {"laterNoCache", false}, {"203", false}, {"204", false},      {"text", false},
        {"dir/leaf", true},
    };
    // The first get has to reach the chassis in every row, or the second would prove nothing. The
    // second reaches it exactly when the reply was not kept.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_TRUE(reachesServer("c", row.path));
        EXPECT_EQ(reachesServer("c", row.path), !row.cached);
    }
    // The 513-byte reply was still decoded completely.
    Object big;
    // Passing the cache limit may end the copying for the cache but not the decoding for the
    // caller.
    client.get(url("c", "513"), big);
    EXPECT_EQ(big, replyOf(513));
    // A node that only lies on the way to a stored entry is no entry.
    EXPECT_TRUE(reachesServer("c", "dir"));
}

TEST_F(ClientCache, FailedOrTruncatedRepliesAreNotCached) {
    chassis.setParam("c", "cut", Object(1));
    sim::HttpFault cut;
    cut.contentType = "application/pilk";
    // Only the first 6 bytes are sent, so decoding fails. Had the partial reply been stored, later
    // gets would fail without ever asking the chassis again.
    cut.body = encodePilk(Object(1234)).substr(0, 6);
    chassis.setFault("c", "cut", cut);
    EXPECT_TRUE(reachesServer("c", "cut"));
    EXPECT_TRUE(reachesServer("c", "cut"));

    sim::HttpFault missing;
    // The body is well formed, so this shows that an error status is enough to keep a reply out.
    missing.status = 404;
    missing.contentType = "application/pilk";
    missing.body = encodePilk(Object(1));
    chassis.setFault("c", "gone", missing);
    EXPECT_TRUE(reachesServer("c", "gone"));
    EXPECT_TRUE(reachesServer("c", "gone"));
}

TEST_F(ClientCache, PutErasesItsOwnUrl) {
    chassis.setParam("c", "v", Object(1));
    EXPECT_TRUE(reachesServer("c", "v"));
    client.put(url("c", "v"), Object(2));
    Object target;
    client.get(url("c", "v"), target);
    EXPECT_EQ(target, Object(2));
    // Three requests: the get, the put and the second get. The put drops the old entry but does
    // not store the value it sent, so the next get has to fetch it.
    EXPECT_EQ(chassis.requestCount(), 3u);
}

TEST_F(ClientCache, InvalidationItemsEraseWhatTheyName) {
    std::string const base = "tamber/channels/";
    // CH1 must come before CH1/mode. Storing a parent drops its subtree, so the other order would
    // lose CH1/mode while the cache is being filled.
    std::vector<std::pair<std::string, std::string>> const cached{
        {"s1", base + "CH1"},       {"s1", base + "CH1/mode"}, {"s1", base + "CH2/resistance"},
        {"s1", "common/version"},   {"s2", "tamber/x"},
    };
    for (auto const& entry : cached)
        chassis.setParam(entry.first, entry.second, Object(1));
    // The path of the put is not among the cached entries, so the erasing of its own URL cannot
    // show up in the results.
    chassis.setParam("s1", base + "CH1/resistance", Object(0));

    // The items are resolved against .../CH1/resistance: "*" erases CH1/mode but keeps CH1, "."
    // takes CH1 with all below it, and ".." takes channels and so CH2 too. Items with a leading
    // '/' reach other branches and other cards. The last row, without items, shows that a plain
    // put leaves the neighbours alone.
    struct Row {
        std::vector<std::string> items;
        std::vector<bool> erased;  // per cached entry
    } rows[] = {
        {{"*"}, {false, true, false, false, false}},
        {{"."}, {true, true, false, false, false}},
        {{".."}, {true, true, true, false, false}},
        {{"../CH2/resistance"}, {false, false, true, false, false}},
        {{"/card/s2/tamber/x"}, {false, false, false, false, true}},
        {{"/card/*/common"}, {false, false, false, true, false}},
        {{"../CH2/resistance", "/card/s2/tamber/*"}, {false, false, true, false, true}},
        {{}, {false, false, false, false, false}},
    };
    for (auto const& row : rows) {
        std::string trace;
        for (auto const& item : row.items)
            trace += item + " ";
        SCOPED_TRACE(trace);
        // Switching off drops all entries, which gives each row an empty cache to fill.
        client.caching(false);
        client.caching(true);
        for (auto const& entry : cached)
            ASSERT_TRUE(reachesServer(entry.first, entry.second)) << entry.second;
        chassis.setInvalidations("s1", base + "CH1/resistance", row.items);
        client.put(url("s1", base + "CH1/resistance"), Object(5));
        for (std::size_t i = 0; i < cached.size(); ++i)
            EXPECT_EQ(reachesServer(cached[i].first, cached[i].second), row.erased[i]) << cached[i].second;
    }
}

TEST_F(ClientCache, InvalidationsApplyEvenWhenTheReplyFails) {
    chassis.setParam("c", "a", Object(1));
    chassis.setParam("c", "b", Object(1));
    EXPECT_TRUE(reachesServer("c", "a"));
    sim::HttpFault failing;
    failing.status = 500;
    // The item "a" takes the place of the last segment of the request's URL and so names the
    // cached neighbour. The request is a get: invalidations are honoured there as well as on a
    // put, and with status 500.
    failing.headers.emplace_back("X-Cache-Invalidate", "a");
    chassis.setFault("c", "b", failing);
    EXPECT_TRUE(reachesServer("c", "b"));
    EXPECT_TRUE(reachesServer("c", "a"));
}

TEST_F(ClientCache, SwitchingOffEmptiesTheCache) {
    chassis.setParam("c", "v", Object(1));
    bool on = false;
    client.get_caching(on);
    EXPECT_TRUE(on);
    EXPECT_TRUE(reachesServer("c", "v"));
    client.caching(false);
    client.caching(true);
    EXPECT_TRUE(reachesServer("c", "v"));

    // cleanup() switches caching off besides dropping the entries, so both gets that follow must
    // reach the chassis.
    client.cleanup();
    client.get_caching(on);
    EXPECT_FALSE(on);
    EXPECT_TRUE(reachesServer("c", "v"));
    EXPECT_TRUE(reachesServer("c", "v"));

    // Caching is off until a client asks for it.
    Client fresh;
    fresh.get_caching(on);
    EXPECT_FALSE(on);
}

TEST_F(ClientCache, BatchFullyAnsweredFromCacheSendsNothing) {
    chassis.setParam("a", "v", Object(1));
    chassis.setParam("b", "v", Object(2));
    Client::paths_t paths{url("a", "v"), url("b", "v")};
    Client::values_t first;
    client.get(paths, first);
    // Counted after the first batch, so the test does not depend on how many requests that batch
    // took. The second must add none and still return the values in the order of the paths.
    std::size_t sent = chassis.requestCount();
    Client::values_t second;
    client.get(paths, second);
    EXPECT_EQ(second, first);
    EXPECT_EQ(chassis.requestCount(), sent);
}

}  // namespace
