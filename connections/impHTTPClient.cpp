/*
 * Carries the requests of the base class over HTTP: groups, gets and puts end in the one member
 * client, the card-selecting forms first narrowing a group to the matching bases with cardBases.
 * pilkAdd finds the cards by collecting candidate directories host by host, handing hosts that
 * fail over HTTP to the zk lists, then asking the candidates at once and letting acceptCards keep
 * those that list a known interface. Discovery uses a client of its own, so its groups do not mix
 * with those of the member client.
 */
#include "connections/impHTTPClient.h"

#include "framework/cardNumber.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/internalException.h"
#include "framework/resourceStrings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

HTTPClientManager::HTTPClientManager(ImpLumoInherent* owner_) : ClientManager(owner_) {}

HTTPClientManager::~HTTPClientManager() = default;

// The ZKP client is not closed here: clearDiscovery empties tables only, and destroyZkpClient has
// to be called for the connection.
void HTTPClientManager::Disconnect()
{
    clearDiscovery();
    client.cleanup();
}

// The returned number counts within the member client alone; the number pilkAdd gets from its
// local client means nothing here.
int HTTPClientManager::addGroup(std::deque<std::string> const& paths)
{
    return client.addGroup(paths);
}

std::deque<std::string> HTTPClientManager::getGroup(int group)
{
    return client.getGroup(group);
}

void HTTPClientManager::get(std::string const& path, pilk::Object& value)
{
    client.get(path, value);
}

void HTTPClientManager::get(std::string const& path, std::deque<pilk::Object>& values)
{
    client.get(path, values);
}

void HTTPClientManager::get(std::deque<std::string>& paths, std::deque<pilk::Object>& values)
{
    client.get(paths, values);
}

void HTTPClientManager::get(int group, std::string const& suffix, std::deque<pilk::Object>& values)
{
    client.get(group, suffix, values);
}

// Asks for every base of the group that card selects but hands back the first reply only, so card
// is meant to name a single base.
void HTTPClientManager::get(int group, std::string const& card, std::string const& suffix,
                            pilk::Object& value)
{
    std::deque<std::string> paths = cardBases(group, card);
    for (std::string& path : paths)
        path += suffix;
    std::deque<pilk::Object> values;
    client.get(paths, values);
    value = values.front();
}

void HTTPClientManager::get(int group, std::deque<std::string>& suffixes,
                            std::deque<pilk::Object>& values)
{
    client.get(group, suffixes, values);
}

void HTTPClientManager::put(std::string const& path, pilk::Object const& value)
{
    client.put(path, value);
}

void HTTPClientManager::put(std::string const& path, std::deque<pilk::Object>& values)
{
    client.put(path, values);
}

void HTTPClientManager::put(std::deque<std::string>& paths, pilk::Object const& value)
{
    client.put(paths, value);
}

void HTTPClientManager::put(std::deque<std::string>& paths, std::deque<pilk::Object>& values)
{
    client.put(paths, values);
}

void HTTPClientManager::put(int group, std::string const& suffix, pilk::Object const& value)
{
    client.put(group, suffix, value);
}

void HTTPClientManager::put(int group, std::string const& suffix, std::deque<pilk::Object>& values)
{
    client.put(group, suffix, values);
}

// The bases selected by card are written with the same value, unlike the matching get, which keeps
// one reply. An empty card selects the whole group.
void HTTPClientManager::put(int group, std::string const& card, std::string const& suffix,
                            pilk::Object const& value)
{
    std::deque<std::string> paths = cardBases(group, card);
    for (std::string& path : paths)
        path += suffix;
    client.put(paths, value);
}

void HTTPClientManager::put(int group, std::deque<std::string>& suffixes, pilk::Object const& value)
{
    client.put(group, suffixes, value);
}

void HTTPClientManager::put(int group, std::deque<std::string>& suffixes,
                            std::deque<pilk::Object>& values)
{
    client.put(group, suffixes, values);
}

void HTTPClientManager::set_caching(bool on)
{
    client.caching(on);
}

void HTTPClientManager::get_caching(bool& on)
{
    client.get_caching(on);
}

void HTTPClientManager::perform(bool put)
{
    client.perform(put);
}

pilk::Client::Pending& HTTPClientManager::getPending(std::string const& path)
{
    return client.getPending(path);
}

bool HTTPClientManager::isCardDirectoryEntry(const std::string& entry)
{
    // The length test comes first: it keeps back() off an empty entry and refuses a bare "/". For
    // "slot1_1/" the part given to isPlainCardName is "slot1_1".
    return entry.size() >= 2 && entry.back() == '/' &&
           isPlainCardName(entry.substr(0, entry.size() - 1));
}

std::deque<std::string> HTTPClientManager::cardBases(int group, const std::string& card)
{
    // A card text selects whole path segments only: slot1_1 must not also
    // address slot1_10, nor host 10.0.0.1 the host 10.0.0.12.
    std::deque<std::string> selected;
    for (const std::string& base : client.getGroup(group))
        if (matchesCard(base, card))
            selected.push_back(base);
    return selected;
}

void HTTPClientManager::pilkAdd(std::deque<std::string>& hosts_, std::deque<std::string>& slots_,
                                std::deque<std::string>& zkHosts, std::deque<std::string>& zkSlots)
{
    mapStandardExceptions([&] {
        pilk::Client local;
        // candidates and candidateSlots grow in step, because acceptCards pairs them with the
        // replies by index.
        std::deque<std::string> candidates;
        std::deque<std::string> candidateSlots;

        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            const std::string& host = hosts_[i];
            const std::string slotText = i < slots_.size() ? slots_[i] : std::string();

            if (slotText.empty()) {
                const std::string url = hostCardDirectory(host);
                pilk::Object listing;
                try {
                    local.get(url, listing);
                } catch (const std::exception&) {
                    // Failure to list the directory is no error yet: the host goes to the caller's
                    // zk lists, which AddClients hands to zkAdd.
                    zkHosts.push_back(host);
                    zkSlots.push_back(slotText);
                    continue;
                }
                for (unsigned j = 0; j < listing.length(); ++j) {
                    const std::string& entry = listing.get(j).str();
                    // Listed names go into request URLs: anything that is
                    // not a plain directory name is no card of ours.
                    if (!isCardDirectoryEntry(entry))
                        continue;
                    std::string directory = url + entry;
                    candidates.push_back(directory);
                    // An empty slot name makes acceptCards pass over a directory that lists no
                    // known interface instead of raising.
                    candidateSlots.push_back(std::string());
                    // The trailing '/' is cut off, so "slot1_1/" is kept as "slot1_1", the form
                    // slotName returns and initResourceMaps parses.
                    pilkCandidates.emplace(directory, entry.substr(0, entry.find('/')));
                }
                if (candidates.empty())
                    owner->errorManager.raise(tamberCodes::kNoModules);
                continue;
            }

            const std::string base = hostCardDirectory(host);
            for (const std::string& token : split(slotText, ',')) {
                std::string name;
                if (token.find(pilk::kSlotWord) != std::string::npos ||
                    token.find(pilk::kInstanceWord) != std::string::npos) {
                    // The name goes into the probe's URL as it is.
                    if (!isPlainCardName(token))
                        owner->errorManager.raise(tamberCodes::kInternalError,
                                                  invalidSlotText(token));
                    name = token;
                } else {
                    const char* begin = token.c_str();
                    char* end = nullptr;
                    // strtol sets errno on overflow but does not clear it, so an old ERANGE would
                    // refuse a good number.
                    errno = 0;
                    long v = std::strtol(begin, &end, 10);
                    // long may be wider than int, so a value such as 3000000000 can pass strtol
                    // and has to be stopped before the cast.
                    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX)
                        owner->errorManager.raise(tamberCodes::kInternalError,
                                                  invalidSlotText(token));
                    int n = static_cast<int>(v);
                    name = std::string(pilk::kSlotWord) + std::to_string(cardNumber::chassisOf(n)) + "_" +
                           std::to_string(cardNumber::slotOf(n));
                }
                std::string url = base + name + "/";
                pilk::Object probe;
                try {
                    local.get(url, probe);
                } catch (const std::exception&) {
                    // The whole slot text moves on with the host, and the remaining tokens are not
                    // tried over HTTP.
                    zkHosts.push_back(host);
                    zkSlots.push_back(slotText);
                    break;
                }
                candidates.push_back(url);
                // A slot that was asked for by name is remembered, so that acceptCards raises
                // kNotSupportedModel when it lists no known interface.
                candidateSlots.push_back(name);
                pilkCandidates.emplace(url, name);
            }
        }

        // Without candidates there is nothing to ask; AddClients raises kNoModules if the ZKP side
        // adds no card either.
        if (candidates.empty())
            return;

        int group = local.addGroup(candidates);
        std::deque<pilk::Object> replies;
        local.get(group, std::string(), replies);

        // A card of the driver lists its interface directory ("tamber/").
        acceptCards(candidates, candidateSlots, replies, "/");
    });
}
