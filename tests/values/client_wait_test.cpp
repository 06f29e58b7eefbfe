// How a batch waits: signals, signal masks and high descriptor numbers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/httpChassis.h"
#include "values/client.h"

namespace {

using pilk::Client;
using pilk::Object;

std::atomic<int> interruptions{0};
std::atomic<bool> blockedSignalRan{false};

void countInterruption(int) {
    ++interruptions;
}

void noteBlockedSignal(int) {
    blockedSignalRan = true;
}

class WaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        chassis.start();
        chassis.setParam("c", "slow", Object(42));
        sim::HttpFault slow;
        slow.delayMs = 300;
        chassis.setFault("c", "slow", slow);
        slowUrl = chassis.cardPath("c") + "slow";
    }

    sim::HttpChassis chassis;
    Client client;
    std::string slowUrl;
};

TEST_F(WaitTest, InterruptedWaitResumesInsteadOfFailing) {
    interruptions = 0;  // counts this run's signals only, also when repeated
    struct sigaction action {};
    action.sa_handler = countInterruption;  // no SA_RESTART: waits see EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    Object target;
    EXPECT_NO_THROW(client.get(slowUrl, target));
    done = true;
    interrupter.join();
    EXPECT_EQ(target, Object(42));
    EXPECT_GT(interruptions.load(), 3);
}

TEST_F(WaitTest, CallersSignalMaskIsKept) {
    blockedSignalRan = false;  // a repeated run starts from a signal not yet seen
    struct sigaction action {};
    action.sa_handler = noteBlockedSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, nullptr), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

    pthread_t self = pthread_self();
    std::thread sender([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        pthread_kill(self, SIGUSR2);
    });
    Object target;
    EXPECT_NO_THROW(client.get(slowUrl, target));
    sender.join();
    // The signal the caller blocked stayed pending through the whole wait.
    EXPECT_FALSE(blockedSignalRan.load());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_TRUE(blockedSignalRan.load());
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(WaitTest, HighDescriptorNumbersStillWaitWithoutSpinning) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = limit;
    raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Occupy every descriptor below 1100, so the transfer's socket lands
    // above what a select() descriptor set can hold.
    std::vector<int> fillers;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        if (fd >= 1100) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }

    Object target;
    double before = threadCpuSeconds();
    EXPECT_NO_THROW(client.get(slowUrl, target));
    double spent = threadCpuSeconds() - before;
    for (int fd : fillers)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(target, Object(42));
    // A busy loop would burn most of the 300 ms reply delay.
    EXPECT_LT(spent, 0.1);
}

}  // namespace
