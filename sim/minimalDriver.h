#pragma once

// The smallest driver on the framework base, for tests, benchmarks and
// fuzzers that need an owner for a connection manager: the card interfaces
// of a variable-resistance driver and hooks that do nothing.

#include "framework/impInherent.h"

#include <memory>
#include <string>
#include <vector>

namespace sim {

class MinimalDriver : public ImpLumoInherent
{
public:
    MinimalDriver() : ImpLumoInherent(std::make_unique<State>()) {}

    std::vector<std::string> getInterfaces() override
    {
        return {"tamber", "Variable Resistance", "7"};
    }
    void populateIVISpecificDriverMessages() override {}
    void parseDriverSetupOption(std::string, std::string) override {}
    void init(bool) override {}
    void cleanUp() override {}
};

} // namespace sim
