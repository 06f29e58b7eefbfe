/*
 * Lets a test play both ends of one connection in a single thread. A RawPeer is built first and
 * listens at once, so a Client made from its nodeAddress() can connect before the test calls
 * accept(). Only after accept() do read(), pendingBytes() and write() have a connected socket to
 * work on. The test then compares what the client sent with literal bytes, and answers with
 * replyBytes(), whose frame number and opcode must match the request being answered.
 */
#pragma once

// Helpers shared by the ZKP tests: a client built from node addresses, and a
// raw loopback peer that shows the exact bytes on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "connections/zkp/client.h"
#include "connections/zkp/node.h"
#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"

namespace zktest {

// A client over the given node addresses, destroyed with its node lists.
class Client {
public:
    explicit Client(const std::vector<std::string>& addresses, int flags = 0, int timeoutMs = -1)
    {
        zkListInit(&nodes);
        zkListInit(&ok);
        zkListInit(&failed);
        for (const auto& a : addresses) {
            zkNodeAddAddress(&nodes, a.c_str());
        }
        // The return code is stored, not checked, since a constructor cannot return it; the test
        // looks at result before it uses client.
        result = zkClientInit(&client, flags, &nodes, &ok, &failed);
        if (client && timeoutMs >= 0) {
            // Split into whole seconds and the rest in nanoseconds: 1500 ms gives {1, 500000000}.
            // A negative timeoutMs skips this and leaves the client's own setting.
            struct timespec t = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
            zkClientSetTimeout(client, &t);
        }
    }
    ~Client()
    {
        if (client) {
            zkClientDestroy(client);
        }
        // The lists were handed to the client by address, so they are emptied after it is gone.
        zkNodeRemoveAll(&nodes);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    zkClient* client = nullptr;
    zkList nodes;
    zkList ok;
    zkList failed;
    int result = 0;
};

inline std::int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// One-connection loopback peer driven by the test itself.
class RawPeer {
public:
    RawPeer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        // Port 0 from the zeroed address lets the kernel pick a free port; getsockname reads back
        // which one, so parallel tests do not collide.
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer()
    {
        if (conn_ >= 0) {
            ::close(conn_);
        }
        ::close(listener_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string nodeAddress(int unit) const { return "127.0.0.1 " + std::to_string(port_) + " " + std::to_string(unit); }

    bool accept()
    {
        // Bounded to two seconds, so a client that never connects fails the test where a bare
        // accept would hang it.
        struct pollfd p = {listener_, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1) {
            return false;
        }
        conn_ = ::accept(listener_, nullptr, nullptr);
        return conn_ >= 0;
    }
    // Reads exactly n bytes, or what arrived within the wait.
    std::vector<std::uint8_t> read(std::size_t n, int waitMs = 2000)
    {
        std::vector<std::uint8_t> out;
        const auto start = std::chrono::steady_clock::now();
        // Polls in 50 ms slices to keep to waitMs. A close or error ends the loop early, so
        // callers compare the size or content of the result. Bytes beyond n stay in the socket for
        // the next read.
        while (out.size() < n && elapsedMs(start) < waitMs) {
            struct pollfd p = {conn_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            std::uint8_t buf[4096];
            const ssize_t r = ::recv(conn_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) {
                break;
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }
    // Whatever is readable right now.
    std::size_t pendingBytes()
    {
        std::uint8_t buf[4096];
        // MSG_PEEK leaves the bytes for a later read. The result is 0 for a closed connection as
        // well as a quiet one, and is at most 4096.
        const ssize_t r = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
        return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test process.
    void write(const std::vector<std::uint8_t>& bytes) { ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    int fd() const { return conn_; }

private:
    int listener_ = -1;
    int conn_ = -1;
    int port_ = 0;
};

// Bytes of a reply as the cards send it: header frame, then payload frame.
inline std::vector<std::uint8_t> replyBytes(int unit, std::uint32_t frame, std::uint32_t requestOpcode,
                                            const std::vector<std::uint8_t>& payload)
{
    // Frame numbers are wider than the wire field: 0x80000001 goes out as 0x0001 before the xor.
    const std::uint16_t seq = static_cast<std::uint16_t>((frame & 0xFFFF) ^ zkwire::kSequenceXor);
    const std::uint32_t op = ~requestOpcode;
    // The length 8 covers the sequence, the flags 0, 1 and the opcode that follow. The flag value
    // 1 announces a payload frame, which is appended even when the payload is empty.
    std::vector<std::uint8_t> v = {zkwire::kMarker, static_cast<std::uint8_t>(unit), 0, 8,
                                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 1,
                                   static_cast<std::uint8_t>(op >> 24), static_cast<std::uint8_t>(op >> 16),
                                   static_cast<std::uint8_t>(op >> 8), static_cast<std::uint8_t>(op)};
    v.push_back(zkwire::kMarker);
    v.push_back(static_cast<std::uint8_t>(unit));
    v.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    v.push_back(static_cast<std::uint8_t>(payload.size()));
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

} // namespace zktest
