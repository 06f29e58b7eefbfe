// Feeds arbitrary resource strings and slot lists to a simulated card
// discovery: the resource texts are taken apart into slot lists, ZKP cards
// are registered without any network and every card is numbered. Whatever
// the text, discovery ends with cards or with a driver error.

#include "connections/impHTTPClient.h"
#include "framework/impInherent.h"
#include "framework/internalException.h"
#include "framework/resourceStrings.h"
#include "sim/minimalDriver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static sim::MinimalDriver driver;
    static HTTPClientManager manager(&driver);

    // An optional first line holds DriverSetup slot lists separated by ';'.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string slotLists;
    std::string::size_type newline = text.find('\n');
    if (newline != std::string::npos) {
        slotLists = text.substr(0, newline);
        text = text.substr(newline + 1);
    }
    driver.legacySlots.clear();
    if (!slotLists.empty())
        for (const std::string& list : split(slotLists, ';'))
            driver.legacySlots.push_back(list);

    manager.Disconnect();
    manager.setSimulate(true);
    auto resources = splitResourceStrings(text);
    try {
        manager.AddClients(resources);
        for (const std::string& card : manager.cardPaths()) {
            if (!manager.isZkpCard(card))
                __builtin_trap();
            (void)manager.resourceFor(card).id;
            (void)manager.getCardFromPath(card + "tamber/x");
        }
    } catch (const InternalException&) {
    }
    manager.destroyZkpClient();
    return 0;
}
