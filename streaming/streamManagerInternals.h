#pragma once

// What the stream manager keeps out of its host-facing header: the cards,
// their reader threads, the assembler manager and the disk writer.

#include "streaming/HDFDiskManager.h"
#include "streaming/cardIOManager.h"
#include "streaming/packetAssembler.h"
#include "streaming/streamManager.h"

#include <boost/thread/thread.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

struct StreamManager::Impl
{
    explicit Impl(ErrorManagerKR& error_manager)
        : disk_manager(&error_manager), assembler_manager(&disk_manager)
    {
    }
    // Ends every reader thread still listed: a thread object destroyed
    // while its thread runs would end the process.
    ~Impl();

    // A card reader thread and the card it reads. The thread's body holds
    // the card too, so a reader that is not waited for (a stop asked from
    // the reader itself) never outlives its card.
    struct ReaderThread
    {
        std::shared_ptr<CardIOManager> card;
        std::thread thread;
        // Set as the body returns: a reader that a failure ended.
        std::shared_ptr<std::atomic<bool>> finished;
    };

    // The cards in the order they were set up. Guarded by cards_mutex:
    // writes to cards may come from other host threads than the one that
    // sets cards up.
    std::vector<std::shared_ptr<CardIOManager>> cards;
    std::mutex cards_mutex;
    // The running reader threads in start order, at most one per card.
    // Guarded by threads_mutex, which is never held while a thread is
    // waited for (except one that has already finished).
    std::deque<ReaderThread> card_threads;
    std::mutex threads_mutex;

    // The HDF5 disk writer: the assembler manager hands it every data packet
    // after the clients.
    HDFDiskManager disk_manager;
    // Its writer thread while disk streaming is on, else null; replaced by
    // exchange, so exactly one party owns (and joins) a writer thread.
    std::atomic<boost::thread*> disk_thread{nullptr};

    AssemblerManager assembler_manager;
    bool pcie_preferred = false;
    bool running = false;

    std::vector<std::shared_ptr<CardIOManager>> card_list()
    {
        std::lock_guard<std::mutex> lock(cards_mutex);
        return cards;
    }

    // Every enabled or optional stream of the card. Once a card's reader
    // has stopped, the packets of its old connection that wait in the
    // assemblers must not be joined with those of its new one: each of its
    // streams' queues is emptied, not only a stream the host named.
    std::set<stream_id_t> card_streams(int card_id);
};

// Test access to a stream manager's insides.
struct StreamManagerAccess
{
    using Impl = StreamManager::Impl;
    using ReaderThread = StreamManager::Impl::ReaderThread;
    static Impl& impl(StreamManager& manager) { return *manager.impl; }
};
