// The simulated chassis set as a program of its own: it starts the demo
// chassis set on loopback, prints the resource strings a host passes to
// Initialize, and runs until it is sent SIGINT or SIGTERM.
//
//   tamber_sim
//   resource 127.0.0.1:40123|127.18.7.33
//   http 127.0.0.1:40123
//   zkp 127.18.7.33
//
// A host (the demo, or any program using the library) is then pointed at
// the printed resource string. The first card of the HTTP chassis streams
// (channels 0 and 1 of a digitizer).

#include "sim/chassisSet.h"

#include <csignal>
#include <cstdio>
#include <exception>

int main()
{
    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and sigwait below is the only one to take them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    try {
        // The first card streams: a host that switches its stream on
        // ("common/stream/enable") reads digitizer records from it.
        sim::ChassisSetLayout layout;
        layout.streamingCards = 1;
        layout.stream.channels = {0, 1};
        sim::ChassisSet chassis(layout);
        std::printf("resource %s\n", chassis.resource().c_str());
        std::printf("http %s\n", chassis.http().host().c_str());
        if (chassis.zkp())
            std::printf("zkp %s\n", chassis.zkp()->address().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stops, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tamber_sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
