#pragma once

// The DDS waits of a session against the simulated chassis controller: the
// production waits shortened, as a handshake reply, a match or a response
// comes at once there. A test sets what its session needs beyond these.

#include "dds/impDDSClient.h"
#include "sanitizerBuild.h"

#include <chrono>

namespace ddsSession {

// The handshake wait of a session whose every host answers: a reply ends
// the wait, so a long one costs nothing, and the first reply of a process
// can take seconds under the thread sanitizer on a loaded machine. The
// default below is short for the sessions that wait out a host nobody
// serves.
constexpr std::chrono::milliseconds kAnsweredHandshake{5000};

// The handshake wait of a session that waits out a host nobody serves (a
// ZKP chassis on a DDS rack) in full: short, yet long enough for the hosts
// that do answer, whose first reply under a sanitizer on a loaded machine
// can take more than a second.
#ifdef TAMBER_TEST_SANITIZED
constexpr std::chrono::milliseconds kShortHandshake{4000};
#else
constexpr std::chrono::milliseconds kShortHandshake{1000};
#endif

inline DDSWaits shortWaits(std::chrono::milliseconds request,
                           std::chrono::milliseconds handshake = kShortHandshake,
                           std::chrono::milliseconds settle = std::chrono::milliseconds(0))
{
    DDSWaits waits;
    waits.handshake = handshake;
    waits.match.settle = settle;
    waits.match.reader = std::chrono::milliseconds(2000);
    waits.match.writer = std::chrono::milliseconds(2000);
    waits.request = request;
    return waits;
}

} // namespace ddsSession
