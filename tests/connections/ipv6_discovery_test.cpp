// Discovery of a chassis controller reached by a bracketed IPv6 literal:
// the host resolves, the port after "]:" is kept and the card URLs carry
// the brackets. The controller is a small HTTP server on ::1.

#include "connTestUtil.h"

#include <httplib.h>

#include <gmock/gmock.h>

#include <thread>

using namespace conntest;
using ::testing::ElementsAre;

namespace {

using sim::encodePilk;

TEST(Ipv6Discovery, BracketedLoopbackControllerIsDiscovered)
{
    httplib::Server server;
    auto answer = [](const pilk::Object& value) {
        std::string body = encodePilk(value);
        return [body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/pilk");
        };
    };
    server.Get("/card/", answer(pilkStrings({"slot1_1/", "slot1_2/"})));
    server.Get("/card/slot1_1/", answer(pilkStrings({"common/", "tamber/"})));
    server.Get("/card/slot1_2/", answer(pilkStrings({"common/", "dmm/"})));
    int port = server.bind_to_any_port("::1");
    if (port <= 0)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    std::thread serving([&] { server.listen_after_bind(); });

    TestDriver driver;
    HTTPClientManager manager(&driver);
    const std::string host = "[::1]:" + std::to_string(port);
    auto list = resources(host);
    EXPECT_NO_THROW(manager.AddClients(list));

    server.stop();
    serving.join();

    EXPECT_THAT(manager.hosts(), ElementsAre(host));
    EXPECT_THAT(manager.cardPaths(), ElementsAre(host + "/card/slot1_1/"));
    EXPECT_EQ(manager.resourceFor(host + "/card/slot1_1/").id, 101);
    EXPECT_THAT(manager.zkpHosts(), ::testing::IsEmpty());
}

} // namespace
