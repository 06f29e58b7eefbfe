/*
 * Serves the parameters of the card model over HTTP/1.1 on the loopback address, with one
 * accepting thread and one thread per connection. Each connection thread cuts requests out of a
 * byte buffer, logs them and hands them to answer(), which merges the stored parameter with a
 * fault set for the path and sends the reply. One mutex guards the log, the faults, the counters,
 * the connection list and the stop flag; it is not held while a socket is read or a reply is sent.
 * stop() wakes the threads by shutting their sockets down and then waits for them.
 */
#include "sim/httpChassis.h"

#include "sim/loopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Requests larger than this are refused; the simulator never needs them.
constexpr std::size_t maxRequestBytes = 64 * 1024 * 1024;

// A fault may set any number as the status, so one without an entry here still gets a reason text.
char const* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// flags: MSG_MORE where the next send continues the same reply.
bool sendAll(int fd, char const* data, std::size_t length, int flags = 0) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return; without it the
        // SIGPIPE would by default end the whole test process. A send may also take only part of
        // the data, hence the loop.
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | flags);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Appends what the socket has; false on end of stream or error.
bool fill(int fd, std::string& buffer) {
    char chunk[65536];
    for (;;) {
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        // The limit holds for the whole buffer: head, body and whatever the client sent ahead.
        // Going over it looks to the callers like the end of the stream, so the connection is
        // closed without a reply.
        return buffer.size() <= maxRequestBytes;
    }
}

// Position of the CRLF at or after from, reading more as needed; npos when
// the stream ends first.
std::size_t lineEnd(int fd, std::string& buffer, std::size_t from) {
    for (;;) {
        // The search starts at from again after each read, so a CRLF whose two bytes arrive in
        // separate reads is still found.
        std::size_t end = buffer.find("\r\n", from);
        if (end != std::string::npos)
            return end;
        if (!fill(fd, buffer))
            return std::string::npos;
    }
}

// The number of bytes is counted from the start of the buffer, not from what is already there, so
// callers add their position to the length they want.
bool need(int fd, std::string& buffer, std::size_t bytes) {
    while (buffer.size() < bytes) {
        if (!fill(fd, buffer))
            return false;
    }
    return true;
}

std::string trimmed(std::string const& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    // A text of blanks only has no first character to start from, and substr would throw on npos.
    if (begin == std::string::npos)
        return std::string();
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// "/card/<dir>/..." belongs to card directory <dir>; anything else to the
// host ("").
std::string cardDirOf(std::string const& path) {
    static std::string const prefix = "/card/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    // In "/card/slot1_3/tamber/x" the prefix takes 6 characters and the next slash is at 13, which
    // leaves the 7 characters "slot1_3". A path that ends after the directory has no such slash
    // and yields the rest.
    std::size_t end = path.find('/', prefix.size());
    if (end == std::string::npos)
        return path.substr(prefix.size());
    return path.substr(prefix.size(), end - prefix.size());
}

}  // namespace

std::string HttpRequest::header(std::string const& name) const {
    for (auto const& entry : headers) {
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0)
            return entry.second;
    }
    return std::string();
}

// Tells a missing header from one with an empty value, which header() reports alike.
bool HttpRequest::hasHeader(std::string const& name) const {
    for (auto const& entry : headers) {
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0)
            return true;
    }
    return false;
}

// Held by unique_ptr in the list, so the address given to the serving thread stays good when the
// vector grows or is swapped.
struct HttpChassis::Connection {
    // Back to -1 once the socket is closed; changes while the thread runs are made under the
    // chassis mutex.
    int fd = -1;
    ServingThread thread;
};

HttpChassis::HttpChassis() = default;

HttpChassis::~HttpChassis() {
    // The threads work on this object, so they have to be gone before its members are destroyed.
    stop();
}

std::uint16_t HttpChassis::start(std::uint16_t port) {
    // On a running chassis the requested port is ignored and the current one returned.
    if (listenFd_ >= 0)
        return port_;
    listenFd_ = listenOnLoopback(port, 128, SOCK_CLOEXEC, port_);
    // Cleared before the thread starts: with the flag left over from stop(), acceptLoop would drop
    // the first connection and end.
    stopping_ = false;
    acceptor_ = std::thread(&HttpChassis::acceptLoop, this);
    // Named at once, not only once it runs: a test counting the library's
    // threads right after the start leaves it out.
    pthread_setname_np(acceptor_.native_handle(), "sim-http");
    return port_;
}

void HttpChassis::stop() {
    if (listenFd_ < 0)
        return;
    {
        // Set under the mutex, so that sleepFor() cannot test the flag, miss the notification and
        // then sleep out its whole delay.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // The acceptor is joined before the descriptor is closed, so it never calls accept on a number
    // that may by then belong to another file. After the join no connection can be added, and the
    // swap below catches them all.
    if (acceptor_.joinable())
        acceptor_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::unique_ptr<Connection>> connections;
    {
        // Under the lock: a connection that ends closes its socket under it.
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
        for (auto& connection : connections)
            if (connection->fd >= 0)
                ::shutdown(connection->fd, SHUT_RDWR);
    }
    // Waited for without the lock, because serve() takes the mutex on its way out and would
    // otherwise block for ever. The local vector keeps the Connection objects alive until then.
    for (auto& connection : connections)
        connection->thread.wait();
}

std::string HttpChassis::host() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string HttpChassis::cardPath(std::string const& cardDir) const {
    return host() + "/card/" + cardDir + "/";
}

void HttpChassis::setFault(std::string const& cardDir, std::string const& path, HttpFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new object replaces the old one instead of changing it, so a reply already under way keeps
    // the fault it picked up.
    faults_[cardKey(cardDir, path)] = std::make_shared<const HttpFault>(std::move(fault));
}

void HttpChassis::setHostFault(std::string const& path, HttpFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_[hostKey(path)] = std::make_shared<const HttpFault>(std::move(fault));
}

void HttpChassis::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<HttpRequest> HttpChassis::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::size_t HttpChassis::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.size();
}

std::size_t HttpChassis::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t open = 0;
    for (auto const& connection : connections_)
        open += connection->fd >= 0;
    return open;
}

std::size_t HttpChassis::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int HttpChassis::maxConcurrent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxInFlight_;
}

int HttpChassis::maxConcurrent(std::string const& cardDir) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cardMaxInFlight_.find(cardDir);
    return it == cardMaxInFlight_.end() ? 0 : it->second;
}

void HttpChassis::resetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    accepted_ = 0;
    // The peaks restart from the requests still in progress, not from 0. With 3 running and an old
    // peak of 5 the new peak is 3, and the later leave() calls still balance.
    maxInFlight_ = inFlight_;
    cardMaxInFlight_ = cardInFlight_;
}

void HttpChassis::recordRequests(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

void HttpChassis::acceptLoop() {
    // The simulator's threads carry names of their own: a test that counts
    // the library's threads leaves them out.
    pthread_setname_np(pthread_self(), "sim-http");
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal or a client that gave up before it was accepted concerns one call only and
            // must not end the listener.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // the listener was shut down
        }
        // Without this, the last small segment of a reply could wait for the client to acknowledge
        // earlier data, and the delay would show up in timings.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        // Release the connections that have ended since the last accept.
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Only finished threads are released here; a running one still uses its Connection
            // through a raw pointer.
            if ((*it)->thread.finished()) {
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
        connections_.push_back(std::make_unique<Connection>());
        Connection* connection = connections_.back().get();
        // Set before the thread starts, as serve() reads it first and without the lock.
        connection->fd = fd;
        connection->thread.start([this, connection] { serve(connection); });
    }
}

void HttpChassis::serve(Connection* connection) {
    pthread_setname_np(pthread_self(), "sim-http");
    int fd = connection->fd;
    // Lives as long as the connection: bytes of a next request that arrived with this one stay in
    // it for the next round.
    std::string buffer;
    for (;;) {
        std::size_t headEnd;
        while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(fd, buffer))
                goto done;
        }
        HttpRequest request;
        {
            std::size_t first = buffer.find("\r\n");
            std::string line = buffer.substr(0, first);
            std::size_t a = line.find(' ');
            // If the first space is missing, b becomes npos as well, so one test covers both. For
            // "GET /x HTTP/1.1" a is 3 and b is 6, which gives the target 2 characters from
            // position 4.
            std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
            if (b == std::string::npos)
                goto done;
            request.method = line.substr(0, a);
            request.target = line.substr(a + 1, b - a - 1);
            request.version = line.substr(b + 1);
            std::size_t pos = first + 2;
            // The last header line ends with the CRLF at headEnd itself, so the find below always
            // succeeds. A request without headers starts at headEnd + 2 and skips the loop.
            while (pos < headEnd) {
                std::size_t end = buffer.find("\r\n", pos);
                std::string header = buffer.substr(pos, end - pos);
                std::size_t colon = header.find(':');
                if (colon != std::string::npos)
                    request.headers.emplace_back(header.substr(0, colon), trimmed(header.substr(colon + 1)));
                pos = end + 2;
            }
        }
        std::size_t pos = headEnd + 4;
        if (strcasecmp(request.header("Transfer-Encoding").c_str(), "chunked") == 0) {
            request.chunked = true;
            for (;;) {
                std::size_t end = lineEnd(fd, buffer, pos);
                if (end == std::string::npos)
                    goto done;
                // The size is hexadecimal and parsing stops at the first other character, so an
                // extension is ignored: "1a;x=1" means 26 bytes.
                std::size_t size = std::strtoul(buffer.c_str() + pos, nullptr, 16);
                pos = end + 2;
                if (size == 0) {
                    // Trailer lines up to the empty line.
                    for (;;) {
                        end = lineEnd(fd, buffer, pos);
                        if (end == std::string::npos)
                            goto done;
                        bool empty = end == pos;
                        pos = end + 2;
                        if (empty)
                            break;
                    }
                    break;
                }
                // The size is tested first, so that a huge value cannot wrap the sum. The 2 extra
                // bytes are the CRLF that closes each chunk's data.
                if (size > maxRequestBytes || !need(fd, buffer, pos + size + 2))
                    goto done;
                request.body.append(buffer, pos, size);
                pos += size + 2;
            }
        } else if (request.hasHeader("Content-Length")) {
            std::size_t size = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
            if (size > maxRequestBytes || !need(fd, buffer, pos + size))
                goto done;
            request.body = buffer.substr(pos, size);
            pos += size;
        }
        // Drops exactly the bytes of this request. A request with neither header has no body, and
        // pos is then still just past its head.
        buffer.erase(0, pos);
        {
            // Logged before it is answered, so a client that holds the reply can count on finding
            // its request in the log.
            std::lock_guard<std::mutex> lock(mutex_);
            if (recording_)
                log_.push_back(request);
        }
        // Only HTTP/1.1 keeps the connection; a request of another version gets its reply and then
        // the close, whatever its Connection header says.
        bool keepAlive = request.version == "HTTP/1.1" &&
                         strcasecmp(request.header("Connection").c_str(), "close") != 0;
        if (!answer(fd, request) || !keepAlive)
            break;
    }
done:
    // The connection lets its socket go at once, as a card does; the
    // thread is let go at the next accept.
    ::shutdown(fd, SHUT_RDWR);
    // Closing and setting -1 happen in one locked step: stop() could otherwise shut down a
    // descriptor number that the system has already given to another socket.
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd);
    connection->fd = -1;
}

void HttpChassis::enter(std::string const& cardDir) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The count goes up before the comparison, so a lone request gives a peak of 1. Requests
    // outside a card directory are counted per card under "".
    maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    int& card = cardInFlight_[cardDir];
    ++card;
    int& cardMax = cardMaxInFlight_[cardDir];
    cardMax = std::max(cardMax, card);
}

void HttpChassis::leave(std::string const& cardDir) {
    std::lock_guard<std::mutex> lock(mutex_);
    --inFlight_;
    --cardInFlight_[cardDir];
}

bool HttpChassis::sleepFor(int millis) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the full time has passed, false as soon as stop() is called, or at once if it
    // already was. The predicate also sends spurious wakeups back to waiting.
    return !wake_.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping_; });
}

bool HttpChassis::answer(int fd, HttpRequest const& request) {
    // Without a query find gives npos and the whole target is kept; "/card/slot1_3/a?x=1" becomes
    // "/card/slot1_3/a".
    std::string path = request.target.substr(0, request.target.find('?'));
    std::string cardDir = cardDirOf(path);
    enter(cardDir);
    // A request counts as in progress until its reply starts out: the
    // client may begin its next request the moment the reply is complete,
    // possibly before this thread runs again.
    struct Leave {
        // Pairs with enter() on each way out of answer(). The flag makes the explicit now() and
        // the destructor count down only once together.
        HttpChassis* self;
        std::string const& dir;
        bool left = false;
        void now() {
            if (!left)
                self->leave(dir);
            left = true;
        }
        ~Leave() { now(); }
    } leaveOnReturn{this, cardDir};

    // Only the pointer is copied under the lock. It keeps the fault alive to the last send even if
    // clearFaults() runs meanwhile.
    std::shared_ptr<const HttpFault> fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = faults_.find(path);
        if (it != faults_.end())
            fault = it->second;
    }
    // The wait comes after enter(), so delayed requests overlap in the concurrency counters. If
    // the chassis stops during it, no reply is sent and the connection closes.
    if (fault && fault->delayMs > 0 && !sleepFor(fault->delayMs))
        return false;

    int status = 404;
    std::string encoded;
    std::string contentType;
    HttpHeaders headers;
    // A fault with a status replaces the normal handling altogether: a PUT is then not written.
    // With status 0 the write still takes place and only the reply is altered.
    if (fault && fault->status != 0) {
        status = fault->status;
    } else {
        Param param;
        if (!find(path, param)) {
            status = 404;
        } else if (request.method == "GET") {
            status = 200;
            encoded = encodePilk(param.value);
            contentType = "application/pilk";
            if (param.flags & Volatile)
                headers.emplace_back("Cache-Control", "no-cache");
        } else if (request.method == "PUT") {
            pilk::Object value;
            std::vector<std::string> invalidations;
            // Tested before the body is decoded, so a read-only path answers 405 even to a body
            // that would not decode.
            if (param.flags & ReadOnly) {
                status = 405;
            } else if (!decodePilk(request.body, value)) {
                status = 400;
            } else if (write(path, value, &invalidations) != Write::Done) {
                status = 404;  // removed since it was looked up
            } else {
                status = 200;
                std::string items;
                for (std::string const& item : invalidations)
                    items += (items.empty() ? "" : ", ") + item;
                if (!items.empty())
                    headers.emplace_back("X-Cache-Invalidate", items);
            }
        } else {
            status = 405;
        }
    }
    // A reference, not a copy: both choices outlive the sends below, one through fault and the
    // other as a local.
    std::string const& body = fault && fault->body ? *fault->body : encoded;
    if (fault) {
        if (fault->contentType)
            contentType = *fault->contentType;
        headers.insert(headers.end(), fault->headers.begin(), fault->headers.end());
    }

    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
    if (!contentType.empty())
        head += "Content-Type: " + contentType + "\r\n";
    for (auto const& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    bool cut = fault && fault->closeMidReply;
    // A cut reply announces more than it sends, so the client sees the
    // connection end inside the body.
    std::size_t announced = cut ? body.size() + 16 : body.size();
    // A cut body of 100 bytes is announced as 116 and 50 are sent. The extra 16 make even an empty
    // body end short.
    head += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    // Were this left to the destructor, a client sending strictly one request after another, on
    // two connections, could push the peak to 2.
    leaveOnReturn.now();
    // The head and the body go as one stream of segments; the body is sent
    // from where it is held.
    const std::size_t sent = cut ? body.size() / 2 : body.size();
    // MSG_MORE is set only if body bytes follow; with an empty body the kernel would hold the head
    // back, waiting for more.
    const bool whole = sendAll(fd, head.data(), head.size(), sent ? MSG_MORE : 0) &&
                       sendAll(fd, body.data(), sent);
    // False makes serve() close the connection, which is what ends a cut reply for the client.
    return whole && !cut;
}

}  // namespace sim
