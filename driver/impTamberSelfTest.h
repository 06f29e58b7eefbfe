#pragma once

// The self-test of the pilk cards as start and poll: Initiate starts it on
// every pilk card, GetStatus combines their states and messages, Report
// gathers their reports. ZKP cards take no part (the utility's SelfTest
// tests them over ZKP).

#include "driver/libTamber.h"

#include <deque>
#include <string>

class ImpLumoInherent;

namespace pilk {
class Object;
}

class ImpTamberSelfTest : public LibTamberSelfTest
{
public:
    explicit ImpTamberSelfTest(ImpLumoInherent* owner);
    ~ImpTamberSelfTest() override;

    int Initiate() override;
    int GetStatus(int& code, std::string& message) override;
    int get_Report(std::string& value) override;

    // Whether any pilk card is still testing. No call frame: failures other
    // than "not there" reach the caller as they are.
    virtual bool is_running();

    // The combined state of the cards' states: 2 while any runs, else 1, else
    // 4, else 0 when all passed (or none answered), else 3.
    static int combineStatus(const std::deque<pilk::Object>& states);

    // The self-test group: every pilk card's "common/self_test/"; set by the
    // driver at every Initialize.
    int group = 0;
    ImpLumoInherent* owner;

private:
    // Per-card result text of values read one per group path.
    std::string resultText(const std::deque<pilk::Object>& values);
};
