#include "sim/vrtStreamSource.h"

#include "sim/loopbackListener.h"
#include "sim/vrtEncoder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr unsigned kRounds = 16;  // the packet counts' period
constexpr std::uint32_t kOui = 0x00ABCDEF;
// What the device holds at most before its reader takes it: whole packets
// only, so a reader that closes and opens the device again starts at a
// packet.
constexpr std::size_t kDeviceChunk = 2048;

std::uint32_t sid(const StreamSourceConfig& c, unsigned channel)
{
    return stream_id(c.chassis, c.slot, channel, 0, c.kind == StreamKind::Dio);
}

void sendAllBlocking(int fd, const char* data, std::size_t bytes)
{
    while (bytes > 0) {
        const ssize_t n = ::send(fd, data, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        bytes -= static_cast<std::size_t>(n);
    }
}

} // namespace

std::vector<std::uint32_t> stream_ids(const StreamSourceConfig& config)
{
    std::vector<std::uint32_t> ids;
    for (unsigned c : config.channels)
        ids.push_back(sid(config, c));
    return ids;
}

std::int32_t stream_sample(std::uint64_t round, unsigned channel, unsigned index)
{
    // A sine of 32 samples per period at half full scale, a quarter period
    // further per channel and moving on from round to round.
    constexpr double kPi = 3.14159265358979323846;
    const double phase = 2 * kPi * (index + 7.0 * static_cast<double>(round % kRounds)) / 32 +
                         channel * kPi / 2;
    return static_cast<std::int32_t>(std::lround(0.5 * 16777216.0 * std::sin(phase)));
}

void stream_time(const StreamSourceConfig& config, std::uint64_t round, std::uint32_t& seconds,
                 std::uint64_t& picoseconds)
{
    const double t = static_cast<double>(round) * config.samples_per_packet / config.sample_rate;
    const double whole = std::floor(t);
    seconds = static_cast<std::uint32_t>(whole);
    picoseconds = static_cast<std::uint64_t>(std::llround((t - whole) * 1e12));
    if (picoseconds >= 1000000000000ULL)
        picoseconds = 999999999999ULL;
}

// One connection (or the device) and what it has sent.
struct StreamSource::Session
{
    int fd = -1;
    bool device = false;
    int device_slave = -1;  // the source's own hold on the device's slave end
    std::atomic<bool> closing{false};
    ServingThread thread;

    // Waits for serve() to return (ask it first: stopping_ or closing) and
    // closes what the session holds.
    void end()
    {
        thread.wait();
        if (fd >= 0)
            ::close(fd);
        if (device_slave >= 0)
            ::close(device_slave);
        fd = device_slave = -1;
    }
};

StreamSource::StreamSource(StreamSourceConfig config) : config_(std::move(config))
{
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0)
        throw std::runtime_error("sim: no eventfd");
    build_cycle();
}

StreamSource::~StreamSource()
{
    stop();
    ::close(wake_fd_);
}

void StreamSource::build_cycle()
{
    for (unsigned round = 0; round < kRounds; ++round) {
        for (unsigned c : config_.channels) {
            Packet packet;
            packet.offset = cycle_.size() * 4;
            // Every data packet comes with the context packet it is read by.
            VrtIfContext context;
            context.sample_rate = static_cast<std::int64_t>(config_.sample_rate * 1048576.0);
            VrtPacketFields described;
            described.type = 4;
            // IF measurement info: the class a card's context packet carries,
            // so that a stream file has a table for it.
            described.class_id = VrtClassId{kOui, 1, 2};
            described.stream_id = sid(config_, c);
            described.count = round;
            described.body = context.words();
            append_wire(cycle_, described);

            VrtPacketFields fields;
            fields.stream_id = sid(config_, c);
            fields.count = round;
            if (config_.kind == StreamKind::Tachometer) {
                fields.type = 3;
                fields.class_id = VrtClassId{kOui, 7, 10};
                std::vector<std::pair<std::int32_t, std::uint32_t>> pairs;
                for (unsigned i = 0; i < config_.samples_per_packet; ++i)
                    pairs.emplace_back(static_cast<std::int32_t>(round + c + 1),
                                       (round * config_.samples_per_packet + i) * 1000u);
                fields.body = timestamp_pairs(pairs);
            } else {
                fields.type = 1;
                fields.class_id = VrtClassId{kOui, 1, 1};
                fields.tsi = 1;
                fields.tsf = 2;
                std::vector<std::int32_t> samples;
                for (unsigned i = 0; i < config_.samples_per_packet; ++i)
                    samples.push_back(stream_sample(round, c, i));
                fields.body = int_samples(samples);
                // Header, stream id, two class words, then the time stamp.
                packet.seconds_word = cycle_.size() + 4;
            }
            append_wire(cycle_, fields);
            packet.bytes = cycle_.size() * 4 - packet.offset;
            packets_.push_back(packet);
        }
    }
}

void StreamSource::set_faults(const StreamFaults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
}

void StreamSource::set_gate(std::function<bool()> sending)
{
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = std::move(sending);
}

bool StreamSource::sending_allowed()
{
    std::function<bool()> gate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate = gate_;
    }
    return !gate || gate();
}

std::uint16_t StreamSource::listen(std::uint16_t port)
{
    if (listen_fd_ >= 0)
        return port_;
    {
        // A stopped card that comes back (on its old port, for instance).
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
            stopping_ = false;
        }
    }
    listen_fd_ = listenOnLoopback(port, 16, SOCK_CLOEXEC | SOCK_NONBLOCK, port_);
    acceptor_ = std::thread(&StreamSource::accept_loop, this);
    // Named at once, not only once it runs: a test counting the library's
    // threads right after the source started leaves it out.
    pthread_setname_np(acceptor_.native_handle(), "sim-stream");
    return port_;
}

void StreamSource::set_reading(bool reading)
{
    reading_.store(reading);
}

void StreamSource::open_device(const std::string& link)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        if (master >= 0)
            ::close(master);
        throw std::runtime_error("sim: no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        throw std::runtime_error("sim: no pseudo-terminal name");
    }
    // Raw: every byte passes unchanged, nothing is echoed. The source keeps
    // the slave end open, so the settings and the data stay while the host
    // closes and opens the device.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings{};
    if (slave < 0 || ::tcgetattr(slave, &settings) != 0) {
        if (slave >= 0)
            ::close(slave);
        ::close(master);
        throw std::runtime_error("sim: cannot open the pseudo-terminal");
    }
    ::cfmakeraw(&settings);
    ::tcsetattr(slave, TCSANOW, &settings);
    ::unlink(link.c_str());
    if (::symlink(name, link.c_str()) != 0) {
        ::close(slave);
        ::close(master);
        throw std::runtime_error("sim: cannot link the device as " + link);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_link_ = link;
    }
    start_session(master, true, slave);
}

void StreamSource::close_device()
{
    std::vector<std::unique_ptr<Session>> devices;
    std::string link;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if ((*it)->device) {
                devices.push_back(std::move(*it));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        link.swap(device_link_);
    }
    if (!link.empty())
        ::unlink(link.c_str());
    for (auto& session : devices) {
        session->closing.store(true);
        session->end();
    }
}

void StreamSource::start_session(int fd, bool device, int device_slave)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Connections the host has closed go first: a source that serves
    // connection after connection keeps no thread or descriptor per
    // connection it served.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!(*it)->thread.finished()) {
            ++it;
            continue;
        }
        (*it)->end();
        it = sessions_.erase(it);
    }
    sessions_.push_back(std::make_unique<Session>());
    Session* session = sessions_.back().get();
    session->fd = fd;
    session->device = device;
    session->device_slave = device_slave;
    if (!device)
        ++serving_;
    // Named at once, not only once it runs: a test counting the library's
    // threads right after a connection or the device opened leaves it out.
    session->thread.start(
        [this, session] {
            serve(*session);
            // A connection that has ended lets its socket go at once, as a
            // card does; the thread itself is let go later. The device stays
            // until it is closed.
            if (!session->device) {
                if (session->fd >= 0)
                    ::close(session->fd);
                session->fd = -1;
                --serving_;
            }
        },
        "sim-stream");
}

void StreamSource::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    changed_.notify_all();
    if (acceptor_.joinable())
        acceptor_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    std::vector<std::unique_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions.swap(sessions_);
    }
    for (auto& session : sessions)
        session->end();
}

void StreamSource::accept_loop()
{
    // Named, so that a test counting the library's threads leaves it out.
    pthread_setname_np(pthread_self(), "sim-stream");
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        start_session(fd, false, -1);
    }
}

void StreamSource::record(const std::uint8_t* data, std::size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.insert(received_.end(), data, data + bytes);
    }
    changed_.notify_all();
}

std::vector<std::uint8_t> StreamSource::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool StreamSource::wait_for_received(std::size_t bytes, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= bytes; });
}

void StreamSource::serve(Session& session)
{
    pthread_setname_np(pthread_self(), "sim-stream");
    using clock = std::chrono::steady_clock;
    StreamFaults faults;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults = faults_;
    }
    const int fd = session.fd;
    // This connection's own copy: its time stamps are patched in place.
    std::vector<std::uint32_t> cycle = cycle_;
    const std::size_t perCycle = packets_.size();
    const std::uint64_t limit = config_.packet_count;

    std::uint64_t next = 0;     // data packets taken into the bytes to send
    std::uint64_t counted = 0;  // of those, the ones known to be sent
    // The bytes to send, from `sent` on: the greeting (and what is joined
    // to it) in `own`, or a stretch of the cycle sent where it lies.
    std::string own;
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t sent = 0;
    bool stalled = false;
    bool cut = false;        // the packet cut by a reset mid-packet is out
    bool corrupted = false;  // the packet with the wrong size is out
    const char* const cycleBytes = reinterpret_cast<const char*>(cycle.data());

    // The data packets from `next` on, as many as `count` allows (they lie
    // one behind the other in the cycle), their time stamps patched in; the
    // bytes they take.
    const auto take = [&](std::uint64_t count) -> std::pair<std::size_t, std::size_t> {
        const std::size_t first = packets_[static_cast<std::size_t>(next % perCycle)].offset;
        std::size_t bytes = 0;
        while (count-- > 0) {
            const Packet& packet = packets_[static_cast<std::size_t>(next % perCycle)];
            const std::uint64_t round = next / config_.channels.size();
            if (packet.seconds_word != 0) {
                std::uint32_t seconds = 0;
                std::uint64_t picoseconds = 0;
                stream_time(config_, round, seconds, picoseconds);
                cycle[packet.seconds_word] = htonl(seconds);
                cycle[packet.seconds_word + 1] = htonl(static_cast<std::uint32_t>(picoseconds >> 32));
                cycle[packet.seconds_word + 2] = htonl(static_cast<std::uint32_t>(picoseconds));
            }
            bytes += packet.bytes;
            ++next;
        }
        return {first, bytes};
    };
    const auto sendOwn = [&] {
        data = own.data();
        size = own.size();
        sent = 0;
    };

    if (!session.device) {
        const std::string& greeting = faults.greeting;
        switch (faults.greeting_mode) {
        case GreetingMode::Whole:
            sendAllBlocking(fd, greeting.data(), greeting.size());
            break;
        case GreetingMode::Split: {
            const std::size_t half = greeting.size() / 2;
            sendAllBlocking(fd, greeting.data(), half);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            own = greeting.substr(half);
            sendOwn();
            break;
        }
        case GreetingMode::JoinedWithData: {
            own = greeting;
            const auto range = take(std::min<std::uint64_t>(
                config_.channels.size(), limit ? limit : config_.channels.size()));
            own.append(cycleBytes + range.first, range.second);
            sendOwn();
            break;
        }
        case GreetingMode::None:
            break;
        }
    }

    const clock::time_point start = clock::now();
    std::vector<std::uint8_t> incoming(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        if (session.closing.load())
            break;
        const bool flushed = sent == size;
        if (flushed) {
            data = nullptr;
            size = sent = 0;
            if (faults.reset_after != 0 && next >= faults.reset_after && !session.device &&
                faults.reset_mid_packet && !cut) {
                // The packet goes out but for its last word and a half; it
                // is not counted as sent. The host gets a moment to read
                // it before the reset.
                cut = true;
                const auto range = take(1);
                --next;
                own.assign(cycleBytes + range.first, range.second - 6);
                sendOwn();
                continue;
            }
            if (faults.reset_after != 0 && next >= faults.reset_after && !session.device) {
                if (cut)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                // An abortive close: the host sees the connection reset.
                linger hard{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(fd);
                session.fd = -1;
                break;
            }
            if (faults.stall_after != 0 && next >= faults.stall_after)
                stalled = true;
            if (faults.corrupt_after != 0 && next == faults.corrupt_after && !corrupted &&
                !stalled && faults.greeting_mode != GreetingMode::None && sending_allowed()) {
                corrupted = true;
                const auto range = take(1);
                own.assign(cycleBytes + range.first, range.second);
                // The size field: the low half of the big-endian header.
                own[2] = static_cast<char>(faults.corrupt_size >> 8);
                own[3] = static_cast<char>(faults.corrupt_size & 0xFF);
                sendOwn();
                continue;
            }
        }

        // What may be taken now. Only a connection that has sent and counted
        // all it took asks the gate, so one that finds it shut has nothing
        // more on its way: that is what held_back() tells a test.
        int wait_ms = 20;
        const bool ready = flushed && !stalled && faults.greeting_mode != GreetingMode::None;
        const bool open = ready && sending_allowed();
        if (ready && !open)
            ++held_back_;
        if (open) {
            std::uint64_t due = limit == 0 ? ~std::uint64_t(0) : limit;
            if (faults.reset_after != 0)
                due = std::min(due, faults.reset_after);
            if (faults.stall_after != 0)
                due = std::min(due, faults.stall_after);
            if (faults.corrupt_after != 0 && !corrupted)
                due = std::min(due, faults.corrupt_after);
            if (config_.packets_per_second > 0) {
                const double elapsed =
                    std::chrono::duration<double>(clock::now() - start).count();
                due = std::min<std::uint64_t>(
                    due, static_cast<std::uint64_t>(elapsed * config_.packets_per_second) + 1);
            }
            if (due > next) {
                // To the end of the cycle at most; the device only whole
                // packets into an empty queue.
                std::uint64_t count = std::min<std::uint64_t>(due - next, perCycle - next % perCycle);
                if (session.device) {
                    int queued = 0;
                    if (::ioctl(session.device_slave, FIONREAD, &queued) != 0 || queued > 0) {
                        count = 0;
                        wait_ms = 2;
                    } else {
                        std::size_t bytes = 0;
                        std::uint64_t fit = 0;
                        while (fit < count) {
                            bytes += packets_[(next + fit) % perCycle].bytes;
                            if (fit > 0 && bytes > kDeviceChunk)
                                break;
                            ++fit;
                        }
                        count = fit;
                    }
                }
                if (count > 0) {
                    const auto range = take(count);
                    data = cycleBytes + range.first;
                    size = range.second;
                    sent = 0;
                }
            } else if (config_.packets_per_second > 0) {
                const double at = (static_cast<double>(next)) / config_.packets_per_second;
                const double now = std::chrono::duration<double>(clock::now() - start).count();
                wait_ms = std::max(1, std::min(20, static_cast<int>((at - now) * 1000) + 1));
            }
        }

        const bool reading = !stalled && reading_.load();
        pollfd fds[2] = {{fd, 0, 0}, {wake_fd_, POLLIN, 0}};
        if (reading)
            fds[0].events |= POLLIN;
        if (sent < size)
            fds[0].events |= POLLOUT;
        if (::poll(fds, 2, fds[0].events & POLLOUT ? 20 : wait_ms) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            break;
        if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(fd, incoming.data(), incoming.size());
            if (n > 0)
                record(incoming.data(), static_cast<std::size_t>(n));
            else if (!session.device && (n == 0 || (errno != EAGAIN && errno != EINTR)))
                break;  // the host closed the connection
        } else if (!session.device && (fds[0].revents & (POLLHUP | POLLERR))) {
            break;  // the host reset the connection while nothing was read
        }
        if (fds[0].revents & POLLOUT) {
            const ssize_t n = session.device ? ::write(fd, data + sent, size - sent)
                                             : ::send(fd, data + sent, size - sent,
                                                      MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        if (sent == size) {
            packets_sent_ += next - counted;
            counted = next;
        }
    }
}

} // namespace sim
