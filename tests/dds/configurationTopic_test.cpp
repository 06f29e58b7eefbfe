// The configuration exchange against a scripted controller: one sample per
// host, responses matched by sequence number and host and ordered by the
// host list, stale and foreign responses dropped, errors, the one-value and
// list reads, and the time-out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "dds/libDDSConfigurationTopic.h"
#include "scriptedPeer.h"

namespace {

using std::chrono::milliseconds;
using ddstest::ScriptedPeer;

constexpr std::chrono::seconds kLong{5};

QXVConfiguration request(const std::string& hosts, unsigned expected,
                         std::vector<std::string> paths = {"h/p"})
{
    QXVConfiguration r;
    r.hosts = hosts;
    r.path = std::move(paths);
    r.values.emplace_back();
    r.values.back().getValue(false);
    r.sequenceNum = expected;
    r.type = QXVConfigurationRequest;
    return r;
}

class ConfigurationTopic : public ::testing::Test
{
protected:
    ConfigurationTopic() : client(ddstest::testDomain(), "127.0.0.1")
    {
        topic = std::make_unique<DDSConfigurationTopic>(client.participant());
    }

    DDSClient client;
    std::unique_ptr<DDSConfigurationTopic> topic;
};

// Each host answers its own value; B answers before A.
ScriptedPeer::Script byHost(std::map<std::string, std::vector<ConfigurationValue>> values,
                            std::map<std::string, int> delayMs = {})
{
    return [values, delayMs](const QXVConfiguration& r) {
        auto v = values.find(r.hosts);
        if (v == values.end())
            return std::vector<ScriptedPeer::Reply>();
        auto d = delayMs.find(r.hosts);
        return std::vector<ScriptedPeer::Reply>{
            {milliseconds(d == delayMs.end() ? 0 : d->second), ScriptedPeer::answer(r, v->second)}};
    };
}

} // namespace

TEST_F(ConfigurationTopic, OneSamplePerHostAndResponsesInHostOrder)
{
    ASSERT_TRUE(topic->ready());
    ScriptedPeer peer(byHost({{"A", {ddstest::floatValue(1.0), ddstest::floatValue(2.0)}},
                              {"B", {ddstest::floatValue(3.0), ddstest::floatValue(4.0)}}},
                             {{"A", 80}}));
    QXVConfiguration r = request("A,B", 2);
    std::deque<pilk::Object> values{pilk::Object("kept")};
    topic->get(r, kLong, values);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(values[0].str(), "kept");
    EXPECT_EQ(static_cast<double>(values[1]), 1.0);
    EXPECT_EQ(static_cast<double>(values[4]), 4.0);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    // A busy peer takes both samples in one go, and a take returns them by
    // instance, not in the order written.
    if (seen[0].hosts > seen[1].hosts)
        std::swap(seen[0], seen[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].hosts, i == 0 ? "A" : "B");
        EXPECT_TRUE(seen[i].targets.empty());
        EXPECT_EQ(seen[i].path, std::vector<std::string>{"h/p"});
        EXPECT_EQ(seen[i].sequenceNum, r.sequenceNum);
        ASSERT_EQ(seen[i].values.size(), 1u);
        EXPECT_EQ(seen[i].values[0]._d(), ConfigurationTypeGet);
        EXPECT_FALSE(seen[i].values[0].getValue());
    }
}

TEST_F(ConfigurationTopic, StaleForeignAndRepeatedResponsesAreNotCounted)
{
    // Before its real answer, A sends one for the previous exchange and one
    // naming a host that was not asked, and then answers twice: none of them
    // stands in for B's answer.
    ScriptedPeer peer([](const QXVConfiguration& r) {
        QXVConfiguration stale = ScriptedPeer::answer(r, {ddstest::floatValue(-1)});
        stale.sequenceNum = r.sequenceNum - 1;
        QXVConfiguration foreign = ScriptedPeer::answer(r, {ddstest::floatValue(-2)});
        foreign.hosts = "Z";
        std::vector<ScriptedPeer::Reply> replies{{milliseconds(0), stale},
                                                 {milliseconds(0), foreign}};
        if (r.hosts == "B")
            return std::vector<ScriptedPeer::Reply>{
                {milliseconds(150), ScriptedPeer::answer(r, {ddstest::floatValue(2)})}};
        replies.push_back({milliseconds(20), ScriptedPeer::answer(r, {ddstest::floatValue(1)})});
        replies.push_back({milliseconds(0), ScriptedPeer::answer(r, {ddstest::floatValue(1)})});
        return replies;
    });
    QXVConfiguration r = request("A,B", 2);
    const QXVConfigurationHandlePtr handle = topic->exchange(r, kLong);
    ASSERT_EQ(handle->size(), 2u) << "the exchange waited for B";
    EXPECT_EQ(handle->host(0), "A");
    EXPECT_EQ(handle->host(1), "B");
    EXPECT_EQ(static_cast<double>(extract_value(handle->response(0).values._buffer[0])), 1.0);
    EXPECT_EQ(static_cast<double>(extract_value(handle->response(1).values._buffer[0])), 2.0);
}

TEST_F(ConfigurationTopic, AnotherClientsResponsesRightAfterOursDoNotReplaceIt)
{
    // Every client's reader sees the responses a host sends to the other
    // clients too. A answers this exchange and, at once, a few requests of
    // another client: the answer is still this exchange's to take, however
    // late the exchange gets round to taking it.
    ScriptedPeer peer([](const QXVConfiguration& r) {
        std::vector<ScriptedPeer::Reply> replies{
            {milliseconds(0), ScriptedPeer::answer(r, {ddstest::floatValue(1)})}};
        for (unsigned other = 1; other <= 3; ++other) {
            QXVConfiguration theirs = ScriptedPeer::answer(r, {ddstest::floatValue(-1)});
            theirs.sequenceNum = r.sequenceNum + 1000 * other;
            replies.push_back({milliseconds(0), theirs});
        }
        return replies;
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        QXVConfiguration r = request("A", 1);
        std::deque<pilk::Object> values;
        ASSERT_NO_THROW(topic->get(r, kLong, values));
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(static_cast<double>(values[0]), 1.0);
    }
}

TEST_F(ConfigurationTopic, AnAnswerStaysValidWhenItsHostGoesRightAfterIt)
{
    // A controller that answers and at once goes (it restarts, or was
    // stopped): its response came, and the exchange has it.
    DDSClient host(ddstest::testDomain(), "127.0.0.1");
    ASSERT_GT(host.participant(), 0);
    ddstest::LocalTopic<QXVConfiguration> controller(host.participant(), "QXVConfiguration");
    QXVConfiguration r = request("A", 1);
    std::deque<pilk::Object> values;
    std::string failure;
    std::thread exchanging([&] {
        try {
            topic->get(r, kLong, values);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    std::vector<QXVConfiguration> requests;
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (requests.empty() && std::chrono::steady_clock::now() < deadline) {
        controller.reader.take(requests);
        std::this_thread::sleep_for(milliseconds(1));
    }
    if (!requests.empty()) {
        controller.writer.write(ScriptedPeer::answer(requests[0], {ddstest::floatValue(7)}));
        controller.writer.reset();
    }
    exchanging.join();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(failure, "");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(static_cast<double>(values[0]), 7.0);
}

TEST_F(ConfigurationTopic, ErrorsAndOneValueReads)
{
    ScriptedPeer peer([](const QXVConfiguration& r) {
        const std::string& path = r.path.at(0);
        std::vector<ConfigurationValue> values;
        if (path == "h/error0")
            values = {ddstest::floatValue(1), ddstest::errorValue(0, "zero")};
        else if (path == "h/two")
            values = {ddstest::floatValue(1), ddstest::floatValue(2)};
        else if (path == "h/second" && r.hosts == "B")
            values = {ddstest::stringValue("from B")};
        return std::vector<ScriptedPeer::Reply>{{milliseconds(0), ScriptedPeer::answer(r, values)}};
    });

    // An Error value fails a put whatever its code.
    QXVConfiguration put = request("A", 1, {"h/error0"});
    try {
        topic->put(put, kLong);
        FAIL() << "no exception";
    } catch (const DDSRemoteException& e) {
        EXPECT_EQ(e.code, 0);
        EXPECT_STREQ(e.what(), "zero");
    }

    QXVConfiguration two = request("A", 1, {"h/two"});
    pilk::Object value("kept");
    try {
        topic->get(two, kLong, value);
        FAIL() << "no exception";
    } catch (const DDSException& e) {
        EXPECT_STREQ(e.what(), "Expected 1 result but got 2");
    }
    EXPECT_EQ(value.str(), "kept");

    // A answers nothing, B one value: B's.
    QXVConfiguration second = request("A,B", 2, {"h/second"});
    topic->get(second, kLong, value);
    EXPECT_EQ(value.str(), "from B");

    // Nobody answers with a value: a failure, not the old value.
    QXVConfiguration none = request("A,B", 2, {"h/none"});
    value = pilk::Object("kept");
    EXPECT_THROW(topic->get(none, kLong, value), DDSException);
    EXPECT_EQ(value.str(), "kept");
}

TEST_F(ConfigurationTopic, TimeOutAndSequenceNumbers)
{
    ScriptedPeer peer(byHost({{"A", {ddstest::floatValue(1)}}}));
    QXVConfiguration first = request("A,silent", 2);
    const auto start = std::chrono::steady_clock::now();
    std::deque<pilk::Object> values;
    try {
        topic->get(first, milliseconds(150), values);
        FAIL() << "no time-out";
    } catch (const DDSTimeoutException& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "Timeout");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));
    EXPECT_TRUE(values.empty()) << "A's value is not handed out";

    // Every exchange draws the next number, failed ones included.
    QXVConfiguration second = request("A", 1);
    topic->get(second, kLong, values);
    EXPECT_EQ(second.sequenceNum, first.sequenceNum + 1);
    EXPECT_EQ(values.size(), 1u);

    // Nothing to wait for: an empty handle at once.
    QXVConfiguration nobody = request("A", 0);
    EXPECT_EQ(topic->exchange(nobody, milliseconds(0))->size(), 0u);
}

TEST_F(ConfigurationTopic, FirstSequenceNumbersAreTheTopicsOwn)
{
    // Two topics made in the same second, around a reseeded process-wide
    // generator, do not start at the same number.
    std::srand(1);
    DDSConfigurationTopic other(client.participant());
    std::srand(1);
    DDSConfigurationTopic third(client.participant());
    EXPECT_NE(other.next_sequence_num(), third.next_sequence_num());
    const std::uint32_t n = topic->next_sequence_num();
    EXPECT_EQ(topic->next_sequence_num(), n + 1);
}

TEST_F(ConfigurationTopic, ARequestPastItsBoundsIsRefusedUnsent)
{
    ScriptedPeer peer(byHost({{"A", {}}}));
    QXVConfiguration r = request("A", 1, {"h/" + std::string(200, 'x')});
    EXPECT_THROW(topic->exchange(r, kLong), DDSException);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(peer.requests().empty());
}
