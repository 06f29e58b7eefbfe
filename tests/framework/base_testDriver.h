#pragma once

// A minimal driver on the framework base, standing in for the real driver:
// it recognises "tamber" cards, refuses unknown DriverSetup keys, counts its
// hooks and can be told to fail in init and cleanUp. Plus a simulated
// chassis on loopback with HTTP cards and a controller.

#include "connections/impInherentClient.h"
#include "framework/LUMOException.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"
#include "framework/internalException.h"
#include "sim/httpChassis.h"
#include "values/pilk.h"

#include "framework/fwTestUtil.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace basetest {

using namespace testCodes;

class TestDriver : public ImpLumoInherent
{
public:
    TestDriver() : ImpLumoInherent(std::make_unique<State>()) {}
    ~TestDriver() override
    {
        try {
            cleanUp();
        } catch (...) {
        }
    }

    std::vector<std::string> getInterfaces() override
    {
        return {"tamber", "Variable Resistance", "7"};
    }
    void populateIVISpecificDriverMessages() override { ++messageHookCalls; }
    void parseDriverSetupOption(std::string key, std::string) override
    {
        throw InternalException(code(0x8004704BU),
                                errorManager.populateErrorString(code(0x8004704BU), key));
    }
    void init(bool reset) override
    {
        ++initCalls;
        lastReset = reset;
        if (onInit)
            onInit();
    }
    void cleanUp() override
    {
        ++cleanUpCalls;
        if (onCleanUp)
            onCleanUp();
        if (clientManager != nullptr)
            clientManager->destroyZkpClient();
    }

    int messageHookCalls = 0;
    int initCalls = 0;
    int cleanUpCalls = 0;
    bool lastReset = false;
    std::function<void()> onInit;
    std::function<void()> onCleanUp;
};

inline pilk::Object textArray(std::initializer_list<const char*> items)
{
    pilk::Object array;
    unsigned i = 0;
    for (const char* item : items)
        array[i++] = item;
    return array;
}

// One chassis: card directories "slot1_<n>" with the tamber interface, and
// a controller directory "slot0_1" with its platform parameters.
class Chassis
{
public:
    explicit Chassis(std::initializer_list<int> slots = {2}, bool controller = true)
    {
        std::vector<std::string> entries;
        for (int slot : slots) {
            const std::string dir = "slot1_" + std::to_string(slot);
            entries.push_back(dir + "/");
            http.setParam(dir, "", textArray({"common/", "tamber/"}));
            http.setParam(dir, "common/version", pilk::Object("1.0"));
        }
        if (controller) {
            entries.push_back("slot0_1/");
            http.setParam("slot0_1", "", textArray({"platform/"}));
            http.setParam("slot0_1", "platform/", textArray({"time/"}));
        }
        pilk::Object listing;
        for (unsigned i = 0; i < entries.size(); ++i)
            listing[i] = entries[i];
        http.setHostParam("card/", listing);
        http.start();
    }

    std::string host() const { return http.host(); }
    std::string cardPath(int slot) const { return http.cardPath("slot1_" + std::to_string(slot)); }
    std::string controllerPath() const { return http.cardPath("slot0_1") + "platform/"; }

    sim::HttpChassis http;
};

// What a host sees of a failed call.
struct Failure
{
    bool thrown = false;
    int code = 0;
    std::string message;
};

template <typename Call>
Failure failureOf(Call&& call)
{
    Failure f;
    try {
        call();
    } catch (const Wardline::LUMOException& e) {
        f.thrown = true;
        f.code = e.code;
        f.message = e.message;
    }
    return f;
}

// The call log lines after the time stamps are cut out: "Function call:  "
// lines become "call <name>    <parameters>".
inline std::vector<std::string> logLines(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& line : fwtest::lines(fwtest::readFile(path))) {
        const std::string prefix = "Function call:  ";
        if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() + 26)
            out.push_back("call " + line.substr(prefix.size() + 26));
        else
            out.push_back(line);
    }
    return out;
}

} // namespace basetest
