// A host that ends without stopping its simulated servers (as the exiting-host
// tests do) after a connection to one of them has closed: the connection's
// thread, ended and never waited for, must not make the end fail. Under the
// thread sanitizer a thread that ended but was never joined is reported at
// exit and the process ends with the sanitizer's status; elsewhere these
// cases show only that the host ends cleanly.
#include "childProcess.h"
#include "driver/processCounts.h"
#include "sim/httpChassis.h"
#include "sim/vrtStreamSource.h"
#include "sim/zkpChassis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

// A connection to address:port; -1 when there is none.
int connectTo(const std::string& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the process comes to have `count` threads within the bound.
bool threadsBecome(int count)
{
    return proccount::eventually([count] { return proccount::threads() == count; });
}

struct Server
{
    const char* name;
    // Starts a server that is never stopped; false when it could not start.
    bool (*start)(std::string& address, int& port);
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

const Server kServers[] = {
    {"ZkpChassis",
     [](std::string& address, int& port) {
         sim::ZkpChassis* chassis = sim::startZkpChassisOnLoopback().release();
         if (!chassis)
             return false;
         address = chassis->address();
         port = chassis->port();
         return true;
     }},
    {"HttpChassis",
     [](std::string& address, int& port) {
         auto* chassis = new sim::HttpChassis();
         address = "127.0.0.1";
         port = chassis->start();
         return port != 0;
     }},
    {"StreamSource",
     [](std::string& address, int& port) {
         auto* source = new sim::StreamSource();
         address = "127.0.0.1";
         port = source->listen();
         return port != 0;
     }},
};

class EndingHost : public ::testing::TestWithParam<Server>
{
};

TEST_P(EndingHost, EndsCleanlyAfterAConnectionClosedWithoutStoppingTheServer)
{
    const Server server = GetParam();
    childProcess::Child host([server](childProcess::Report& report) {
        std::string address;
        int port = 0;
        if (!server.start(address, port))
            return 3;
        // The connection's thread comes while it is open and goes once it
        // has closed.
        const int serving = proccount::threads();
        const int fd = connectTo(address, port);
        if (fd < 0)
            return 4;
        if (!threadsBecome(serving + 1))
            return 5;
        ::close(fd);
        if (!threadsBecome(serving))
            return 6;
        report.write("ended");
        std::exit(0);
    });
    ASSERT_GE(host.pid(), 0);
    const childProcess::Ending ending = host.await(std::chrono::milliseconds(60000));
    ASSERT_TRUE(ending.ended) << "the host hung";
    EXPECT_EQ(ending.report, "ended");
    EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0)
        << "status " << ending.status;
}

INSTANTIATE_TEST_SUITE_P(Servers, EndingHost, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
