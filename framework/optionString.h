#pragma once

#include "framework/cardNumber.h"
#include "framework/iviOptions.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

class ErrorManagerKR;
class FunctionLogger;
class SelfTestLogger;

// The option string parser of the driver base. It fills the option record,
// the legacy slot lists and slot models, and opens the call log and the
// self-test log the string names. DriverSetup keys the framework does not
// know go to the driver through driverHook.
//
// The string is a list of key=value items. Keys are read without regard to
// letter case or blanks; values keep their own text, trimmed of the blanks
// around them. Items end at a ',' (inside "(...)" in the DriverSetup part a
// ',' belongs to the value), and also where a known key followed by '='
// starts without a comma before it, as in "simulate=truecache=false".
// Everything after the item "driversetup=" is the DriverSetup part.
//
// Every failure is an InternalException formatted by the error manager.
class OptionStringParser
{
public:
    using DriverSetupHook = std::function<void(const std::string& key, const std::string& value)>;

    // Every reference must outlive the parser. Without a hook, unknown
    // DriverSetup keys are refused as unknown names.
    OptionStringParser(const ErrorManagerKR& errors, IviOptions& options,
                       std::vector<std::string>& legacySlots,
                       std::map<std::string, std::string>& slotModels, FunctionLogger& callLog,
                       SelfTestLogger& selfTestLog, DriverSetupHook driverHook);

    // Restores the defaults, applies the string and opens the logs it names.
    // The first failing item ends the parse; earlier items stay applied and
    // no log is opened.
    void parseOptionString(const std::string& optionString);

    // One DriverSetup item; key in lower case without blanks.
    void parseDriverSetup(const std::string& key, const std::string& value);

    // "true", "vi_true", "1" / "false", "vi_false", "0", in any letter case.
    bool parseBooleanOption(const std::string& value) const;
    // A decimal int with optional sign; trailing text is ignored ("500ms").
    int parseIntegerOption(const std::string& value) const;
    // The "slots" value, e.g. "(101,102,105-107,201=plq-2611)".
    void parseLegacySlotsString(const std::string& value);

    // Card numbers are chassis * 100 + slot and a chassis number is one byte
    // wide; larger numbers in a slot list are refused rather than growing
    // the chassis table without bound.
    static constexpr int kMaxCardNumber = cardNumber::of(255, cardNumber::kPerChassis - 1);

private:
    const ErrorManagerKR& errors_;
    IviOptions& options_;
    std::vector<std::string>& legacySlots_;
    std::map<std::string, std::string>& slotModels_;
    FunctionLogger& callLog_;
    SelfTestLogger& selfTestLog_;
    DriverSetupHook driverHook_;
};
