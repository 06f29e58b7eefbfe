#pragma once

// Time keeping and reads of the ZKP socket layer that its sources share;
// not part of the library's C interface.

#include <time.h>

#include "connections/zkp/net.h"

#include <cstdint>

namespace zkdetail {

std::int64_t monotonicNs();
std::int64_t toNs(const struct timespec& t);
struct timespec fromNs(std::int64_t ns);

// A budget turned into a deadline on the monotonic clock, so that time spent
// while bytes trickle in counts as well as silent waits.
// The clock is first read when a wait needs it, so a call that never waits
// costs no clock reads.
class Deadline {
public:
    explicit Deadline(const struct timespec* budget);
    bool unlimited() const { return unlimited_; }
    bool expired();
    // Milliseconds to hand to poll(): -1 without limit, rounded up otherwise.
    int pollMs();
    // Nanoseconds left (starting the clock like pollMs); meaningless without
    // limit.
    std::int64_t leftNs();
    // Writes the time that is left back into the budget.
    void store(struct timespec* budget);

private:
    std::int64_t end();

    bool unlimited_;
    bool started_ = false;
    std::int64_t budget_ = 0;
    std::int64_t end_ = 0;
};

// Reads at least minLength and at most maxLength bytes within the budget;
// returns the count read (fewer than minLength when the budget ran out) or a
// negative code.
// With waitFirst the first read waits for the socket to be readable: right
// after a request went out the reply is not there yet, and a read that finds
// nothing would only add a call to the wait. On a blocking socket that wait
// is the read itself, bounded by the socket's receive time-out; reads that
// must not wait pass MSG_DONTWAIT.
// With keepLeft the budget is set to what is left of it on return; callers
// that drop it pass false and spare the clock read.
int recvAtLeast(zkConnection* c, void* buffer, int minLength, int maxLength, struct timespec* budget,
                bool waitFirst = false, bool keepLeft = true);

// Throws away whatever the socket holds right now, without waiting.
void drainSocket(zkConnection* c);

} // namespace zkdetail
