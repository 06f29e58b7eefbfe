// Reply header lines of any shape go through the header callback; the
// invalidation items it collects are then resolved and erased from a cache.
#include <cstddef>
#include <cstdint>
#include <string>

#include "values/client.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // The handle lives across inputs, so each run resets it before use and clears the collected
    // items at the end.
    static pilk::Client::Handle* handle = new pilk::Client::Handle();
    handle->reset("10.0.0.5/card/slot1_3/tamber/channels/CH1/resistance", nullptr, true);

    std::string input(reinterpret_cast<char const*>(data), size);
    std::size_t start = 0;
    // With "<=" an empty input, or one ending in a newline, still yields a final empty line: "A\n"
    // gives "A\n" and then "".
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        std::size_t stop = end == std::string::npos ? input.size() : end + 1;
        std::string line = input.substr(start, stop - start);
        std::size_t taken = pilk::Client::Handle::header_data(line.empty() ? nullptr : &line[0], 1, line.size(), handle);
        // Header callbacks in the libcurl style report success by returning the full byte count;
        // any other number would abort a transfer.
        if (taken != line.size())
            __builtin_trap();
        if (end == std::string::npos)
            break;
        start = stop;
    }
    if (handle->contentKind < 0 || handle->contentKind > 2)
        __builtin_trap();

    pilk::Client::TransferCache cache;
    cache.store("10.0.0.5/card/slot1_3/tamber/channels/CH1/resistance", "");
    cache.store("10.0.0.5/card/slot1_3/tamber/channels/CH2/mode", "");
    cache.store("10.0.0.5/card/slot1_4/common/version", "");
    // Items are resolved against the URL set above, so they can match the entries just stored.
    for (std::string const& item : handle->invalidations) {
        std::string resolved = pilk::Client::resolveInvalidation(handle->url, item);
        cache.erase(resolved.c_str());
    }
    handle->invalidations.clear();
    return 0;
}
