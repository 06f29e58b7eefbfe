#pragma once

// A listening TCP socket on 127.0.0.1, as every simulated server opens one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace sim {

// Listens on 127.0.0.1 at the port (0: any free port), the socket made with
// `flags` beside SOCK_STREAM; `bound` receives the port. Throws
// std::runtime_error when it cannot.
inline int listenOnLoopback(std::uint16_t port, int backlog, int flags, std::uint16_t& bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
    if (fd < 0)
        throw std::runtime_error("sim: socket failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("sim: cannot listen on 127.0.0.1");
    }
    bound = ntohs(address.sin_port);
    return fd;
}

} // namespace sim
