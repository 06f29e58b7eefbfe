#include "framework/impInherent.h"

#include "connections/impHTTPClient.h"
#include "connections/impInherentClient.h"
#include "framework/interfaceWrapper.h"
#include "framework/resourceStrings.h"
#include "values/client.h"

#include <algorithm>
#include <limits>

namespace {

// The host's card directory: the path up to "card/", then "card/". The
// directory follows the host's '/': a host name may end in the same word
// ("pxicard/card/slot1_2/").
std::string listingPrefix(const std::string& cardPath)
{
    const std::string directory = std::string(pilk::kCardDirectory) + '/';
    const std::size_t below = cardPath.find('/' + directory);
    if (below != std::string::npos)
        return cardPath.substr(0, below + 1) + directory;
    const std::size_t at = cardPath.find(directory);
    return (at == std::string::npos ? cardPath : cardPath.substr(0, at)) + directory;
}

std::string controllerSlotName(const std::string& cardPath)
{
    return cardPath.find("inst0") != std::string::npos ? "inst0" : "slot0_1";
}

bool allEqual(const std::deque<pilk::Object>& values)
{
    return std::count(values.begin(), values.end(), values.front()) ==
           static_cast<std::ptrdiff_t>(values.size());
}

} // namespace

void ImpLumoInherent::clientInit(std::string resourceName, const bool& simulate)
{
    clientManager->setSimulate(simulate);
    std::deque<std::string> resources = splitResourceStrings(resourceName);
    clientManager->AddClients(resources);
    initControllerGroup();
}

void ImpLumoInherent::initControllerGroup()
{
    std::deque<std::string> paths;
    for (const std::string& cardPath : clientManager->cardPaths()) {
        if (!clientManager->isPilkCard(cardPath))
            continue;
        try {
            std::string path = findControllerPath(cardPath);
            if (std::find(paths.begin(), paths.end(), path) == paths.end())
                paths.push_back(std::move(path));
        } catch (...) {
            // A controller that cannot be found only leaves its chassis out
            // of the controller reads.
        }
    }
    controllerGroup = clientManager->addGroup(paths);
}

std::string ImpLumoInherent::findControllerPath(std::string cardPath)
{
    const std::string prefix = listingPrefix(cardPath);
    std::deque<pilk::Object> listing;
    clientManager->get(prefix, listing);
    std::deque<pilk::Object> probe;
    for (const pilk::Object& value : listing) {
        for (unsigned i = 0; i < value.length(); ++i) {
            const std::string entry = value.get(i);
            if (entry.size() > 1 && entry.back() == '/') {
                // Listed names go into request URLs: a name that is no plain
                // directory name ("../", "a?b/") names no controller.
                if (!HTTPClientManager::isCardDirectoryEntry(entry))
                    continue;
                std::string candidate = prefix + entry + "platform/";
                probe.clear();
                try {
                    clientManager->get(candidate, probe);
                    return candidate;
                } catch (...) {
                    // Not the controller's directory; try the next entry.
                }
            } else if (entry.find("_platform") != std::string::npos) {
                return prefix + controllerSlotName(cardPath) + "/platform/";
            }
        }
    }
    return prefix;
}

std::string ImpLumoInherent::getControllerPath(std::string cardPath)
{
    const std::string prefix = listingPrefix(cardPath);
    // The controller of this very host: 10.0.0.1 must not pick the
    // controller of 110.0.0.1, whose paths contain the same text.
    for (const std::string& path : clientManager->getGroup(controllerGroup))
        if (path.compare(0, prefix.size(), prefix) == 0)
            return path;
    return prefix + controllerSlotName(cardPath) + "/platform/";
}

bool ImpLumoInherent::readControllers(const std::string& parameter,
                                      std::deque<pilk::Object>& values)
{
    // Without a controller there is nothing to read, which answers like a
    // controller without the parameter.
    if (clientManager->getGroup(controllerGroup).empty())
        return false;

    // Controller settings change behind the driver's back: read them fresh.
    auto* http = dynamic_cast<HTTPClientManager*>(clientManager);
    bool cacheWasOn = false;
    if (http != nullptr) {
        http->get_caching(cacheWasOn);
        if (cacheWasOn)
            http->set_caching(false);
    }
    struct CacheRestore
    {
        HTTPClientManager* http;
        bool on;
        ~CacheRestore()
        {
            if (on)
                http->set_caching(true);
        }
    } restore{http, cacheWasOn};

    try {
        clientManager->get(controllerGroup, parameter, values);
    } catch (const pilk::BadTransfer& e) {
        if (pilk::reportsNotFound(e))
            return false;
        throw;
    }
    return !values.empty();
}

int ImpLumoInherent::getSystemTimeSource()
{
    std::deque<pilk::Object> values;
    if (!readControllers("time/source", values))
        return 1;
    if (!allEqual(values))
        return 0;
    const std::string source = values.front();
    if (source.find("PTP") != std::string::npos)
        return 3;
    if (source.find("NTP") != std::string::npos)
        return 2;
    return 1;
}

int ImpLumoInherent::getLXIDomain()
{
    std::deque<pilk::Object> values;
    if (!readControllers("lxidomain", values) || !allEqual(values))
        return -1;
    // Read whole: cut to its low 32 bits, a wider number could pass for a
    // domain (or for -1, none).
    const long long domain = static_cast<long long>(values.front());
    return domain >= std::numeric_limits<int>::min() && domain <= std::numeric_limits<int>::max()
               ? static_cast<int>(domain)
               : -1;
}

int ImpLumoInherent::getPTPDomain()
{
    std::deque<pilk::Object> values;
    if (!readControllers("time/ptp_domain", values) || !allEqual(values))
        return -1;
    const long long domain = static_cast<long long>(values.front());
    return domain >= 0 && domain <= 127 ? static_cast<int>(domain) : -1;
}

namespace {

void writeStreamEnable(const ErrorManagerKR& errors, ClientManager* manager, bool on)
{
    // Before the first Initialize there are no cards to switch.
    if (manager == nullptr)
        errors.logErrorAndThrow(tamberCodes::kNotInitialized);
    // Only the cards answering pilk requests have the switch: a ZKP card has
    // no stream, and a put to its path would go to the ZKP chassis as HTTP.
    std::deque<std::string> paths;
    for (const std::string& cardPath : manager->cardPaths())
        if (manager->isPilkCard(cardPath))
            paths.push_back(cardPath + "common/stream/enable");
    // A driver without any card (after Close) fails as the empty write does.
    if (paths.empty() && !manager->cardPaths().empty())
        return;
    manager->put(paths, pilk::Object(on));
}

} // namespace

void ImpLumoInherent::global_stream_enable()
{
    writeStreamEnable(errorManager, clientManager, true);
}

void ImpLumoInherent::global_stream_disable()
{
    writeStreamEnable(errorManager, clientManager, false);
}

namespace {

// The "/dds/enabled" flag of every host not served by ZKP, in host order;
// a host without the parameter counts as disabled.
std::deque<bool> ddsFlags(ClientManager* manager)
{
    std::deque<bool> flags;
    const std::deque<std::string>& zkpHosts = manager->zkpHosts();
    for (const std::string& host : manager->hosts()) {
        if (std::find(zkpHosts.begin(), zkpHosts.end(), host) != zkpHosts.end())
            continue;
        pilk::Object value;
        try {
            manager->get(host + "/dds/enabled", value);
        } catch (const pilk::BadTransfer& e) {
            if (!pilk::reportsNotFound(e))
                throw;
            flags.push_back(false);
            continue;
        }
        flags.push_back(static_cast<bool>(value));
    }
    return flags;
}

} // namespace

bool ImpLumoInherent::is_dds_enabled()
{
    const std::deque<bool> flags = ddsFlags(clientManager);
    if (flags.empty())
        return false;
    if (std::count(flags.begin(), flags.end(), flags.front()) !=
        static_cast<std::ptrdiff_t>(flags.size()))
        errorManager.raise(tamberCodes::kOptionConflict, "Controller DDS Mode", "enabled",
                           "Controller DDS Mode", "disabled");
    return flags.front();
}

int ImpLumoInherent::num_dds_enabled()
{
    const std::deque<bool> flags = ddsFlags(clientManager);
    return static_cast<int>(std::count(flags.begin(), flags.end(), true));
}

int ImpLumoInherent::num_dds_only_devices()
{
    int count = 0;
    for (const std::string& cardPath : clientManager->cardPaths()) {
        pilk::Object value;
        try {
            clientManager->get(cardPath + "common/stream/enable_dds", value);
        } catch (const pilk::BadTransfer& e) {
            if (pilk::reportsNotFound(e))
                ++count;
        }
    }
    return count;
}
