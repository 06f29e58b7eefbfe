#include "connections/zkp/netInternals.h"

#include "connections/zkp/clientInternals.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

namespace zkdetail {

namespace {
constexpr std::int64_t kNsPerSec = 1000000000;
constexpr std::int64_t kNsPerMs = 1000000;

// A socket's receive time-out runs on the kernel's coarse timers: it may end
// up to an eighth of its length late, plus a tick or two (20 ms covers two
// ticks at the slowest tick rate). Below this budget the read is not worth a
// time-out of its own and the wait stays with poll().
constexpr std::int64_t kTimerSlackNs = 20 * kNsPerMs;
constexpr std::int64_t kShortestArmedBudgetNs = 50 * kNsPerMs;

// Makes the next blocking read on c end well inside what is left of the
// deadline, so that the rest of the wait can still be done to the
// millisecond with poll(). The time-out set last is kept while it fits and
// is not much shorter than the budget, so that a client that keeps its
// time-out pays for the setting once per connection. Returns false when the
// read must not block (no limit, too little time, a failed setting).
bool armReceiveTimeout(zkConnection* c, Deadline& deadline)
{
    if (deadline.unlimited()) {
        return false;
    }
    const std::int64_t left = deadline.leftNs();
    if (left < kShortestArmedBudgetNs) {
        return false;
    }
    const std::int64_t armed = c->recvTimeoutNs;
    if (armed > 0 && armed + armed / 8 + kTimerSlackNs <= left && armed >= left / 4) {
        return true;
    }
    // Half the budget: late by an eighth and the slack, it still ends in time.
    const std::int64_t want = left / 2;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(want / kNsPerSec);
    tv.tv_usec = static_cast<suseconds_t>((want % kNsPerSec) / 1000);
    if (::setsockopt(c->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        c->recvTimeoutNs = 0;
        return false;
    }
    c->recvTimeoutNs = static_cast<long long>(tv.tv_sec) * kNsPerSec + static_cast<long long>(tv.tv_usec) * 1000;
    return true;
}
} // namespace

std::int64_t monotonicNs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}

std::int64_t toNs(const struct timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerSec + t.tv_nsec;
}

struct timespec fromNs(std::int64_t ns)
{
    if (ns < 0) {
        ns = 0;
    }
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    t.tv_nsec = static_cast<long>(ns % kNsPerSec);
    return t;
}

Deadline::Deadline(const struct timespec* budget) : unlimited_(budget == nullptr)
{
    if (budget) {
        budget_ = toNs(*budget);
    }
}

std::int64_t Deadline::end()
{
    if (!started_) {
        end_ = monotonicNs() + budget_;
        started_ = true;
    }
    return end_;
}

bool Deadline::expired()
{
    if (unlimited_) {
        return false;
    }
    if (budget_ <= 0) {
        return true;
    }
    if (!started_) {
        end(); // starts the clock now: none of the budget has passed yet
        return false;
    }
    return monotonicNs() >= end_;
}

std::int64_t Deadline::leftNs()
{
    if (!started_) {
        // The first wait starts the clock: the whole budget is left, and one
        // clock read serves both purposes.
        end_ = monotonicNs() + budget_;
        started_ = true;
        return budget_;
    }
    return end_ - monotonicNs();
}

int Deadline::pollMs()
{
    if (unlimited_) {
        return -1;
    }
    const std::int64_t left = leftNs();
    if (left <= 0) {
        return 0;
    }
    const std::int64_t ms = (left + kNsPerMs - 1) / kNsPerMs;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

void Deadline::store(struct timespec* budget)
{
    if (budget && !unlimited_ && started_) {
        *budget = fromNs(end_ - monotonicNs());
    }
}

int recvAtLeast(zkConnection* c, void* buffer, int minLength, int maxLength, struct timespec* budget,
                bool waitFirst, bool keepLeft)
{
    if (!c) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (maxLength <= 0) {
        return 0;
    }
    if (c->socket < 0) {
        return ZK_ERR_BAD_SOCKET;
    }
    if (minLength > maxLength) {
        minLength = maxLength;
    }
    Deadline deadline(budget);
    struct timespec* const left = keepLeft ? budget : nullptr;
    auto* out = static_cast<unsigned char*>(buffer);
    int got = 0;
    bool waitedReady = false;
    for (;;) {
        int flags = MSG_DONTWAIT;
        if (waitFirst) {
            waitFirst = false;
            if (armReceiveTimeout(c, deadline)) {
                // The read waits itself: one call instead of a poll and a
                // read. Its end of stream is a close, as after a poll. When
                // its time-out ends it (or a signal), it reads nothing and
                // the loop below waits out the rest with poll().
                flags = 0;
                waitedReady = true;
            } else {
                struct pollfd p = {c->socket, POLLIN, 0};
                const int pr = ::poll(&p, 1, deadline.pollMs());
                if (pr < 0 && errno != EINTR) {
                    deadline.store(left);
                    return zkNetRemapError(errno);
                }
                waitedReady = pr > 0;
            }
        }
        const ssize_t r = ::recv(c->socket, out + got, static_cast<size_t>(maxLength - got), flags);
        if (r > 0) {
            got += static_cast<int>(r);
        } else if (r == 0) {
            // End of stream. Before any wait it may be a socket that simply has
            // nothing yet; after a wait that reported it readable it is a close.
            if (waitedReady) {
                deadline.store(left);
                return ZK_ERR_LOST;
            }
        } else {
            const int code = zkNetRemapError(errno);
            if (code != ZK_ERR_WOULD_BLOCK) {
                deadline.store(left);
                return code;
            }
        }
        if (got >= minLength) {
            deadline.store(left);
            return got;
        }
        if (deadline.expired()) {
            deadline.store(left);
            return got;
        }
        struct pollfd p = {c->socket, POLLIN, 0};
        const int pr = ::poll(&p, 1, deadline.pollMs());
        if (pr < 0) {
            if (errno == EINTR) {
                waitedReady = false;
                continue; // resume with the time that is left
            }
            deadline.store(left);
            return zkNetRemapError(errno);
        }
        waitedReady = pr > 0;
    }
}

void drainSocket(zkConnection* c)
{
    if (!c || c->socket < 0) {
        return;
    }
    unsigned char scratch[4096];
    // Bounded, so that a peer that floods the connection cannot hold us here.
    for (int i = 0; i < 64; ++i) {
        const ssize_t r = ::recv(c->socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (r <= 0) {
            return;
        }
    }
}

} // namespace zkdetail

using zkdetail::Deadline;
using zkdetail::connOf;

namespace {
bool isWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A connected socket blocks again, so that the read of a reply can wait by
// itself (see recvAtLeast); every call that must not wait says so with
// MSG_DONTWAIT. Should this fail, the socket keeps not blocking and the reads
// wait with poll() as before. `flags` are the socket's file status flags
// where the caller knows them.
void makeBlocking(int fd, int flags)
{
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
}

void makeBlocking(int fd) { makeBlocking(fd, ::fcntl(fd, F_GETFL, 0)); }

// Waits within the deadline for room to write on each of `pending` and hands
// every connection that has room to `ready`, which returns whether it still
// waits for more. Returns 0 once none waits, ZK_ERR_TIMEOUT when the deadline
// ends first (`pending` then holds those still waiting), or the code of a
// failed poll. An interrupted wait resumes with the time that is left.
template <typename Ready>
int waitWritable(std::vector<zkConnection*>& pending, Deadline& deadline, Ready ready)
{
    std::vector<struct pollfd> fds;
    while (!pending.empty()) {
        fds.clear();
        for (zkConnection* c : pending) {
            fds.push_back({c->socket, POLLOUT, 0});
        }
        const int pr = ::poll(fds.data(), fds.size(), deadline.pollMs());
        if (pr < 0) {
            if (errno == EINTR) {
                continue;
            }
            return zkNetRemapError(errno);
        }
        if (pr == 0) {
            if (deadline.expired()) {
                return ZK_ERR_TIMEOUT;
            }
            continue;
        }
        std::vector<zkConnection*> still;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            zkConnection* c = pending[i];
            if (fds[i].revents == 0 || ready(c)) {
                still.push_back(c);
            }
        }
        pending.swap(still);
    }
    return 0;
}

// One flush attempt for a queued buffer, folding its outcome into the
// flush's `lost` and `result`. Bytes for a lost peer can never go out;
// dropping them keeps one dead chassis from failing every later flush to the
// others. Returns the attempt's result: positive while bytes stay queued.
int flushQueued(zkLink* list, zkConnection* c, bool& lost, int& result)
{
    const int r = zkNetMultiSendTimeoutFinish(list, c);
    if (r == ZK_ERR_LOST) {
        c->sendLength = 0;
        lost = true;
    } else if (r < 0) {
        result = ZK_ERR_CHECK_NODES;
    }
    return r;
}
} // namespace

extern "C" {

int zkNetGetLastError(void) { return errno; }

int zkNetRemapError(int error)
{
    switch (error) {
    case 0:
        return 0;
    case EINTR:
    case EAGAIN:
    case EINPROGRESS:
        return ZK_ERR_WOULD_BLOCK;
    case EFAULT:
        return ZK_ERR_BAD_BUFFER;
    case EINVAL:
        return ZK_ERR_INVALID_CALL;
    case EMFILE:
    case ENOBUFS:
        return ZK_ERR_NO_RESOURCES;
    case EPIPE:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
        return ZK_ERR_LOST;
    case ENOTSOCK:
    case ENOTCONN:
    case ESHUTDOWN:
        return ZK_ERR_BAD_SOCKET;
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
        return ZK_ERR_TCP_UNSUPPORTED;
    case EADDRINUSE:
        return ZK_ERR_ADDR_IN_USE;
    case EADDRNOTAVAIL:
        return ZK_ERR_ADDR_UNAVAILABLE;
    case ENETDOWN:
        return ZK_ERR_NET_DOWN;
    case ENETUNREACH:
        return ZK_ERR_NET_UNREACHABLE;
    case EHOSTUNREACH:
        return ZK_ERR_HOST_UNREACHABLE;
    case EISCONN:
        return ZK_ERR_IS_CONNECTED;
    case ECONNREFUSED:
        return ZK_ERR_REFUSED;
    case ETIMEDOUT:
        return ZK_ERR_CONNECT_TIMEOUT;
    case EALREADY:
        return ZK_ERR_ALREADY;
    default:
#if EWOULDBLOCK != EAGAIN
        if (error == EWOULDBLOCK) {
            return ZK_ERR_WOULD_BLOCK;
        }
#endif
        return ZK_ERR_NET_UNKNOWN;
    }
}

int zkNetClose(zkConnection* c)
{
    if (!c) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (c->socket >= 0) {
        ::close(c->socket);
        c->socket = -1;
    }
    return 0;
}

int zkNetOpen(zkConnection* c)
{
    if (!c) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (c->port <= 0 || c->port > 65535) {
        return ZK_ERR_BAD_ADDRESS;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(c->address, nullptr, &hints, &res) != 0) {
        if (res) {
            ::freeaddrinfo(res);
        }
        return ZK_ERR_BAD_ADDRESS;
    }
    struct sockaddr_in addr;
    bool found = false;
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(struct sockaddr_in)) {
            std::memcpy(&addr, a->ai_addr, sizeof addr);
            found = true;
            break;
        }
    }
    ::freeaddrinfo(res);
    if (!found || addr.sin_addr.s_addr == htonl(INADDR_NONE)) {
        return ZK_ERR_BAD_ADDRESS;
    }
    addr.sin_port = htons(static_cast<uint16_t>(c->port));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return zkNetRemapError(errno);
    }
    c->socket = fd;
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int code = zkNetRemapError(errno);
        zkNetClose(c);
        return code;
    }
    const int fl = ::fcntl(fd, F_GETFL, 0);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        const int code = zkNetRemapError(errno);
        zkNetClose(c);
        return code;
    }
    c->recvTimeoutNs = 0;
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        makeBlocking(fd, fl | O_NONBLOCK);
        return 0;
    }
    const int code = zkNetRemapError(errno);
    if (code == ZK_ERR_WOULD_BLOCK) {
        return code;
    }
    zkNetClose(c);
    return code;
}

int zkNetMultiOpen(zkLink* list, struct timespec* budget)
{
    if (!list) {
        return ZK_ERR_BAD_HANDLE;
    }
    std::vector<zkConnection*> pending;
    for (zkLink* l = list->next; l != list; l = l->next) {
        zkConnection* c = connOf(l);
        c->status = zkNetOpen(c);
        if (c->status == ZK_ERR_WOULD_BLOCK) {
            pending.push_back(c);
        }
    }
    Deadline deadline(budget);
    int completed = 0;
    const int code = waitWritable(pending, deadline, [&completed](zkConnection* c) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
            err = errno;
        }
        c->status = zkNetRemapError(err);
        if (c->status == 0) {
            makeBlocking(c->socket);
            ++completed;
        } else {
            zkNetClose(c);
        }
        return false;
    });
    if (code == ZK_ERR_TIMEOUT) {
        for (zkConnection* c : pending) {
            zkNetClose(c);
            c->status = ZK_ERR_CONNECT_TIMEOUT;
        }
    }
    deadline.store(budget);
    if (code < 0 && code != ZK_ERR_TIMEOUT) {
        return code;
    }
    return completed;
}

int zkNetRecvTimeout(zkConnection* c, void* buffer, int length, struct timespec* budget)
{
    return zkdetail::recvAtLeast(c, buffer, length, length, budget);
}

zkConnection* zkNetSelectRecvTimeout(zkLink* list, struct timespec* budget)
{
    if (!list || list->next == list) {
        return nullptr;
    }
    Deadline deadline(budget);
    std::vector<struct pollfd> fds;
    std::vector<zkConnection*> conns;
    for (;;) {
        for (zkLink* l = list->next; l != list; l = l->next) {
            zkConnection* c = connOf(l);
            if (c->recvAvailable > 0) {
                return c;
            }
        }
        fds.clear();
        conns.clear();
        for (zkLink* l = list->next; l != list; l = l->next) {
            zkConnection* c = connOf(l);
            if (c->socket >= 0) {
                fds.push_back({c->socket, POLLIN, 0});
                conns.push_back(c);
            }
        }
        if (fds.empty()) {
            deadline.store(budget);
            return nullptr;
        }
        const int pr = ::poll(fds.data(), fds.size(), deadline.pollMs());
        if (pr < 0) {
            if (errno == EINTR) {
                continue;
            }
            deadline.store(budget);
            return nullptr;
        }
        if (pr == 0) {
            if (deadline.expired()) {
                deadline.store(budget);
                return nullptr;
            }
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                deadline.store(budget);
                return zkNetSelectRecvFinish(list, conns[i]);
            }
        }
    }
}

zkConnection* zkNetSelectRecvFinish(zkLink* list, zkConnection* c)
{
    if (!list || !c) {
        return c;
    }
    --c->pickCounter;
    if (c->pickCounter > 0) {
        // Rotate: move the list head just before c, keeping the cyclic order.
        zkdetail::linkRemove(list);
        list->next = &c->link;
        list->prev = c->link.prev;
        c->link.prev->next = list;
        c->link.prev = list;
    } else {
        c->pickCounter = 10;
        zkdetail::linkRemove(&c->link);
        zkdetail::linkPushBack(list, &c->link);
    }
    return c;
}

int zkNetSend(zkConnection* c, const void* data, int length)
{
    if (!c) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (length <= 0) {
        return 0;
    }
    if (c->socket < 0) {
        c->status = ZK_ERR_BAD_SOCKET;
        return 0;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    int sent = 0;
    while (sent < length) {
        const ssize_t r =
            ::send(c->socket, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<int>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && isWouldBlock(errno)) {
            // A full socket: the caller waits for room within its budget
            // instead of spinning here.
            return sent;
        }
        const int code = r == 0 ? ZK_ERR_LOST : zkNetRemapError(errno);
        c->status = code;
        return code == ZK_ERR_LOST ? code : sent;
    }
    return sent;
}

int zkNetMultiSendTimeoutFinish(zkLink* /*list*/, zkConnection* c)
{
    if (!c) {
        return ZK_ERR_BAD_HANDLE;
    }
    const int before = c->status;
    c->status = 0;
    const int r = zkNetSend(c, c->sendBuffer, c->sendLength);
    if (r < 0) {
        c->status = r;
        return r;
    }
    if (r > 0) {
        ++c->flushCount;
        if (r < c->sendLength) {
            std::memmove(c->sendBuffer, c->sendBuffer + r, static_cast<size_t>(c->sendLength - r));
        }
        c->sendLength -= r;
    }
    if (c->sendLength == 0) {
        c->status = 0;
        return 0;
    }
    if (c->status != 0) {
        // The send failed part-way with an error other than a lost connection.
        c->status = ZK_ERR_PARTLY_SENT;
        return ZK_ERR_PARTLY_SENT;
    }
    // The socket takes no more for now; the bytes stay queued (positive result).
    c->status = before;
    return 1;
}

int zkNetMultiSendTimeout(zkLink* list, struct timespec* budget)
{
    if (!list) {
        return ZK_ERR_BAD_HANDLE;
    }
    Deadline deadline(budget);
    int result = 0;
    bool lost = false;
    bool left = false;
    // First try every buffer at once: a socket with room takes it without a wait.
    for (zkLink* l = list->next; l != list; l = l->next) {
        zkConnection* c = connOf(l);
        if (c->sendLength <= 0) {
            continue;
        }
        if (c->socket < 0) {
            c->status = ZK_ERR_BAD_SOCKET;
            result = ZK_ERR_CHECK_NODES;
            continue;
        }
        c->status = ZK_ERR_NOT_SENT;
        if (flushQueued(list, c, lost, result) > 0) {
            left = true;
        }
    }
    if (!left) {
        deadline.store(budget);
        return lost ? ZK_ERR_LOST : result;
    }
    // Then wait for room on the sockets that are full, within the budget.
    std::vector<zkConnection*> pending;
    for (zkLink* l = list->next; l != list; l = l->next) {
        zkConnection* c = connOf(l);
        if (c->sendLength > 0 && c->socket >= 0 && c->status == ZK_ERR_NOT_SENT) {
            pending.push_back(c);
        }
    }
    const int code = waitWritable(pending, deadline,
                                  [&](zkConnection* c) { return flushQueued(list, c, lost, result) > 0; });
    deadline.store(budget);
    if (code < 0) {
        return code;
    }
    return lost ? ZK_ERR_LOST : result;
}

} // extern "C"
