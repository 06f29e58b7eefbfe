// The DDS connection manager against a scripted controller: its groups,
// the handshake, what its get and put forms write, where their values go,
// and how DDS failures become the driver's.

#include <gtest/gtest.h>

#include <utility>

#include "dds/impDDSClient.h"
#include "ddsSessionWaits.h"
#include "framework/internalException.h"
#include "scriptedPeer.h"
#include "sim/minimalDriver.h"
#include "values/client.h"
#include "testCodes.h"

namespace {

using std::chrono::milliseconds;
using ddstest::ScriptedPeer;

using namespace testCodes;

DDSWaits testWaits()
{
    DDSWaits w;
    // The first reply of a process may be slow (under ThreadSanitizer on a
    // busy machine it takes seconds), and a reply that misses its wait is
    // credited to the next host: the wait ends at the reply, so a long one
    // costs only the host that never answers.
    w.handshake = ddsSession::kAnsweredHandshake;
    w.match = ddstest::fastWaits();
    w.request = milliseconds(3000);
    return w;
}

// A manager whose discovery records a test sets by hand.
class OpenManager : public DDSClientManager
{
public:
    using DDSClientManager::DDSClientManager;
    using ClientManager::hostList;
};

class Owner : public sim::MinimalDriver
{
public:
    explicit Owner(int domain = ddstest::testDomain())
    {
        options.ddsDomainId = domain;
        options.ddsNetworkInterface = "127.0.0.1";
    }
};

// What a call threw, as the driver sees it.
struct Failure
{
    std::string kind; // "internal", "transfer", "empty", "dds" or ""
    int code = 0;
    std::string message;
    std::set<int> codes;
};

template <typename Call>
Failure failureOf(Call&& call)
{
    Failure f;
    try {
        call();
    } catch (const InternalException& e) {
        f = {"internal", e.code, e.message, {}};
    } catch (const pilk::EmptyTransfer& e) {
        f = {"empty", 0, e.what(), e.codes};
    } catch (const pilk::BadTransfer& e) {
        f = {"transfer", 0, e.what(), e.codes};
    } catch (const DDSException& e) {
        f = {"dds", e.code, e.what(), {}};
    }
    return f;
}

// Hosts A and B: each answers every path that names it with the value
// the table holds for the path, errors included; paths of other hosts get
// nothing. Handshakes succeed.
class Manager : public ::testing::Test
{
protected:
    Manager()
        : peer(
              [this](const QXVConfiguration& r) {
                  std::vector<ConfigurationValue> values;
                  std::lock_guard<std::mutex> lock(mutex);
                  for (const std::string& path : r.path) {
                      if (path.compare(0, r.hosts.size() + 1, r.hosts + "/") != 0)
                          continue;
                      auto v = table.find(path);
                      values.push_back(v != table.end() ? v->second
                                                        : ddstest::errorValue(404, "no " + path));
                  }
                  if (silent.count(r.hosts))
                      return std::vector<ScriptedPeer::Reply>();
                  if (extra.count(r.hosts))
                      values.push_back(ddstest::floatValue(0));
                  return std::vector<ScriptedPeer::Reply>{
                      {milliseconds(r.hosts == "A" ? 30 : 0), ScriptedPeer::answer(r, values)}};
              },
              [](const Message& m) {
                  return m.targetLogicalNodeID == "A" || m.targetLogicalNodeID == "B"
                             ? std::vector<std::string>{"REPLY_SUCCESS"}
                             : std::vector<std::string>();
              })
    {
        DDSClientManager::setDefaultWaits(testWaits());
        manager = std::make_unique<OpenManager>(&owner);
    }

    // Discovery of hosts A and B (both enabled).
    void enableAB()
    {
        manager->hostList = {"A", "B"};
        std::deque<std::string> hosts{"A", "B"};
        manager->FWEnableDDS(hosts);
        ASSERT_EQ(manager->enabledHosts(), (std::deque<std::string>{"A", "B"}));
    }

    void set(const std::string& path, ConfigurationValue value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        table[path] = value;
    }

    // The peer's thread reads these while it answers (a late answer of an
    // earlier request included): change them only under the lock.
    void silence(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(mutex);
        silent.insert(host);
    }
    void answerOneTooMany(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(mutex);
        extra.insert(host);
    }

    std::mutex mutex;
    std::map<std::string, ConfigurationValue> table;
    std::set<std::string> silent;
    std::set<std::string> extra;
    ScriptedPeer peer;
    Owner owner;
    std::unique_ptr<OpenManager> manager;
};

} // namespace

TEST(DDSManagerConstruction, ARefusedDomainFailsWithTheInitializeText)
{
    Owner owner(233);
    const Failure f = failureOf([&] { DDSClientManager manager(&owner); });
    EXPECT_EQ(f.kind, "internal");
    EXPECT_EQ(f.code, kInternalError);
    EXPECT_EQ(f.message, "An internal error has occurred: DDS failed to initialize.");
}

TEST_F(Manager, GroupsTheirTargetsAndIndexes)
{
    EXPECT_EQ(manager->addGroup({"10.0.0.1/card/slot1_2/a", "10.0.0.2/x", "10.0.0.1/y"}), 0);
    EXPECT_EQ(manager->group(0).targets, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(manager->addGroup({"no-slash", "other"}), 1);
    EXPECT_TRUE(manager->group(1).targets.empty());

    const DDSGroup g{{"h"}, {"a/", "b/"}};
    EXPECT_EQ(DDSClientManager::append_paths(g, {"x", "y"}).paths,
              (std::deque<std::string>{"a/x", "a/y", "b/x", "b/y"}));
    EXPECT_EQ(DDSClientManager::append_paths(g, {"x"}).targets, g.targets);
    EXPECT_EQ(DDSClientManager::append_path(g, "").paths, g.paths);

    for (int bad : {-1, 2, 1000}) {
        const Failure f = failureOf([&] { manager->getGroup(bad); });
        EXPECT_EQ(f.kind, "internal") << bad;
        EXPECT_EQ(f.code, kInternalError) << bad;
        std::deque<pilk::Object> values;
        EXPECT_EQ(failureOf([&] { manager->get(bad, "x", values); }).code, kInternalError);
    }

    enableAB();
    manager->Disconnect();
    EXPECT_EQ(manager->addGroup({"a/b"}), 0) << "indexes start again";
    EXPECT_EQ(manager->enabledHosts().size(), 2u) << "enabled hosts survive";
    EXPECT_TRUE(manager->handshakeComplete());
}

TEST_F(Manager, HandshakeMessagesAndTheirAnswers)
{
    manager->hostList = {"A", "B", "gone"};
    std::deque<std::string> hosts{"A", "gone", "B"};
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto sentFrom = seconds();
    const auto start = std::chrono::steady_clock::now();
    manager->FWEnableDDS(hosts);
    const auto sentUntil = seconds();
    // The host that does not answer is asked once (the commands below) and
    // left out; the hosts that answer end their waits at the reply, so the
    // three take less than three whole waits. (A tighter bound would hold
    // the two replies to a time that the thread sanitizer on a busy
    // machine overruns.)
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * testWaits().handshake);
    EXPECT_EQ(manager->enabledHosts(), (std::deque<std::string>{"A", "B"}));
    EXPECT_TRUE(manager->handshakeComplete());

    const auto commands = peer.commands();
    ASSERT_EQ(commands.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(commands[i].targetLogicalNodeID, hosts[i]);
        EXPECT_EQ(commands[i].sourceLogicalNodeID, "127.0.0.1");
        EXPECT_EQ(commands[i].messageBody, "COMMAND_QXV_RESET");
        EXPECT_EQ(commands[i].fragmentNumber, 1u);
        EXPECT_FALSE(commands[i].moreFragments);
        EXPECT_EQ(commands[i].myReferenceNumber, 0u);
        // Stamped when sent.
        EXPECT_GE(commands[i].time.seconds, sentFrom);
        EXPECT_LE(commands[i].time.seconds, sentUntil);
    }
}

TEST(DDSManagerHandshake, RepliesFailuresAndARetry)
{
    std::atomic<int> failures{1};
    ScriptedPeer peer([](const QXVConfiguration&) { return std::vector<ScriptedPeer::Reply>(); },
                      [&](const Message& m) -> std::vector<std::string> {
                          if (m.targetLogicalNodeID == "twice")
                              return {"REPLY_SUCCESS", "REPLY_SUCCESS"};
                          if (m.targetLogicalNodeID == "odd")
                              return {"HELLO"};
                          if (m.targetLogicalNodeID == "refusing" && failures-- > 0)
                              return {"REPLY_FAILURE"};
                          return {"REPLY_SUCCESS"};
                      });
    DDSClientManager::setDefaultWaits(testWaits());
    Owner owner;
    DDSClientManager manager(&owner);

    std::deque<std::string> none;
    manager.FWEnableDDS(none);
    EXPECT_TRUE(manager.handshakeComplete()) << "set even with no host";

    std::deque<std::string> twice{"twice"};
    manager.FWEnableDDS(twice);
    EXPECT_EQ(manager.enabledHosts(), std::deque<std::string>{"twice"}) << "credited once";

    std::deque<std::string> refusing{"refusing"};
    Failure f = failureOf([&] { manager.FWEnableDDS(refusing); });
    EXPECT_EQ(f.kind, "dds");
    EXPECT_EQ(f.message, "DDS Setup on refusing failed");
    EXPECT_EQ(f.code, 0);
    manager.FWEnableDDS(refusing);
    EXPECT_EQ(manager.enabledHosts(), (std::deque<std::string>{"twice", "refusing"}));

    std::deque<std::string> odd{"odd"};
    f = failureOf([&] { manager.FWEnableDDS(odd); });
    EXPECT_EQ(f.message, "Recieved unexpected response from odd: HELLO");
}

TEST_F(Manager, WhatTheFormsWrite)
{
    enableAB();
    set("A/x", ddstest::floatValue(1.5));
    set("B/x", ddstest::floatValue(2.5));
    const std::size_t before = peer.requests().size();

    manager->put("A/x", pilk::Object(2.5));
    pilk::Object one;
    manager->get("A/x", one);
    EXPECT_EQ(static_cast<double>(one), 1.5);
    std::deque<pilk::Object> values;
    manager->get("B", "B/x", values);
    ASSERT_EQ(values.size(), 1u);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), before + 5);
    // The put and the get go to both enabled hosts, one sample each. A
    // busy peer takes a call's two samples in one go, and a take returns
    // them by instance, not in the order written: each call's pair is
    // looked at in host order.
    for (std::size_t call = before; call < before + 4; call += 2)
        if (seen[call].hosts > seen[call + 1].hosts)
            std::swap(seen[call], seen[call + 1]);
    for (std::size_t i = 0; i < 4; ++i) {
        const QXVConfiguration& r = seen[before + i];
        EXPECT_EQ(r.hosts, i % 2 == 0 ? "A" : "B");
        EXPECT_TRUE(r.targets.empty());
        EXPECT_EQ(r.path, std::vector<std::string>{"A/x"});
        ASSERT_EQ(r.values.size(), 1u);
        if (i < 2) {
            EXPECT_EQ(r.values[0]._d(), ConfigurationTypeFloat);
            EXPECT_EQ(r.values[0].floatValue(), 2.5);
        } else {
            EXPECT_EQ(r.values[0]._d(), ConfigurationTypeGet);
            EXPECT_FALSE(r.values[0].getValue());
        }
    }
    // The extra read goes to its one host and carries no value at all.
    EXPECT_EQ(seen[before + 4].hosts, "B");
    EXPECT_TRUE(seen[before + 4].values.empty());
}

TEST_F(Manager, GroupFormsWriteTheirPathsAndValues)
{
    set("A/k/x", ddstest::floatValue(0));
    set("A/k/y", ddstest::floatValue(0));
    set("A/m/x", ddstest::floatValue(0));
    set("A/m/y", ddstest::floatValue(0));
    set("A/slot1_1/s", ddstest::floatValue(0));
    const int g = manager->addGroup({"A/k/", "A/m/"});
    std::deque<std::string> suffixes{"x", "y"};
    std::deque<pilk::Object> values{pilk::Object(1.0), pilk::Object(2.0)};
    manager->put(g, suffixes, values);
    const int cards = manager->addGroup({"A/slot1_1/", "A/slot1_10/"});
    manager->put(cards, "slot1_1", "s", pilk::Object(3.0));

    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, (std::vector<std::string>{"A/k/x", "A/k/y", "A/m/x", "A/m/y"}));
    ASSERT_EQ(seen[0].values.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(seen[0].values[i].floatValue(), i % 2 == 0 ? 1.0 : 2.0);
    EXPECT_EQ(seen[1].path, std::vector<std::string>{"A/slot1_1/s"}) << "whole segments only";
}

TEST_F(Manager, GroupReadsComeBackInPathOrder)
{
    set("A/card/slot1_1/t", ddstest::floatValue(1));
    set("B/card/slot1_1/t", ddstest::floatValue(2));
    set("A/card/slot1_2/t", ddstest::floatValue(3));
    // A answers after B, with A1 and A2 together.
    const int g = manager->addGroup({"A/card/slot1_1/", "B/card/slot1_1/", "A/card/slot1_2/"});
    std::deque<pilk::Object> values;
    manager->get(g, "t", values);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(static_cast<double>(values[0]), 1.0);
    EXPECT_EQ(static_cast<double>(values[1]), 2.0);
    EXPECT_EQ(static_cast<double>(values[2]), 3.0);

    // A host answering more values than its paths fails the read, and
    // nothing is handed out.
    answerOneTooMany("B");
    values.clear();
    const Failure f = failureOf([&] { manager->get(g, "t", values); });
    EXPECT_EQ(f.kind, "internal");
    EXPECT_EQ(f.code, kInternalError);
    EXPECT_EQ(f.message, "An internal error has occurred: Host B answered 2 values for 1 paths.");
    EXPECT_TRUE(values.empty());
}

TEST_F(Manager, RequestsGoToEnabledHostsOfThisDiscoveryOnly)
{
    pilk::Object value;
    // No handshake yet: nobody to ask.
    Failure f = failureOf([&] { manager->put("A/x", pilk::Object(1.0)); });
    EXPECT_EQ(f.kind, "empty");
    f = failureOf([&] { manager->get("A/x", value); });
    EXPECT_EQ(f.kind, "empty");

    enableAB();
    set("A/x", ddstest::floatValue(1));
    manager->Disconnect();
    manager->hostList = {"A"};
    const std::size_t before = peer.requests().size();
    manager->get("A/x", value);
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), before + 1) << "B was enabled earlier but is not a host now";
    EXPECT_EQ(seen.back().hosts, "A");

    // A group of no paths sends nothing either.
    const int g = manager->addGroup({});
    EXPECT_EQ(failureOf([&] { manager->put(g, "x", pilk::Object(1)); }).kind, "empty");
}

TEST_F(Manager, RemoteFailuresBecomeTheDriversOwn)
{
    enableAB();
    set("A/missing", ddstest::errorValue(404, "no such parameter"));
    set("A/readonly", ddstest::errorValue(405, "read only"));
    set("A/conflict", ddstest::errorValue(kOptionConflict, "refused: args(A, B)"));
    set("A/commas", ddstest::errorValue(kOptionConflict, "one,two"));
    set("A/zero", ddstest::errorValue(0, "lost its code"));
    set("A/two", ddstest::floatValue(1));
    set("A/format", ddstest::errorValue(kInternalError, "args(%s%n%x)"));
    set("A/status", ddstest::errorValue(500, "server failure"));
    set("A/warning", ddstest::errorValue(kNewerRevision, "args(firmware)"));

    struct Row
    {
        const char* path;
        bool put;
        Failure expected;
    };
    const Row rows[] = {
        {"A/missing", false, {"transfer", 0, "no such parameter (404)", {404}}},
        {"A/readonly", true, {"transfer", 0, "read only (405)", {405}}},
        {"A/conflict", false,
         {"internal", kOptionConflict, "The value of A ( B) conflicts with the value of  ().", {}}},
        {"A/commas", true,
         {"internal", kOptionConflict, "The value of one (two) conflicts with the value of  ().",
          {}}},
        {"A/zero", true, {"internal", kNetworkError, "A network error has occurred: lost its code.", {}}},
        {"A/zero", false,
         {"internal", kInternalError, "An internal error has occurred: Fatal Error in extract.", {}}},
        {"A/format", false,
         {"internal", kInternalError, "An internal error has occurred: %s%n%x.", {}}},
        // A status is no driver code: raised as one it would read as a
        // warning without a text.
        {"A/status", true, {"transfer", 0, "server failure (500)", {500}}},
        {"A/status", false, {"transfer", 0, "server failure (500)", {500}}},
        {"A/warning", true,
         {"internal", kNewerRevision,
          "A newer revision of the firmware has been detected - it is advisable to upgrade this "
          "product",
          {}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.put ? " put" : " get"));
        const Failure f = failureOf([&] {
            if (row.put) {
                manager->put(row.path, pilk::Object(1.0));
            } else {
                pilk::Object value;
                manager->get(row.path, value);
            }
        });
        EXPECT_EQ(f.kind, row.expected.kind);
        EXPECT_EQ(f.code, row.expected.code);
        EXPECT_EQ(f.message, row.expected.message);
        EXPECT_EQ(f.codes, row.expected.codes);
    }
}

TEST_F(Manager, ATimeOutIsTimeoutExceeded)
{
    enableAB();
    DDSWaits w = testWaits();
    w.request = milliseconds(200);
    manager->setWaits(w);
    silence("B");
    set("A/x", ddstest::floatValue(1));
    pilk::Object value("kept");
    const Failure f = failureOf([&] { manager->get("A/x", value); });
    EXPECT_EQ(f.kind, "internal");
    EXPECT_EQ(f.code, kTimeout);
    EXPECT_EQ(f.message, "Timeout exceeded.");
    EXPECT_EQ(value.str(), "kept");
}

TEST(DDSManagerHandshake, AReplyOfAReliableOrABestEffortWriterEnablesTheHost)
{
    // Controllers answer on a writer of either kind; the handshake's reader
    // must meet both.
    for (const dds_reliability_kind_t replies :
         {DDS_RELIABILITY_RELIABLE, DDS_RELIABILITY_BEST_EFFORT}) {
        SCOPED_TRACE(replies == DDS_RELIABILITY_RELIABLE ? "reliable" : "best-effort");
        ScriptedPeer peer(
            [](const QXVConfiguration&) { return std::vector<ScriptedPeer::Reply>(); },
            [](const Message&) { return std::vector<std::string>{"REPLY_SUCCESS"}; }, replies);
        DDSClientManager::setDefaultWaits(testWaits());
        Owner owner;
        DDSClientManager manager(&owner);
        std::deque<std::string> hosts{"A"};
        manager.FWEnableDDS(hosts);
        EXPECT_EQ(manager.enabledHosts(), std::deque<std::string>{"A"});
        EXPECT_EQ(peer.commands().size(), 1u);
    }
}

TEST(DDSManagerHandshake, AHostThatNeverAnsweredIsNotAskedAgain)
{
    std::atomic<int> refusals{1};
    // Listings answer "not found", so every resource goes back to ZKP.
    ScriptedPeer peer(
        [](const QXVConfiguration& r) {
            std::vector<ConfigurationValue> values;
            for (const std::string& path : r.path)
                if (path.compare(0, r.hosts.size() + 1, r.hosts + "/") == 0)
                    values.push_back(ddstest::errorValue(404, "no " + path));
            return std::vector<ScriptedPeer::Reply>{
                {milliseconds(0), ScriptedPeer::answer(r, values)}};
        },
        [&](const Message& m) -> std::vector<std::string> {
            if (m.targetLogicalNodeID == "gone")
                return {};
            if (m.targetLogicalNodeID == "refusing" && refusals-- > 0)
                return {"REPLY_FAILURE"};
            return {"REPLY_SUCCESS"};
        });
    DDSClientManager::setDefaultWaits(testWaits());
    Owner owner;
    OpenManager manager(&owner);
    auto asked = [&peer](const std::string& host) {
        std::size_t n = 0;
        for (const Message& m : peer.commands())
            n += m.targetLogicalNodeID == host;
        return n;
    };
    // One discovery of these hosts, each a resource without a slot; the
    // hosts handed back to ZKP.
    auto discover = [&manager](std::deque<std::string> hosts) {
        manager.Disconnect();
        manager.hostList = hosts;
        std::deque<std::string> slots(hosts.size());
        std::deque<std::string> zkHosts;
        std::deque<std::string> zkSlots;
        manager.pilkAdd(hosts, slots, zkHosts, zkSlots);
        return zkHosts;
    };

    EXPECT_EQ(discover({"A", "gone"}), (std::deque<std::string>{"A", "gone"}));
    EXPECT_EQ(asked("gone"), 1u);

    // A refusal still fails discovery and leaves the refusing host to be
    // asked again, but not the silent one.
    const Failure refused = failureOf([&] { discover({"gone", "refusing"}); });
    EXPECT_EQ(refused.message, "DDS Setup on refusing failed");
    EXPECT_EQ(discover({"gone", "refusing"}), (std::deque<std::string>{"gone", "refusing"}));
    EXPECT_EQ(asked("refusing"), 2u);
    EXPECT_EQ(manager.enabledHosts(), (std::deque<std::string>{"A", "refusing"}));

    // Later discoveries of the silent host run no handshake at all.
    EXPECT_EQ(discover({"gone"}), std::deque<std::string>{"gone"});
    EXPECT_EQ(discover({"gone", "A"}), (std::deque<std::string>{"gone", "A"}));
    EXPECT_EQ(asked("gone"), 1u);
    EXPECT_EQ(asked("A"), 1u);
}
