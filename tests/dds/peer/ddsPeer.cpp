// A DDS participant in a process of its own, for tests whose traffic must
// cross the loopback network: dds_test_peer <domain> <message body>
// publishes one Message with that body once a reader has matched, waits
// until the reader has acknowledged it, and exits 0 (1 when no reader came
// within 10 s, 2 without a participant).

#include <cstdlib>
#include <string>

#include "dds/libDDS.h"

namespace {

class MessageTopic : public DDSTypedTopic<Message>
{
public:
    explicit MessageTopic(dds_entity_t participant_)
    {
        create(participant_, "Message");
        cyclone::Qos qos;
        dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        writer = cyclone::DDSWriter<Message>(init_dw(qos.get()));
    }

    cyclone::DDSWriter<Message> writer;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 3;
    DDSClient client(std::atoi(argv[1]), "127.0.0.1");
    if (client.participant() <= 0)
        return 2;
    MessageTopic topic(client.participant());
    if (!DDSTopic::wait_for_match(topic.writer, std::chrono::seconds(10)))
        return 1;
    Message msg;
    msg.targetLogicalNodeID = "test";
    msg.sourceLogicalNodeID = "peer";
    msg.messageBody = argv[2];
    if (topic.writer.write(msg) != DDS_RETCODE_OK)
        return 1;
    return dds_wait_for_acks(topic.writer.get(), DDS_SECS(10)) == DDS_RETCODE_OK ? 0 : 1;
}
