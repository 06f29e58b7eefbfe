#pragma once

// Shared pieces of the connection manager tests: a minimal driver that owns
// a manager, a manager whose discovery records a test may lay out by hand,
// and helpers that give a simulated HTTP chassis its discovery answers.

#include "connections/impHTTPClient.h"
#include "framework/impInherent.h"
#include "framework/internalException.h"
#include "framework/resourceStrings.h"
#include "sim/httpChassis.h"
#include "sim/minimalDriver.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace conntest {

using namespace testCodes;

using TestDriver = sim::MinimalDriver;

// An HTTP manager whose discovery records are open to the test.
class OpenManager : public HTTPClientManager
{
public:
    using HTTPClientManager::HTTPClientManager;
    using ClientManager::cardList;
    using ClientManager::hostList;
    using ClientManager::pilkCandidates;
    using ClientManager::zkpSlots;
};

using sim::pilkStrings;

// The controller's answer to a GET of "/card/".
inline void setListing(sim::HttpChassis& chassis, const std::vector<std::string>& entries)
{
    chassis.setHostParam("card/", pilkStrings(entries));
}

// A card directory and its answer: the directories it offers.
inline void addCard(sim::HttpChassis& chassis, const std::string& dir,
                    const std::vector<std::string>& entries)
{
    chassis.setParam(dir, "", pilkStrings(entries));
}

inline void addTamberCard(sim::HttpChassis& chassis, const std::string& dir)
{
    addCard(chassis, dir, {"common/", "tamber/"});
}

// Runs f and returns the InternalException it throws; a test failure when
// it throws nothing or something else.
template <class F>
InternalException internalFrom(F&& f)
{
    try {
        f();
    } catch (const InternalException& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected InternalException, got std::exception: " << e.what();
        return {};
    } catch (...) {
        ADD_FAILURE() << "expected InternalException, got an unknown exception";
        return {};
    }
    ADD_FAILURE() << "expected InternalException, nothing was thrown";
    return {};
}

inline std::deque<std::string> resources(const std::string& text)
{
    return splitResourceStrings(text);
}

// The GET targets a chassis received, in order.
inline std::vector<std::string> targets(const sim::HttpChassis& chassis)
{
    std::vector<std::string> out;
    for (const auto& request : chassis.requests())
        out.push_back(request.method + " " + request.target);
    return out;
}

} // namespace conntest
