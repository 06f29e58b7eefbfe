// A cold-junction context packet that an event context packet takes along:
// the event (trigger dropped, FIFO overflow) arrives between the junction's
// context packet and the data packet it was sent for, so the junction's
// packet travels in the event's context-only packet, where no cold-junction
// value is read out. A read with the values apart must still show it: in
// the metadata text, as the plain read does.

#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace routingTest;

struct EventCase
{
    const char* name;
    std::uint32_t stateEvent;
    const char* eventJson;
};

const EventCase kEvents[] = {
    {"FIFO overflow", 1u << 3,
     R"({"Sample Rate": 1000.0, "Fifo Overflow": "103!CH2"})"},
    {"trigger dropped", 1u << 2,
     R"({"Sample Rate": 1000.0, "Trigger Dropped": "103!CH2"})"},
};

// The junction of channel 2 (21.5 at 50 s), the event, the next IF context
// and the data packet.
std::vector<std::uint32_t> eventStream(std::uint32_t stateEvent)
{
    return wire({cjcContext(sid(2), 0, 21.5f, 50), ifContext(sid(2), 0, 1000, stateEvent),
                 ifContext(sid(2), 1), ifData(sid(2), 0, {1, 2}, 60)});
}

std::string expectedMetadata(const EventCase& c)
{
    return std::string(R"([[{"Sample Rate": 1000.0}], [{"timestamp_sec": 50, "Weighting": "A", )"
                       R"("Reference Junction": 21.5}, )") +
           c.eventJson + "]]";
}

TEST(ClientReadsCjcInEvent, VectorFormShowsTheJunctionInTheMetadata)
{
    for (const EventCase& c : kEvents) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Ptr<DigitizerClient> plain = rig.client<DigitizerClient>({id(2)});
        Ptr<DigitizerClient> withCjc = rig.client<DigitizerClient>({id(2)});
        rig.feed(eventStream(c.stateEvent));

        std::string names, metadata, cjcNames;
        std::vector<double> samples, seconds, fractions, cjcValues, cjcSeconds, cjcFractions;
        ASSERT_EQ(plain->read_records(10, names, samples, seconds, fractions, metadata), 2);
        EXPECT_EQ(metadata, expectedMetadata(c));

        ASSERT_EQ(withCjc->read_records_with_cjc(10, names, samples, seconds, fractions, metadata,
                                                 cjcNames, cjcValues, cjcSeconds, cjcFractions),
                  2);
        EXPECT_EQ(names, "103!CH2");
        EXPECT_EQ(metadata, expectedMetadata(c));
        // The data packet itself came without a junction.
        EXPECT_EQ(cjcNames, "");
        EXPECT_TRUE(cjcValues.empty());
        EXPECT_TRUE(drain(rig.errors).empty());
    }
}

TEST(ClientReadsCjcInEvent, PointerFormShowsTheJunctionInTheMetadata)
{
    for (const EventCase& c : kEvents) {
        SCOPED_TRACE(c.name);
        Rig rig;
        Ptr<DigitizerClient> withCjc = rig.client<DigitizerClient>({id(2)});
        rig.feed(eventStream(c.stateEvent));

        PointerBuffers b(4, 2, 512);
        ASSERT_EQ(b.readCjc(*withCjc, 10), 2);
        EXPECT_EQ(PointerBuffers::text(b.metadata), expectedMetadata(c));
        EXPECT_EQ(b.metadataSize, expectedMetadata(c).size());
        EXPECT_EQ(b.samplesCount, 2u);
        EXPECT_EQ(b.cjcCount, 0u);
        EXPECT_EQ(b.cjcNamesSize, 0u);
    }
}

} // namespace
