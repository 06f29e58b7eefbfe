#include "streaming/cardSocketEngine.h"

#include "streaming/streamExceptions.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr char kGreeting[] = "6200 stream\n";
constexpr std::size_t kGreetingBytes = sizeof kGreeting - 1;

[[noreturn]] void raiseNetwork(const std::string& message)
{
    throw LUMOCardIOException(streamCodes::kNetworkError, message);
}

// A receive failure after which the socket is of no further use. Only a
// call interrupted or a socket with nothing to give may be tried again.
bool transient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The host as the resolver takes it: the text inside the brackets of an
// IPv6 literal, its percent-encoded zone separator decoded.
std::string resolvable(std::string host)
{
    const std::size_t open = host.find('[');
    const std::size_t close = host.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return host;
    host = host.substr(open + 1, close - open - 1);
    const std::size_t zone = host.find("%25");
    if (zone != std::string::npos)
        host.replace(zone, 3, "%");
    return host;
}

} // namespace

struct CardSocketEngine::Peer
{
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    socklen_t length = 0;
    sockaddr_storage address{};
};

CardSocketEngine::CardSocketEngine(std::string host_, int port_, Timeouts timeouts_)
    : host(std::move(host_)), port(port_), timeouts(timeouts_)
{
    open_connection();
}

CardSocketEngine::~CardSocketEngine()
{
    try {
        close_connection();
    } catch (...) {
    }
}

int CardSocketEngine::connect_to(const Peer& address)
{
    const int fd = ::socket(address.family, address.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.protocol);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0)
        return fd;
    if (errno == EINPROGRESS || errno == EINTR) {
        // A host's signal ends the wait early: it goes on for what is left.
        using clock = std::chrono::steady_clock;
        const clock::time_point deadline = clock::now() + timeouts.connect;
        cardIO::Wait waited;
        int error = 0;
        do {
            waited = cardIO::wait_for(fd, POLLOUT, nullptr, cardIO::ceil_ms(deadline - clock::now()),
                                      error);
        } while (waited == cardIO::Wait::Failed && error == EINTR && clock::now() < deadline);
        if (waited == cardIO::Wait::Ready) {
            int result = 0;
            socklen_t length = sizeof result;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) == 0 && result == 0)
                return fd;
        }
    }
    ::close(fd);
    return -1;
}

void CardSocketEngine::open_connection()
{
    std::lock_guard<std::mutex> lock(mutex);
    // The port is the card's word. The resolver would take a number past
    // 65535 modulo 65536 and so connect to some other port of the host.
    if (port < 1 || port > 65535)
        raiseNetwork(cardEngineText::kCannotConnect);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(resolvable(host).c_str(), service.c_str(), &hints, &results) != 0)
        raiseNetwork("hostname unreachable");

    int fd = -1;
    std::unique_ptr<Peer> connectedPeer;
    for (addrinfo* entry = results; entry != nullptr && fd < 0; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        std::unique_ptr<Peer> candidate(new Peer);
        candidate->family = entry->ai_family;
        candidate->socktype = entry->ai_socktype;
        candidate->protocol = entry->ai_protocol;
        candidate->length = entry->ai_addrlen;
        std::memcpy(&candidate->address, entry->ai_addr, entry->ai_addrlen);
        fd = connect_to(*candidate);
        if (fd >= 0)
            connectedPeer = std::move(candidate);
    }
    ::freeaddrinfo(results);
    if (fd < 0)
        raiseNetwork(cardEngineText::kCannotConnect);

    peer = std::move(connectedPeer);
    validate(fd);
}

void CardSocketEngine::reset_connection()
{
    std::lock_guard<std::mutex> lock(mutex);
    close_connection_nolock();
    if (!peer)
        raiseNetwork(cardEngineText::kCannotConnect);
    const int fd = connect_to(*peer);
    if (fd < 0)
        raiseNetwork(cardEngineText::kCannotConnect);
    validate(fd);
}

void CardSocketEngine::validate(int fd)
{
    sock = fd;
    try {
        set_socket_options();
        get_stream_greeting();
    } catch (...) {
        ::close(sock);
        sock = -1;
        throw;
    }
    carry.clear();
    connected.store(true);
}

void CardSocketEngine::set_socket_options()
{
    const int one = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        raiseNetwork("unable to set socket option");
}

void CardSocketEngine::get_stream_greeting()
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + timeouts.greeting;
    char received[kGreetingBytes];
    std::size_t got = 0;
    while (got < kGreetingBytes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - clock::now());
        if (left.count() <= 0)
            throw LUMOCardIOException(streamCodes::kTimeout, "");
        int error = 0;
        switch (cardIO::wait_for(sock, POLLIN, nullptr, left, error)) {
        case cardIO::Wait::TimedOut:
            throw LUMOCardIOException(streamCodes::kTimeout, "");
        case cardIO::Wait::Failed:
            if (error == EINTR)
                continue;
            raiseNetwork(cardEngineText::kConnectionLost);
        default:
            break;
        }
        // Only what the greeting still lacks: the words behind it are the
        // stream's and stay in the socket for the reader.
        const ssize_t n = ::recv(sock, received + got, kGreetingBytes - got, MSG_DONTWAIT);
        if (n == 0)
            raiseNetwork("connection failed to validate");
        if (n < 0) {
            if (transient(errno))
                continue;
            raiseNetwork(cardEngineText::kConnectionLost);
        }
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(received, kGreeting, kGreetingBytes) != 0)
        raiseNetwork("connection failed to validate");
}

void CardSocketEngine::close_connection()
{
    std::lock_guard<std::mutex> lock(mutex);
    close_connection_nolock();
}

void CardSocketEngine::close_connection_nolock()
{
    if (!connected.load())
        return;
    // Reads and writes that begin from now on find the engine closed. The
    // shutdown and the closing signal end the waits of a reader or writer
    // using the socket at this moment; the descriptor itself goes only once
    // none of them holds it.
    connected.store(false);
    closing.raise();
    ::shutdown(sock, SHUT_RDWR);
    std::unique_lock<std::shared_mutex> exclusive(io);
    ::close(sock);
    sock = -1;
    carry.clear();
    closing.drain();
}

void CardSocketEngine::abort_pending()
{
    wake.raise();
}

bool CardSocketEngine::is_connected() const
{
    return connected.load();
}

bool CardSocketEngine::is_fatal_stream_err(int e)
{
    switch (e) {
    case EINVAL:
    case ENOTSOCK:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
        return true;
    default:
        return false;
    }
}

void CardSocketEngine::lose_connection()
{
    close_connection();
    raiseNetwork(cardEngineText::kConnectionLost);
}

unsigned CardSocketEngine::read(int* words, unsigned count)
{
    const auto receive = [this](unsigned char* buffer, std::size_t bytes) {
        const ssize_t n = ::recv(sock, buffer, bytes, MSG_DONTWAIT);
        return n < 0 ? -1L : static_cast<long>(n == 0 ? -2 : n);
    };
    bool lost = false;
    long result = 0;
    {
        std::shared_lock<std::shared_mutex> shared(io);
        if (!connected.load())
            raiseNetwork(cardEngineText::kConnectionLost);
        // A stream that keeps coming is read without waiting first: one
        // system call per block. Only an empty socket is waited for.
        result = carry.read(words, count, receive);
        if (result == -1 && transient(errno)) {
            int error = 0;
            switch (cardIO::wait_for(sock, POLLIN, &wake, timeouts.read_slice, error)) {
            case cardIO::Wait::Woken:
            case cardIO::Wait::TimedOut:
                return 0;
            case cardIO::Wait::Failed:
                if (is_fatal_stream_err(error)) {
                    lost = true;
                    break;
                }
                [[fallthrough]];
            case cardIO::Wait::Ready:
                result = carry.read(words, count, receive);
                break;
            }
        }
        // -2: the card closed the stream; -1: the receive failed.
        if (result == -2 || (result == -1 && !transient(errno)))
            lost = true;
    }
    if (lost)
        lose_connection();
    return result < 0 ? 0u : static_cast<unsigned>(result);
}

unsigned CardSocketEngine::write(char* data, unsigned bytes, std::chrono::nanoseconds timeout)
{
    int error = 0;
    unsigned sent = 0;
    {
        std::shared_lock<std::shared_mutex> shared(io);
        if (!connected.load())
            raiseNetwork(cardEngineText::kConnectionLost);
        sent = cardIO::write_within(sock, data, bytes, timeout, cardIO::socket_send, &closing,
                                    error);
    }
    // A connection the card ended shows on the reader's side as well; the
    // writer only reports its own failure. A write that the engine's close
    // cut short (its send then fails on the shut socket) returns what it
    // wrote.
    if (error != 0 && connected.load())
        raiseNetwork("Error writing to socket: " + std::to_string(error));
    return sent;
}
