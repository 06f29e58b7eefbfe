#include "streaming/cardPCIeEngine.h"

#include "streaming/streamExceptions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

CardPCIeEngine::CardPCIeEngine(std::string path_, std::chrono::milliseconds read_slice_)
    : path(std::move(path_)), read_slice(read_slice_)
{
    init_engine();
    open_connection();
}

CardPCIeEngine::~CardPCIeEngine()
{
    try {
        close_connection();
    } catch (...) {
    }
    cleanup_engine();
}

void CardPCIeEngine::init_engine()
{
    fd = -1;
}

void CardPCIeEngine::cleanup_engine() {}

void CardPCIeEngine::open_file()
{
    // Never the controlling terminal of the host, never inherited by its
    // child processes.
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw LUMOCardIOException(streamCodes::kNetworkError, cardEngineText::kCannotConnect);
    // The path comes from the card: a stream device is a character device
    // (or a pipe), never one of the host's files, which the packets written
    // to the card would overwrite.
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))) {
        ::close(fd);
        fd = -1;
        throw LUMOCardIOException(streamCodes::kNetworkError, cardEngineText::kCannotConnect);
    }
}

void CardPCIeEngine::open_connection()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (connected.load())
        return;
    open_file();
    carry.clear();
    connected.store(true);
}

void CardPCIeEngine::cleanup_connection()
{
    // The reader and every writer leave their waits at once; the file goes
    // once none of them holds it.
    abort_pending();
    closing.raise();
    std::unique_lock<std::shared_mutex> exclusive(io);
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
    carry.clear();
    closing.drain();
}

void CardPCIeEngine::close_connection()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!connected.load())
        return;
    // Reads and writes that begin from now on return at once.
    connected.store(false);
    cleanup_connection();
}

void CardPCIeEngine::reset_connection()
{
    close_connection();
    open_connection();
}

void CardPCIeEngine::get_stream_greeting() {}

void CardPCIeEngine::abort_pending()
{
    wake.raise();
}

bool CardPCIeEngine::is_connected() const
{
    return connected.load();
}

unsigned CardPCIeEngine::read(int* words, unsigned count)
{
    bool lost = false;
    long result = 0;
    {
        std::shared_lock<std::shared_mutex> shared(io);
        if (!connected.load() || fd == -1)
            return 0;
        int error = 0;
        switch (cardIO::wait_for(fd, POLLIN, &wake, read_slice, error)) {
        case cardIO::Wait::Woken:
        case cardIO::Wait::TimedOut:
        case cardIO::Wait::Failed:
            return 0;
        case cardIO::Wait::Ready:
            result = carry.read(words, count, [this](unsigned char* buffer, std::size_t bytes) {
                const ssize_t n = ::read(fd, buffer, bytes);
                return n < 0 ? -1L : static_cast<long>(n == 0 ? -2 : n);
            });
            // -2: the device hung up; -1: the read failed.
            if (result == -2 ||
                (result == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                lost = true;
            break;
        }
    }
    if (lost) {
        close_connection();
        throw LUMOCardIOException(streamCodes::kNetworkError, cardEngineText::kConnectionLost);
    }
    return result < 0 ? 0u : static_cast<unsigned>(result);
}

unsigned CardPCIeEngine::write(char* data, unsigned bytes, std::chrono::nanoseconds timeout)
{
    std::shared_lock<std::shared_mutex> shared(io);
    if (!connected.load() || fd == -1)
        return 0;
    int error = 0;
    return cardIO::write_within(fd, data, bytes, timeout, cardIO::file_write, &closing, error);
}
