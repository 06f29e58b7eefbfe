#pragma once

// The device-file transport of a card's data stream: a card in the same
// chassis delivers its stream through the device file named by its
// "common/stream/pxifile"; the host writes packets to the same file. There
// is no greeting.
//
// A reader blocked on the device is woken through an eventfd in its poll
// set: no signal handler is installed (a process-wide handler would replace
// the host's own), and only the reader is woken, whoever asks.

#include "streaming/cardEngine.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

class CardPCIeEngine : public CardEngine
{
public:
    // Opens the device file; 0x80044001 "unable to connect to device" when
    // it does not open or is neither a character device nor a pipe. A read
    // waits at most `read_slice` for data.
    explicit CardPCIeEngine(std::string path,
                            std::chrono::milliseconds read_slice = kDefaultReadSlice);
    ~CardPCIeEngine() override;
    CardPCIeEngine(const CardPCIeEngine&) = delete;
    CardPCIeEngine& operator=(const CardPCIeEngine&) = delete;

    void get_stream_greeting() override;
    void open_connection() override;
    void close_connection() override;
    void reset_connection() override;
    // Wakes the reader waiting for data at once.
    void abort_pending() override;
    // Whole words only; the bytes of an incomplete last word wait for the
    // next read. 0 when no data came within the slice or the reader was
    // woken. A device that fails or hangs up closes the engine and raises
    // 0x80044001 "connection lost": the reader ends instead of asking a dead
    // device again and again.
    unsigned read(int* words, unsigned count) override;
    // The bytes written within the time-out (a zero time-out waits up to
    // 1 s for room); 0 on a closed engine or a failed write. Closing the
    // engine ends a write waiting for room at once, with the bytes it wrote.
    unsigned write(char* data, unsigned bytes, std::chrono::nanoseconds timeout) override;
    bool is_connected() const override;

private:
    void init_engine();
    void open_file();
    void cleanup_connection();
    void cleanup_engine();

    std::string path;
    std::atomic<bool> connected{false};
    // Held by open and close.
    std::mutex mutex;
    int fd = -1;
    // Read and write hold it shared while they use `fd`; the file is closed
    // only with it held exclusively.
    std::shared_mutex io;
    cardIO::WakeSignal wake;
    // Raised while the engine closes: ends the waits of every writer.
    cardIO::WakeSignal closing;
    // Touched only by the reader (and by close, with `io` held exclusively).
    cardIO::WordCarry carry;
    const std::chrono::milliseconds read_slice;
};
