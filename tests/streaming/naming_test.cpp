/*
 * Checks how stream ids and packets turn into channel names, how time stamp words become seconds,
 * and when a packet count other than the expected one is reported. The first tests call the static
 * name functions on bare ids. The later ones encode fields into wire words, build a base packet
 * over them and read its members, with contextOfClass supplying the fields where the name or count
 * matters.
 */
#include "sim/vrtEncoder.h"
#include "streaming/vrtPacket.h"
#include "values/jansson_utils.h"

#include "streaming/streamTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace streamTest;
using S = stream_id_t;

TEST(StreamNames, ChannelNames)
{
    // The card number is the first argument times 100 plus the second: 255 and 255 give 25755. A
    // fourth argument of 0 adds no suffix, and the DIO flag drops channel and suffix, so 77 and 9
    // leave just DIO.
    const struct
    {
        S id;
        bool withCard;
        const char* name;
    } cases[] = {
        {S::make(1, 3, 5), true, "103!CH5"},
        {S::make(1, 3, 5), false, "CH5"},
        {S::make(1, 3, 5, 2), true, "103!CH5.2"},
        {S::make(1, 3, 5, 0, true), true, "103!DIO"},
        {S::make(1, 3, 77, 9, true), true, "103!DIO"},
        {S::make(1, 3, 77, 9, true), false, "DIO"},
        {S::make(0, 7, 0), true, "7!CH0"},
        {S::make(255, 255, 255, 127), true, "25755!CH255.127"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VRTPacket::channel_name(c.id, c.withCard), c.name) << c.name;
}

TEST(StreamNames, MultifunctionAndTriggerSourceNames)
{
    // Tach numbers start at channel 10 and start over at channel 40: 39 is TACH29, while 10 and 40
    // are both TACH0. Of the channels listed, only 0 has a trigger source name that differs.
    const struct
    {
        unsigned channel;
        const char* mfunc;
        const char* trigger;
    } cases[] = {
        {0, "204!MfuncInfo", "204!EXT"}, {1, "204!DAC1", "204!DAC1"},
        {3, "204!DAC3", "204!DAC3"},     {9, "204!DAC9", "204!DAC9"},
        {10, "204!TACH0", "204!TACH0"},  {12, "204!TACH2", "204!TACH2"},
        {39, "204!TACH29", "204!TACH29"}, {40, "204!TACH0", "204!TACH0"},
        {41, "204!TACH1", "204!TACH1"},  {255, "204!TACH215", "204!TACH215"},
    };
    for (const auto& c : cases) {
        const S id = S::make(2, 4, c.channel);
        EXPECT_EQ(VRTPacket::mfunc_streamid_to_string(id, true), c.mfunc);
        EXPECT_EQ(VRTPacket::mfunc_streamid_to_trig_source(id, true), c.trigger);
        EXPECT_EQ(VRTPacket::mfunc_streamid_to_string(id, false),
                  std::string(c.mfunc).substr(4));
    }
    EXPECT_EQ(VRTPacket::mfunc_streamid_to_trig_source(S::make(2, 4, 0), false), "EXT");
}

// A base packet over one encoded packet.
struct Packet
{
    explicit Packet(const sim::VrtPacketFields& fields, std::uint16_t expected = 0)
        : wire(sim::encode_wire(fields)),
          packet(new PacketDescriptor(as_words(wire), static_cast<unsigned>(wire.size())),
                 expected)
    {
    }
    // Must stay declared before packet: members are initialised in this order, and the packet's
    // descriptor is built from these words.
    std::vector<std::uint32_t> wire;
    VRTPacket packet;
};

sim::VrtPacketFields contextOfClass(unsigned packetClass, unsigned channel)
{
    sim::VrtPacketFields f;
    f.type = 5;
    f.stream_id = sim::stream_id(3, 2, channel);
    f.class_id = sim::VrtClassId{0x123456, 7, packetClass};
    f.body = sim::indicator_only(0);
    return f;
}

TEST(StreamNames, PacketNamesFollowItsClass)
{
    // The packet class picks the naming: channel 12 is TACH2 under class 11 but CH12 under class 3
    // or with no class id.
    EXPECT_EQ(Packet(contextOfClass(11, 12)).packet.channel_name(), "302!TACH2");
    EXPECT_EQ(Packet(contextOfClass(12, 0)).packet.channel_name(), "302!MfuncInfo");
    EXPECT_EQ(Packet(contextOfClass(3, 12)).packet.channel_name(), "302!CH12");
    sim::VrtPacketFields noClass = contextOfClass(0, 4);
    noClass.class_id.reset();
    EXPECT_EQ(Packet(noClass).packet.channel_name(), "302!CH4");
}

TEST(VrtPacketBase, TimeStampsAndOffsets)
{
    sim::VrtPacketFields f;
    f.stream_id = sim::stream_id(1, 1, 1);
    f.tsi = 1;
    f.integer_timestamp = 1234;
    f.tsf = 2;
    f.fractional_timestamp = 250000000000ULL;  // 0.25 s in picoseconds
    f.body = {1, 2, 3};
    Packet p(f);
    EXPECT_EQ(p.packet.integer_timestamp, 1234u);
    EXPECT_EQ(p.packet.fractional_seconds, 0.25);
    // Header, stream id, three time stamp words and three body words make 8, so 7 is the last
    // offset inside the packet.
    EXPECT_EQ(p.packet.check_packet_offset(7), 8u);
    EXPECT_EQ(failure_of([&] { p.packet.check_packet_offset(8); }), kNotEnoughBytes);

    // Sample counts and free-running counts are no real time: no seconds.
    f.tsi = 0;
    f.tsf = 1;
    Packet q(f);
    EXPECT_EQ(q.packet.integer_timestamp, 0u);
    EXPECT_EQ(q.packet.fractional_seconds, 0.0);
}

TEST(VrtPacketBase, PicosecondsToSeconds)
{
    EXPECT_EQ(pico_to_fraction(0, 500000000), 0.0005L);
    // The first word is the high one: 0xE8D4A51000 is 10^12 picoseconds, one second.
    EXPECT_EQ(static_cast<double>(pico_to_fraction(timestamp_fraction_t{0xE8, 0xD4A51000})), 1.0);
    EXPECT_EQ(pico_to_fraction(0, 0), 0.0L);
}

TEST(VrtPacketBase, ExpectedCountWarning)
{
    sim::VrtPacketFields f = contextOfClass(3, 5);
    f.count = 7;
    EXPECT_EQ(Packet(f, 7).packet.get_expected_packet_count_json(), nullptr);

    jansson::Owned warning(Packet(f, 6).packet.get_expected_packet_count_json());
    ASSERT_TRUE(warning);
    EXPECT_EQ(jansson::json_to_string(warning.get()),
              "{\"Channel\": \"302!CH5\", \"Packet Type\": 5, \"Expected Packet Count\": 6, "
              "\"Actual Packet Count\": 7}");
}

} // namespace
