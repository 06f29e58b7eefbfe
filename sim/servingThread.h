#pragma once

// The thread that serves one connection of a simulated server. It runs
// detached, and `wait` blocks until its body has returned, as a join
// would. The servers let a connection's thread go only at their next
// accept or when they stop; a host that ends without stopping its
// simulated chassis (the exiting-host tests do) would otherwise leave the
// threads of connections that closed since unjoined, which
// ThreadSanitizer reports at exit as leaked.
//
// The body must not touch what it was started for once it returns: after
// `wait` the owner may go. The thread itself touches only a state of its
// own, which it shares with this object.
//
// `wait` also waits, briefly, for the thread itself to be gone: a process
// that ends right after its server stopped would otherwise end while the
// thread still frees its own memory, which a leak checker reports.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace sim {

class ServingThread
{
public:
    ServingThread() = default;
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;
    // As a std::thread must be joined before it goes.
    ~ServingThread() { wait(); }

    // Runs `body` on a new thread, named `name` (at most 15 characters)
    // from its start when one is given. Once per object.
    template <class Body>
    void start(Body body, const char* name = nullptr)
    {
        auto shared = std::make_shared<State>();
        std::thread thread([shared, body = std::move(body)]() mutable {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->task = static_cast<pid_t>(::syscall(SYS_gettid));
            }
            {
                // What the body holds goes with it, before the owner can
                // learn that it has ended.
                Body run = std::move(body);
                run();
            }
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->finished = true;
            shared->ended.notify_all();
        });
        // Named before it is let go: a detached thread's handle is not
        // ours to use once it may have ended.
        if (name)
            pthread_setname_np(thread.native_handle(), name);
        thread.detach();
        // Only a thread that started is waited for.
        state = std::move(shared);
    }

    // True once the body has returned (or when nothing was started).
    bool finished() const
    {
        if (!state)
            return true;
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->finished;
    }

    // Blocks until the body has returned, then until the thread has ended
    // (at most a second more).
    void wait()
    {
        if (!state)
            return;
        pid_t task = 0;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->ended.wait(lock, [this] { return state->finished; });
            task = state->task;
        }
        const std::string entry = "/proc/self/task/" + std::to_string(task);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (task != 0 && ::access(entry.c_str(), F_OK) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool finished = false;
        pid_t task = 0;  // the thread's id in the system, once it runs
    };
    std::shared_ptr<State> state;
};

} // namespace sim
