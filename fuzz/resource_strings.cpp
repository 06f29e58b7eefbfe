// Random resource strings through the whole chain a card discovery applies:
// split, clean, cut off the slot part, test it, escape the host; and the
// card-resource host cut. Only ResourceStringError may leave.
#include "framework/resourceStrings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::deque<std::string> resources = splitResourceStrings(input);
    if (resources.empty())
        std::abort();
    for (std::string resource : resources) {
        try {
            cleanVisaResource(resource);
        } catch (const ResourceStringError&) {
            continue;
        }
        std::string slots = extractResourceSlots(resource);
        if (!slots.empty())
            isNewStyleSlot(slots);
        escapeIPv6ScopeID(resource);
    }
    const std::string host = getHostFromCardResource(input);
    if (host.size() > input.size())
        std::abort();
    return 0;
}
