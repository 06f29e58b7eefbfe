#pragma once

// Chassis data over DDS: the chassis controllers publish the card data of a
// chassis as samples of the topic "MultiSampleParameterDataArray", whose
// parameterID is the chassis's IPv4 address as one number. A data topic
// receives the samples of the chassis added to it, each chassis into a
// queue of its own; a DDSDataClient (streaming/ddsDataClient.h) reads them.
//
//     DDSClient client(domain, "192.168.1.5");             // own address
//     std::unique_ptr<DDSDataTopic> topic(new DDSDataTopic(client));
//     topic->add_chassis_topic("192.168.1.20");
//     boost::intrusive_ptr<DDSDataClient> data(new DDSDataClient(std::move(topic)));
//
// The client (DDSClient) must outlive the topic.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "dds/libDDSException.h"
#include "values/api.h"

class ChassisArrivals;
class DDSChassis;
class DDSClient;

class TAMBER_API DDSDataTopic
{
public:
    // Handles a chassis queue holds at most before the oldest is dropped.
    static constexpr std::size_t kDefaultQueueCapacity = 1024;

    // The topic with its subscriber on the client's participant. Each
    // chassis keeps at most `queue_capacity` unread samples (at least 1).
    // DDSException when the client has no participant or the topic cannot
    // be made.
    explicit DDSDataTopic(const DDSClient& client,
                          std::size_t queue_capacity = kDefaultQueueCapacity);
    ~DDSDataTopic();
    DDSDataTopic(const DDSDataTopic&) = delete;
    DDSDataTopic& operator=(const DDSDataTopic&) = delete;

    // Starts receiving the samples of the chassis at the dotted IPv4
    // address `name` (only those: the reader filters on the address);
    // nothing when that chassis is received already. Blocks for a few
    // seconds while the reader meets the chassis controller's writer.
    // DDSException when its reader cannot be made. Add every chassis
    // before reading starts: the list is read without a lock.
    void add_chassis_topic(std::string name);

    // The chassis in the order they were added.
    const std::vector<std::unique_ptr<DDSChassis>>& chassis() const { return chassis_list; }
    // Signalled whenever a chassis queues a sample.
    ChassisArrivals& arrivals() { return *arrivals_; }
    std::size_t queue_capacity() const { return capacity; }

private:
    class Topic;

    std::unique_ptr<Topic> topic;
    std::unique_ptr<ChassisArrivals> arrivals_;
    std::size_t capacity;
    // Declared last, destroyed first: the readers go before the subscriber.
    std::vector<std::unique_ptr<DDSChassis>> chassis_list;
};
