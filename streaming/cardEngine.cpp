/*
 * Bounds the waits and writes of a card transport with poll(). An eventfd shares the poll set with
 * the transport's descriptor, so another thread can end a wait early. The write loop alternates
 * between waiting for room and one call of the supplied write function, and hands errors back as
 * errno values; only the creation of a wake-up throws.
 */
#include "streaming/cardEngine.h"

#include "streaming/streamExceptions.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

CardEngine::~CardEngine() = default;

namespace cardIO {

// Non-blocking, so that drain() returns at once when nothing was raised.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        throw LUMOStreamException(streamCodes::kInternalError,
                                  "no wake-up for the card reader (" + std::to_string(errno) + ")");
}

WakeSignal::~WakeSignal()
{
    ::close(fd_);
}

void WakeSignal::raise()
{
    const std::uint64_t one = 1;
    // A full counter already wakes; nothing else can fail here.
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::drain()
{
    std::uint64_t value = 0;
    // One read resets the counter to zero, so several raises are taken back together.
    [[maybe_unused]] ssize_t got = ::read(fd_, &value, sizeof value);
}

std::chrono::milliseconds ceil_ms(std::chrono::nanoseconds timeout)
{
    // 1 ns becomes 1 ms; rounded down it would be 0, and poll() would return without waiting.
    return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

Wait wait_for(int fd, short events, WakeSignal* wake, std::chrono::milliseconds timeout,
              int& error, bool keep_wake)
{
    pollfd fds[2] = {{fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
    const long long bound = timeout.count();
    // A negative time-out would make poll() wait forever, so it becomes 0; a large one is capped
    // at what an int holds.
    const int millis = bound > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bound < 0 ? 0 : bound);
    const int ready = ::poll(fds, wake ? 2 : 1, millis);
    if (ready < 0) {
        error = errno;
        return Wait::Failed;
    }
    if (ready == 0)
        return Wait::TimedOut;
    // Tested first, so the wake-up wins when the descriptor is ready too.
    if (wake && (fds[1].revents & POLLIN)) {
        if (!keep_wake)
            wake->drain();
        return Wait::Woken;
    }
    return Wait::Ready;
}

long socket_send(int fd, const char* data, std::size_t bytes)
{
    // A closed peer gives EPIPE instead of a SIGPIPE that could end the process, and a full buffer
    // gives EAGAIN instead of blocking.
    return static_cast<long>(::send(fd, data, bytes, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long file_write(int fd, const char* data, std::size_t bytes)
{
    return static_cast<long>(::write(fd, data, bytes));
}

unsigned write_within(int fd, const char* data, unsigned bytes, std::chrono::nanoseconds timeout,
                      WriteCall call, WakeSignal* closing, int& error)
{
    using clock = std::chrono::steady_clock;
    error = 0;
    const std::chrono::nanoseconds first_wait =
        timeout.count() <= 0 ? std::chrono::nanoseconds(std::chrono::seconds(1)) : timeout;
    int wait_error = 0;
    switch (wait_for(fd, POLLOUT, closing, ceil_ms(first_wait), wait_error, true)) {
    case Wait::TimedOut:
    case Wait::Woken:
        return 0;
    case Wait::Failed:
        // An interrupted wait still goes on to the first attempt.
        if (wait_error != EINTR) {
            error = wait_error;
            return 0;
        }
        break;
    default:
        break;
    }
    const clock::time_point start = clock::now();
    unsigned sent = 0;
    while (sent < bytes) {
        const long n = call(fd, data + sent, bytes - sent);
        if (n > 0) {
            sent += static_cast<unsigned>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno;
            break;
        }
        const std::chrono::nanoseconds elapsed = clock::now() - start;
        // With a zero time-out this holds after the first attempt, so 100 bytes of which 60 fit
        // return 60.
        if (sent == bytes || elapsed >= timeout)
            break;
        // Room for the rest, within what is left of the time-out.
        const Wait room = wait_for(fd, POLLOUT, closing, ceil_ms(timeout - elapsed), wait_error,
                                   true);
        if (room == Wait::TimedOut || room == Wait::Woken)
            break;
    }
    return sent;
}

} // namespace cardIO
