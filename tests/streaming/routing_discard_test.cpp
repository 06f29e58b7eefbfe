// What a discard of the buffered packets leaves behind in the assemblers:
// nothing that a later packet of the same stream could be taken for.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace routingTest;

// Extension data of channel c carrying one tag word.
sim::VrtPacketFields tagged(unsigned channel, std::uint32_t tag)
{
    return freqData(sid(channel), tag % 16, {tag});
}

std::vector<std::uint32_t> tagsOfStream1(BaseClient& client)
{
    std::vector<std::uint32_t> tags;
    while (client.count() > 0) {
        const record r = popRecord(client);
        if (!r.empty() && !r.front()->context_only)
            tags.push_back((*r.front()->descriptor)[4]);
    }
    return tags;
}

// A multifunction event kept for every record (record count 0) is queued,
// then discarded with everything else. The stream's packets that come
// afterwards overflow its queue while the other required stream is
// silent: the oldest go, in order, and the records that form once the
// other stream delivers take the survivors oldest first. Enough packets
// come for one of them to be made where the discarded event lay (the
// card's packet pool hands that slot out again once its fresh ones are
// used up) and to reach the head of the queue while it overflows.
TEST(Discard, ThePacketsAfterADiscardedKeptEventOverflowOldestFirst)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1), id(2)});
    rig.feed({mfuncContext(sid(1), 0, 0)});
    ASSERT_EQ(client->packets_per_streamid().at(id(1)), 1);
    rig.assemblers.clear_queues();
    rig.packetizer.clear_packet_handlers();
    ASSERT_EQ(client->packets_per_streamid().at(id(1)), 0);

    const std::uint32_t total = 3 * kStreamQueueLimit;
    std::vector<std::uint32_t> words;
    for (std::uint32_t tag = 1; tag <= total; ++tag)
        sim::append_wire(words, tagged(1, tag));
    rig.feed(words);
    ASSERT_EQ(client->packets_per_streamid().at(id(1)), static_cast<int>(kStreamQueueLimit));
    drain(rig.errors);

    words.clear();
    for (std::uint32_t tag = 1; tag <= kStreamQueueLimit; ++tag)
        sim::append_wire(words, tagged(2, tag));
    rig.feed(words);
    const std::vector<std::uint32_t> tags = tagsOfStream1(*client);
    ASSERT_EQ(tags.size(), kStreamQueueLimit);
    for (std::uint32_t i = 0; i < kStreamQueueLimit; ++i)
        ASSERT_EQ(tags[i], total - kStreamQueueLimit + 1 + i) << i;
}

} // namespace
