#pragma once

// A host program's periodic signal: a handler installed without SA_RESTART
// (a watchdog or GUI tick, a child's end, a user signal), so that blocking
// calls it interrupts fail with EINTR instead of going on.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace hostSignals {

// A host's periodic tick: a handler installed without SA_RESTART and a
// process timer that fires every `period`, so that any thread of the
// library may be interrupted in any blocking call. Made before the test's
// own helpers (simulated cards) start their threads, which inherit the
// signal blocked; start() then lets this thread and every thread started
// after it take the signal. Everything is restored at the end.
class Tick
{
public:
    explicit Tick(int signal) : signal_(signal)
    {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_);
        pthread_sigmask(SIG_BLOCK, &only, &savedMask_);
    }

    // Installs the handler, unblocks the signal and starts the timer.
    void start(std::chrono::microseconds period)
    {
        struct sigaction action{};
        action.sa_handler = &Tick::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(signal_, &action, &savedAction_);
        installed_ = true;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);

        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = signal_;
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0)
            throw std::runtime_error("no timer");
        timerMade_ = true;
        itimerspec every{};
        every.it_interval.tv_nsec = static_cast<long>(period.count()) * 1000;
        every.it_value = every.it_interval;
        timer_settime(timer_, 0, &every, nullptr);
    }

    ~Tick()
    {
        if (timerMade_)
            timer_delete(timer_);
        if (installed_) {
            // A signal still pending must not meet the default action.
            signal(signal_, SIG_IGN);
            sigaction(signal_, &savedAction_, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    }

    static std::uint64_t ticks() { return ticks_.load(); }

private:
    static void onSignal(int) { ticks_.fetch_add(1, std::memory_order_relaxed); }

    int signal_;
    sigset_t savedMask_{};
    struct sigaction savedAction_{};
    bool installed_ = false;
    bool timerMade_ = false;
    timer_t timer_{};
    static inline std::atomic<std::uint64_t> ticks_{0};
};

} // namespace hostSignals
