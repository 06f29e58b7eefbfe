// Random option strings: the parser ends in success or an InternalException,
// never in a crash, a hang or an unbounded allocation.
#include "framework/errorCodes.h"
#include "framework/errorManager.h"
#include "framework/functionLogging.h"
#include "framework/optionString.h"
#include "framework/selftestLogging.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ErrorManagerKR errors(nullptr);
    static FunctionLogger callLog(&errors);
    static SelfTestLogger selfTestLog(&errors);
    // Both logs stay open, so a file named by the input is refused ("Log
    // file already open.") instead of being created or emptied.
    if (!callLog.isLoggingOn())
        callLog.openFile("/dev/null", "a");
    if (!selfTestLog.isLoggingOn())
        selfTestLog.openFile("/dev/null", "a");

    IviOptions options;
    std::vector<std::string> legacySlots;
    std::map<std::string, std::string> slotModels;
    OptionStringParser parser(errors, options, legacySlots, slotModels, callLog, selfTestLog,
                              [](const std::string& key, const std::string&) {
                                  errors.raise(tamberCodes::kOptionNameUnknown, key);
                              });
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        parser.parseOptionString(input);
    } catch (const InternalException& e) {
        if (e.message.empty())
            std::abort();
    }
    for (const std::string& slots : legacySlots)
        if (slots.empty())
            std::abort();
    return 0;
}
