#pragma once

// Simulated ZKP chassis for tests and benchmarks: a TCP server on loopback
// whose units answer the card operations with per-card state, with faults
// that can be injected per opcode and unit and a log of every request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connections/zkp/wire.h"
#include "sim/servingThread.h"

namespace sim {

// State of one simulated card; a ZKP card has a single channel (number 0).
struct ZkpCardState {
    std::int32_t type = zkwire::kCardTypeTamber;
    double resistance = 0.0;
    std::uint8_t enabled = 0;
    std::int32_t switchMode = 0;
    std::uint8_t overCurrent = 0;
    std::uint8_t overVoltage = 0;
    std::uint8_t backplaneFailsafe = 0;
    std::int32_t overTemperature = 0;
    std::int32_t backplaneOutput = 0;
    std::int32_t outputSource = 0;
    std::string serial = "SN-0001";
    std::string model = "zk3850-5310";
    std::string odometerNames = "K1,K2,K3";
    std::vector<std::int32_t> odometerCounts = {0, 0, 0};
    std::int32_t selfTestResult = 0;
    std::string selfTestMessage = "Self test passed";
    bool open = false;
    int openCount = 0;
    int closeCount = 0;
    int resetCount = 0;
    int selfTestCount = 0;
};

enum class ZkpFaultKind {
    Status,             // the reply carries `status` as its first item
    NoPayload,          // reply header without payload frame (flags 0)
    ShortPayload,       // `amount` bytes cut from the end of the payload (0: keep the status only)
    LongPayload,        // `amount` extra bytes after the payload (0: 6 bytes)
    WrongSequence,      // the reply header's sequence is off by one
    WrongOpcode,        // the reply header carries another opcode
    WrongUnit,          // the reply frames carry unit `amount`
    BadMarker,          // instead of the reply, one frame header with a bad marker
    LengthBit15,        // instead of the reply, one frame header with length bit 15 set
    Delay,              // the reply goes out `amount` milliseconds late
    CloseMidFrame,      // half the reply payload (`amount` > 0: that many bytes of the reply,
                        // < 0: none), then the connection closes
    ArrayCountTooLarge, // the reply's array count claims `amount` (0: 1000) more elements than sent
    Flood,              // for `amount` milliseconds before the reply, as fast as the connection
                        // takes them, replies of another opcode (sequence running on)
    StatusShortPayload, // the reply carries `status` as its first item and is cut as by
                        // ShortPayload
};

struct ZkpFault {
    ZkpFaultKind kind = ZkpFaultKind::Status;
    std::optional<std::uint32_t> opcode; // request opcode it applies to; any when empty
    int unit = -1;                       // unit it applies to; any when negative
    bool once = true;                    // removed after its first use
    std::int32_t status = 0;
    int amount = 0;
};

struct ZkpRequest {
    int unit = 0;
    std::uint32_t opcode = 0;
    std::uint32_t frame = 0;  // the frame number the header's sequence field decodes to
    std::uint16_t flags = 0;
    std::vector<std::uint8_t> payload;
};

class ZkpChassis {
public:
    ZkpChassis();
    ~ZkpChassis();
    ZkpChassis(const ZkpChassis&) = delete;
    ZkpChassis& operator=(const ZkpChassis&) = delete;

    // Listens on address:port (port 0: any free port). 0, or the errno of the
    // failed bind or listen.
    int start(const std::string& address = "127.0.0.1", int port = 0);
    // Closes the listener and every connection; waits for the threads.
    void stop();

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // ZKP node address of a unit: "host port unit".
    std::string nodeAddress(int unit) const;

    void addCard(int slot, std::int32_t type = zkwire::kCardTypeTamber);
    void removeCard(int slot);
    ZkpCardState card(int slot) const;
    void updateCard(int slot, const std::function<void(ZkpCardState&)>& change);
    void setFirmwareRevision(const std::string& text);

    void injectFault(const ZkpFault& fault);
    void clearFaults();

    std::vector<ZkpRequest> requests() const;
    void clearRequests();
    // Connections accepted since start.
    int connectionCount() const { return connections_.load(); }
    // Connections whose sockets are still open: one the client has closed
    // is closed here a moment later, as the chassis sees the close.
    int openConnections() const;
    // Request headers whose sequence field did not match the frame count.
    int sequenceErrors() const { return sequenceErrors_.load(); }

private:
    struct Connection;
    struct Reply;

    void acceptLoop();
    void serve(int fd);
    bool handleRequest(int fd, Connection& conn, ZkpRequest& request, std::vector<std::uint8_t>& out);
    // Logs the request (it is moved into the log) and computes the reply.
    void answer(ZkpRequest& request, Reply& reply);
    std::optional<ZkpFault> takeFault(int unit, std::uint32_t opcode);
    bool sleepFor(int ms);

    std::string address_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread acceptThread_;
    // One per accepted connection; those whose connection has ended are
    // let go at the next accept, so a chassis that serves connections for
    // hours holds no more threads than it has connections.
    std::vector<std::unique_ptr<ServingThread>> workers_;
    std::vector<int> connectionFds_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> sequenceErrors_{0};

    mutable std::mutex mutex_;
    std::condition_variable stopSignal_;
    std::map<int, ZkpCardState> cards_;
    std::string firmwareRevision_ = "1.0.0";
    std::vector<ZkpFault> faults_;
    std::vector<ZkpRequest> requests_;
};

// Starts a chassis on port 7117 of a random loopback address 127.a.b.c, trying
// other addresses while the chosen one is in use. Null when none could be had.
std::unique_ptr<ZkpChassis> startZkpChassisOnLoopback();

} // namespace sim
