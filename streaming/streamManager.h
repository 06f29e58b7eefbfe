#pragma once

#include "streaming/streamExceptions.h"

#include <atomic>

class ClientManager;
class ErrorManagerKR;

// The per-driver owner of the streaming machinery (card engines, reader
// threads, assembler, disk writer). A driver builds one at construction and
// destroys it with itself; the driver's own operations never start
// streaming. Worker threads report through the error manager's queues.
class StreamManager
{
public:
    // Idle: no card engine, no thread. The connection manager is not kept.
    StreamManager(ErrorManagerKR& error_manager, ClientManager* client_manager);
    // Stops any streaming and frees the card buffers, ignoring failures.
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // Process-wide settings of the libraries streaming uses.
    void init();

    // Later stream set-ups try a card's PCIe device before its socket.
    void set_pcie_preferred(bool preferred);

    // Samples are read unscaled from now on (stored with a full fence).
    void set_raw_data_flag(bool raw);

    // Set by the host or by a packet handler that meets a context packet
    // whose samples have no engineering units; read by the clients.
    std::atomic<bool> raw_data_flag{false};

private:
    [[maybe_unused]] ErrorManagerKR& error_manager;
    bool pcie_preferred = false;
};
