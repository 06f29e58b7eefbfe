#pragma once

#include "connections/impInherentClient.h"

// The connection manager that carries card requests as DDS configuration
// requests. No DDS transport is built into this library yet, so no
// participant can come about: the constructor always fails with 0x80044000
// "DDS failed to initialize", and Initialize reports that to the host.
class DDSClientManager : public ClientManager
{
public:
    explicit DDSClientManager(ImpLumoInherent* owner);
    ~DDSClientManager() override;

    void Disconnect() override;
    int addGroup(std::deque<std::string> const& paths) override;
    std::deque<std::string> getGroup(int group) override;

    void get(std::string const& path, pilk::Object& value) override;
    void get(std::string const& path, std::deque<pilk::Object>& values) override;
    void get(std::deque<std::string>& paths, std::deque<pilk::Object>& values) override;
    void get(int group, std::string const& suffix, std::deque<pilk::Object>& values) override;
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
    void put(int group, std::string const& card, std::string const& suffix,
             pilk::Object const& value) override;
    void put(int group, std::deque<std::string>& suffixes, pilk::Object const& value) override;
    void put(int group, std::deque<std::string>& suffixes,
             std::deque<pilk::Object>& values) override;
    void get(std::deque<std::string>& paths, std::string suffix,
             std::deque<pilk::Object>& values) override;
    void put(std::deque<std::string>& paths, std::string suffix,
             pilk::Object const& value) override;
    void put(std::deque<std::string>& paths, std::string suffix,
             std::deque<pilk::Object>& values) override;

    void pilkAdd(std::deque<std::string>& hosts, std::deque<std::string>& slots,
                 std::deque<std::string>& zkHosts, std::deque<std::string>& zkSlots) override;

private:
    [[noreturn]] void unavailable() const;
};
