#pragma once

// What a process holds, counted for the tests of many lives and cycles:
// open descriptors, threads and DDS entities, the memory held
// (processFigures.h), and waits for what something closing in the
// background is still bringing down.

#include "processFigures.h"

#include <dds/dds.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace proccount {

using processFigures::InjectedLeak;
using processFigures::Memory;
using processFigures::memoryInUse;
using processFigures::memorySteady;

// How long a count may take to settle (threads ending, a peer closing its
// side) before the test gives up: generous for a loaded two-core machine;
// the waits return as soon as the count has settled.
constexpr std::chrono::milliseconds kSettleBound{10000};

// The entries of a /proc/self folder.
inline int entriesOf(const char* folder)
{
    int count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

inline int openDescriptors() { return entriesOf("/proc/self/fd"); }
inline int threads() { return entriesOf("/proc/self/task"); }

// Every entity below `entity`, contained ones included.
inline int ddsEntitiesUnder(dds_entity_t entity)
{
    const dds_return_t n = dds_get_children(entity, nullptr, 0);
    if (n <= 0)
        return 0;
    std::vector<dds_entity_t> children(static_cast<std::size_t>(n));
    const dds_return_t got = dds_get_children(entity, children.data(), children.size());
    int count = 0;
    for (dds_return_t i = 0; i < got && i < n; ++i)
        count += 1 + ddsEntitiesUnder(children[static_cast<std::size_t>(i)]);
    return count;
}

// Every DDS entity of the process: its domains and all they contain (0
// when Cyclone holds none, or is not running at all).
inline int ddsEntities() { return ddsEntitiesUnder(DDS_CYCLONEDDS_HANDLE); }

// Until `done` holds or the bound passes; whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kSettleBound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The count, once it has come down to `expected` or the bound has passed:
// peers close their side of a connection, and libraries end their threads,
// a moment after the call that let them go.
inline int settled(const std::function<int()>& count, int expected,
                   std::chrono::milliseconds bound = kSettleBound)
{
    int now = count();
    eventually([&] { return (now = count()) <= expected; }, bound);
    return now;
}

// Starts, and lets end, one thread. A sanitizer's runtime may start a
// thread of its own with the process's first one and keep it to the end
// (ThreadSanitizer does): a count taken before the driver has made a
// thread counts that one too once this has run, so it is not taken for a
// thread the driver left behind.
inline void startRuntimeThreads()
{
    std::atomic<pid_t> task{0};
    std::thread([&task] { task = ::gettid(); }).join();
    // Gone from /proc a moment after the join.
    const std::string entry = "/proc/self/task/" + std::to_string(task.load());
    eventually([&] { return ::access(entry.c_str(), F_OK) != 0; });
}

} // namespace proccount
