// pilk::Client against a server that writes its replies byte by byte as a
// test scripts them: replies that break HTTP's framing or end connections at
// awkward moments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/httpChassis.h"
#include "sim/loopbackListener.h"
#include "values/client.h"

namespace {

using pilk::BadTransfer;
using pilk::CheckTransfer;
using pilk::Client;
using pilk::Object;

// One request as the server read it.
struct Request {
    int connection;  // accepted connections numbered from 0
    int number;      // requests on that connection numbered from 0
    std::string line;  // "GET /card/a/x HTTP/1.1"
    std::string body;  // de-chunked
};

// What the server does with a request: writes `bytes`, then closes the
// connection when `close` is set.
struct Reply {
    std::string bytes;
    bool close = false;
};

std::string pilkReply(Object const& value, std::string const& extraHeaders = std::string()) {
    std::string body = sim::encodePilk(value);
    return "HTTP/1.1 200 OK\r\nContent-Type: application/pilk\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listener on 127.0.0.1 (a free port) whose every request is answered by
// the handler, on the connection's own thread.
class ScriptedServer {
public:
    using Handler = std::function<Reply(Request const&)>;

    explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
        std::uint16_t port = 0;
        listenFd_ = sim::listenOnLoopback(0, 16, SOCK_CLOEXEC, port);
        host_ = "127.0.0.1:" + std::to_string(port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~ScriptedServer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int fd : fds_)
                if (fd >= 0)
                    ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& thread : threads_)
            thread.join();
        ::close(listenFd_);
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }

    std::string url(std::string const& card, std::string const& path) const {
        return host_ + "/card/" + card + "/" + path;
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

    // Writes bytes on an accepted connection outside any reply.
    void sendRaw(int connection, std::string const& bytes) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = fds_.at(static_cast<std::size_t>(connection));
        }
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The client's end of an accepted connection holds at least `bytes`
    // unread bytes (both ends live in this process).
    bool clientHasUnread(int connection, std::size_t bytes) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fd = fds_.at(static_cast<std::size_t>(connection));
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            return false;
        for (int candidate = 3; candidate < 1024; ++candidate) {
            sockaddr_in own{};
            socklen_t ownLength = sizeof own;
            if (candidate == fd || ::getsockname(candidate, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
                own.sin_family != AF_INET || own.sin_port != peer.sin_port ||
                own.sin_addr.s_addr != peer.sin_addr.s_addr)
                continue;
            int unread = 0;
            return ::ioctl(candidate, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) >= bytes;
        }
        return false;
    }

private:
    void acceptLoop() {
        for (int number = 0;; ++number) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    static bool fill(int fd, std::string& buffer) {
        char chunk[4096];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    void serve(int fd, int connection) {
        std::string buffer;
        for (int number = 0;; ++number) {
            std::size_t headEnd;
            while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
                if (!fill(fd, buffer))
                    return;
            Request request{connection, number, buffer.substr(0, buffer.find("\r\n")), std::string()};
            std::string head = buffer.substr(0, headEnd);
            std::size_t pos = headEnd + 4;
            if (head.find("chunked") != std::string::npos) {
                for (;;) {
                    std::size_t end;
                    while ((end = buffer.find("\r\n", pos)) == std::string::npos)
                        if (!fill(fd, buffer))
                            return;
                    std::size_t size = std::strtoul(buffer.c_str() + pos, nullptr, 16);
                    pos = end + 2;
                    while (buffer.size() < pos + size + 2)
                        if (!fill(fd, buffer))
                            return;
                    request.body.append(buffer, pos, size);
                    pos += size + 2;
                    if (size == 0)
                        break;
                }
            }
            buffer.erase(0, pos);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                log_.push_back(request);
            }
            Reply reply = handler_(request);
            if (!reply.bytes.empty())
                ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
            if (reply.close) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    }

    Handler handler_;
    int listenFd_ = -1;
    std::string host_;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::vector<Request> log_;
};

// A value as a comparable text ("integer 2"): a failed comparison then
// shows what came.
std::string shown(Object const& value) {
    return value.typeName() + " " + value.value_str();
}

// What a call ended with: "ok", or the exception's kind and codes.
struct Outcome {
    std::string kind = "ok";
    std::set<int> codes;
};

template <typename Call>
Outcome outcomeOf(Call call) {
    Outcome got;
    try {
        call();
    } catch (CheckTransfer const& e) {
        got = {"check", e.codes};
    } catch (BadTransfer const& e) {
        got = {"bad", e.codes};
    }
    return got;
}

// Bytes that reach a kept connection after its reply was complete (a body
// longer than its Content-Length, a second reply to one request) are no
// reply to the next request sent on it: that request gets its own answer,
// from the card, on a fresh connection.
TEST(ClientWire, BytesAfterACompleteReplyAnswerNoLaterRequest) {
    const std::string empty200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string refused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    struct Row {
        char const* name;
        std::string stray;  // written on the connection after the first reply
        bool put;           // the second request is a PUT (refused by the card)
        Outcome expected;
    } rows[] = {
        {"a second reply, then a GET", pilkReply(Object(666)), false, {}},
        {"body bytes past the length, then a GET", "\x01\x02 tail", false, {}},
        {"a success reply, then a refused PUT", empty200, true, {"bad", {405}}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer server([&](Request const& request) {
            Reply reply;
            if (request.line.find("/first ") != std::string::npos)
                reply.bytes = pilkReply(Object(1));
            else if (request.line.rfind("PUT ", 0) == 0)
                reply.bytes = refused;
            else
                reply.bytes = pilkReply(Object(2));
            return reply;
        });
        Client client;
        Object first;
        client.get(server.url("a", "first"), first);
        EXPECT_EQ(shown(first), shown(Object(1)));

        server.sendRaw(0, row.stray);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!server.clientHasUnread(0, row.stray.size())) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stray bytes never arrived";
            // A pause between looks leaves the core to the sender on a busy
            // two-core machine.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        Object second;
        Outcome got = outcomeOf([&] {
            if (row.put)
                client.put(server.url("a", "second"), Object(5));
            else
                client.get(server.url("a", "second"), second);
        });
        EXPECT_EQ(got.kind, row.expected.kind);
        EXPECT_EQ(got.codes, row.expected.codes);
        if (!row.put) {
            EXPECT_EQ(shown(second), shown(Object(2)));
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].connection, 0);
        if (row.put) {
            EXPECT_EQ(requests[1].body, sim::encodePilk(Object(5)));
        }
    }
}

}  // namespace
