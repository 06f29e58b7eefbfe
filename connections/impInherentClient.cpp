/*
 * Turns resource strings into a list of usable cards and the tables that describe them, for cards
 * reached over HTTP and over ZKP. AddClients drives it: hosts are resolved, pilkAdd tries them,
 * zkAdd takes over those it hands back, and initResourceMaps numbers the result. cardList is the
 * centre: its paths are the keys of the other tables, and a card counts as ZKP when its path is in
 * zkpSlots. Discovery adds to the tables without emptying them, so clearDiscovery belongs between
 * two runs. The ZKP client left by zkAdd stays open until destroyZkpClient.
 */
#include "connections/impInherentClient.h"

#include "connections/zkp/client.h"
#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"
#include "framework/cardNumber.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/internalException.h"
#include "framework/resourceStrings.h"
#include "framework/textSplit.h"
#include "values/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

namespace op = zkwire::op;


// Units 0 to 254 are probed, and since the nodes are added in that order a unit's number is also
// its node index.
constexpr int kProbeUnits = 255;

// No chassis or slot number comes near this; numbers read from slot names
// are held within it so that chassis * 100 + slot stays an int.
constexpr long kNumberLimit = 1000000;

// strtol-style reading of base-10 text from pos: optional blanks and sign,
// then the leading digits; 0 when there are none. Held within kNumberLimit.
int readNumber(const std::string& text, std::string::size_type pos)
{
    // A name that ends right after its '_' asks for the position past the text and reads as 0.
    if (pos >= text.size())
        return 0;
    // strtol stops at LONG_MAX or LONG_MIN on overflow, so an overlong number ends as 1000000 or
    // -1000000 without an errno check.
    long v = std::strtol(text.c_str() + pos, nullptr, 10);
    return static_cast<int>(std::max(-kNumberLimit, std::min(v, kNumberLimit)));
}

// Digits are gathered from anywhere in the text and read as one number: "a1b2" gives 12, and text
// without digits gives 0.
int allDigits(const std::string& text)
{
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9')
            digits += c;
    return readNumber(digits, 0);
}

bool contains(const std::string& text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

// Interface entries that read whole as a 32-bit decimal integer.
std::set<int> acceptedCardTypes(const std::vector<std::string>& interfaces)
{
    std::set<int> types;
    for (const std::string& entry : interfaces) {
        if (entry.empty())
            continue;
        const char* begin = entry.c_str();
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(begin, &end, 10);
        // Takes "4463" but not "44x", which leaves text at end, nor "5000000000", which does not
        // fit an int.
        if (end == begin || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
            continue;
        if (!std::isdigit(static_cast<unsigned char>(end[-1])))
            continue;
        // strtol skips leading blanks; a whole-text number has none.
        if (std::isspace(static_cast<unsigned char>(entry[0])))
            continue;
        types.insert(static_cast<int>(v));
    }
    return types;
}

// Slot texts of a ZKP slot list: cut at ',', a run of commas counting as
// one separator; an empty list gives one empty slot text.
std::vector<std::string> zkpSlotTexts(const std::string& list)
{
    // "1,,2," gives "1" and "2"; a lone "," gives one empty text, as the empty list does.
    std::vector<std::string> out;
    std::string piece;
    // True while piece holds text, so a comma closes a slot only when there is one to close.
    bool pending = false;
    for (char c : list) {
        if (c == ',') {
            if (pending) {
                out.push_back(piece);
                piece.clear();
                pending = false;
            }
        } else {
            piece += c;
            pending = true;
        }
    }
    if (pending)
        out.push_back(piece);
    if (out.empty())
        out.push_back(std::string());
    return out;
}

// Node lists own their nodes; this frees them whatever becomes of the client.
struct NodeLists {
    // Callers fill nodes and pass the three lists to zkClientInit; zkAdd then looks in failed for
    // nodes that did not work out.
    zkList nodes, ok, failed;
    NodeLists()
    {
        zkListInit(&nodes);
        zkListInit(&ok);
        zkListInit(&failed);
    }
    ~NodeLists()
    {
        zkNodeRemoveAll(&nodes);
        zkNodeRemoveAll(&ok);
        zkNodeRemoveAll(&failed);
    }
    // A copy would remove the same nodes a second time when it is destroyed.
    NodeLists(const NodeLists&) = delete;
    NodeLists& operator=(const NodeLists&) = delete;
    // Nodes are addressed by position, so callers count these calls: the first node added has
    // index 0, the next 1.
    void add(const std::string& address)
    {
        // Within AddClients the bad_alloc reaches mapStandardExceptions and becomes
        // kInternalError.
        if (!zkNodeAddAddress(&nodes, address.c_str()))
            throw std::bad_alloc();
    }
};

std::string nodeAddress(const std::string& host, const std::string& unit)
{
    // Blanks separate the three fields: host, port, unit.
    return host + " " + std::to_string(zkwire::kDefaultPort) + " " + unit;
}

// ":" and a port number from 1 to 65535.
bool isPortSuffix(const std::string& tail)
{
    // At most five digits follow the ':', so port cannot pass 99999 in the loop; ":0" and ":65536"
    // are left to the range test at the end.
    if (tail.size() < 2 || tail.size() > 6 || tail.front() != ':')
        return false;
    unsigned long port = 0;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        if (tail[i] < '0' || tail[i] > '9')
            return false;
        port = port * 10 + static_cast<unsigned long>(tail[i] - '0');
    }
    return port >= 1 && port <= 65535;
}

} // namespace

// ---- free helpers -----------------------------------------------------------

ClientResource::ClientResource(std::string path_, int index_, int chassis_, int slot_)
    : path(std::move(path_)), id(cardNumber::of(chassis_, slot_)), index(index_), chassis(chassis_),
      slot(slot_)
{
}

// id is worked out from chassis and slot, so the three have to change together; setting one field
// alone would leave a stale id.
void ClientResource::update(int chassis_, int slot_)
{
    chassis = chassis_;
    slot = slot_;
    id = cardNumber::of(chassis, slot);
}

// Drops the second '/' of a pair, so "host//dir" becomes "host/dir". The text must not carry a
// scheme, since "://" would become ":/".
void fixDuplicatePathSeparators(std::string& path)
{
    std::string out;
    out.reserve(path.size());
    for (std::string::size_type i = 0; i < path.size(); ++i) {
        out += path[i];
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/')
            ++i;
    }
    path.swap(out);
}

std::string ClientManager::hostCardDirectory(const std::string& host)
{
    std::string base = host + "/" + pilk::kCardDirectory + "/";
    // Covers a host text that already ends in '/'.
    fixDuplicatePathSeparators(base);
    return base;
}

std::vector<std::string> split(std::string text, char separator)
{
    return splitText<std::vector<std::string>>(text, separator);
}

// ---- construction -----------------------------------------------------------

ClientManager::ClientManager(ImpLumoInherent* owner_) : owner(owner_) {}

ClientManager::~ClientManager() = default;

// Runs step and turns standard exceptions into kInternalError with their what() text. The two pilk
// errors pass unchanged, and their handlers stand first because handlers are tried in order. An
// exception not derived from std::exception passes through as well.
void ClientManager::mapStandardExceptions(const std::function<void()>& step) const
{
    try {
        step();
    } catch (const pilk::BadTransfer&) {
        throw;
    } catch (const pilk::BadAccess&) {
        throw;
    } catch (const std::exception& e) {
        owner->errorManager.raise(tamberCodes::kInternalError, e.what());
    }
}

// Keeps the candidates whose listing holds an interface name followed by mark: with mark "/" the
// interface "tamber" is found as "tamber/". Candidates, slot names and answers belong together by
// index, so the three must be in the same order.
void ClientManager::acceptCards(const std::deque<std::string>& candidates,
                                const std::deque<std::string>& candidateSlots,
                                const std::deque<pilk::Object>& answers, const std::string& mark)
{
    const std::vector<std::string> interfaces = owner->getInterfaces();
    for (std::size_t k = 0; k < candidates.size() && k < answers.size(); ++k) {
        const pilk::Object& answer = answers[k];
        std::string matched;
        bool accepted = false;
        // The first listed entry that matches decides, so a card offering several known interfaces
        // is recorded with one.
        for (unsigned j = 0; j < answer.length() && !accepted; ++j) {
            const std::string& entry = answer.get(j).str();
            for (const std::string& iface : interfaces) {
                if (entry == iface + mark) {
                    accepted = true;
                    matched = iface;
                    break;
                }
            }
        }
        if (accepted) {
            // Gives every card path exactly one closing '/'. HTTP candidates already end in one,
            // so the result equals the key used in pilkCandidates, and isPilkCard and slotName
            // find it.
            std::string path = candidates[k] + "/";
            fixDuplicatePathSeparators(path);
            cardList.push_back(path);
            pilkInterfaces.emplace(path, matched);
        } else if (k < candidateSlots.size() && !candidateSlots[k].empty()) {
            // Only a slot the user named gets here; directories found by listing have an empty
            // slot name and are dropped silently.
            owner->errorManager.raise(tamberCodes::kNotSupportedModel, candidateSlots[k]);
        }
    }
}

// AddClients appends to these tables, so without this call the cards of an earlier discovery would
// stay listed. The ZKP client and the group indexes are left alone.
void ClientManager::clearDiscovery()
{
    cardList.clear();
    pilkCandidates.clear();
    resources.clear();
    zkpChassisNodes.clear();
    zkpSlots.clear();
    zkpNodes.clear();
    hostList.clear();
    zkpHostList.clear();
    pilkInterfaces.clear();
}

// ---- accessors --------------------------------------------------------------

int ClientManager::pilkCardCount() const
{
    // Counts through cardList because pilkCandidates also holds directories that acceptCards
    // turned down.
    int n = 0;
    for (const std::string& path : cardList)
        if (pilkCandidates.count(path))
            ++n;
    return n;
}

// Meant for paths out of cardList: a rejected candidate is still in pilkCandidates and would give
// true.
bool ClientManager::isPilkCard(const std::string& path) const
{
    return pilkCandidates.count(path) != 0;
}

bool ClientManager::isZkpCard(const std::string& path) const
{
    return zkpSlots.count(path) != 0;
}

// The HTTP table is asked before the ZKP one; a path in neither gives an empty name.
std::string ClientManager::slotName(const std::string& path) const
{
    auto p = pilkCandidates.find(path);
    if (p != pilkCandidates.end())
        return p->second;
    auto z = zkpSlots.find(path);
    if (z != zkpSlots.end())
        return z->second;
    return std::string();
}

int ClientManager::zkpNodeIndex(const std::string& path) const
{
    // at() throws std::out_of_range for a path that is no ZKP card, so ask isZkpCard first.
    return zkpNodes.at(path);
}

int ClientManager::zkpChassisNodeIndex(const std::string& path) const
{
    // The cards of one host share this index, since zkAdd gives each host a single chassis node;
    // an unknown path throws as above.
    return zkpChassisNodes.at(path);
}

// An unknown path is not refused: operator[] inserts a default entry, which initResourceMaps would
// later leave as it is.
ClientResource& ClientManager::resourceFor(const std::string& path)
{
    return resources[path];
}

// ---- groups and paths -------------------------------------------------------

int ClientManager::addDequeGroup(std::deque<std::string>& bases, std::string suffix)
{
    // ZKP cards are left out because they have no URL to request. With both kinds present, a
    // position in the group is therefore not the position in cardList.
    std::deque<std::string> paths;
    for (const std::string& base : bases) {
        if (isZkpCard(base))
            continue;
        std::string path = base + suffix;
        fixDuplicatePathSeparators(path);
        paths.push_back(path);
    }
    return addGroup(paths);
}

int ClientManager::addPathGroup(std::string suffix)
{
    return addDequeGroup(cardList, std::move(suffix));
}

// The suffix forms build the full paths and pass them to the plain list forms, which a transport
// such as HTTPClientManager supplies.
void ClientManager::get(std::deque<std::string>& paths, std::string suffix,
                        std::deque<pilk::Object>& values)
{
    std::deque<std::string> full = withSuffix(paths, suffix);
    get(full, values);
}

void ClientManager::put(std::deque<std::string>& paths, std::string suffix,
                        pilk::Object const& value)
{
    std::deque<std::string> full = withSuffix(paths, suffix);
    put(full, value);
}

void ClientManager::put(std::deque<std::string>& paths, std::string suffix,
                        std::deque<pilk::Object>& values)
{
    std::deque<std::string> full = withSuffix(paths, suffix);
    put(full, values);
}

// Card must begin and end on a segment boundary: "slot1_1" matches "host/dir/slot1_1/" but not
// "host/dir/slot1_10/", where a '0' follows. A '/' at either end of card serves as the boundary
// itself.
bool ClientManager::matchesCard(const std::string& base, const std::string& card)
{
    // Without this exit front() and back() below would be called on an empty string.
    if (card.empty())
        return true;
    // A hit off the boundary is not final; the search goes on one character later, as
    // "slot1_10/slot1_1/" holds the real match second.
    for (std::string::size_type at = base.find(card); at != std::string::npos;
         at = base.find(card, at + 1)) {
        std::string::size_type end = at + card.size();
        bool starts = at == 0 || base[at - 1] == '/' || card.front() == '/';
        bool ends = end == base.size() || base[end] == '/' || card.back() == '/';
        if (starts && ends)
            return true;
    }
    return false;
}

std::string ClientManager::getCardFromPath(std::string path)
{
    // A card path matches only where it starts a path segment: the card of
    // host 1.2.3.4 must not claim a path of host 11.2.3.4. Card paths end
    // with '/', so their end always falls on a segment boundary.
    for (const std::string& card : cardList) {
        // find would report an empty card at position 0 of any path.
        if (card.empty())
            continue;
        for (std::string::size_type at = path.find(card); at != std::string::npos;
             at = path.find(card, at + 1)) {
            if (at == 0 || path[at - 1] == '/' || card.front() == '/')
                return card;
        }
    }
    // An empty text tells the caller that the path belongs to no listed card.
    return std::string();
}

// ---- discovery --------------------------------------------------------------

void ClientManager::AddClients(std::deque<std::string>& resources_)
{
    auto mapped = [this](const std::function<void()>& step) { mapStandardExceptions(step); };

    std::deque<std::string> hostTexts, slotTexts, zkHosts, zkSlots;

    mapped([&] {
        // The node id a transport gives its peers when no network interface
        // was named.
        ownAddress = getHostIPAddr();
        // A client left from an earlier discovery whose driver never got
        // to close it would otherwise keep its connections open for good.
        destroyZkpClient();

        // Simulation resolves no host; zkAdd makes up its host names instead.
        if (!simulateFlag) {
            std::size_t legacyIndex = 0;
            for (const std::string& resource : resources_) {
                // The calls below edit the text in place, so they work on a copy and resources_
                // stays as given.
                std::string host = resource;
                try {
                    cleanVisaResource(host);
                } catch (const ResourceStringError&) {
                    owner->errorManager.raise(tamberCodes::kUnknownResource);
                }
                std::string slots = extractResourceSlots(host);
                // Resolving and escaping come before storeHost, because initResourceMaps compares
                // hostList with the start of each card path character by character.
                host = resolveHostname(host);
                escapeIPv6ScopeID(host);
                if (!slots.empty()) {
                    // New-style slots inside the resource and separately given slot lists exclude
                    // each other.
                    if (isNewStyleSlot(slots) && !owner->legacySlots.empty())
                        owner->errorManager.raise(
                            tamberCodes::kInternalError,
                            "Cannot mix new-style and old-style slots string");
                    hostTexts.push_back(host);
                    slotTexts.push_back(slots);
                } else if (owner->legacySlots.empty()) {
                    hostTexts.push_back(host);
                    slotTexts.push_back(std::string());
                } else {
                    // Only resources without slots of their own use up a list: with A, B and C
                    // where B names its slots, A takes list 0 and C takes list 1.
                    if (legacyIndex >= owner->legacySlots.size())
                        owner->errorManager.raise(tamberCodes::kInternalError,
                                                  "More resources without slots than slot lists");
                    hostTexts.push_back(host);
                    slotTexts.push_back(owner->legacySlots[legacyIndex++]);
                }
                storeHost(host);
            }
        }
    });

    // Runs outside mapped, so an implementation does its own mapping, as HTTPClientManager does.
    // Hosts it cannot reach come back in zkHosts and zkSlots.
    if (!simulateFlag)
        pilkAdd(hostTexts, slotTexts, zkHosts, zkSlots);

    mapped([&] {
        // Slot lists given by the caller win; only without them are slots read out of the resource
        // strings.
        if (simulateFlag && owner->legacySlots.empty())
            updateSimulationLegacySlots(resources_);

        // Nothing is lost by this, as destroyZkpClient has already closed an earlier client.
        zkpClient = nullptr;
        zkAdd(zkHosts, zkSlots);

        if (cardList.empty())
            owner->errorManager.raise(tamberCodes::kNoModules);

        // Takes the HTTP cards in cardList order, the same selection addPathGroup makes, so the
        // default and the common group line up.
        std::deque<std::string> defaults;
        for (const std::string& card : cardList) {
            if (!isZkpCard(card)) {
                defaults.push_back(card);
            } else {
                std::string host = getHostFromCardResource(card);
                storeZKPHost(host);
                // The made-up SIM hosts were not stored by the loop over the resources, and
                // initResourceMaps needs them in hostList.
                if (simulateFlag)
                    storeHost(host);
            }
        }
        defaultGroupIndex = addGroup(defaults);
        commonGroupIndex = addPathGroup("common/");
        // Has to come last, since it reads the finished cardList, hostList and slot tables.
        initResourceMaps();
    });
}

std::string ClientManager::resolveHostname(std::string host)
{
    // Every way a host fails to resolve is the same error.
    const auto unreachable = [this] {
        // The code after each call relies on raise not returning: it would go on with a missing
        // bracket or a null answer.
        owner->errorManager.raise(tamberCodes::kInternalError, "hostname unreachable");
    };
    // name is what gets looked up, host what is returned if no IPv4 address turns up, tail the
    // port: "[fe80::1]:80" splits into "fe80::1", "[fe80::1]" and ":80".
    std::string name = host;
    std::string tail;
    if (!host.empty() && host.front() == '[') {
        // A bracketed IPv6 literal (with or without a zone id) holds ':'
        // of its own; a port can only follow the closing bracket.
        std::string::size_type close = host.find(']');
        if (close == std::string::npos)
            unreachable();
        name = host.substr(1, close - 1);
        tail = host.substr(close + 1);
        if (!tail.empty() && tail.front() != ':')
            unreachable();
        host = host.substr(0, close + 1);
    } else {
        // An IPv6 literal has to be bracketed: plain "fe80::1" is cut at its first ':' and the
        // tail "::1" fails isPortSuffix.
        std::string::size_type colon = host.find(':');
        if (colon != std::string::npos) {
            tail = host.substr(colon);
            host = host.substr(0, colon);
            name = host;
        }
    }
    // The tail goes back into request URLs: only a port may follow the
    // host, or text like ":1@other" would send the requests elsewhere.
    if (!tail.empty() && !isPortSuffix(tail))
        unreachable();

    addrinfo hints{};
    // Either family will do for the lookup, so a host with only an IPv6 address still counts as
    // reachable.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &answer) != 0 || !answer)
        unreachable();

    std::string result = host;
    for (addrinfo* a = answer; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
                result = text;
                break;
            }
        }
    }
    freeaddrinfo(answer);
    return result + tail;
}

// Gives the first IPv4 address outside loopback, else the first such IPv6 address, else an empty
// text, also when the interfaces cannot be read.
std::string ClientManager::getHostIPAddr()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::string();
    std::string firstV4, firstOther;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr.
        if (!a->ifa_addr)
            continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char text[1025] = {};
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(a->ifa_addr, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string t = text;
        if (t.compare(0, 4, "127.") == 0 || t.compare(0, 3, "::1") == 0)
            continue;
        // IPv4 ends the search at once, while an IPv6 address is only kept in reserve for the case
        // that no IPv4 address follows.
        if (family == AF_INET) {
            firstV4 = t;
            break;
        }
        if (firstOther.empty())
            firstOther = t;
    }
    freeifaddrs(list);
    return !firstV4.empty() ? firstV4 : firstOther;
}

void ClientManager::storeHost(std::string host)
{
    // Order matters as well as uniqueness: the position in hostList goes into the chassis numbers.
    if (std::find(hostList.begin(), hostList.end(), host) == hostList.end())
        hostList.push_back(host);
}

void ClientManager::storeZKPHost(std::string host)
{
    if (std::find(zkpHostList.begin(), zkpHostList.end(), host) == zkpHostList.end())
        zkpHostList.push_back(getHostFromCardResource(host));
}

// Reads simulated slots from the text after the last "::" and joins those of one host with commas,
// so two resources of a host with slots 3 and 5 give the single list "3,5".
void ClientManager::updateSimulationLegacySlots(std::deque<std::string> const& resources_)
{
    std::deque<std::string> simHosts;
    std::vector<std::string> lists;
    for (const std::string& resource : resources_) {
        std::string::size_type last = resource.rfind("::");
        if (last == std::string::npos)
            continue;
        // Here the "::" lies inside a bracketed IPv6 address such as "[fe80::1]" and separates no
        // slot.
        std::string::size_type bracket = resource.find(']');
        if (bracket != std::string::npos && bracket > last)
            continue;
        std::string host = resource.substr(0, last);
        std::string slotText = resource.substr(last + 2);
        // The cast matters: tolower is undefined for a negative char.
        for (char& c : slotText)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

        // simHosts and lists share their positions; for a new host, position is the old size and
        // lists is grown to match.
        auto at = std::find(simHosts.begin(), simHosts.end(), host);
        std::size_t position = static_cast<std::size_t>(at - simHosts.begin());
        if (at == simHosts.end())
            simHosts.push_back(host);
        if (lists.size() <= position)
            lists.resize(position + 1);

        std::string token;
        std::string::size_type underscore = slotText.find('_');
        std::string::size_type word = slotText.find(pilk::kSlotWord);
        // "slot1_2" is split into chassis 1 and slot 2 and becomes one card number; "slot3" gives
        // "3", and other text is reduced to its digits.
        if (underscore != std::string::npos) {
            std::string::size_type from = word == std::string::npos ? 0 : word + pilk::kSlotWord.size();
            long long chassis = readNumber(slotText.substr(0, underscore), from);
            long long slot = readNumber(slotText, underscore + 1);
            token = std::to_string(cardNumber::of(chassis, slot));
        } else if (word != std::string::npos) {
            token = slotText.substr(word + pilk::kSlotWord.size());
        } else {
            for (char c : slotText)
                if (c >= '0' && c <= '9')
                    token += c;
        }
        std::string& list = lists[position];
        if (!list.empty())
            list += ',';
        list += token;
    }
    // The position in legacySlots later names the simulated host: zkAdd calls them SIM0, SIM1 and
    // so on.
    for (const std::string& list : lists)
        if (!list.empty())
            owner->legacySlots.push_back(list);
}

// Works out chassis and slot of every card from its slot name and host position. The cards are
// taken in cardList order, and the chassis number of one depends on those before it.
void ClientManager::initResourceMaps()
{
    int previousHostIndex = 0;
    int lastChassis = 0;
    int nextAutoSlot = 1;
    const int hostCount = static_cast<int>(hostList.size());

    for (std::size_t k = 0; k < cardList.size(); ++k) {
        const std::string& path = cardList[k];
        // Hosts are compared whole: a card of 10.0.0.1 belongs to that host,
        // never to 10.0.0.12 listed before it.
        std::string hostPart = path.substr(0, path.find('/'));
        // A host that is not in hostList ranks behind all listed ones.
        int hostIndex = hostCount;
        for (int h = 0; h < hostCount; ++h) {
            if (hostList[static_cast<std::size_t>(h)] == hostPart) {
                hostIndex = h;
                break;
            }
        }

        std::string name = slotName(path);
        int chassis = 0;
        int slot = 0;
        std::string::size_type underscore = name.find('_');
        std::string::size_type word = name.find(pilk::kSlotWord);
        if (underscore != std::string::npos) {
            std::string::size_type from = word == std::string::npos ? 0 : word + pilk::kSlotWord.size();
            // The host position is added to keep hosts apart: "slot1_1" gives chassis 1 on host 0
            // and chassis 2 on host 1.
            chassis = readNumber(name.substr(0, underscore), from) + hostIndex;
            slot = readNumber(name, underscore + 1);
            if (chassis > lastChassis) {
                lastChassis = chassis;
            } else if (previousHostIndex < hostIndex) {
                // A later host's card whose number has already been passed takes the next one:
                // after chassis 3 on host 0, "slot1_1" on host 1 gives 1 + 1 = 2, which is not
                // above 3, and becomes 4.
                lastChassis += 1;
                chassis = lastChassis;
            } else {
                lastChassis = chassis;
            }
        } else if (word != std::string::npos) {
            chassis = 0;
            slot = readNumber(name, word + pilk::kSlotWord.size());
        } else {
            // No slot word and no '_': a ZKP slot such as "7" gives slot 7, with the host position
            // as its chassis.
            slot = allDigits(name);
            if (isZkpCard(path)) {
                chassis = hostIndex;
            } else {
                chassis = 0;
                if (contains(name, pilk::kInstanceWord)) {
                    // Instance numbers may start at 0, but slot 0 stands for no number below, so
                    // they are moved up by one.
                    slot += 1;
                    chassis = hostIndex;
                }
            }
        }
        // A name without a usable number gets the next free count from 1, in a chassis of its own
        // behind the host positions 0 to hostCount - 1.
        if (slot == 0 && !contains(name, pilk::kInstanceWord)) {
            slot = nextAutoSlot++;
            chassis = hostCount;
        }

        // Ids may coincide (two chassis each with a "slot3"): cards are
        // told apart by path and position, the id only names them.
        if (!resources.count(path))
            resources.emplace(path, ClientResource(path, static_cast<int>(k), chassis, slot));
        previousHostIndex = hostIndex;
    }
}

// ---- ZKP side ---------------------------------------------------------------

zkClient* ClientManager::getZkpClient()
{
    return zkpClient;
}

// The pointer is cleared after closing, so a second call finds null and returns 0.
int ClientManager::destroyZkpClient()
{
    if (!zkpClient)
        return 0;
    int result = zkClientDestroy(zkpClient);
    zkpClient = nullptr;
    return result;
}

// Acts on the open client only: without one it returns 0, and the value is not remembered for a
// later client.
int ClientManager::setZkpTimeout(std::chrono::milliseconds timeout)
{
    if (!zkpClient)
        return 0;
    timespec t{};
    long long ms = timeout.count();
    // Zero and negative values select the default; otherwise 1500 ms becomes 1 s and 500000000 ns.
    if (ms <= 0) {
        t.tv_sec = ZK_DEFAULT_TIMEOUT_SECONDS;
        t.tv_nsec = 0;
    } else {
        t.tv_sec = static_cast<time_t>(ms / 1000);
        t.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    }
    int result = zkClientSetTimeout(zkpClient, &t);
    if (result < 0)
        owner->errorManager.raise(tamberCodes::kInternalError, "Failed to set ZKP timeout");
    return result;
}

// Gives 0 without a client. Nanoseconds are cut down to whole milliseconds, not rounded.
std::chrono::milliseconds ClientManager::getZkpTimeout()
{
    if (!zkpClient)
        return std::chrono::milliseconds(0);
    timespec t{};
    zkClientGetTimeout(zkpClient, &t);
    return std::chrono::milliseconds(static_cast<long long>(t.tv_sec) * 1000 +
                                     t.tv_nsec / 1000000);
}

int ClientManager::setZkpTimeout(int milliseconds)
{
    return setZkpTimeout(std::chrono::milliseconds(milliseconds));
}

int ClientManager::getZkpTimeoutInt()
{
    return static_cast<int>(getZkpTimeout().count());
}

// Finds or checks the cards of each host, adds them to cardList and the node tables, and opens the
// client that serves them. Simulation ignores both arguments and works from legacySlots.
void ClientManager::zkAdd(std::deque<std::string>& hosts_, std::deque<std::string>& slots_)
{
    if (hosts_.empty() && !simulateFlag)
        return;

    // The set drops repeated pairs and sorts by host, which brings the pairs of one host together
    // for the grouping below.
    std::set<std::pair<std::string, std::string>> pairs;
    if (simulateFlag) {
        for (std::size_t k = 0; k < owner->legacySlots.size(); ++k)
            pairs.emplace("SIM" + std::to_string(k), owner->legacySlots[k]);
    } else {
        for (std::size_t i = 0; i < hosts_.size(); ++i)
            pairs.emplace(hosts_[i], i < slots_.size() ? slots_[i] : std::string());
    }

    // One chassis is one endpoint: the cards of every pair naming a host
    // are gathered under that host so that it gets one chassis node and
    // each card one node, however many resources named them.
    std::vector<std::pair<std::string, std::vector<std::string>>> chassis;
    const std::vector<std::string> interfaces = owner->getInterfaces();
    for (const auto& pair : pairs) {
        const std::string& host = pair.first;
        std::vector<std::string> found;
        if (simulateFlag) {
            found = zkpSlotTexts(pair.second);
        } else if (pair.second.empty()) {
            // Without slots the host is searched; with slots each one named has to prove itself in
            // the other zkDiscover.
            found = zkDiscover(host, interfaces);
        } else {
            found = zkpSlotTexts(pair.second);
            zkDiscover(host, found, interfaces);
        }
        // Looking at the last entry is enough, because the sorted pairs of a host follow each
        // other.
        if (chassis.empty() || chassis.back().first != host)
            chassis.emplace_back(host, std::vector<std::string>());
        std::vector<std::string>& known = chassis.back().second;
        for (const std::string& s : found)
            if (std::find(known.begin(), known.end(), s) == known.end())
                known.push_back(s);
    }

    NodeLists lists;
    // Mirrors the position in lists.nodes, so each add needs its own increment. Host A with slots
    // 1 and 2 and host B with slot 5 give 0 and 1, 2 for A's chassis, then 3, and 4 for B's
    // chassis.
    int counter = 0;
    for (const auto& entry : chassis) {
        const std::string& host = entry.first;
        std::vector<std::string> paths;
        for (const std::string& s : entry.second) {
            std::string path = host + "/" + s + "/";
            fixDuplicatePathSeparators(path);
            lists.add(nodeAddress(host, s));
            zkpSlots.emplace(path, s);
            zkpNodes.emplace(path, counter);
            ++counter;
            cardList.push_back(path);
            paths.push_back(path);
        }
        // The chassis node is unit "0" of the host and follows its cards, whose paths are all
        // mapped to it.
        lists.add(nodeAddress(host, "0"));
        for (const std::string& path : paths)
            zkpChassisNodes.emplace(path, counter);
        ++counter;
    }

    zkpClient = nullptr;
    // Simulated hosts do not exist on the network, so that client is told not to connect.
    int flags = simulateFlag ? (ZK_FLAG_NO_CONNECT | ZK_FLAG_OPS_OFF | ZK_FLAG_SKIP_MISMATCH)
                             : ZK_FLAG_SKIP_MISMATCH;
    // The client stays in a local until its failed list has been checked, so zkpClient cannot be
    // left pointing at a destroyed one.
    zkClient* created = nullptr;
    int result = zkClientInit(&created, flags, &lists.nodes, &lists.ok, &lists.failed);
    if (result < 0) {
        // The library has destroyed what it stored; nothing is kept.
        owner->errorManager.raise(tamberCodes::kInternalError, "ZKP client init failed");
    }
    if (zkNodeFirst(&lists.failed)) {
        // A card that cannot be reached must not leave an open client behind.
        zkClientDestroy(created);
        owner->errorManager.raise(tamberCodes::kInternalError,
                                  "Guaranteed-right list of OK nodes was wrong");
    }
    zkpClient = created;
}

// Asks units 0 to 254 of the host for their card type and returns those of an accepted type as
// text. The search ends at the first unit that fails or reports the end of the chassis, so units
// behind it are not found.
std::vector<std::string> ClientManager::zkDiscover(std::string host,
                                                   std::vector<std::string> interfaces)
{
    std::vector<std::string> result;
    zkpClient = nullptr;

    NodeLists lists;
    for (int unit = 0; unit < kProbeUnits; ++unit)
        lists.add(nodeAddress(host, std::to_string(unit)));

    zkClient* probe = nullptr;
    if (zkClientInit(&probe, 0, &lists.nodes, &lists.ok, &lists.failed) < 0)
        owner->errorManager.raise(tamberCodes::kInternalError, "ZKP Client init failed");
    // Held in the member while in use, so that after an exception destroyZkpClient can still close
    // it.
    zkpClient = probe;

    // All requests go out before the first reply is awaited, so the units work on them side by
    // side.
    for (int unit = 0; unit < kProbeUnits; ++unit)
        zkOpSend(probe, unit, op::kDiscover.requestCode(), op::kDiscover.request);

    const std::set<int> accepted = acceptedCardTypes(interfaces);
    for (int unit = 0; unit < kProbeUnits; ++unit) {
        int index = unit;
        // Set anew for each unit, so a reply that fills in nothing cannot pass with the values of
        // the one before.
        int status = 0;
        int cardType = -1;
        int r = zkOpRecv(probe, &index, op::kDiscover.replyCode(), op::kDiscover.reply, &status,
                         &cardType);
        // An answer from a unit without node is no more this unit's than
        // one from another unit: the probe ends there too.
        if (r < 0 || (r != 0 && r != 2) || probe->unknownUnit != 0 || status < 0 ||
            cardType == zkwire::kCardTypeEndOfChassis)
            break;
        // A unit with another card type is skipped but does not end the search.
        if (accepted.count(cardType))
            result.push_back(std::to_string(unit));
    }

    // Closed before the check below, since raise would otherwise leave the probe open.
    zkClientDestroy(probe);
    zkpClient = nullptr;
    if (result.empty())
        owner->errorManager.raise(tamberCodes::kNoModules);
    return result;
}

// Checks slots the user named, and is stricter than the search: one slot that fails or has another
// card type raises kModuleMissing for the whole list. slots_ is only read.
void ClientManager::zkDiscover(std::string host, std::vector<std::string>& slots_,
                               std::vector<std::string> interfaces)
{
    zkpClient = nullptr;
    if (slots_.empty())
        owner->errorManager.raise(tamberCodes::kNoModules);

    // Node k belongs to slots_[k], which is why the loops below can use k for both.
    NodeLists lists;
    for (const std::string& s : slots_)
        lists.add(nodeAddress(host, s));

    zkClient* check = nullptr;
    if (zkClientInit(&check, 0, &lists.nodes, &lists.ok, &lists.failed) < 0)
        owner->errorManager.raise(tamberCodes::kInternalError, "ZKP Client init failed");
    zkpClient = check;

    const int count = static_cast<int>(slots_.size());
    for (int k = 0; k < count; ++k)
        zkOpSend(check, k, op::kDiscover.requestCode(), op::kDiscover.request);

    const std::set<int> accepted = acceptedCardTypes(interfaces);
    for (int k = 0; k < count; ++k) {
        int index = k;
        int status = 0;
        int cardType = 0;
        int r = zkOpRecv(check, &index, op::kDiscover.replyCode(), op::kDiscover.reply, &status,
                         &cardType);
        // An answer from a unit without node cannot be told to be the
        // listed slot's.
        if (r < 0 || (r != 0 && r != 2) || check->unknownUnit != 0 || status < 0 ||
            !accepted.count(cardType)) {
            // The client has to be closed and forgotten first, because raise leaves the function.
            zkClientDestroy(check);
            zkpClient = nullptr;
            owner->errorManager.raise(tamberCodes::kModuleMissing, "");
        }
    }
    zkClientDestroy(check);
    zkpClient = nullptr;
}
