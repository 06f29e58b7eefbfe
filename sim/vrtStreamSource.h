#pragma once

// The data stream of a simulated card: VITA-49 packets from the shared
// encoder, served over TCP on the loopback interface (greeting
// "6200 stream\n" first) and, when asked, through a device file: a raw-mode
// pseudo-terminal whose other end is linked where the card's
// "common/stream/pxifile" points. Every connection (and the device) gets
// the same stream: round after round one data packet per channel, each
// behind the IF context packet (with the sample rate) it is read by, at a
// configured rate and count. What the host writes back is recorded.
//
// Faults for tests: the greeting split over two sends, the greeting and
// the first packets in one send, a wrong greeting or none, the connection
// reset after some packets (between two packets or inside one), a stall
// (nothing sent, nothing read), a packet whose header gives a wrong size,
// the device going away.
//
// Depends on nothing of the library, so the library is tested against an
// independent writer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/servingThread.h"

namespace sim {

enum class StreamKind
{
    Digitizer,   // IF data of 32-bit integer samples with time stamps
    Dio,         // the same on the card's digital-IO stream ids
    Tachometer,  // timestamp data: (value, nanoseconds) pairs
};

struct StreamSourceConfig
{
    StreamKind kind = StreamKind::Digitizer;
    unsigned chassis = 1;
    unsigned slot = 1;
    std::vector<unsigned> channels = {0};
    // Samples (pairs for a tachometer) per data packet.
    unsigned samples_per_packet = 64;
    // In the context packets; the time stamps advance by it.
    double sample_rate = 1000.0;
    // Data packets per second over all channels; 0: as fast as the
    // connection takes them.
    double packets_per_second = 200.0;
    // Data packets per connection, then silence; 0: no end.
    std::uint64_t packet_count = 0;
};

enum class GreetingMode
{
    Whole,           // one send of its own
    Split,           // two sends some milliseconds apart
    JoinedWithData,  // one send with the first round of packets
    None,            // never sent
};

struct StreamFaults
{
    std::string greeting = "6200 stream\n";
    GreetingMode greeting_mode = GreetingMode::Whole;
    // After that many data packets of a connection: reset it (0: never).
    std::uint64_t reset_after = 0;
    // With reset_after: the reset comes inside the next packet, its data
    // packet cut short in the middle of a word.
    bool reset_mid_packet = false;
    // After that many data packets: send nothing more and read nothing
    // more, the connection left open (0: never).
    std::uint64_t stall_after = 0;
    // After that many data packets: the next one goes out with the size
    // field of its first header (its context packet's) set to corrupt_size,
    // then the stream goes on as before (0: never).
    std::uint64_t corrupt_after = 0;
    std::uint16_t corrupt_size = 0;
};

// The stream ids of the configured channels.
std::vector<std::uint32_t> stream_ids(const StreamSourceConfig& config);
// Sample `index` of the data packet of `round` (from 0) on `channel`: a
// sine at half full scale (a digitizer sample is this integer over 2^24, a
// DIO sample the integer itself).
std::int32_t stream_sample(std::uint64_t round, unsigned channel, unsigned index);
// The time stamp of a round: integer seconds and picoseconds.
void stream_time(const StreamSourceConfig& config, std::uint64_t round, std::uint32_t& seconds,
                 std::uint64_t& picoseconds);

class StreamSource
{
public:
    explicit StreamSource(StreamSourceConfig config = StreamSourceConfig());
    // Stops serving.
    ~StreamSource();
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    const StreamSourceConfig& config() const { return config_; }

    // Faults and the gate apply to connections that start afterwards.
    void set_faults(const StreamFaults& faults);
    // The source sends only while sending() is true (a card sends while
    // its "common/stream/enable" is set); without a gate it always sends.
    void set_gate(std::function<bool()> sending);

    // Whether the card reads what the host writes (it does from the
    // start). A card that stops leaves the host's bytes in the connection
    // or the device until it reads again; it acts on every connection and
    // the device at once.
    void set_reading(bool reading);

    // Listens on 127.0.0.1 (port 0: any free port); returns the port. A
    // stopped source listens again, as a card that comes back.
    std::uint16_t listen(std::uint16_t port = 0);
    std::uint16_t port() const { return port_; }

    // The device: a raw-mode pseudo-terminal whose slave end is linked as
    // `link` (a path in a folder the caller removes afterwards).
    void open_device(const std::string& link);
    // The device goes away: its link is removed and its pseudo-terminal
    // closed, so a host reading it sees a hang-up. open_device may bring it
    // back.
    void close_device();

    // Ends every connection and the device; waits for all threads.
    void stop();

    // Connections accepted so far.
    std::size_t connections() const { return accepted_.load(); }
    // Connections still served, their sockets open: one the host has
    // closed ends a moment later, as the card sees the close.
    std::size_t serving() const { return serving_.load(); }
    // Data packets handed to the transport, over all connections.
    std::uint64_t packets_sent() const { return packets_sent_.load(); }
    // Times a connection found the gate shut with every packet it had taken
    // sent and counted: once this grows after the gate shut, a source that
    // serves one connection adds nothing to packets_sent() until the gate
    // opens again.
    std::uint64_t held_back() const { return held_back_.load(); }
    // Bytes the host wrote, in arrival order, over all connections.
    std::vector<std::uint8_t> received() const;
    // Waits until at least `bytes` bytes were received; false at the
    // time-out.
    bool wait_for_received(std::size_t bytes, std::chrono::milliseconds timeout) const;

private:
    struct Packet
    {
        std::size_t offset = 0;  // bytes into the cycle
        std::size_t bytes = 0;
        std::size_t seconds_word = 0;  // word index of the time stamp; 0: none
    };
    struct Session;

    void build_cycle();
    void accept_loop();
    void serve(Session& session);
    void record(const std::uint8_t* data, std::size_t bytes);
    bool sending_allowed();
    void start_session(int fd, bool device, int device_slave);

    const StreamSourceConfig config_;
    // Sixteen rounds of data packets (the packet counts' period); time
    // stamps are patched in per round as the packets go out.
    std::vector<std::uint32_t> cycle_;
    std::vector<Packet> packets_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    StreamFaults faults_;
    std::function<bool()> gate_;
    std::vector<std::uint8_t> received_;
    bool stopping_ = false;

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    int wake_fd_ = -1;
    std::thread acceptor_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::string device_link_;
    std::atomic<bool> reading_{true};
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> serving_{0};
    std::atomic<std::uint64_t> packets_sent_{0};
    std::atomic<std::uint64_t> held_back_{0};
};

} // namespace sim
