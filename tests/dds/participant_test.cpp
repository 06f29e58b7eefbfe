// The participant: its configuration, domains and their sharing, refused
// participants, the match waits, and traffic between two processes on the
// loopback network.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ddsTestUtil.h"
#include "failingThreads.h"

// Runs real Cyclone participants inside the test process and checks them through their DDS
// handles: a positive participant handle means the client was accepted, 0 that it was refused, and
// equal parents that two clients share one domain. The tests rely on ddstest::testDomain() giving
// the same number on repeated calls, and on client scope: a domain keeps its configuration until
// its last client is destroyed, so leaving a block is often the step under test. Configuration
// text and trace masks are checked as plain strings and numbers, without starting a domain. For
// traffic between processes a peer program is spawned, while other exchanges use a writer and
// reader under one client.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A topic of node messages with a reader and no writer.
class ReaderOnly : public DDSTypedTopic<Message>
{
public:
    // The participant and name are stored first because the init calls below receive neither as an
    // argument. With no writer made here, a match can come only from an endpoint created elsewhere
    // on the same topic name.
    explicit ReaderOnly(dds_entity_t participant_, const char* topicName = "Message")
    {
        participant = participant_;
        name = topicName;
        register_type();
        init_topic(nullptr);
        init_sub_pub(nullptr, nullptr);
        cyclone::Qos qos;
        // A reader asking for reliable delivery matches only writers that offer it, as the peer's
        // writer does. Reliability is also what gives the peer an acknowledgement to wait for
        // before it exits.
        dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        reader = cyclone::DDSReader<Message>(init_dr(qos.get()));
    }
    cyclone::DDSReader<Message> reader;
};

} // namespace

TEST(DDSParticipant, LookupInterface)
{
    EXPECT_EQ(lookup_interface("127.0.0.1"), "lo");
    EXPECT_EQ(lookup_interface("127.0.0.2"), ""); // inside lo's network, not its address
    EXPECT_EQ(lookup_interface("192.0.2.1"), "");
    EXPECT_EQ(lookup_interface(""), "");
    // The text must equal an interface's address exactly: the trailing space is not trimmed away.
    EXPECT_EQ(lookup_interface("127.0.0.1 "), "");
}

TEST(DDSParticipant, ConfigurationByAddress)
{
    // One address with fragments its configuration must contain and fragments it must not.
    // Substrings are compared, so the order of elements and any other content stay free to change.
    struct Case
    {
        std::string address;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    };
    // With multicast off, participants cannot find each other by group address, so loopback itself
    // is listed as a peer. The automatic index gives each process on the host its own ports, and
    // the maximum bounds how many of those ports discovery has to try.
    const std::vector<std::string> loopback = {
        "<NetworkInterface address=\"127.0.0.1\" multicast=\"false\"/>",
        "<AllowMulticast>false</AllowMulticast>",
        "<ParticipantIndex>auto</ParticipantIndex>",
        "<MaxAutoParticipantIndex>39</MaxAutoParticipantIndex>",
        "<Peers><Peer Address=\"127.0.0.1\"/></Peers>",
        "<SPDPInterval>2 s</SPDPInterval>"};
    const Case cases[] = {
        {"127.0.0.1", loopback, {"true"}},
        {"127.4.5.6", loopback, {"127.4.5.6", "true"}},
        {"10.1.2.3",
         {"<NetworkInterface address=\"10.1.2.3\"/>", "<AllowMulticast>true</AllowMulticast>",
          "<SPDPInterval>2 s</SPDPInterval>"},
         {"Peer", "false"}},
        {"10.1.2.3:7400", {"<NetworkInterface address=\"10.1.2.3\"/>"}, {"7400"}},
        {"", {"<AllowMulticast>true</AllowMulticast>", "<SPDPInterval>2 s</SPDPInterval>"},
         {"Interfaces", "Peer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string config = cyclone_configuration(c.address);
        EXPECT_TRUE(contains(config, "<CycloneDDS><Domain Id=\"any\">")) << config;
        for (const std::string& part : c.has)
            EXPECT_TRUE(contains(config, part)) << part << " in " << config;
        for (const std::string& part : c.hasNot)
            EXPECT_FALSE(contains(config, part)) << part << " in " << config;
    }
    // Nothing that is no IPv4 address text reaches the configuration.
    for (const char* bad : {"host.example", "127.0.0.1\"/><Peer Address=\"10.0.0.1",
                            "999.1.1.1", "::1", " 127.0.0.1"})
        EXPECT_EQ(cyclone_configuration(bad), "") << bad;
}

TEST(DDSParticipant, NoParticipantWhereCycloneRefuses)
{
    // Never throws; the caller tests the participant.
    for (int domain : {-2, 233, ddstest::testDomain()}) {
        // Three domains by two addresses make six pairs. The one valid pair is skipped, leaving
        // five refusals. For 233, the standard RTPS port mapping would start at 7400 + 250 * 233 =
        // 65650, past the last UDP port, 65535.
        for (const char* address : {"127.0.0.1", "not an address"}) {
            if (domain == ddstest::testDomain() && std::string(address) == "127.0.0.1")
                continue;
            SCOPED_TRACE(std::to_string(domain) + " " + address);
            DDSClient client(domain, address);
            EXPECT_EQ(client.participant(), 0);
        }
    }
    // A refused client leaves the domain free for the next one.
    DDSClient later(ddstest::testDomain(), "127.0.0.1");
    EXPECT_GT(later.participant(), 0);
}

// The DDS library ends the process when it cannot start a thread of a new
// domain: a host at its thread limit gets no participant instead, and a
// later client, with threads to spare, gets one.
TEST(DDSParticipant, NoParticipantWhereTheDomainsThreadsCannotStart)
{
    // Zero leaves room for no thread at all; 3 and 5 let some start but are still too few for a
    // domain, so the refusal is also checked part of the way through start-up.
    for (int more : {0, 3, 5}) {
        // Declared before the client, so it is lifted only after the client is destroyed, and no
        // longer applies when the later client is made.
        failingThreads::Limit limit(more);
        DDSClient client(ddstest::testDomain(), "127.0.0.1");
        EXPECT_EQ(client.participant(), 0) << more << " threads more";
    }
    DDSClient later(ddstest::testDomain(), "127.0.0.1");
    EXPECT_GT(later.participant(), 0);
}

TEST(DDSParticipant, DomainMinusOneIsDomainZero)
{
    // Declared first, so the lease on domain 0 is held until after both clients are gone.
    ddstest::DomainLease zero(0);
    DDSClient client(-1, "127.0.0.1");
    ASSERT_GT(client.participant(), 0);
    // Starts at a value other than the expected 0, so a call that left it unwritten would be
    // noticed.
    dds_domainid_t id = 99;
    ASSERT_EQ(dds_get_domainid(client.participant(), &id), DDS_RETCODE_OK);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(client.domain_id(), 0);

    DDSClient other(ddstest::testDomain(), "127.0.0.1");
    ASSERT_EQ(dds_get_domainid(other.participant(), &id), DDS_RETCODE_OK);
    EXPECT_EQ(id, static_cast<dds_domainid_t>(ddstest::testDomain()));
}

TEST(DDSParticipant, ClientsOfOneAddressShareTheDomain)
{
    const int domain = ddstest::testDomain();
    // Held by pointer so that it can be dropped in mid-test while the second client lives on.
    auto first = std::make_unique<DDSClient>(domain, "127.0.0.1");
    DDSClient second(domain, "127.0.0.2"); // every loopback address is the same host
    ASSERT_GT(first->participant(), 0);
    ASSERT_GT(second.participant(), 0);
    EXPECT_NE(first->participant(), second.participant());
    // A participant's parent is its domain entity, so equal handles show one shared domain under
    // two distinct participants.
    EXPECT_EQ(dds_get_parent(first->participant()), dds_get_parent(second.participant()));

    // Another address on a domain this process has configured: refused.
    DDSClient elsewhere(domain, "10.1.2.3");
    EXPECT_EQ(elsewhere.participant(), 0);

    // The domain stays while one of its clients lives...
    first.reset();
    ddstest::LocalTopic<Message> topic(second.participant(), "Message");
    Message msg;
    msg.messageBody = "still here";
    ASSERT_EQ(topic.writer.write(msg), DDS_RETCODE_OK);
    std::vector<Message> got;
    // Nothing waits between write and take: the sample has to be in the local reader by the time
    // write returns.
    EXPECT_EQ(topic.reader.take(got), 1u);
}

TEST(DDSParticipant, DomainIsConfiguredAgainAfterItsLastClient)
{
    const int domain = ddstest::testDomain();
    // Only the handle's number is kept, for comparison after the domain itself has been deleted.
    dds_entity_t firstDomain = 0;
    {
        DDSClient client(domain, "127.0.0.1");
        ASSERT_GT(client.participant(), 0);
        firstDomain = dds_get_parent(client.participant());
    }
    DDSClient again(domain, "127.0.0.1");
    ASSERT_GT(again.participant(), 0);
    // A different parent shows that the domain was created afresh rather than kept alive after its
    // last client left.
    EXPECT_NE(dds_get_parent(again.participant()), firstDomain);
}

TEST(DDSParticipant, ClientsComeAndGoOnManyThreads)
{
    // The domain is shared and released under one lock: clients made and
    // dropped on several threads at once all get their participant.
    const int domain = ddstest::testDomain();
    // Failures are counted across the threads and judged once, after the joins. In all 6 * 10 = 60
    // clients are made, and whenever the live ones drop to none, the last release can meet the
    // next creation.
    std::atomic<int> without{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([domain, &without] {
            for (int i = 0; i < 10; ++i) {
                DDSClient client(domain, "127.0.0.1");
                if (client.participant() <= 0)
                    ++without;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(without.load(), 0);
    // One more client shows that the churn left the domain usable, with no stale count or
    // half-deleted entity behind.
    DDSClient after(domain, "127.0.0.1");
    EXPECT_GT(after.participant(), 0);
}

TEST(DDSParticipant, EnvironmentDoesNotConfigureIt)
{
    // Cyclone reads CYCLONEDDS_URI for participants on domains it has not
    // been given; every domain here is given its configuration first.
    const std::filesystem::path trace =
        std::filesystem::temp_directory_path() /
        ("tamber-dds-env-" + std::to_string(getpid()) + ".log");
    // A file left by an earlier process with the same id would otherwise look like a trace written
    // by this run.
    std::filesystem::remove(trace);
    // If Cyclone took up this setting, the finest tracing would create the file, so its absence at
    // the end is the evidence. The write further down gives such tracing something to record.
    const std::string uri = "<Tracing><Verbosity>finest</Verbosity><OutputFile>" +
                            trace.string() + "</OutputFile></Tracing>";
    setenv("CYCLONEDDS_URI", uri.c_str(), 1);
    setenv("CYCLONEDDS_DOMAIN_ID", "231", 1);
    {
        DDSClient client(ddstest::testDomain(), "127.0.0.1");
        ASSERT_GT(client.participant(), 0);
        dds_domainid_t id = 0;
        ASSERT_EQ(dds_get_domainid(client.participant(), &id), DDS_RETCODE_OK);
        EXPECT_EQ(id, static_cast<dds_domainid_t>(ddstest::testDomain()));
        ddstest::LocalTopic<Message> topic(client.participant(), "Message");
        ASSERT_EQ(topic.writer.write(Message()), DDS_RETCODE_OK);
    }
    // The client is already gone here, so its whole life, shutdown included, ran with the
    // variables set. Clearing them keeps later tests in this process unaffected.
    unsetenv("CYCLONEDDS_URI");
    unsetenv("CYCLONEDDS_DOMAIN_ID");
    EXPECT_FALSE(std::filesystem::exists(trace));
    std::filesystem::remove(trace);
}

TEST(DDSParticipant, WaitForMatch)
{
    DDSClient client(ddstest::testDomain(), "127.0.0.1");
    ASSERT_GT(client.participant(), 0);

    // A match made before the wait still counts; the reader's status mask
    // is left as it was.
    ddstest::LocalTopic<Message> matched(client.participant(), "Message");
    std::uint32_t maskBefore = 0, maskAfter = 0;
    dds_get_status_mask(matched.reader.get(), &maskBefore);
    EXPECT_TRUE(DDSTopic::wait_for_match(matched.reader, milliseconds(500)));
    EXPECT_TRUE(DDSTopic::wait_for_match(matched.writer, milliseconds(500)));
    dds_get_status_mask(matched.reader.get(), &maskAfter);
    EXPECT_EQ(maskAfter, maskBefore);

    // The topic name differs from the matched pair's, since a reader on "Message" would match that
    // pair's writer.
    ReaderOnly alone(client.participant(), "Lonely");
    EXPECT_FALSE(DDSTopic::wait_for_match(alone.reader, milliseconds(30)));
    // A reader that was never created yields false rather than an error.
    EXPECT_FALSE(DDSTopic::wait_for_match(cyclone::Reader(), milliseconds(30)));

    // The start-up wait: the pause, and each wait tried twice when nothing
    // matches.
    MatchWaits waits;
    waits.settle = milliseconds(40);
    waits.reader = milliseconds(30);
    auto start = Clock::now();
    // With neither endpoint given there is nothing to match, so the 40 ms measured are the
    // settling pause alone.
    DDSTopic::wait_for_matches(nullptr, nullptr, waits);
    EXPECT_GE(Clock::now() - start, milliseconds(40));

    waits.settle = milliseconds(0);
    start = Clock::now();
    // Settling is set to 0 so that the time comes only from the reader's wait: two tries of 30 ms
    // make at least 60 ms.
    DDSTopic::wait_for_matches(&alone.reader, nullptr, waits);
    EXPECT_GE(Clock::now() - start, milliseconds(60));

    // A pair that matched (and whose match nobody has read yet) goes
    // straight through both waits.
    ddstest::LocalTopic<Message> fresh(client.participant(), "Fresh");
    // The waits are made long so that a missed match shows: a single timed-out try would already
    // take the 5000 ms that the check below forbids.
    waits.reader = milliseconds(5000);
    waits.writer = milliseconds(5000);
    start = Clock::now();
    DDSTopic::wait_for_matches(&fresh.reader, &fresh.writer, waits);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

TEST(DDSParticipant, TwoProcessesMeetOnLoopback)
{
    DDSClient client(ddstest::testDomain(), "127.0.0.1");
    ASSERT_GT(client.participant(), 0);
    ReaderOnly topic(client.participant());
    // The same condition wakes the wait set and selects what is taken, so a wake-up and the
    // following take agree on which samples count.
    const cyclone::Entity unread =
        cyclone::make_read_condition(topic.reader, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE |
                                              DDS_ANY_INSTANCE_STATE);
    cyclone::WaitSet waitSet(client.participant());
    // Declared after the wait set and the condition, so it is destroyed first, while both still
    // exist.
    cyclone::Attachment attached(waitSet, unread.get());

    const std::string domain = std::to_string(ddstest::testDomain());
    const std::string body = "from another process";
    // The spawn call wants non-const pointers and a null at the end. The two strings are named
    // variables so that their text outlives the call. Program name, domain and body make the three
    // arguments the peer insists on.
    char* argv[] = {const_cast<char*>(TAMBER_DDS_PEER), const_cast<char*>(domain.c_str()),
                    const_cast<char*>(body.c_str()), nullptr};
    pid_t peer = 0;
    // Started once the reader exists, because the peer gives up after 10 s without a match.
    ASSERT_EQ(posix_spawn(&peer, TAMBER_DDS_PEER, nullptr, nullptr, argv, environ), 0);

    std::vector<Message> got;
    // Twice the peer's 10 s match limit, so a slow discovery that still succeeds is not cut off
    // here.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (got.empty() && Clock::now() < deadline) {
        // Waiting in 200 ms slices lets the loop check its deadline. The result is ignored because
        // the take decides whether a message came.
        waitSet.wait(std::chrono::milliseconds(200));
        topic.reader.take(got, unread.get());
    }
    int status = -1;
    // The child is reaped before the assertions, since a failing ASSERT would return and leave it
    // behind. The call blocks until the peer exits, which its own time limits bring about.
    waitpid(peer, &status, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].messageBody, body);
    EXPECT_EQ(got[0].sourceLogicalNodeID, "peer");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(DDSParticipant, EntitiesOutlivingTheirClientAreHarmless)
{
    // The participant takes its entities with it; handles still held
    // afterwards delete nothing and take nothing.
    auto client = std::make_unique<DDSClient>(ddstest::testDomain(), "127.0.0.1");
    ASSERT_GT(client->participant(), 0);
    auto topic = std::make_unique<ddstest::LocalTopic<Message>>(client->participant(), "Message");
    ASSERT_EQ(topic->writer.write(Message()), DDS_RETCODE_OK);
    // The client goes before the topic, the reverse of the usual order, leaving the topic with
    // handles whose entities are already deleted.
    client.reset();
    std::vector<Message> got;
    EXPECT_EQ(topic->reader.take(got), 0u);
    // DDS calls report errors as negative codes, so writing through the dead handle has to fail.
    EXPECT_LT(topic->writer.write(Message()), 0);
    // Destroying the wrappers must cope with the dead handles too; the next client then shows that
    // the domain number is free again.
    topic.reset();
    DDSClient again(ddstest::testDomain(), "127.0.0.1");
    EXPECT_GT(again.participant(), 0);
}

TEST(DDSParticipant, DebugLevelsBecomeTraceCategoriesOfTheConfiguration)
{
    // Each level keeps the categories of the one below: level 2 adds discovery and topic, level 3
    // data, content and trace, level 4 timing, whc and rhc. Names appear in one fixed order, not
    // in the order they were added, so the strings must match exactly.
    const std::string dds1 = "fatal,error,warning,info,config";
    const std::string dds2 = "fatal,error,warning,info,config,discovery,topic";
    const std::string dds3 = "fatal,error,warning,info,config,discovery,data,topic,content,trace";
    const std::string dds4 =
        "fatal,error,warning,info,config,discovery,data,timing,topic,whc,rhc,content,trace";
    const std::string every = "fatal,error,warning,info,config,discovery,data,radmin,timing,"
                              "traffic,topic,tcp,plist,whc,throttle,rhc,content,trace";
    struct Case
    {
        int dds;
        int transport;
        std::string categories;
    };
    // Negative levels count as 0 and high ones as the top level: 40 gives the same as 4, and 9/9
    // the same as 4/3. The two levels combine as a union: in 1/1, info and config come from the
    // first, traffic, tcp and throttle from the second. Any level above 0 brings in fatal, error
    // and warning.
    const Case cases[] = {
        {0, 0, ""},
        {-1, -7, ""},
        {1, 0, dds1},
        {2, 0, dds2},
        {3, 0, dds3},
        {4, 0, dds4},
        {40, 0, dds4},
        {0, 1, "fatal,error,warning,traffic,tcp,throttle"},
        {0, 2, "fatal,error,warning,traffic,tcp,plist,throttle"},
        {0, 3, "fatal,error,warning,radmin,traffic,tcp,plist,throttle"},
        {1, 1, "fatal,error,warning,info,config,traffic,tcp,throttle"},
        {4, 3, every},
        {9, 9, every},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.dds) + "/" + std::to_string(c.transport));
        const std::uint32_t mask = dds_trace_mask(c.dds, c.transport);
        EXPECT_EQ(dds_trace_categories(mask), c.categories);
        const std::string config = cyclone_configuration("127.0.0.1", mask);
        // An empty category list turns tracing off explicitly; otherwise the categories are listed
        // and the output goes to stderr.
        const std::string tracing =
            c.categories.empty()
                ? "<Tracing><Verbosity>none</Verbosity></Tracing>"
                : "<Tracing><Category>" + c.categories +
                      "</Category><OutputFile>stderr</OutputFile></Tracing>";
        EXPECT_TRUE(contains(config, tracing)) << config;
        // The rest of the configuration is the same at every level.
        EXPECT_TRUE(contains(config, "<SPDPInterval>2 s</SPDPInterval>")) << config;
    }
}

TEST(DDSParticipant, DebugLevelsSetTheProcessMaskAndEarlierDomainsStillTakeClients)
{
    // The levels are process-wide, so the destructor resets them even when an ASSERT leaves the
    // test early. Being declared first, it runs after the clients are destroyed.
    struct Off
    {
        ~Off() { set_dds_debug_levels(0, 0); }
    } off;
    const int domain = ddstest::testDomain();
    DDSClient before(domain, "127.0.0.1");
    ASSERT_GT(before.participant(), 0);

    set_dds_debug_levels(2, 1);
    EXPECT_EQ(dds_get_log_mask(), dds_trace_mask(2, 1));
    EXPECT_EQ(dds_domain_trace_mask(), dds_trace_mask(2, 1));
    // A domain configured before keeps its tracing and still takes the
    // clients of its address.
    DDSClient after(domain, "127.0.0.1");
    ASSERT_GT(after.participant(), 0);
    // The parents match although the mask changed in between: unlike a different address, a
    // different debug level does not get a client refused.
    EXPECT_EQ(dds_get_parent(after.participant()), dds_get_parent(before.participant()));

    // Both at 0: tracing off, Cyclone's own errors and warnings.
    set_dds_debug_levels(0, 0);
    // Here the two masks part: the library's log mask keeps its three basic categories, while the
    // mask for new domains is empty.
    EXPECT_EQ(dds_get_log_mask(), DDS_LC_FATAL | DDS_LC_ERROR | DDS_LC_WARNING);
    EXPECT_EQ(dds_domain_trace_mask(), 0u);
}
