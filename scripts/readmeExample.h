// What a C++ example of README.md goes on from: check-install.sh turns each
// example into readmeExample(given), whose first lines bind the names the
// example's "// given:" line lists to these members; readmeExampleMain.cpp
// makes them and runs the example against the simulator.
#pragma once

#include <memory>

class LibTamber;
class StreamManager;

struct ReadmeGiven
{
    // Initialized on the cards of the simulator's HTTP chassis.
    std::unique_ptr<LibTamber> driver;
    // The driver's stream manager while its first card streams.
    StreamManager* streams = nullptr;
    // The DDS domain of the simulated chassis controller.
    int domain = 0;
};

void readmeExample(ReadmeGiven& given);
