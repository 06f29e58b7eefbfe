#pragma once

// The connection manager: the one door between a driver and its cards.
//
// It turns the instrument resources of Initialize into card paths, records
// for every card whether pilk requests (HTTP or DDS) or the ZKP socket
// protocol serve it, numbers the cards, keeps the hosts, builds groups of
// card paths, carries reads and writes of card parameters and holds the
// driver's ZKP client. The base implements discovery, the groups of card
// paths, the card records and the ZKP side; a subclass supplies the pilk
// transport (groups, get, put and pilk card discovery).
//
// Every call comes on the host's calling thread; nothing here locks.

#include "values/api.h"
#include "values/pilk.h"
#include "values/transferExceptions.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct zkClient;
class ImpLumoInherent;

// The manager's record of one card.
class TAMBER_API ClientResource
{
public:
    // The record of a path without a card: empty path, every number 0.
    ClientResource() = default;
    ClientResource(std::string path, int index, int chassis, int slot);

    // Replaces chassis and slot and recomputes the id.
    void update(int chassis, int slot);

    std::string path;
    int id = 0;      // cardNumber::of(chassis, slot); the card's number in result texts
    int index = 0;   // position in the card list, from 0
    int chassis = 0;
    int slot = 0;
};

// Replaces every "//" by "/" in one left-to-right pass (a///b becomes a//b).
TAMBER_API void fixDuplicatePathSeparators(std::string& path);

// Cuts text at every separator, keeping empty pieces ("" gives one piece).
TAMBER_API std::vector<std::string> split(std::string text, char separator);

class TAMBER_API ClientManager
{
public:
    // Does not destroy the ZKP client: the owner calls destroyZkpClient first.
    virtual ~ClientManager();

    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Discovers every card of the resources and records it. Failures are
    // InternalException or the transfer and value exceptions of pilk.
    virtual void AddClients(std::deque<std::string>& resources);

    // Forgets the discovered cards, hosts and groups; the simulate flag, the
    // two group indexes, the owner and the ZKP client survive.
    virtual void Disconnect() = 0;

    // Groups of card paths: every base (or card path) not served by ZKP,
    // followed by suffix; the index of the new group.
    virtual int addDequeGroup(std::deque<std::string>& bases, std::string suffix);
    virtual int addPathGroup(std::string suffix);

    // The card path that path lies below; "" when none.
    virtual std::string getCardFromPath(std::string path);

    virtual int addGroup(std::deque<std::string> const& paths) = 0;
    virtual std::deque<std::string> getGroup(int group) = 0;

    // Reads and writes of card parameters. Failures: pilk::BadTransfer
    // (values/transferExceptions.h) with the libcurl results and HTTP
    // statuses in its codes, pilk::CheckTransfer for replies that were only
    // unusual, pilk::EmptyTransfer for an empty list of paths; under DDS
    // control a host's 404 and 405 as pilk::BadTransfer, anything else as
    // InternalException (framework/internalException.h) with the driver's
    // code, 0x80044003 for a time-out.
    virtual void get(std::string const& path, pilk::Object& value) = 0;
    virtual void get(std::string const& path, std::deque<pilk::Object>& values) = 0;
    virtual void get(std::deque<std::string>& paths, std::deque<pilk::Object>& values) = 0;
    virtual void get(int group, std::string const& suffix, std::deque<pilk::Object>& values) = 0;
    virtual void get(int group, std::string const& card, std::string const& suffix,
                     pilk::Object& value) = 0;
    virtual void get(int group, std::deque<std::string>& suffixes,
                     std::deque<pilk::Object>& values) = 0;
    virtual void put(std::string const& path, pilk::Object const& value) = 0;
    virtual void put(std::string const& path, std::deque<pilk::Object>& values) = 0;
    virtual void put(std::deque<std::string>& paths, pilk::Object const& value) = 0;
    virtual void put(std::deque<std::string>& paths, std::deque<pilk::Object>& values) = 0;
    virtual void put(int group, std::string const& suffix, pilk::Object const& value) = 0;
    virtual void put(int group, std::string const& suffix, std::deque<pilk::Object>& values) = 0;
    virtual void put(int group, std::string const& card, std::string const& suffix,
                     pilk::Object const& value) = 0;
    virtual void put(int group, std::deque<std::string>& suffixes, pilk::Object const& value) = 0;
    virtual void put(int group, std::deque<std::string>& suffixes,
                     std::deque<pilk::Object>& values) = 0;
    // Every path followed by suffix, through the path forms above.
    virtual void get(std::deque<std::string>& paths, std::string suffix,
                     std::deque<pilk::Object>& values);
    virtual void put(std::deque<std::string>& paths, std::string suffix,
                     pilk::Object const& value);
    virtual void put(std::deque<std::string>& paths, std::string suffix,
                     std::deque<pilk::Object>& values);

    // The ZKP client: none before zkAdd, after destroyZkpClient and while a
    // discovery runs.
    virtual zkClient* getZkpClient();
    virtual int destroyZkpClient();
    // 0 or below restores the default of 25 s. Nothing happens without a client.
    virtual int setZkpTimeout(std::chrono::milliseconds timeout);
    virtual std::chrono::milliseconds getZkpTimeout();
    virtual int setZkpTimeout(int milliseconds);
    virtual int getZkpTimeoutInt();

    // ZKP registration of what pilk discovery handed back, and the two
    // discover exchanges it uses: a probe of every unit and a check of
    // listed slots.
    virtual void zkAdd(std::deque<std::string>& hosts, std::deque<std::string>& slots);
    virtual std::vector<std::string> zkDiscover(std::string host,
                                                std::vector<std::string> interfaces);
    virtual void zkDiscover(std::string host, std::vector<std::string>& slots,
                            std::vector<std::string> interfaces);

    // pilk card discovery: hosts and slots side by side, one entry per
    // resource; what the transport cannot serve goes to zkHosts and zkSlots.
    virtual void pilkAdd(std::deque<std::string>& hosts, std::deque<std::string>& slots,
                         std::deque<std::string>& zkHosts, std::deque<std::string>& zkSlots) = 0;

    virtual void initResourceMaps();
    virtual void updateSimulationLegacySlots(std::deque<std::string> const& resources);
    virtual void storeHost(std::string host);
    virtual void storeZKPHost(std::string host);

    // The host's first IPv4 address, with any ':' tail kept; the host
    // unchanged when it resolves to other addresses only. A bracketed IPv6
    // literal keeps its brackets and takes a port only after "]:". A name
    // that does not resolve (or a bracket left open) raises InternalException
    // 0x80044000 "hostname unreachable".
    std::string resolveHostname(std::string host);
    // This machine's first non-loopback IPv4 address, else its first
    // non-loopback IPv6 address, else "".
    static std::string getHostIPAddr();

    // Whether card names whole '/'-separated segments of base: the card
    // text slot1_1 selects no path of slot1_10, nor host 10.0.0.1 one of
    // 10.0.0.12.
    static bool matchesCard(const std::string& base, const std::string& card);

    // Accessors: the only way the driver and the framework read the members.
    const std::deque<std::string>& cardPaths() const { return cardList; }
    // Accepted pilk cards: card directories that answered but offer none of
    // the driver's interfaces are not cards of this driver.
    int pilkCardCount() const;
    bool isPilkCard(const std::string& path) const;
    int zkpCardCount() const { return static_cast<int>(zkpSlots.size()); }
    bool isZkpCard(const std::string& path) const;
    std::string slotName(const std::string& path) const;
    int zkpNodeIndex(const std::string& path) const;
    int zkpChassisNodeIndex(const std::string& path) const;
    // The record of a card path as cardPaths() lists it; any other path
    // gets an empty record (every number 0) made for it, not an error.
    ClientResource& resourceFor(const std::string& path);
    const std::deque<std::string>& hosts() const { return hostList; }
    const std::deque<std::string>& zkpHosts() const { return zkpHostList; }
    bool simulate() const { return simulateFlag; }
    void setSimulate(bool on) { simulateFlag = on; }
    int defaultGroup() const { return defaultGroupIndex; }
    int commonGroup() const { return commonGroupIndex; }

protected:
    explicit ClientManager(ImpLumoInherent* owner);

    // Empties everything Disconnect forgets in the base.
    void clearDiscovery();

    // The card directory of a host: "<host>/card/", separators folded.
    static std::string hostCardDirectory(const std::string& host);

    // The last step of pilk discovery: candidate k, with its listing
    // answers[k] (an array of texts), is a card of the driver when an entry
    // equals one of the driver's interface strings followed by `mark`; its
    // card path (the candidate with one '/' after it) is recorded. A named
    // slot (candidateSlots[k] not empty) that is not such a card raises
    // 0x80044013 with the slot; a listed one is passed over. The walk ends
    // with the shorter list.
    void acceptCards(const std::deque<std::string>& candidates,
                     const std::deque<std::string>& candidateSlots,
                     const std::deque<pilk::Object>& answers, const std::string& mark);

    // Runs step; a standard exception out of it that is not one of pilk's
    // transfer or value exceptions becomes the internal error 0x80044000
    // with its text, so that a range error, a failed conversion or an
    // exhausted allocator reaches the host as a driver error.
    void mapStandardExceptions(const std::function<void()>& step) const;

    std::deque<std::string> cardList;                     // card paths, discovery order
    std::map<std::string, std::string> pilkCandidates;     // answering card directory -> slot name
    std::map<std::string, ClientResource> resources;       // card path -> record
    std::map<std::string, int> zkpChassisNodes;            // ZKP card path -> chassis node index
    std::map<std::string, std::string> zkpSlots;           // ZKP card path -> slot text
    std::map<std::string, int> zkpNodes;                   // ZKP card path -> node index
    std::deque<std::string> hostList;
    std::deque<std::string> zkpHostList;
    bool simulateFlag = false;
    int defaultGroupIndex = 0;
    int commonGroupIndex = 0;
    ImpLumoInherent* owner;
    zkClient* zkpClient = nullptr;
    std::map<std::string, std::string> pilkInterfaces;     // accepted card path -> interface matched
    std::string ownAddress;                                // this machine's address, per discovery
};
