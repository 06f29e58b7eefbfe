/*
 * Pins the bit layout, order and hash of stream ids, then how packet descriptors parse headers,
 * read words and hold card memory. Packets start as host-order words, are turned into wire order,
 * and reach a descriptor either as one contiguous buffer or as spans over blocks of a CardBuffer.
 * The words read back are compared in host order with what went in. Ownership is checked through
 * the blocks' in_use counts, which must fall to zero once the descriptors, or a list that was
 * refused, let go of their spans.
 */
#include "sim/vrtEncoder.h"
#include "streaming/packetDecoderInternals.h"

#include "streaming/streamTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using namespace streamTest;

// ---- stream ids ----------------------------------------------------------------------

TEST(StreamId, FieldsAndIntConversionAreByteForByte)
{
    // From the top byte down: 0x85 is the DIO bit 0x80 plus sub-channel 5, then chassis 2, slot 3
    // and channel 5. The card id 203 is chassis 2 times 100 plus slot 3. The top bit makes the int
    // negative, so the conversion must keep the bits and not the numeric value.
    const stream_id_t id(static_cast<int>(0x85020305U));
    EXPECT_EQ(id.channel(), 5u);
    EXPECT_EQ(id.slot(), 3u);
    EXPECT_EQ(id.chassis(), 2u);
    EXPECT_EQ(id.sub_channel(), 5u);
    EXPECT_TRUE(id.is_dio());
    EXPECT_EQ(id.card_id(), 203);
    EXPECT_EQ(id.as_int(), static_cast<int>(0x85020305U));
    EXPECT_EQ(stream_id_t::make(2, 3, 5, 5, true), id);
}

// The order differs from comparing the ids as integers, because the DIO bit and sub-channel sit in
// the top byte. Channel 5 with sub-channel 9 is 0x09010305 and channel 6 is 0x00010306, yet
// channel 5 must come first.
TEST(StreamId, OrderIsChassisSlotDioChannelThenByte3)
{
    using S = stream_id_t;
    const struct
    {
        const char* why;
        S lower, higher;
    } cases[] = {
        {"chassis before slot", S::make(1, 9, 9), S::make(2, 1, 1)},
        {"slot before channel", S::make(1, 2, 200), S::make(1, 3, 0)},
        {"analog before DIO whatever the channel", S::make(1, 3, 200, 5), S::make(1, 3, 0, 0, true)},
        {"channel before sub-channel", S::make(1, 3, 5, 9), S::make(1, 3, 6, 0)},
        {"sub-channel last", S::make(1, 3, 5, 1), S::make(1, 3, 5, 2)},
        {"bytes compare unsigned", S::make(0x7F, 0, 0), S::make(0x80, 0, 0)},
        {"DIO streams by channel", S::make(1, 3, 1, 0, true), S::make(1, 3, 2, 0, true)},
    };
    // Both directions and the comparison with itself are checked, since std::set needs a strict
    // order: an id that were less than itself would break lookup and insertion.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_TRUE(c.lower < c.higher);
        EXPECT_FALSE(c.higher < c.lower);
        EXPECT_FALSE(c.lower < c.lower);
    }

    // The streams of one card stay together, analog before DIO.
    std::set<S> ids{S::make(1, 4, 0), S::make(1, 3, 0, 0, true), S::make(1, 3, 7),
                    S::make(0, 9, 1), S::make(1, 3, 2, 1)};
    // Iterating the set yields its own order, so this also shows that operator< is what the
    // container uses. In slot 3 the channel 2 stream with sub-channel 1 precedes channel 7, and
    // DIO channel 0 follows both.
    std::vector<S> ordered(ids.begin(), ids.end());
    EXPECT_EQ(ordered, (std::vector<S>{S::make(0, 9, 1), S::make(1, 3, 2, 1), S::make(1, 3, 7),
                                       S::make(1, 3, 0, 0, true), S::make(1, 4, 0)}));
}

TEST(StreamId, HashIsTheValue)
{
    const stream_id_t analog = stream_id_t::make(2, 7, 4);
    const stream_id_t dio = stream_id_t::make(2, 7, 4, 0, true);
    EXPECT_EQ(stream_id_hash()(analog), 0x00020704u);
    EXPECT_EQ(stream_id_hash().hash(dio), 0x80020704u);
    // The two ids differ in the DIO bit alone, so their hashes must differ in exactly that bit.
    EXPECT_EQ(stream_id_hash()(analog) ^ stream_id_hash()(dio), 0x80000000u);
    EXPECT_EQ(std::hash<stream_id_t>()(dio), 0x80020704u);
    EXPECT_TRUE(stream_id_hash().equal(dio, dio));
    EXPECT_FALSE(stream_id_hash().equal(dio, analog));
    // The analog id is given twice and must be stored once, which needs the hash and the equality
    // to agree.
    std::unordered_set<stream_id_t, stream_id_hash> set{analog, dio, analog};
    EXPECT_EQ(set.size(), 2u);
}

// ---- header parsing --------------------------------------------------------------------

// A descriptor whose every word lies in a span of its own (one block each).
DescriptorPtr oneWordSpans(CardBuffer& pool, const std::vector<std::uint32_t>& wire)
{
    // Puts a span boundary between each pair of neighbouring words, so a two-word field such as
    // the class id or the fractional timestamp can't be read from a single span.
    span_list_ptr spans = make_span_list();
    for (std::uint32_t w : wire) {
        boost::intrusive_ptr<BlockHandle> block = pool.take_block();
        // The word is already in wire order and is copied as it stands; converting it again would
        // undo the byte swap.
        std::memcpy(block->data, &w, 4);
        spans->push_back(new SubPacket(block, block->data, 1));
    }
    return new PacketDescriptor(spans);
}

// The expected fields default to zero, so a case that leaves them out also demands that the
// descriptor reports zero for fields absent from the packet.
struct HeaderCase
{
    const char* name;
    std::vector<std::uint32_t> words;  // host order
    Failure failure;
    std::uint32_t classOui = 0, classCodes = 0, integerTs = 0, upper = 0, lower = 0;
};

TEST(PacketDescriptor, ParsesHeaderFieldsOrRefusesMalformedSizes)
{
    // CLS is the class id flag in bit 27. TSI is a two-bit field from bit 22 and TSF a two-bit
    // field from bit 20, here given the values 1 and 2.
    const std::uint32_t CLS = 1u << 27, TSI = 1u << 22, TSF2 = 2u << 20;
    // The smallest valid size is two words for header and stream id, plus two for a class id, one
    // for TSI and two for a non-zero TSF. With everything set that is 2 + 2 + 1 + 2 = 7. Sizes 0
    // and 1 are reported as too few bytes, while a size of two or more that can't hold the flagged
    // fields is reported as corrupt.
    const HeaderCase cases[] = {
        {"size 0", {0x10000000, 1}, kNotEnoughBytes},
        {"size 1", {0x10000001, 1}, kNotEnoughBytes},
        {"bare header and stream id", {0x10000002, 1}, kNoFailure},
        {"class id, size 3", {0x10000003 | CLS, 1, 2}, kSizeCorrupt},
        {"class id, size 4", {0x10000004 | CLS, 1, 0xABCDEF, 0x00080002}, kNoFailure, 0xABCDEF,
         0x00080002},
        {"TSI, size 2", {0x10000002 | TSI, 1}, kSizeCorrupt},
        {"TSI and TSF, size 5", {0x10000005 | TSI | TSF2, 1, 77, 5, 6}, kNoFailure, 0, 0, 77, 5, 6},
        {"TSI and TSF, size 4", {0x10000004 | TSI | TSF2, 1, 77, 5}, kSizeCorrupt},
        {"TSF 1 reads two words", {0x10000004 | (1u << 20), 1, 8, 9}, kNoFailure, 0, 0, 0, 8, 9},
        {"TSF 3 reads two words", {0x10000004 | (3u << 20), 1, 8, 9}, kNoFailure, 0, 0, 0, 8, 9},
        {"TSF 2, size 3", {0x10000003 | TSF2, 1, 8}, kSizeCorrupt},
        {"everything", {0x10000007 | CLS | TSI | TSF2, 1, 3, 4, 5, 6, 7}, kNoFailure, 3, 4, 5, 6, 7},
        {"type and count are not checked", {0xF00F0002, 1}, kNoFailure},
    };
    CardBuffer pool(1, 8);
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint32_t> wire = sim::to_wire(c.words);
        // The contiguous and the span constructor must give the same verdict and the same fields
        // for the same words.
        for (bool contiguous : {true, false}) {
            SCOPED_TRACE(contiguous ? "contiguous" : "spans");
            // Stays null when the constructor throws, which is how the refused cases skip the
            // field checks below.
            DescriptorPtr d;
            Failure f = failure_of([&] {
                d = contiguous ? DescriptorPtr(new PacketDescriptor(as_words(wire),
                                                                    static_cast<unsigned>(wire.size())))
                               : oneWordSpans(pool, wire);
            });
            ASSERT_EQ(f, c.failure);
            if (!d)
                continue;
            EXPECT_EQ(d->header.word, c.words[0]);
            EXPECT_EQ(d->stream_id, stream_id_t(1u));
            EXPECT_EQ(d->class_oui, c.classOui);
            EXPECT_EQ(d->class_codes, c.classCodes);
            EXPECT_EQ(d->integer_timestamp, c.integerTs);
            EXPECT_EQ(d->fractional_timestamp.upper, c.upper);
            EXPECT_EQ(d->fractional_timestamp.lower, c.lower);
            // The pointer is the sole holder: parsing must leave no extra reference behind, or the
            // packet would never be released.
            EXPECT_EQ(d->use_count(), 1);
        }
    }
}

TEST(PacketDescriptor, ContiguousFormChecksItsBuffer)
{
    std::vector<std::uint32_t> wire = sim::to_wire({0x10000006, 0x00010203, 1, 2, 3, 4});
    // The header claims more words than the buffer holds.
    EXPECT_EQ(failure_of([&] { PacketDescriptor d(as_words(wire), 5); }), kSizeCorrupt);
    // With no words at all there is no header to take a size from, so the failure is a different
    // one from that of a short buffer.
    EXPECT_EQ(failure_of([&] { PacketDescriptor d(as_words(wire), 0); }), kNotEnoughBytes);

    PacketDescriptor d(as_words(wire), 6);
    EXPECT_EQ(d[5], 4u);
    // Valid indexes run from 0 to 5 for this six-word packet; the size itself is the first one
    // refused.
    EXPECT_EQ(failure_of([&] { d[6]; }), kOutOfRange);
    EXPECT_EQ(d.metadata().stream_id, stream_id_t(0x00010203u));

    // Buffers from the network need not be word aligned.
    std::vector<unsigned char> bytes(wire.size() * 4 + 1);
    // Vector storage starts at an aligned address, so one byte further on is never word aligned.
    // The buffer is one byte longer to make room for the shift.
    std::memcpy(bytes.data() + 1, wire.data(), wire.size() * 4);
    PacketDescriptor unaligned(reinterpret_cast<const int*>(bytes.data() + 1), 6);
    EXPECT_EQ(words_of(unaligned), host_words(wire));
}

TEST(PacketDescriptor, MetadataViewGivesClassCodesApart)
{
    // 0x58000004 is packet type 5 with the class id flag and a size of 4. The last word splits
    // into information class 8 in its upper half and packet class 0x000C, which is 12, in its
    // lower half.
    std::vector<std::uint32_t> wire = sim::to_wire({0x58000004, 0x80000102, 0x00123456, 0x0008000C});
    PacketDescriptor d(as_words(wire), 4);
    const vrt_packet_metadata_t m = d.metadata();
    EXPECT_EQ(m.stream_id, stream_id_t(0x80000102u));
    EXPECT_EQ(m.class_oui, 0x00123456u);
    EXPECT_EQ(m.packet_class, 12u);
    EXPECT_EQ(m.information_class, 8u);
    EXPECT_EQ(d.packet_type(), 5u);
}

// ---- packets in card blocks ---------------------------------------------------------------

sim::VrtPacketFields dataPacket(unsigned payloadWords, std::uint32_t first)
{
    // Without class id, timestamps or trailer the packet is payloadWords + 2 words long. The
    // payload counts up from `first`, so a word read from the wrong place shows as a wrong value.
    sim::VrtPacketFields p;
    p.type = 1;
    p.stream_id = sim::stream_id(1, 3, 5);
    for (unsigned i = 0; i < payloadWords; ++i)
        p.body.push_back(first + i);
    return p;
}

// Packets of 4, 6, 10 and 2 words in 4-word blocks: one lies in one block,
// one spans two blocks, one spans three.
TEST(PacketDescriptor, PacketsAcrossBlockBoundariesReadBackEveryWord)
{
    std::vector<std::uint32_t> stream;
    std::vector<std::vector<std::uint32_t>> packets;
    for (unsigned payload : {2u, 4u, 8u, 0u}) {
        // The same packet is kept in host order for the comparison and appended in wire order to
        // the stream that goes into the blocks.
        packets.push_back(sim::encode(dataPacket(payload, payload * 100)));
        sim::append_wire(stream, dataPacket(payload, payload * 100));
    }
    // Declared outside the inner scope so that the region can still be asked for its count after
    // the pool has gone.
    boost::intrusive_ptr<Region> firstRegion;
    {
        CardBuffer pool(4, 8);
        firstRegion = pool.block(0)->region;
        std::vector<DescriptorPtr> descriptors = lay_out(pool, stream);
        ASSERT_EQ(descriptors.size(), 4u);
        // The packets cover words 0-3, 4-9, 10-19 and 20-21 of the stream. In blocks of four words
        // these are block 0, blocks 1-2, blocks 2-4 and block 5, hence 1, 2, 3 and 1 spans.
        const std::size_t spanCounts[] = {1, 2, 3, 1};
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(descriptors[i]->spans->size(), spanCounts[i]);
            EXPECT_EQ(words_of(*descriptors[i]), packets[i]);
            EXPECT_EQ(failure_of([&] { (*descriptors[i])[descriptors[i]->packet_size()]; }),
                      kOutOfRange);
        }
        // 22 words in six blocks; the packets hold them.
        for (unsigned b = 0; b < 6; ++b)
            EXPECT_GT(pool.block(b)->in_use(), 0) << b;

        // Releasing the packet of three blocks lowers each block's count by one.
        const int before[] = {pool.block(2)->in_use(), pool.block(3)->in_use(),
                              pool.block(4)->in_use()};
        // Block 2 also holds the last two words of the second packet, so its count must drop by
        // one and not to zero. That is why the counts are compared with those taken before.
        descriptors[2].reset();
        EXPECT_EQ(pool.block(2)->in_use(), before[0] - 1);
        EXPECT_EQ(pool.block(3)->in_use(), before[1] - 1);
        EXPECT_EQ(pool.block(4)->in_use(), before[2] - 1);

        descriptors.clear();
        for (unsigned b = 0; b < pool.block_count(); ++b)
            EXPECT_EQ(pool.block(b)->in_use(), 0) << b;
    }
    // The pool and every packet are gone: only our reference is left.
    EXPECT_EQ(firstRegion->use_count(), 1);
}

TEST(PacketDescriptor, EveryBlockSizeAndOffsetGivesTheSameWords)
{
    // Each packet has seven words before its payload and a trailer after it, so the lengths are 8,
    // 9, 13, 21 and 10 words. Block sizes from 1 to 24 therefore run from cutting between
    // neighbouring words to blocks longer than the longest packet.
    std::vector<std::uint32_t> stream;
    std::vector<std::uint32_t> expected;
    for (unsigned payload : {0u, 1u, 5u, 13u, 2u}) {
        sim::VrtPacketFields p = dataPacket(payload, 1000 * payload);
        p.class_id = sim::VrtClassId{0x123456, 1, 1};
        p.tsi = 1;
        p.integer_timestamp = 99;
        p.tsf = 2;
        p.fractional_timestamp = 0x0000000100000002ULL;
        p.trailer = 0xC0000000u;
        sim::append_wire(stream, p);
    }
    expected = host_words(stream);
    for (unsigned blockWords = 1; blockWords <= 24; ++blockWords) {
        // Moving the start through the block shifts where the cuts fall, so header, class id,
        // timestamps and trailer get split at different places.
        for (unsigned offset = 0; offset < blockWords; ++offset) {
            SCOPED_TRACE(testing::Message() << blockWords << " words per block, offset " << offset);
            CardBuffer pool(blockWords, 2);
            std::vector<DescriptorPtr> descriptors = lay_out(pool, stream, offset);
            // The words of the packets are joined in order, so a word lost, doubled or moved at a
            // packet boundary shows up as well.
            std::vector<std::uint32_t> got;
            for (const DescriptorPtr& d : descriptors) {
                EXPECT_EQ(d->integer_timestamp, 99u);
                EXPECT_EQ(d->fractional_timestamp.lower, 2u);
                std::vector<std::uint32_t> w = words_of(*d);
                got.insert(got.end(), w.begin(), w.end());
            }
            ASSERT_EQ(got, expected);
        }
    }
}

TEST(PacketDescriptor, SpanListIsSharedWithItsBuilder)
{
    CardBuffer pool(8, 1);
    boost::intrusive_ptr<BlockHandle> block = pool.take_block();
    std::vector<std::uint32_t> wire = sim::to_wire({0x10000003, 7, 42});
    std::memcpy(block->data, wire.data(), 12);
    span_list_ptr spans = make_span_list();
    spans->push_back(new SubPacket(block, block->data, 3));
    DescriptorPtr d(new PacketDescriptor(spans));
    // One reference is the builder's and one the descriptor's: this constructor shares the list
    // and does not copy it.
    EXPECT_EQ(spans.use_count(), 2);
    spans.reset();  // the builder lets go; the descriptor keeps the words
    EXPECT_EQ((*d)[2], 42u);
    // in_use counts the span and not the local `block` pointer, which is still alive here and also
    // when the count reaches zero below.
    EXPECT_EQ(block->in_use(), 1);
    d.reset();
    EXPECT_EQ(block->in_use(), 0);
}

// The packetizer moves a complete packet's spans into its descriptor: the
// descriptor then holds them (their blocks stay in use) and the list is
// left empty, inline spans and spans past the list's own room alike, with
// its room kept for the next packet (a list that lost its room would
// allocate for every packet after the first long one). A packet the
// descriptor refuses leaves the list as it was, room included.
TEST(PacketDescriptor, TakesTheSpansOfAListOverOrLeavesThemWhenItRefuses)
{
    const std::vector<std::uint32_t> good{0x10000006, 7, 10, 20, 30, 42};
    const std::vector<std::vector<std::uint32_t>> refusals{
        // Class id flag set with a size of 3: the class id does not fit.
        {0x18000003, 7, 42},
        // 8 words claimed, 6 present: cut one word a span, more spans than
        // the list holds inline.
        {0x10000008, 7, 1, 2, 3, 4},
    };
    // Six words a span puts the good packet in one span; one word a span cuts it into six.
    for (unsigned perSpan : {6u, 1u}) {
        SCOPED_TRACE(perSpan);
        CardBuffer pool(8, 8);
        auto cut = [&](const std::vector<std::uint32_t>& host) {
            const std::vector<std::uint32_t> wire = sim::to_wire(host);
            span_list spans;
            for (std::size_t at = 0; at < wire.size(); at += perSpan) {
                boost::intrusive_ptr<BlockHandle> block = pool.take_block();
                // The last span may be shorter: the three-word refusal cut at six words a span
                // gives one span of three.
                const unsigned n = static_cast<unsigned>(std::min<std::size_t>(perSpan, wire.size() - at));
                std::memcpy(block->data, &wire[at], n * 4u);
                spans.push_back(new SubPacket(block, block->data, n));
            }
            return spans;
        };
        auto inUse = [&] {
            int held = 0;
            for (unsigned b = 0; b < pool.block_count(); ++b)
                held += pool.block(b)->in_use();
            return held;
        };

        span_list spans = cut(good);
        // Size and capacity are read before the move, because afterwards the list is expected to
        // be empty.
        const std::size_t count = spans.size();
        const std::size_t room = spans.capacity();
        DescriptorPtr d(new PacketDescriptor(std::move(spans)));
        // Looking at the moved-from list is intended: being empty with its capacity kept is part
        // of what the constructor promises here.
        EXPECT_TRUE(spans.empty());
        EXPECT_GE(spans.capacity(), room) << "the list lost its room";
        ASSERT_TRUE(d->spans);
        EXPECT_EQ(d->spans->size(), count);
        EXPECT_EQ((*d)[5], 42u);
        EXPECT_EQ(d->stream_id, stream_id_t(7));
        // Each span was cut into a block of its own, so the sum over the pool equals the number of
        // spans now held by the descriptor.
        EXPECT_EQ(inUse(), static_cast<int>(count));
        d.reset();
        EXPECT_EQ(inUse(), 0);

        for (const auto& refused : refusals) {
            SCOPED_TRACE(refused.size());
            span_list kept = cut(refused);
            const std::size_t keptCount = kept.size();
            const std::size_t keptRoom = kept.capacity();
            // std::move is only a cast; the constructor decides whether to take the spans, and it
            // must not do so before the size checks have passed.
            EXPECT_EQ(failure_of([&] { PacketDescriptor p(std::move(kept)); }), kSizeCorrupt);
            ASSERT_EQ(kept.size(), keptCount);
            EXPECT_GE(kept.capacity(), keptRoom) << "the list lost its room";
            // The total word count, the first span's length and the last word together show that
            // the spans are still there from front to back.
            unsigned words = 0;
            for (const auto& span : kept)
                words += span->count;
            EXPECT_EQ(words, refused.size());
            EXPECT_EQ((*kept.front()).count, std::min<unsigned>(perSpan, refused.size()));
            EXPECT_EQ(load_be32(kept.back()->words + kept.back()->count - 1), refused.back());
            EXPECT_EQ(inUse(), static_cast<int>(keptCount));
            // The refused list still owns its spans, so clearing it is what gives the blocks back.
            kept.clear();
            EXPECT_EQ(inUse(), 0);
        }
    }
}

// A packet shared by several threads that let go at once is released
// exactly once, by the last of them, after every read of its words.
TEST(PacketDescriptorThreads, TheLastOfSeveralHoldersReleasesThePacket)
{
    CardBuffer pool(8, 1);
    boost::intrusive_ptr<BlockHandle> block = pool.take_block();
    const std::vector<std::uint32_t> wire = sim::to_wire({0x10000003, 7, 42});
    std::memcpy(block->data, wire.data(), 12);
    std::atomic<int> misread{0};
    // One block serves the hundred rounds. Each round puts a new span on it, so a packet that was
    // not released is noticed in the round where it happened.
    for (int round = 0; round < 100; ++round) {
        span_list spans;
        spans.push_back(new SubPacket(block, block->data, 3));
        DescriptorPtr d = streamMemory::adopt(new PacketDescriptor(std::move(spans)));
        std::vector<std::thread> holders;
        for (int t = 0; t < 3; ++t)
            holders.emplace_back([copy = d, &misread]() mutable {
                // Each thread reads through its own copy before dropping it. A release that came
                // too early would pull the packet away under this read.
                if ((*copy)[2] != 42u)
                    misread.fetch_add(1);
                copy.reset();
            });
        // The main thread lets go while the holders may still be running, so which of the four is
        // last varies from round to round.
        d.reset();
        // Joining comes before the count is checked; until then a holder could rightly still keep
        // the packet.
        for (std::thread& holder : holders)
            holder.join();
        ASSERT_EQ(block->in_use(), 0) << round;
    }
    EXPECT_EQ(misread.load(), 0);
}

} // namespace
