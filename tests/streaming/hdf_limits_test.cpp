// Stream files at the limits of what a packet can hold: the largest packets
// (size field 65535 words) of data and context classes, laid across many
// card blocks, more of them than one writer pass takes; time stamps and
// stream ids at their extremes. Every record comes back byte for byte.
#include "streaming/hdfTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace hdfTest;

constexpr unsigned kLargest = 65535;

// The largest class-1 packet: 7 prologue words, 65527 samples, the trailer;
// its time stamps at the top of their ranges.
sim::VrtPacketFields largest_data(std::uint32_t stream, unsigned k)
{
    sim::VrtPacketFields f = int_data(stream, kLargest - 8, -static_cast<std::int32_t>(k) * 70001, k);
    f.integer_timestamp = 0xFFFFFFFFu - k;
    f.fractional_timestamp = 999999999999ULL - k;
    return f;
}

// The largest extension measurement info packet (class 3), its fields
// marked with k.
sim::VrtPacketFields largest_context(std::uint32_t stream, unsigned k)
{
    sim::VrtPacketFields f = meas_info(stream, 20, k);
    const std::size_t words = sim::encode(f).size();
    for (std::size_t i = words; i < kLargest; ++i)
        f.body.push_back(0xA5000000u + static_cast<std::uint32_t>(f.body.size()) + k);
    return f;
}

struct LimitStream
{
    const char* name;
    std::uint32_t stream;
    std::string group;  // card group and stream group
};

TEST_F(DiskFixture, LargestPacketsOfStreamsAtTheIdLimitsComeBackWhole)
{
    const std::vector<LimitStream> streams = {
        {"all bits: DIO, chassis 255, slot 255", sim::stream_id(255, 255, 255, 127, true),
         "/Slot 25755/DIO"},
        {"zero", sim::stream_id(0, 0, 0), "/Slot 0/CH0"},
        {"largest sub-channel", sim::stream_id(255, 255, 254, 127), "/Slot 25755/CH254.127"},
    };
    // More of them than one pass's 1 MiB takes (four records of 65535 words).
    constexpr unsigned kPackets = 6;
    start("largest_%#.h5");
    {
        WriterThread writer(*disk);
        for (unsigned k = 0; k < kPackets; ++k)
            for (const LimitStream& s : streams)
                disk->push(packets.data(largest_data(s.stream, k),
                                        {largest_context(s.stream, k)}));
        ASSERT_TRUE(written());
    }
    EXPECT_TRUE(drain_queues(errors).empty());

    File file(dir.file("largest_0.h5"));
    ASSERT_TRUE(file.ok()) << file.error();
    for (const LimitStream& s : streams) {
        SCOPED_TRACE(s.name);
        Table data = file.table(s.group + "/IF_MEAS_INT32");
        ASSERT_TRUE(data.found);
        ASSERT_EQ(data.record_bytes, 4u * kLargest);
        ASSERT_EQ(data.records, kPackets);
        Table context = file.table(s.group + "/EX_MEAS_INFO");
        ASSERT_TRUE(context.found);
        ASSERT_EQ(context.record_bytes, 4u * kLargest);
        ASSERT_EQ(context.records, kPackets);
        for (unsigned k = 0; k < kPackets; ++k) {
            EXPECT_TRUE(data.record(k) == record_of(largest_data(s.stream, k), kLargest))
                << "data record " << k;
            EXPECT_TRUE(context.record(k) == record_of(largest_context(s.stream, k), kLargest))
                << "context record " << k;
        }
    }
}

} // namespace
