#pragma once

// The connection manager that carries card requests as DDS configuration
// requests: it switches the chassis controllers to DDS control with a
// handshake on the topic "Message", finds the cards with configuration
// requests, and turns every get and put of the driver into one request on
// "QXVConfiguration", written once per target host and answered within the
// request time-out. DDS failures leave it as the driver's own failures: a
// remote 404 or 405 as pilk::BadTransfer with that code (an unsupported
// parameter, as over HTTP), a request without a target host as
// pilk::EmptyTransfer, a time-out and every other failure as
// InternalException.
//
// Every call comes on the host's calling thread, one at a time: the
// configuration topic serves one exchange at a time and nothing here locks.

#include "connections/impInherentClient.h"
#include "dds/libDDS.h"
#include "dds/libDDSConfigurationTopic.h"
#include "dds/libDDSException.h"

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// A group of the manager: the hosts its requests go to (the distinct texts
// before the first '/' of its paths, in order of first appearance) and its
// paths.
struct DDSGroup
{
    std::vector<std::string> targets;
    std::deque<std::string> paths;
};

// How long the manager waits: for each host's handshake reply, for remote
// readers and writers to match before the first requests, and for the
// responses of one request.
struct DDSWaits
{
    std::chrono::milliseconds handshake{4000};
    MatchWaits match;
    std::chrono::milliseconds request{12000};
};

class DDSClientManager : public ClientManager
{
public:
    // Opens a participant on the owner's DDS domain and network interface
    // and the configuration topic on it; InternalException 0x80044000 "DDS
    // failed to initialize" when either cannot be made.
    explicit DDSClientManager(ImpLumoInherent* driver);
    ~DDSClientManager() override;

    // Forgets the cards, hosts and groups of the last discovery; the hosts
    // enabled by handshakes and the DDS entities stay.
    void Disconnect() override;
    int addGroup(std::deque<std::string> const& paths) override;
    // InternalException 0x80044000 for an index addGroup has not returned
    // since the last Disconnect.
    std::deque<std::string> getGroup(int group) override;

    // Without a group index the requests go to the enabled hosts among the
    // hosts of the current discovery; with one, to the group's targets.
    // Group reads give one value per path in path order.
    // The suffix forms are the base's.
    using ClientManager::get;
    using ClientManager::put;
    void get(std::string const& path, pilk::Object& value) override;
    void get(std::string const& path, std::deque<pilk::Object>& values) override;
    void get(std::deque<std::string>& paths, std::deque<pilk::Object>& values) override;
    void get(int group, std::string const& suffix, std::deque<pilk::Object>& values) override;
    // Only the group paths of which card names whole path segments take part.
    void get(int group, std::string const& card, std::string const& suffix,
             pilk::Object& value) override;
    void get(int group, std::deque<std::string>& suffixes,
             std::deque<pilk::Object>& values) override;
    void put(std::string const& path, pilk::Object const& value) override;
    void put(std::string const& path, std::deque<pilk::Object>& values) override;
    void put(std::deque<std::string>& paths, pilk::Object const& value) override;
    void put(std::deque<std::string>& paths, std::deque<pilk::Object>& values) override;
    void put(int group, std::string const& suffix, pilk::Object const& value) override;
    void put(int group, std::string const& suffix, std::deque<pilk::Object>& values) override;
    // Only the group paths of which card names whole path segments take part.
    void put(int group, std::string const& card, std::string const& suffix,
             pilk::Object const& value) override;
    void put(int group, std::deque<std::string>& suffixes, pilk::Object const& value) override;
    // The whole list of values once per group path.
    void put(int group, std::deque<std::string>& suffixes,
             std::deque<pilk::Object>& values) override;

    // One request to the one host, carrying the path and no value at all;
    // every value of its response is appended.
    void get(std::string const& host, std::string const& path, std::deque<pilk::Object>& values);

    // Card discovery over DDS: the hosts of the resources that no handshake
    // of this manager has asked yet, or that refused, are handshaken first
    // (every host on the first discovery; a host that never answered is not
    // asked again), then each resource's card listing or named slots are
    // read; what no enabled host serves goes to zkHosts and zkSlots.
    void pilkAdd(std::deque<std::string>& hosts, std::deque<std::string>& slots,
                 std::deque<std::string>& zkHosts, std::deque<std::string>& zkSlots) override;

    // The handshake "COMMAND_QXV_RESET" with every host of the list in turn:
    // a host answering "REPLY_SUCCESS" within the handshake wait is enabled
    // (once, however many replies it sends); one that does not answer is
    // left out silently and noted as silent. "REPLY_FAILURE" throws
    // DDSException "DDS Setup on <host> failed", any other answer "Recieved
    // unexpected response from <host>: <body>". Its DDS entities are gone on
    // every way out.
    void FWEnableDDS(std::deque<std::string>& hosts);

    // The group with every path followed by the suffix; by every suffix,
    // path-major. The targets stay those of the group.
    static DDSGroup append_path(const DDSGroup& group, const std::string& suffix);
    static DDSGroup append_paths(const DDSGroup& group, const std::deque<std::string>& suffixes);

    // Always throws: pilk::BadTransfer for the codes 404 and 405, else the
    // remote code (0x80044001 for a code of 0) with its table text filled
    // with the parenthesised arguments after "args" in the remote text.
    [[noreturn]] void handleDDSRemoteException(const DDSRemoteException& e) const;

    const std::deque<std::string>& enabledHosts() const { return ddsEnabledHosts; }
    bool handshakeComplete() const { return handshakeDone; }
    const DDSGroup& group(int index) const;

    // The waits of this manager; the process-wide default is what managers
    // made afterwards start with (tests shorten them).
    void setWaits(const DDSWaits& waits);
    const DDSWaits& waits() const { return waits_; }
    static void setDefaultWaits(const DDSWaits& waits);
    static DDSWaits defaultWaits();

private:
    // The enabled hosts among the hosts of the current discovery.
    std::vector<std::string> currentTargets() const;
    // This node's id in handshake messages.
    std::string nodeId() const;

    // One request to the targets; the value forms convert the responses.
    void send(const std::vector<std::string>& targets, const std::deque<std::string>& paths,
              const std::vector<pilk::Object>& values);
    void read(const std::vector<std::string>& targets, const std::deque<std::string>& paths,
              pilk::Object& value);
    void read(const std::vector<std::string>& targets, const std::deque<std::string>& paths,
              std::deque<pilk::Object>& values);

    // Runs step, turning the DDS failures out of it into the driver's.
    template <typename Step>
    void mapped(Step&& step) const;

    // Of the error values among a request's answers, in the order given:
    // the first that the driver raises as an error, else the first; null
    // when none is an error value. A card's warning must not hide the
    // error of a card after it.
    const wire::ConfigurationValue*
    reportedError(const std::vector<const wire::ConfigurationValue*>& values) const;

    std::chrono::nanoseconds requestTimeout;
    bool handshakeDone = false;
    std::deque<std::string> ddsEnabledHosts;
    // Asked by a handshake and never answered; nothing clears it.
    std::deque<std::string> ddsSilentHosts;
    std::deque<DDSGroup> groups;
    DDSWaits waits_;
    // The topic goes before the participant it lives on.
    std::unique_ptr<DDSClient> client;
    std::unique_ptr<DDSConfigurationTopic> configurationTopic;
};
