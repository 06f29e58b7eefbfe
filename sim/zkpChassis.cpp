/*
 * Simulates a chassis over TCP: a request arrives as a header frame and a payload frame, is logged
 * and carried out on cards held in memory, and is answered in the same two-frame form, unless an
 * injected fault bends the reply. One thread accepts connections and gives each its own worker,
 * which runs serve(), then handleRequest(), then answer(). The mutex guards the cards, the faults,
 * the request log and the connection list, so a test can change or read them while clients are
 * connected. stop() wakes the blocked threads, waits for them and leaves the object ready for
 * another start().
 */
#include "sim/zkpChassis.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::int32_t kStatusInvalidArguments = static_cast<std::int32_t>(0x80008003u);
constexpr std::int32_t kStatusNotSupported = static_cast<std::int32_t>(0x8000800Eu);

void put16(std::vector<std::uint8_t>& v, std::uint16_t x)
{
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}

// Most significant byte first, as the wire wants it: 0x01020304 goes out as 01 02 03 04.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) {
        v.push_back(static_cast<std::uint8_t>(x >> s));
    }
}

void put64(std::vector<std::uint8_t>& v, std::uint64_t x)
{
    put32(v, static_cast<std::uint32_t>(x >> 32));
    put32(v, static_cast<std::uint32_t>(x));
}

// Reads four bytes, most significant first, with no length of its own to check: the caller must
// know that they are there.
std::uint32_t get32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t get64(const std::uint8_t* p) { return (std::uint64_t(get32(p)) << 32) | get32(p + 4); }

// Repeats until the kernel has taken the whole buffer, since one send may take only part of it.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// end the process. False means the connection is lost, possibly after part of the data went out.
bool sendAll(int fd, const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// A text goes out as a counted array of bytes with its terminating NUL.
void putText(std::vector<std::uint8_t>& v, const std::string& text)
{
    // The count includes the NUL: "AB" becomes 00 00 00 03 41 42 00, and an empty text still has
    // count 1 and one zero byte.
    put32(v, static_cast<std::uint32_t>(text.size() + 1));
    v.insert(v.end(), text.begin(), text.end());
    v.push_back(0);
}

} // namespace

struct ZkpChassis::Reply {
    std::vector<std::uint8_t> payload; // status first
    // Counted from the start of the payload, so 4 is the word right after the status; -1 means the
    // reply has no array, and ArrayCountTooLarge then changes nothing.
    int arrayCountOffset = -1;         // offset of the first array count word
};

struct ZkpChassis::Connection {
    // Header and payload frames both count, so with intact requests the headers are frames 0, 2, 4
    // and so on. The sequence number expected in a header comes from this count.
    std::uint32_t received = 0; // frames read
    // Kept apart from the frames read, because a fault can make a reply one frame long or put
    // thousands of extra frames before it.
    std::uint32_t sent = 0;     // frames written
    Reply reply;                // reused from request to request
};

ZkpChassis::ZkpChassis() = default;

ZkpChassis::~ZkpChassis() { stop(); }

// Returns 0 or an errno value. A chassis that is already running is stopped first; its cards,
// faults and request log stay as they are.
int ZkpChassis::start(const std::string& address, int port)
{
    stop();
    stopping_ = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    // A chassis that restarts takes its address back at once, while the
    // connections it closed still linger in TIME_WAIT. A chassis that is
    // still listening keeps the address to itself all the same.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only a numeric IPv4 address passes; a host name ends in EINVAL.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return EINVAL;
    }
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // Saved before the close, which may overwrite errno. The caller needs the true value:
        // startZkpChassisOnLoopback() tries again only on EADDRINUSE.
        const int err = errno;
        ::close(fd);
        return err;
    }
    // With port 0 the system picks the port, so the number is read back from the socket for
    // nodeAddress().
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    address_ = address;
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the accept loop reads both descriptors without taking the lock.
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return 0;
}

// Does nothing when the chassis is not listening, so it can be called repeatedly, from start() and
// from the destructor. It must not be called from a worker thread, as it waits for the workers to
// end.
void ZkpChassis::stop()
{
    if (listenFd_ < 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock that the accept loop takes to register a connection: a new
        // connection is either in the list already and shut down here, or the accept loop sees the
        // flag and closes it.
        stopping_ = true;
        for (int fd : connectionFds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // Ends a Delay fault early; without it the wait below could last as long as the longest delay
    // under way.
    stopSignal_.notify_all();
    const std::uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
        // the accept loop also ends on the closed listener below
    }
    // The accept loop has to be gone before the workers are collected, or it could still add one
    // that nobody waits for.
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    std::vector<std::unique_ptr<ServingThread>> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken out under the lock but waited for without it: serve() needs the same mutex to
        // remove its descriptor before it returns, so waiting with the lock held would deadlock.
        workers.swap(workers_);
    }
    for (auto& w : workers) {
        w->wait();
    }
    ::close(listenFd_);
    ::close(wakeFd_);
    listenFd_ = -1;
    wakeFd_ = -1;
}

std::string ZkpChassis::nodeAddress(int unit) const
{
    return address_ + " " + std::to_string(port_) + " " + std::to_string(unit);
}

// Replaces a card already in the slot, with its settings and counters back at their defaults.
void ZkpChassis::addCard(int slot, std::int32_t type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ZkpCardState state;
    state.type = type;
    cards_[slot] = state;
}

void ZkpChassis::removeCard(int slot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cards_.erase(slot);
}

// Returns a copy, so later requests don't change what the caller holds. An empty slot gives a
// default state, not an error.
ZkpCardState ZkpChassis::card(int slot) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cards_.find(slot);
    return it == cards_.end() ? ZkpCardState{} : it->second;
}

// Runs the change under the lock, so a request sees the card either before or after it, never
// halfway. The function must not call other methods of the chassis that lock, as the mutex is not
// recursive. An empty slot gets a default card first.
void ZkpChassis::updateCard(int slot, const std::function<void(ZkpCardState&)>& change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    change(cards_[slot]);
}

void ZkpChassis::setFirmwareRevision(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    firmwareRevision_ = text;
}

// Faults queue up in the order they are injected, and a request takes the first one that matches
// it.
void ZkpChassis::injectFault(const ZkpFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void ZkpChassis::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<ZkpRequest> ZkpChassis::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void ZkpChassis::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// An unset opcode matches any opcode and a negative unit any unit. One request takes one fault at
// most: with two matching `once` faults queued, the first request gets the first and the next
// request the second. A fault without `once` stays, and hides later ones that match the same
// requests.
std::optional<ZkpFault> ZkpChassis::takeFault(int unit, std::uint32_t opcode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if ((it->opcode && *it->opcode != opcode) || (it->unit >= 0 && it->unit != unit)) {
            continue;
        }
        // Copied before the erase, which destroys the element.
        ZkpFault f = *it;
        if (f.once) {
            faults_.erase(it);
        }
        return f;
    }
    return std::nullopt;
}

// True after the full time, false as soon as stop() is called. The wait gives up the mutex, so
// other connections are served meanwhile.
bool ZkpChassis::sleepFor(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

int ZkpChassis::openConnections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(connectionFds_.size());
}

// Blocks without a time-out on the listener and the wake descriptor together; stop() writes to the
// latter to end the loop.
void ZkpChassis::acceptLoop()
{
    for (;;) {
        struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int pr = ::poll(p, 2, -1);
        if (pr < 0 && errno == EINTR) {
            continue;
        }
        if (pr < 0 || p[1].revents != 0 || stopping_) {
            return;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A client may have gone between the poll and the accept; that costs only this attempt,
        // not the loop.
        if (fd < 0) {
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock, since stop() may have gone through the connection list
        // after the poll returned. A connection added now would miss its shutdown and leave its
        // worker blocked in recv.
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++connections_;
        connectionFds_.push_back(fd);
        // Workers whose connections have ended are dropped here, so a long run of short
        // connections does not pile them up.
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->finished()) {
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
        workers_.push_back(std::make_unique<ServingThread>());
        workers_.back()->start([this, fd] { serve(fd); });
    }
}

// Turns the byte stream back into frames: marker, unit, a two-byte length, then that many bytes.
// TCP keeps no frame borders, so one recv may bring half a frame or several requests. Frames
// alternate between header and payload, and haveHeader with the header fields carries that state
// from one recv to the next.
void ZkpChassis::serve(int fd)
{
    Connection conn;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    // Start of the first unread byte in `in`. If 30 bytes arrive and the first frames take 24, pos
    // is 24 and the other 6 wait for the next recv; the buffer is emptied only once everything in
    // it is used.
    std::size_t pos = 0;
    bool haveHeader = false;
    int headerUnit = 0;
    std::uint32_t headerOpcode = 0;
    std::uint16_t headerFlags = 0;
    std::uint32_t headerFrame = 0;
    bool alive = true;
    std::uint8_t chunk[8192];
    while (alive && !stopping_) {
        const ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        in.insert(in.end(), chunk, chunk + r);
        // Every complete frame in what has arrived, so pipelined requests are
        // answered together.
        while (alive && in.size() - pos >= 4) {
            const std::uint8_t* h = in.data() + pos;
            const int length = (h[2] << 8) | h[3];
            // Bit 15 of the length must be clear, so a frame carries 32767 bytes at most.
            if (h[0] != zkwire::kMarker || (length & 0x8000)) {
                alive = false; // a client that breaks framing loses its connection
                break;
            }
            // The frame is still incomplete: nothing is consumed, and its header is read again
            // once more bytes are in.
            if (in.size() - pos < static_cast<std::size_t>(4 + length)) {
                break;
            }
            const std::uint8_t* body = h + 4;
            const int unit = h[1];
            const std::uint32_t frame = conn.received++;
            pos += 4 + static_cast<std::size_t>(length);
            if (!haveHeader) {
                if (length != zkwire::kOpHeaderSize) {
                    alive = false;
                    break;
                }
                const std::uint16_t sequence = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
                // Only the low 16 bits are compared, so the numbering starts over after 65536
                // frames. A wrong number is counted for the test to see, but the request is still
                // served.
                if (sequence != static_cast<std::uint16_t>((frame & 0xFFFF) ^ zkwire::kSequenceXor)) {
                    ++sequenceErrors_;
                }
                // Undoing the XOR gives the frame number the client claimed, which goes into the
                // log even if it is not the one expected.
                headerFrame = static_cast<std::uint16_t>(sequence ^ zkwire::kSequenceXor);
                headerFlags = static_cast<std::uint16_t>((body[2] << 8) | body[3]);
                headerOpcode = get32(body + 4);
                headerUnit = unit;
                haveHeader = true;
                continue;
            }
            // Whatever the header's flags say, the frame after it is taken as its payload; an
            // empty one has length 0.
            haveHeader = false;
            ZkpRequest request;
            request.unit = headerUnit;
            request.opcode = headerOpcode;
            request.frame = headerFrame;
            request.flags = headerFlags;
            request.payload.assign(body, body + length);
            alive = handleRequest(fd, conn, request, out);
        }
        if (pos == in.size()) {
            in.clear();
            pos = 0;
        }
        // Also reached when a later frame broke the framing, so requests completed before it still
        // get their replies.
        if (!out.empty()) {
            if (!sendAll(fd, out.data(), out.size())) {
                alive = false;
            }
            out.clear();
        }
    }
    // Closed while still listed, under the lock: a test that sees no open
    // connection then finds the descriptor gone too, and stop() never shuts
    // down a number some other part of the process has been given since.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connectionFds_.begin(); it != connectionFds_.end(); ++it) {
        if (*it == fd) {
            connectionFds_.erase(it);
            break;
        }
    }
    ::close(fd);
}

// Appends the reply to `out`, which serve() sends once the received bytes are used up; only some
// faults send from here. False ends the connection.
bool ZkpChassis::handleRequest(int fd, Connection& conn, ZkpRequest& request, std::vector<std::uint8_t>& out)
{
    const int unit = request.unit;
    const std::uint32_t opcode = request.opcode;
    // Logged and answered under one lock: a test that reads the log after the
    // reply always finds the request in it.
    Reply& reply = conn.reply;
    // The request is carried out before a fault is looked up, so a faulted request still takes
    // effect: a Status fault on kPutOutput reports an error although the card has the new value.
    // The payload has moved into the log afterwards, hence the copies of unit and opcode above.
    answer(request, reply);
    const std::optional<ZkpFault> fault = takeFault(unit, opcode);

    int replyUnit = unit;
    std::uint32_t replyOpcode = zkwire::replyOpcode(opcode);
    std::uint16_t flags = zkwire::kFlagPayloadFollows;
    int sequenceShift = 0;
    if (fault) {
        switch (fault->kind) {
        case ZkpFaultKind::Status:
        case ZkpFaultKind::StatusShortPayload:
            // answer() puts a status in front of every reply, so these four bytes exist. What
            // follows them stays, unless the payload is shortened as well.
            reply.payload[0] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(fault->status) >> 24);
            reply.payload[1] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(fault->status) >> 16);
            reply.payload[2] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(fault->status) >> 8);
            reply.payload[3] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(fault->status));
            if (fault->kind == ZkpFaultKind::Status)
                break;
            [[fallthrough]];
        case ZkpFaultKind::ShortPayload: {
            // `amount` is the number of bytes taken off the end: 5 off a 12-byte payload leaves 7.
            // Zero, a negative number, or one that would leave nothing keeps just the four status
            // bytes. The length field is written later, so it matches the shortened payload.
            const std::size_t keep =
                fault->amount > 0 && static_cast<std::size_t>(fault->amount) < reply.payload.size()
                    ? reply.payload.size() - static_cast<std::size_t>(fault->amount)
                    : 4;
            reply.payload.resize(keep);
            break;
        }
        case ZkpFaultKind::NoPayload:
            // Without the flag the reply is a lone header frame, and the sent count moves on by
            // one instead of two.
            flags = 0;
            break;
        case ZkpFaultKind::LongPayload:
            // The padding is covered by the frame's length field, so the framing stays valid and
            // only the content is too long.
            reply.payload.insert(reply.payload.end(), static_cast<std::size_t>(fault->amount > 0 ? fault->amount : 6),
                                 0xEE);
            break;
        case ZkpFaultKind::WrongSequence:
            // Only this header's number is off by one; the count itself is not shifted, so the
            // next reply is numbered correctly again.
            sequenceShift = 1;
            break;
        case ZkpFaultKind::WrongOpcode:
            replyOpcode ^= 0x00000100u;
            break;
        case ZkpFaultKind::WrongUnit:
            replyUnit = fault->amount & 0xFF;
            break;
        case ZkpFaultKind::BadMarker:
        case ZkpFaultKind::LengthBit15: {
            // Line noise in place of the reply; it is no frame, so it is not counted.
            const bool marker = fault->kind == ZkpFaultKind::BadMarker;
            const std::uint8_t junk[4] = {static_cast<std::uint8_t>(marker ? 0x5A : zkwire::kMarker),
                                          static_cast<std::uint8_t>(unit),
                                          static_cast<std::uint8_t>(marker ? 0x00 : 0x80), 0x08};
            out.insert(out.end(), junk, junk + 4);
            return true;
        }
        case ZkpFaultKind::Delay:
            // Replies to earlier pipelined requests are still in `out`; they go first, so that
            // only this one is late.
            if (!out.empty()) {
                if (!sendAll(fd, out.data(), out.size())) {
                    return false;
                }
                out.clear();
            }
            if (!sleepFor(fault->amount)) {
                return false;
            }
            break;
        case ZkpFaultKind::CloseMidFrame:
            break;
        case ZkpFaultKind::Flood: {
            // Large batches of header frames, made once and renumbered, so
            // that the peer is never left with an empty socket.
            if (!out.empty()) {
                if (!sendAll(fd, out.data(), out.size())) {
                    return false;
                }
                out.clear();
            }
            constexpr std::size_t kFrames = 8192;
            std::vector<std::uint8_t> batch;
            for (std::size_t i = 0; i < kFrames; ++i) {
                // Each frame is 12 bytes: four of framing, then sequence, flags and opcode. The
                // flags are 0, so no payload is expected after it, and the changed opcode keeps it
                // from passing for the reply. A batch is 8192 x 12 = 98304 bytes.
                batch.push_back(zkwire::kMarker);
                batch.push_back(static_cast<std::uint8_t>(unit));
                put16(batch, static_cast<std::uint16_t>(zkwire::kOpHeaderSize));
                put16(batch, 0);  // the sequence, set per batch
                put16(batch, 0);
                put32(batch, replyOpcode ^ 0x00000100u);
            }
            const std::size_t frameBytes = batch.size() / kFrames;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->amount);
            // The clock is read once per batch, so the flood may run over by the time one batch
            // takes to send. The frames count as sent, and the real reply follows with the next
            // number in order.
            while (std::chrono::steady_clock::now() < until && !stopping_.load()) {
                for (std::size_t i = 0; i < kFrames; ++i, ++conn.sent) {
                    const auto sequence = static_cast<std::uint16_t>((conn.sent & 0xFFFF) ^ zkwire::kSequenceXor);
                    batch[i * frameBytes + 4] = static_cast<std::uint8_t>(sequence >> 8);
                    batch[i * frameBytes + 5] = static_cast<std::uint8_t>(sequence);
                }
                if (!sendAll(fd, batch.data(), batch.size())) {
                    return false;
                }
            }
            break;
        }
        case ZkpFaultKind::ArrayCountTooLarge:
            // Only the count grows, not the data: a three-byte text has count 4, which becomes
            // 1004 with the default. In a reply with several arrays only the first is changed.
            if (reply.arrayCountOffset >= 0) {
                std::uint8_t* p = reply.payload.data() + reply.arrayCountOffset;
                const std::uint32_t count = get32(p) + static_cast<std::uint32_t>(fault->amount > 0 ? fault->amount : 1000);
                p[0] = static_cast<std::uint8_t>(count >> 24);
                p[1] = static_cast<std::uint8_t>(count >> 16);
                p[2] = static_cast<std::uint8_t>(count >> 8);
                p[3] = static_cast<std::uint8_t>(count);
            }
            break;
        }
    }

    const std::size_t replyStart = out.size();
    out.push_back(zkwire::kMarker);
    out.push_back(static_cast<std::uint8_t>(replyUnit));
    put16(out, static_cast<std::uint16_t>(zkwire::kOpHeaderSize));
    // The number of the header frame itself. Each normal reply takes two numbers, so replies on a
    // fresh connection use 0, 2, 4, each XORed with the constant.
    put16(out, static_cast<std::uint16_t>(((conn.sent + sequenceShift) & 0xFFFF) ^ zkwire::kSequenceXor));
    put16(out, flags);
    put32(out, replyOpcode);
    ++conn.sent;
    if (flags & zkwire::kFlagPayloadFollows) {
        out.push_back(zkwire::kMarker);
        out.push_back(static_cast<std::uint8_t>(replyUnit));
        put16(out, static_cast<std::uint16_t>(reply.payload.size()));
        std::size_t body = reply.payload.size();
        // The length written just before announces the full payload, so the peer waits for bytes
        // that never come: of 20 announced, 10 are sent.
        if (fault && fault->kind == ZkpFaultKind::CloseMidFrame && fault->amount == 0) {
            body /= 2;
        }
        out.insert(out.end(), reply.payload.begin(), reply.payload.begin() + static_cast<std::ptrdiff_t>(body));
        ++conn.sent;
    }
    if (fault && fault->kind == ZkpFaultKind::CloseMidFrame) {
        // amount < 0: the chassis goes without a byte of its reply.
        const std::size_t cut = replyStart + static_cast<std::size_t>(std::max(fault->amount, 0));
        // A positive amount is how many bytes of this reply go out: 14 gives the 12-byte header
        // frame and two bytes of the next. Cutting from replyStart leaves earlier replies in `out`
        // whole. An amount of 0 was dealt with above by halving the payload.
        if (fault->amount != 0 && cut < out.size()) {
            out.resize(cut);
        }
        sendAll(fd, out.data(), out.size());
        out.clear();
        return false;
    }
    return true;
}

// Logs the request, carries it out and fills the reply, status first. The lock is held throughout,
// so requests from different connections act on a card one after the other.
void ZkpChassis::answer(ZkpRequest& request, Reply& reply)
{
    namespace op = zkwire::op;
    const int unit = request.unit;
    const std::uint32_t opcode = request.opcode;
    reply.arrayCountOffset = -1;
    auto& v = reply.payload;
    v.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(request));
    // The payload now lives in the log. The reference holds because the log cannot grow or be
    // cleared while this method has the lock.
    const std::vector<std::uint8_t>& payload = requests_.back().payload;

    // Unit 0 is the controller, which answers two operations; other units are looked up as card
    // slots.
    if (unit == 0) {
        if (opcode == op::kDiscover) {
            put32(v, 0);
            put32(v, static_cast<std::uint32_t>(zkwire::kCardTypeController));
        } else if (opcode == op::kFirmwareRevision) {
            put32(v, 0);
            reply.arrayCountOffset = 4;
            putText(v, firmwareRevision_);
        } else {
            put32(v, static_cast<std::uint32_t>(kStatusNotSupported));
        }
        return;
    }
    auto it = cards_.find(unit);
    // Answered before the check for a missing card: asking what is in an empty slot succeeds with
    // the empty type, while other operations on it are refused.
    if (opcode == op::kDiscover) {
        put32(v, 0);
        put32(v, static_cast<std::uint32_t>(it == cards_.end() ? zkwire::kCardTypeEmpty : it->second.type));
        return;
    }
    if (it == cards_.end()) {
        put32(v, static_cast<std::uint32_t>(kStatusNotSupported));
        return;
    }
    ZkpCardState& card = it->second;
    // Channel operations carry the channel number first; a ZKP card has channel 0 only.
    const bool channelOp = opcode >= op::kPutOutput && opcode <= op::kGetOverCurrent;
    const bool switchOp = opcode == op::kPutSwitchMode || opcode == op::kGetSwitchMode;
    if ((channelOp || switchOp) && (payload.size() < 4 || get32(payload.data()) != 0)) {
        put32(v, static_cast<std::uint32_t>(kStatusInvalidArguments));
        return;
    }
    // A request shorter than its operation's arguments is refused whole.
    if (const zkwire::Operation* known = zkwire::findOperation(opcode)) {
        const int size = zkwire::fixedPayloadSize(known->request);
        // Done before the switch, whose cases read arguments at fixed offsets without checking the
        // length. Extra bytes are tolerated. An opcode not in the table passes on to the switch.
        if (size > 0 && payload.size() < static_cast<std::size_t>(size)) {
            put32(v, static_cast<std::uint32_t>(kStatusInvalidArguments));
            return;
        }
    }
    switch (opcode) {
    case op::kOpen:
        card.open = true;
        ++card.openCount;
        put32(v, 0);
        break;
    case op::kClose:
        card.open = false;
        ++card.closeCount;
        put32(v, 0);
        break;
    case op::kModelSerial:
        put32(v, 0);
        reply.arrayCountOffset = 4;
        putText(v, card.serial);
        putText(v, card.model);
        break;
    case op::kReset: {
        // Only the five settings below return to their defaults; identity, open state, counters
        // and the simulated fault flags survive a reset.
        ZkpCardState fresh;
        card.resistance = fresh.resistance;
        card.enabled = fresh.enabled;
        card.switchMode = fresh.switchMode;
        card.backplaneOutput = fresh.backplaneOutput;
        card.outputSource = fresh.outputSource;
        ++card.resetCount;
        put32(v, 0);
        break;
    }
    case op::kSelfTest:
        ++card.selfTestCount;
        put32(v, 0);
        put32(v, static_cast<std::uint32_t>(card.selfTestResult));
        // The self-test result comes between the status and the text, so the count is at 8 instead
        // of 4.
        reply.arrayCountOffset = 8;
        putText(v, card.selfTestMessage);
        break;
    case op::kBackplaneFailsafe:
        put32(v, 0);
        v.push_back(card.backplaneFailsafe);
        break;
    case op::kOverTemperature:
        put32(v, 0);
        put32(v, static_cast<std::uint32_t>(card.overTemperature));
        break;
    case op::kOdometerNames:
        put32(v, 0);
        reply.arrayCountOffset = 4;
        putText(v, card.odometerNames);
        break;
    case op::kOdometerCounts:
        put32(v, 0);
        reply.arrayCountOffset = 4;
        put32(v, static_cast<std::uint32_t>(card.odometerCounts.size()));
        for (std::int32_t c : card.odometerCounts) {
            put32(v, static_cast<std::uint32_t>(c));
        }
        break;
    case op::kPutOutput: {
        // The channel number takes bytes 0 to 3, the value bytes 4 to 11. It is copied bit for bit
        // and no range is checked, so kGetOutput returns exactly what was written.
        const std::uint64_t bits = get64(payload.data() + 4);
        std::memcpy(&card.resistance, &bits, sizeof bits);
        put32(v, 0);
        break;
    }
    case op::kGetOutput: {
        std::uint64_t bits;
        std::memcpy(&bits, &card.resistance, sizeof bits);
        put32(v, 0);
        put64(v, bits);
        break;
    }
    case op::kPutEnabled:
        card.enabled = payload[4];
        put32(v, 0);
        break;
    case op::kGetEnabled:
        put32(v, 0);
        v.push_back(card.enabled);
        break;
    case op::kGetOverVoltage:
        put32(v, 0);
        v.push_back(card.overVoltage);
        break;
    case op::kGetOverCurrent:
        put32(v, 0);
        v.push_back(card.overCurrent);
        break;
    case op::kPutBackplaneOutput:
        // Read from byte 0, as no channel number comes first; the switch mode below has one and
        // starts at byte 4.
        card.backplaneOutput = static_cast<std::int32_t>(get32(payload.data()));
        put32(v, 0);
        break;
    case op::kGetBackplaneOutput:
        put32(v, 0);
        put32(v, static_cast<std::uint32_t>(card.backplaneOutput));
        break;
    case op::kPutOutputSource:
        card.outputSource = static_cast<std::int32_t>(get32(payload.data()));
        put32(v, 0);
        break;
    case op::kGetOutputSource:
        put32(v, 0);
        put32(v, static_cast<std::uint32_t>(card.outputSource));
        break;
    case op::kPutSwitchMode:
        card.switchMode = static_cast<std::int32_t>(get32(payload.data() + 4));
        put32(v, 0);
        break;
    case op::kGetSwitchMode:
        put32(v, 0);
        put32(v, static_cast<std::uint32_t>(card.switchMode));
        break;
    default:
        put32(v, static_cast<std::uint32_t>(kStatusNotSupported));
        break;
    }
    return;
}

// The port is fixed, so chassis running side by side are told apart by address: each try draws a
// random one from the 127 block, which is loopback throughout. Returns null when no try succeeds.
std::unique_ptr<ZkpChassis> startZkpChassisOnLoopback()
{
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<int> octet(1, 254);
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::string address = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
                                    std::to_string(octet(gen));
        auto chassis = std::make_unique<ZkpChassis>();
        const int err = chassis->start(address, zkwire::kDefaultPort);
        if (err == 0) {
            return chassis;
        }
        // Only a taken address is worth another draw; a different error would most likely come
        // back each time.
        if (err != EADDRINUSE) {
            return nullptr;
        }
    }
    return nullptr;
}

} // namespace sim
