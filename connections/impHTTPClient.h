#pragma once

// The connection manager that carries pilk requests over HTTP: every group,
// get and put goes through one batch transfer client, and card discovery
// asks the chassis controllers for their card directories.

#include "connections/impInherentClient.h"
#include "values/client.h"

class HTTPClientManager : public ClientManager
{
public:
    // Makes no request. The transfer client's reply cache starts off.
    explicit HTTPClientManager(ImpLumoInherent* owner);
    ~HTTPClientManager() override;

    void Disconnect() override;

    int addGroup(std::deque<std::string> const& paths) override;
    std::deque<std::string> getGroup(int group) override;

    // The suffix forms are the base's.
    using ClientManager::get;
    using ClientManager::put;
    void get(std::string const& path, pilk::Object& value) override;
    void get(std::string const& path, std::deque<pilk::Object>& values) override;
    void get(std::deque<std::string>& paths, std::deque<pilk::Object>& values) override;
    void get(int group, std::string const& suffix, std::deque<pilk::Object>& values) override;
    // Only the bases of which card names whole path segments take part.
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
    // Only the bases of which card names whole path segments take part.
    void put(int group, std::string const& card, std::string const& suffix,
             pilk::Object const& value) override;
    void put(int group, std::deque<std::string>& suffixes, pilk::Object const& value) override;
    void put(int group, std::deque<std::string>& suffixes,
             std::deque<pilk::Object>& values) override;

    void pilkAdd(std::deque<std::string>& hosts, std::deque<std::string>& slots,
                 std::deque<std::string>& zkHosts, std::deque<std::string>& zkSlots) override;

    // The reply cache of the transfer client; off also empties it.
    void set_caching(bool on);
    void get_caching(bool& on);
    void perform(bool put);

    virtual pilk::Client::Pending& getPending(std::string const& path);

    // Whether a listing entry is a card directory name that may go into a
    // request URL: letters, digits, '_', '-' and '.', then one '/'; "./"
    // and "../" are not.
    static bool isCardDirectoryEntry(const std::string& entry);

private:
    std::deque<std::string> cardBases(int group, const std::string& card);

    pilk::Client client;
};
