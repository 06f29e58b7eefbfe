#pragma once

// A card engine is the transport between the host and one card's data
// stream: it delivers the stream's raw 32-bit words into caller memory and
// carries packets from the host to the card. The card's IO manager owns its
// engine; the card reader thread reads from it while host threads write to
// it. Failures are LUMOCardIOException.
//
// What the engines share lives here too: the wake-up a blocked read listens
// to, the bytes of a word that a read returned only in part, and the write
// loop bounded by its time-out. Every wait is a poll() with a bound.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

// The texts of the network errors (0x80044001) both engines raise, and how
// long a read of either waits for data unless its maker says otherwise.
namespace cardEngineText {
constexpr const char* kCannotConnect = "unable to connect to device";
constexpr const char* kConnectionLost = "connection lost";
} // namespace cardEngineText
constexpr std::chrono::milliseconds kDefaultReadSlice{250};

class CardEngine
{
public:
    // Checks the stream's greeting (socket) or does nothing (device).
    virtual void get_stream_greeting() = 0;
    // Opens the transport.
    virtual void open_connection() = 0;
    // Closes the transport; nothing when it is closed.
    virtual void close_connection() = 0;
    // Closes and opens again.
    virtual void reset_connection() = 0;
    // Wakes the card reader blocked in `read`; a wake-up given while no read
    // waits ends the next read's wait at once.
    virtual void abort_pending() = 0;
    // Up to `count` whole words into `words`; 0 when none arrived within
    // the read's wait.
    virtual unsigned read(int* words, unsigned count) = 0;
    // Up to `bytes` bytes; the bytes written, 0 when none.
    virtual unsigned write(char* data, unsigned bytes, std::chrono::nanoseconds timeout) = 0;
    virtual bool is_connected() const = 0;
    virtual ~CardEngine();
};

namespace cardIO {

// An eventfd the reader's poll set holds beside its descriptor: raise()
// makes the next (or the current) wait end, drain() takes the wake-up back.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void raise();
    void drain();
    int fd() const { return fd_; }

private:
    int fd_;
};

enum class Wait
{
    Ready,     // the descriptor is ready (or reports an error or hang-up)
    Woken,     // the wake signal was raised (and is drained)
    TimedOut,
    Failed,    // poll itself failed; the errno is handed back
};

// Waits until fd reports any of `events` (or an error or hang-up), the
// wake signal (may be null) is raised, or the time-out passes. The wake-up
// is taken back unless `keep_wake`: a signal that stays raised ends every
// wait on it, however many threads wait.
Wait wait_for(int fd, short events, WakeSignal* wake, std::chrono::milliseconds timeout,
              int& error, bool keep_wake = false);

// The time-out in whole milliseconds, rounded up so that a short wait never
// becomes a busy one.
std::chrono::milliseconds ceil_ms(std::chrono::nanoseconds timeout);

// Stream words as the transport hands over bytes: a read that returns a
// number of bytes that is not a multiple of 4 keeps the bytes of the last,
// incomplete word for the next read, so the word stream never slips.
class WordCarry
{
public:
    // Receives into `words` (count words of room) through receive(buffer,
    // bytes), which returns the bytes received, or a negative value when
    // nothing was; the kept bytes are put in front. Returns the whole words
    // now in `words`, or the negative result of receive.
    template <typename Receive>
    long read(int* words, unsigned count, Receive&& receive)
    {
        if (count == 0)
            return 0;
        unsigned char* out = reinterpret_cast<unsigned char*>(words);
        const std::size_t room = static_cast<std::size_t>(count) * 4u;
        for (unsigned i = 0; i < kept_; ++i)
            out[i] = bytes_[i];
        const long got = receive(out + kept_, room - kept_);
        if (got < 0)
            return got;
        const std::size_t total = kept_ + static_cast<std::size_t>(got);
        const std::size_t whole = total / 4u;
        kept_ = static_cast<unsigned>(total % 4u);
        for (unsigned i = 0; i < kept_; ++i)
            bytes_[i] = out[whole * 4u + i];
        return static_cast<long>(whole);
    }
    void clear() { kept_ = 0; }
    unsigned kept() const { return kept_; }

private:
    unsigned char bytes_[3] = {0, 0, 0};
    unsigned kept_ = 0;
};

// One write call on a descriptor: what send() or write() return.
using WriteCall = long (*)(int fd, const char* data, std::size_t bytes);
long socket_send(int fd, const char* data, std::size_t bytes);
long file_write(int fd, const char* data, std::size_t bytes);

// Writes data to fd within the time-out: waits for room (a zero time-out
// waits up to 1 s for it and then makes one attempt), writes what fits and
// waits again for the rest until the time-out has passed. `closing` (may be
// null) ends the write at once while it is raised: the engine is being
// closed under it. Returns the bytes written; `error` receives the errno of
// a failed write or wait (0 when none), after which nothing more is tried.
unsigned write_within(int fd, const char* data, unsigned bytes, std::chrono::nanoseconds timeout,
                      WriteCall call, WakeSignal* closing, int& error);

} // namespace cardIO
