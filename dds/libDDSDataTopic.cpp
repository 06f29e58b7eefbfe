#include "dds/libDDSDataTopic.h"

#include <algorithm>

#include "dds/libDDSChassis.h"
#include "dds/libDDSException.h"

// The topic with its subscriber and publisher; the readers are the
// chassis's own. Internal, though nested in a class the library exports.
class __attribute__((visibility("hidden"))) DDSDataTopic::Topic : public DDSTypedTopic<wire::MultiSampleParameterDataArray>
{
public:
    explicit Topic(dds_entity_t domainParticipant)
    {
        // The publisher is never used: chassis data only come in.
        create(domainParticipant, ddsNames::kChassisDataTopic);
    }

    bool ready() const { return topic && subscriber && publisher; }

    dds_entity_t participant_handle() const { return participant; }
    dds_entity_t subscriber_handle() const { return subscriber.get(); }
    const dds_topic_descriptor_t& descriptor() const { return *type; }
    const std::string& topic_name() const { return name; }
};

DDSDataTopic::DDSDataTopic(const DDSClient& client, std::size_t queue_capacity)
    : arrivals_(new ChassisArrivals), capacity(std::max<std::size_t>(queue_capacity, 1))
{
    if (client.participant() <= 0)
        throw DDSException("No DDS participant for the chassis data topic");
    topic.reset(new Topic(client.participant()));
    if (!topic->ready())
        throw DDSException("The chassis data topic could not be made");
}

DDSDataTopic::~DDSDataTopic() = default;

void DDSDataTopic::add_chassis_topic(std::string name)
{
    // By address, not by text: "127.0.0.041" is the chassis of
    // "127.0.0.41", and a second reader of it would put every one of its
    // samples into a record twice.
    const std::uint32_t id = DDSChassis::fold_address(name);
    for (const auto& chassis : chassis_list)
        if (chassis->id == id)
            return;
    chassis_list.emplace_back(new DDSChassis(std::move(name), topic->participant_handle(),
                                             topic->subscriber_handle(), topic->descriptor(),
                                             topic->topic_name(), capacity, *arrivals_));
}
