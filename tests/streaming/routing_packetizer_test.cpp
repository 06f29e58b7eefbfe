// The packetizer: packets cut from blocks however the reader cut the
// stream, filtering, unknown streams and resets.
#include "routingTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace routingTest;

// Extension data packets reach a client without context packets, so the
// spans the packetizer built can be looked at in the records.
struct Spans : ::testing::Test
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});

    // The span lengths of the packets the client received, in order.
    std::vector<std::vector<unsigned>> received()
    {
        std::vector<std::vector<unsigned>> out;
        while (client->record_count() > 0) {
            record r = popRecord(*client);
            std::vector<unsigned> lengths;
            for (const auto& span : *r.at(0)->descriptor->spans)
                lengths.push_back(span->count);
            out.push_back(lengths);
        }
        return out;
    }
};

TEST_F(Spans, PacketsAcrossBlockBoundariesBecomeOneDescriptorEach)
{
    // Packets of 10, 4 and 10 words.
    const std::vector<std::uint32_t> words =
        wire({freqData(sid(1), 0, {1, 2, 3, 4, 5, 6}), freqData(sid(1), 1, {}),
              freqData(sid(1), 2, {7, 8, 9, 10, 11, 12})});
    ASSERT_EQ(words.size(), 24u);

    struct Case
    {
        unsigned block;
        std::vector<std::vector<unsigned>> spans;
    } cases[] = {
        {24, {{10}, {4}, {10}}},
        {10, {{10}, {4}, {6, 4}}},
        {4, {{4, 4, 2}, {2, 2}, {2, 4, 4}}},
        // A header as the last word of a block.
        {11, {{10}, {1, 3}, {8, 2}}},
        {15, {{10}, {4}, {1, 9}}},
        {1, {std::vector<unsigned>(10, 1), std::vector<unsigned>(4, 1),
             std::vector<unsigned>(10, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blocks of " + std::to_string(c.block));
        rig.feed(words, c.block);
        EXPECT_EQ(received(), c.spans);
    }
}

// A span taken from a packet outlives the packet and its descriptor with
// its words and its block's hold, whether the packet lay in one block (its
// span made inside the descriptor) or across several.
TEST_F(Spans, ASpanHeldPastItsPacketKeepsItsWordsAndItsBlock)
{
    const std::vector<std::uint32_t> words = wire({freqData(sid(1), 0, {1, 2, 3, 4, 5, 6})});
    ASSERT_EQ(words.size(), 10u);
    const auto inUse = [&] {
        int held = 0;
        for (unsigned b = 0; b < rig.pool.block_count(); ++b)
            held += rig.pool.block(b)->in_use();
        return held;
    };
    for (unsigned block : {512u, 4u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        rig.feed(words, block);
        ASSERT_EQ(client->record_count(), 1u);
        boost::intrusive_ptr<SubPacket> last;
        {
            record r = popRecord(*client);
            last = r.at(0)->descriptor->spans->back();
        }
        EXPECT_EQ(inUse(), 1);
        ASSERT_GT(last->count, 0u);
        EXPECT_EQ(static_cast<std::uint32_t>(last->words[last->count - 1]), words.back());
        last.reset();
        EXPECT_EQ(inUse(), 0);
    }
}

TEST_F(Spans, APacketLongerThanTwoBlocksIsDeliveredAfterTheThirdBlock)
{
    const std::vector<std::uint32_t> words = wire({freqData(sid(1), 0, {1, 2, 3, 4, 5, 6, 7, 8})});
    ASSERT_EQ(words.size(), 12u);
    CardBuffer pool(5, 4);
    for (unsigned b = 0; b < 3; ++b) {
        EXPECT_EQ(client->record_count(), 0u);
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        const unsigned n = b < 2 ? 5 : 2;
        std::copy_n(words.begin() + 5 * b, n, reinterpret_cast<std::uint32_t*>(block->data));
        rig.packetizer.push_block(block, n);
    }
    EXPECT_EQ(received(), (std::vector<std::vector<unsigned>>{{5, 5, 2}}));
}

// One read over a run of blocks is cut as the same blocks pushed one by one
// would be: a span per block a packet touches, the first block from the
// read's offset on, the last only as far as the read's words go.
TEST_F(Spans, OneReadOverSeveralBlocksIsCutAsItsBlocksOneByOne)
{
    // Packets of 10, 4, 10 and 5 words.
    const std::vector<std::uint32_t> words =
        wire({freqData(sid(1), 0, {1, 2, 3, 4, 5, 6}), freqData(sid(1), 1, {}),
              freqData(sid(1), 2, {7, 8, 9, 10, 11, 12}), freqData(sid(1), 3, {13})});
    ASSERT_EQ(words.size(), 29u);
    CardBuffer pool(8, 8);
    BlockRun blocks;
    ASSERT_EQ(pool.take_blocks(blocks, 5), 5u);
    // From word 3 of the first block on: blocks of 5, 8, 8 and 8 words, the
    // fifth block left untouched.
    std::copy(words.begin(), words.end(), reinterpret_cast<std::uint32_t*>(blocks[0]->data) + 3);
    rig.packetizer.push_blocks(blocks.blocks(), 5, 29, 3);
    EXPECT_EQ(received(), (std::vector<std::vector<unsigned>>{{5, 5}, {3, 1}, {7, 3}, {5}}));
    EXPECT_EQ(blocks[4]->in_use(), 0);
}

TEST(Packetizer, SizeBelowTwoIsRefusedAndResetStartsAtTheNextBlock)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    std::vector<std::uint32_t> bad = wire({freqData(sid(1), 0, {1})});
    bad[0] = sim::to_wire({0x30010001u})[0];  // extension data, size 1
    EXPECT_EQ(failure_of([&] { rig.feed(bad); }), kNotEnoughBytes);
    // Size 0 as well.
    bad[0] = 0;
    EXPECT_EQ(failure_of([&] { rig.feed(bad); }), kNotEnoughBytes);

    rig.packetizer.reset();
    rig.feed({freqData(sid(1), 0, {1, 2})});
    EXPECT_EQ(client->record_count(), 1u);
}

TEST(Packetizer, ResetDropsThePacketInProgress)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    const std::vector<std::uint32_t> words = wire({freqData(sid(1), 0, {1, 2, 3, 4})});
    rig.feed(std::vector<std::uint32_t>(words.begin(), words.begin() + 3));
    rig.packetizer.reset();
    rig.feed(words);
    EXPECT_EQ(client->record_count(), 1u);
    EXPECT_TRUE(drain(rig.errors).empty());
}

// The spans of a packet in progress, or of one the descriptor refused, hold
// their card blocks in use: a reset lets go of them at once, not only when
// the next block comes.
TEST(Packetizer, ResetLetsGoOfTheBlocksOfAPacketInProgressOrRefused)
{
    std::vector<std::uint32_t> refused = wire({freqData(sid(1), 0, {1, 2})});
    // Extension data claiming a class id with a size of 3: it does not fit.
    refused[0] = sim::to_wire({0x38000003u})[0];
    refused.resize(3);
    const std::vector<std::uint32_t> whole = wire({freqData(sid(1), 0, {1, 2, 3, 4})});
    struct Case
    {
        const char* name;
        std::vector<std::uint32_t> words;
        bool refused;
    };
    const Case cases[] = {
        {"in progress", std::vector<std::uint32_t>(whole.begin(), whole.begin() + 3), false},
        {"refused", refused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto inUse = [&] {
            int held = 0;
            for (unsigned b = 0; b < rig.pool.block_count(); ++b)
                held += rig.pool.block(b)->in_use();
            return held;
        };
        if (c.refused)
            EXPECT_EQ(failure_of([&] { rig.feed(c.words, 1); }), kSizeCorrupt);
        else
            rig.feed(c.words, 1);
        EXPECT_GT(inUse(), 0);
        rig.packetizer.reset();
        EXPECT_EQ(inUse(), 0);
    }
}

TEST(Packetizer, UnknownStreamIsReportedOncePerStreamUntilReset)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    const std::uint32_t otherCard = sim::stream_id(2, 5, 1);
    const std::uint32_t unknownDio = sid(7, 0, true);
    for (int round = 0; round < 3; ++round)
        rig.feed({freqData(otherCard, 0, {1}), freqData(sid(1), 0, {1}), freqData(unknownDio, 0, {1})});
    // The stream of this card went on.
    EXPECT_EQ(client->record_count(), 3u);
    EXPECT_TRUE(errorWaiting(rig.errors));
    const std::string prefix = "The device returned an invalid VRT data frame: "
                               "Received packet from unknown stream ID ";
    const int frame = code(0x8004400EU);
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{frame, prefix + std::to_string(0x00020501)},
                                   {frame, prefix + "-2147417337"}}));

    rig.packetizer.reset();
    rig.feed({freqData(otherCard, 0, {1}), freqData(otherCard, 0, {1})});
    EXPECT_EQ(drain(rig.errors),
              (std::vector<Queued>{{frame, prefix + std::to_string(0x00020501)}}));
}

// A desynchronised stream reads garbage as headers: mostly distinct stream
// ids, which must not fill the driver's error queue (it drops every error
// once full) nor grow the set of those reported without end.
TEST(Packetizer, ADesynchronisedStreamReportsSixteenUnknownStreamsThenOnceUntilReset)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    // Distinct ids of other chassis, every other one with the DIO flag.
    const auto garbage = [](std::uint32_t k) {
        return stream_id_t::make(2 + k % 250, k / 250, k % 8, 0, k % 2 != 0).value;
    };
    const auto feedGarbage = [&](std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint32_t> words;
        for (std::uint32_t k = from; k < to; ++k) {
            sim::append_wire(words, freqData(garbage(k), 0, {k}));
            // The first id comes again: it was reported once already.
            if (k % 100 == 0 && k != from)
                sim::append_wire(words, freqData(garbage(from), 0, {k}));
        }
        rig.feed(words);
    };
    const int frame = code(0x8004400EU);
    const std::string text = "The device returned an invalid VRT data frame: ";
    const Queued further{frame, text + "Received packet from more than 16 unknown stream IDs; "
                                       "further ones are not reported until the card is reset"};
    const auto reported = [&](std::uint32_t from) {
        std::vector<Queued> out;
        for (std::uint32_t k = from; k < from + 16; ++k)
            out.push_back({frame, text + "Received packet from unknown stream ID " +
                                      std::to_string(stream_id_t(garbage(k)).as_int())});
        out.push_back(further);
        return out;
    };

    feedGarbage(0, 5000);
    rig.feed({freqData(sid(1), 0, {1})});
    EXPECT_EQ(client->record_count(), 1u);  // the stream of this card went on
    EXPECT_EQ(drain(rig.errors), reported(0));
    feedGarbage(5000, 5100);
    EXPECT_TRUE(drain(rig.errors).empty());

    // A reset starts afresh, with the ids reported before as well.
    rig.packetizer.reset();
    feedGarbage(4990, 6000);
    EXPECT_EQ(drain(rig.errors), reported(4990));
}

TEST(Packetizer, FilterLetsThroughOnlyItsStreamsWhenOn)
{
    Rig rig;
    Ptr<DigitizerClient> one = rig.client<DigitizerClient>({id(1)});
    Ptr<DigitizerClient> two = rig.client<DigitizerClient>({id(2)});
    const auto both = [&] { rig.feed({freqData(sid(1), 0, {1}), freqData(sid(2), 0, {1})}); };

    rig.packetizer.set_filter({id(2)});  // stored, not yet on
    both();
    EXPECT_EQ(one->record_count(), 1u);
    EXPECT_EQ(two->record_count(), 1u);

    rig.packetizer.set_filter_enabled(true);
    both();
    EXPECT_EQ(one->record_count(), 1u);
    EXPECT_EQ(two->record_count(), 2u);

    rig.packetizer.set_filter({});
    both();
    // Dropped silently, unknown streams included.
    rig.feed({freqData(sid(99), 0, {1})});
    EXPECT_EQ(one->record_count(), 1u);
    EXPECT_EQ(two->record_count(), 2u);
    EXPECT_TRUE(drain(rig.errors).empty());
}

TEST(Packetizer, HandlersOnlyForTheStreamsOfItsCard)
{
    Rig rig(std::vector<int>{});
    rig.packetizer.init_packet_handlers(
        std::vector<int>{id(1).as_int(), id(1).as_int(), stream_id_t::make(1, 4, 1).as_int(),
                         stream_id_t::make(2, 3, 1).as_int(), id(2, 0, true).as_int()});
    EXPECT_EQ(rig.packetizer.handler_count(), 2u);
}

// The packets of one block go on in runs per stream; a run ends where
// another stream's packet comes, so a client still sees every packet in the
// order the card sent it -- which decides what an optional stream adds to
// a record -- however many packets the block holds.
TEST(PacketizerRuns, PacketsOfInterleavedStreamsFormRecordsInTheOrderTheyCame)
{
    Rig rig;
    Ptr<DigitizerClient> both = rig.client<DigitizerClient>({id(1), id(2)});
    both->set_optional_stream_ids(std::set<stream_id_t>{id(2)});
    Ptr<DigitizerClient> second = rig.client<DigitizerClient>({id(2)});
    // 40 times: stream 2, then stream 1 twice; 120 packets in one block.
    std::vector<std::uint32_t> words;
    for (unsigned k = 0; k < 40; ++k) {
        const std::vector<std::uint32_t> three =
            wire({freqData(sid(2), k % 16, {}), freqData(sid(1), (2 * k) % 16, {}),
                  freqData(sid(1), (2 * k + 1) % 16, {})});
        words.insert(words.end(), three.begin(), three.end());
    }
    ASSERT_LE(words.size(), rig.pool.block_words());
    rig.feed(words);

    // Stream 1's first packet of each three finds stream 2's waiting; its
    // second finds none.
    ASSERT_EQ(both->record_count(), 80u);
    for (unsigned k = 0; k < 40; ++k) {
        SCOPED_TRACE("three " + std::to_string(k));
        const record paired = popRecord(*both);
        ASSERT_EQ(paired.size(), 2u);
        EXPECT_EQ(paired[0]->descriptor->stream_id, id(1));
        EXPECT_EQ(paired[0]->descriptor->packet_count(), (2 * k) % 16);
        EXPECT_EQ(paired[1]->descriptor->stream_id, id(2));
        EXPECT_EQ(paired[1]->descriptor->packet_count(), k % 16);
        const record alone = popRecord(*both);
        ASSERT_EQ(alone.size(), 1u);
        EXPECT_EQ(alone[0]->descriptor->packet_count(), (2 * k + 1) % 16);
    }
    ASSERT_EQ(second->record_count(), 40u);
    for (unsigned k = 0; k < 40; ++k)
        EXPECT_EQ(popRecord(*second).at(0)->descriptor->packet_count(), k % 16);
}

// A block that fails part way still delivers the packets before the
// failure, and its stream's handler is free again: a clear from the host
// goes through.
TEST(PacketizerRuns, ABlockThatFailsPartWayDeliversWhatCameBeforeAndFreesTheHandler)
{
    Rig rig;
    Ptr<DigitizerClient> client = rig.client<DigitizerClient>({id(1)});
    std::vector<std::uint32_t> words =
        wire({freqData(sid(1), 0, {1}), freqData(sid(1), 1, {2}), freqData(sid(1), 2, {3}),
              freqData(sid(1), 3, {4})});
    words[15] = sim::to_wire({0x30010001u})[0];  // the fourth packet's header: size 1
    EXPECT_EQ(failure_of([&] { rig.feed(words); }), kNotEnoughBytes);
    EXPECT_EQ(client->record_count(), 3u);

    auto cleared = std::async(std::launch::async, [&] { rig.packetizer.clear_packet_handlers(); });
    const bool freed = cleared.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!freed)
        rig.feed({freqData(sid(1), 4, {5})});  // a block that ends well lets a kept lock go
    cleared.get();
    EXPECT_TRUE(freed) << "the handler's lock was kept by the failed block";
}

} // namespace
