#pragma once

// The TCP transport of a card's data stream: the card listens at its
// "common/stream/port", opens every connection with the greeting
// "6200 stream\n" and then sends VITA-49 packets as big-endian words; the
// host sends packets back on the same connection.

#include "streaming/cardEngine.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

// How long each blocking step of a socket engine may take. A read waits at
// most one slice for data, so a reader that is told to stop notices even
// when nothing wakes it.
struct SocketEngineTimeouts
{
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds greeting{10000};
    std::chrono::milliseconds read_slice{kDefaultReadSlice};
};

class CardSocketEngine : public CardEngine
{
public:
    using Timeouts = SocketEngineTimeouts;

    // Connects and checks the greeting; its failures leave the constructor.
    // The host may be a bracketed IPv6 literal, with "%25" for its zone.
    CardSocketEngine(std::string host, int port, Timeouts timeouts = Timeouts());
    // Closes the connection.
    ~CardSocketEngine() override;
    CardSocketEngine(const CardSocketEngine&) = delete;
    CardSocketEngine& operator=(const CardSocketEngine&) = delete;

    // Exactly the 12 bytes "6200 stream\n", however they are split; what
    // follows them stays in the socket as stream data. 0x80044003 with an
    // empty message when they do not arrive within the greeting time-out,
    // 0x80044001 "connection failed to validate" when they differ or the
    // card closes first.
    void get_stream_greeting() override;
    // Resolves the host, connects to the first address that answers, sets
    // the socket options and checks the greeting.
    void open_connection() override;
    void close_connection() override;
    // Reconnects to the address that connected first (no new resolution).
    void reset_connection() override;
    // Wakes a read waiting for data.
    void abort_pending() override;
    // Whole words only; the bytes of an incomplete last word wait for the
    // next read. The card closing the connection, a reset or any other
    // failure of the socket closes the engine and raises 0x80044001
    // "connection lost".
    unsigned read(int* words, unsigned count) override;
    // 0x80044001 "Error writing to socket: <errno>" when the socket refuses
    // the data; the bytes written when the time-out or the engine's close
    // ends the write.
    unsigned write(char* data, unsigned bytes, std::chrono::nanoseconds timeout) override;
    bool is_connected() const override;

private:
    struct Peer;

    void close_connection_nolock();
    void set_socket_options();
    static bool is_fatal_stream_err(int errno_value);
    // A non-blocking socket to the peer, connected within the connect
    // time-out; -1 when it cannot be had.
    int connect_to(const Peer& address);
    // The connected socket: options set and greeting checked, or closed
    // again when either fails.
    void validate(int fd);
    // Closes the engine and raises "connection lost".
    [[noreturn]] void lose_connection();

    int sock = -1;
    std::unique_ptr<Peer> peer;
    std::string host;
    int port;
    std::atomic<bool> connected{false};
    // Held by open, close and reset for their whole run.
    std::mutex mutex;
    // Read and write hold it shared while they use `sock`; the socket is
    // closed only with it held exclusively.
    std::shared_mutex io;
    cardIO::WakeSignal wake;
    // Raised while the engine closes: ends the waits of every writer.
    cardIO::WakeSignal closing;
    // Touched only by the reader (and by close, with `io` held exclusively).
    cardIO::WordCarry carry;
    const Timeouts timeouts;
};
