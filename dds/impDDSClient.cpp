#include "dds/impDDSClient.h"

namespace {
constexpr int kInternalError = static_cast<int>(0x80044000U);
}

DDSClientManager::DDSClientManager(ImpLumoInherent* owner_) : ClientManager(owner_)
{
    unavailable();
}

DDSClientManager::~DDSClientManager() = default;

// Every operation needs the participant that the constructor could not make;
// none of them can be reached on a constructed object.
void DDSClientManager::unavailable() const
{
    raise(kInternalError, "DDS failed to initialize");
}

void DDSClientManager::Disconnect() { unavailable(); }
int DDSClientManager::addGroup(std::deque<std::string> const&) { unavailable(); }
std::deque<std::string> DDSClientManager::getGroup(int) { unavailable(); }

void DDSClientManager::get(std::string const&, pilk::Object&) { unavailable(); }
void DDSClientManager::get(std::string const&, std::deque<pilk::Object>&) { unavailable(); }
void DDSClientManager::get(std::deque<std::string>&, std::deque<pilk::Object>&) { unavailable(); }
void DDSClientManager::get(int, std::string const&, std::deque<pilk::Object>&) { unavailable(); }
void DDSClientManager::get(int, std::string const&, std::string const&, pilk::Object&)
{
    unavailable();
}
void DDSClientManager::get(int, std::deque<std::string>&, std::deque<pilk::Object>&)
{
    unavailable();
}
void DDSClientManager::put(std::string const&, pilk::Object const&) { unavailable(); }
void DDSClientManager::put(std::string const&, std::deque<pilk::Object>&) { unavailable(); }
void DDSClientManager::put(std::deque<std::string>&, pilk::Object const&) { unavailable(); }
void DDSClientManager::put(std::deque<std::string>&, std::deque<pilk::Object>&) { unavailable(); }
void DDSClientManager::put(int, std::string const&, pilk::Object const&) { unavailable(); }
void DDSClientManager::put(int, std::string const&, std::deque<pilk::Object>&) { unavailable(); }
void DDSClientManager::put(int, std::string const&, std::string const&, pilk::Object const&)
{
    unavailable();
}
void DDSClientManager::put(int, std::deque<std::string>&, pilk::Object const&) { unavailable(); }
void DDSClientManager::put(int, std::deque<std::string>&, std::deque<pilk::Object>&)
{
    unavailable();
}
void DDSClientManager::get(std::deque<std::string>&, std::string, std::deque<pilk::Object>&)
{
    unavailable();
}
void DDSClientManager::put(std::deque<std::string>&, std::string, pilk::Object const&)
{
    unavailable();
}
void DDSClientManager::put(std::deque<std::string>&, std::string, std::deque<pilk::Object>&)
{
    unavailable();
}
void DDSClientManager::pilkAdd(std::deque<std::string>&, std::deque<std::string>&,
                               std::deque<std::string>&, std::deque<std::string>&)
{
    unavailable();
}
