// Card IO managers: the packets written to a card (words, sample
// conversion, chunks and packet counts), and the reader thread's body
// ending cleanly on a failure.
#include "cardsTestUtil.h"

#include "streaming/cardPCIeEngine.h"
#include "streaming/cardSocketEngine.h"
#include "streaming/packetizer.h"

#include <cmath>
#include <limits>

namespace {

using namespace cardsTest;

const int kStream = static_cast<int>(sim::stream_id(1, 1, 2));
const int kOtherStream = static_cast<int>(sim::stream_id(1, 1, 3));

// ---- the packet ----------------------------------------------------------------------

struct SampleCase
{
    double sample;
    std::uint32_t word;
};

TEST(CardPacket, HeaderClassIdAndEverySampleConversion)
{
    const std::vector<SampleCase> cases = {
        {1.5, 0x007FFFFFu},
        {1.0, 0x007FFFFFu},
        {-1.0, 0xFF800000u},
        {-2.0, 0xFF800000u},
        {0.5, 0x00400000u},
        {-0.5, 0xFFC00000u},
        {0.99999999, 0x007FFFFFu},
        {1.5 / 8388608.0, 0x00000001u},   // truncated toward zero
        {-1.5 / 8388608.0, 0xFFFFFFFFu},  // toward zero: -1, not -2
        {std::numeric_limits<double>::quiet_NaN(), 0u},
        {std::numeric_limits<double>::infinity(), 0x007FFFFFu},
        {-std::numeric_limits<double>::infinity(), 0xFF800000u},
    };
    std::vector<double> samples;
    for (const SampleCase& c : cases)
        samples.push_back(c.sample);

    // Count 17: only its low four bits go out.
    const std::vector<std::uint32_t> packet =
        CardIOManager::pack_vrt_data(kStream, 17, samples, CardIOManager::kSampleScale);
    ASSERT_EQ(packet.size(), cases.size() + 4);
    std::vector<std::uint32_t> host;
    for (std::uint32_t w : packet)
        host.push_back(ntohl(w));
    EXPECT_EQ(host[0], 0x18010000u | static_cast<std::uint32_t>(cases.size() + 4));
    EXPECT_EQ(host[1], static_cast<std::uint32_t>(kStream));
    EXPECT_EQ(host[2], CardIOManager::kCardMakerOui);
    EXPECT_EQ(host[3], 0x00010001u);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(host[4 + i], cases[i].word) << "sample " << cases[i].sample;
}

// ---- writes through a card ---------------------------------------------------------------

// A card that sends nothing and records what it is sent, and its IO
// manager over a socket engine.
struct WritingCard
{
    WritingCard()
    {
        source.set_gate([] { return false; });
        source.listen();
        auto packetizer = std::make_shared<Packetizer>(101, raw, assemblers, errors);
        card = std::make_unique<CardIOManager>(
            std::unique_ptr<CardEngine>(new CardSocketEngine("127.0.0.1", source.port())), 512,
            4, packetizer, &errors);
    }

    // Packets the card has received once `packets` have arrived.
    std::vector<std::vector<std::uint32_t>> received(std::size_t packets)
    {
        std::vector<std::vector<std::uint32_t>> out;
        eventually([&] {
            out = packetsOf(source.received());
            return out.size() >= packets;
        });
        return out;
    }

    static unsigned countOf(const std::vector<std::uint32_t>& packet)
    {
        return (packet[0] >> 16) & 0xFu;
    }

    sim::StreamSource source;
    ErrorManagerKR errors{nullptr};
    std::atomic<bool> raw{false};
    AssemblerManager assemblers{nullptr};
    std::unique_ptr<CardIOManager> card;
};

TEST(CardWrites, SamplesGoOutInChunksWhosePacketCountsRunOnAndWrap)
{
    WritingCard card;
    std::vector<double> samples(2 * 65531 + 1, 0.25);
    card.card->write(kStream, samples);
    auto packets = card.received(3);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].size(), 65535u);
    EXPECT_EQ(packets[1].size(), 65535u);
    EXPECT_EQ(packets[2].size(), 5u);
    EXPECT_EQ(packets[2][4], 0x00200000u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(WritingCard::countOf(packets[i]), i);

    // The next packets of the stream go on from 3 and wrap after 15; another
    // stream counts on its own.
    std::vector<double> one{0.5};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(card.card->stream_write(kStream, one, 1000ms), 1);
    card.card->write(kOtherStream, one);
    packets = card.received(18);
    ASSERT_EQ(packets.size(), 18u);
    EXPECT_EQ(WritingCard::countOf(packets[3]), 3u);
    EXPECT_EQ(WritingCard::countOf(packets[15]), 15u);
    EXPECT_EQ(WritingCard::countOf(packets[16]), 0u);
    EXPECT_EQ(packets[17][1], static_cast<std::uint32_t>(kOtherStream));
    EXPECT_EQ(WritingCard::countOf(packets[17]), 0u);

    // A reset forgets the counts.
    card.card->reset();
    card.card->write(kStream, one);
    packets = card.received(19);
    ASSERT_EQ(packets.size(), 19u);
    EXPECT_EQ(WritingCard::countOf(packets[18]), 0u);
}

TEST(CardWrites, MoreSamplesThanOnePacketCarriesAreRefusedBeforeAnythingIsSent)
{
    WritingCard card;
    std::vector<double> tooMany(65532, 0.1);
    EXPECT_EQ(failureOf([&] { card.card->stream_write(kStream, tooMany, 1000ms); }),
              (Queued{kMaximumSizeExceeded, "one packet to a card carries at most 65531 samples, not 65532"}));
    std::vector<double> largest(65531, 0.1);
    EXPECT_EQ(card.card->stream_write(kStream, largest, 2000ms), 65531);
    const auto packets = card.received(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 65535u);
    EXPECT_EQ(WritingCard::countOf(packets[0]), 0u);  // the refused one took no count
}

TEST(CardWrites, AStreamWriteThatWritesNothingReturnsZeroAndStillCounts)
{
    TempFolder folder;
    sim::StreamSource source;
    source.set_gate([] { return false; });
    source.open_device(folder.file("stream0"));
    ErrorManagerKR errors(nullptr);
    std::atomic<bool> raw{false};
    AssemblerManager assemblers(nullptr);
    CardIOManager card(std::unique_ptr<CardEngine>(new CardPCIeEngine(folder.file("stream0"))),
                       65536, 1, std::make_shared<Packetizer>(101, raw, assemblers, errors),
                       &errors);
    std::vector<double> one{0.5};
    card.get_engine().close_connection();
    EXPECT_EQ(card.stream_write(kStream, one, 100ms), 0);
    card.get_engine().open_connection();
    EXPECT_EQ(card.stream_write(kStream, one, 1000ms), 1);
    ASSERT_TRUE(source.wait_for_received(20, 2000ms));
    const auto packets = packetsOf(source.received());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(WritingCard::countOf(packets[0]), 1u);
}

// ---- a card that stops reading ---------------------------------------------------------

struct TransportCase
{
    const char* name;
    bool device;
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

// A card that sends nothing and reads nothing the host writes until told
// to, and its IO manager, whose packets have a short time-out.
struct DeafCard
{
    explicit DeafCard(bool device)
    {
        source.set_gate([] { return false; });
        source.set_reading(false);
        std::unique_ptr<CardEngine> engine;
        if (device) {
            source.open_device(folder.file("stream0"));
            engine.reset(new CardPCIeEngine(folder.file("stream0")));
        } else {
            source.listen();
            engine.reset(new CardSocketEngine("127.0.0.1", source.port()));
        }
        card = std::make_unique<CardIOManager>(
            std::move(engine), 512, 4, std::make_shared<Packetizer>(101, raw, assemblers, errors),
            &errors, 100ms);
    }

    // Every packet the card has received once the last one is `last_words`
    // words long and nothing is left over: the card read whole packets.
    std::vector<std::vector<std::uint32_t>> receivedUpTo(std::size_t last_words)
    {
        std::vector<std::vector<std::uint32_t>> packets;
        const bool whole = eventually([&] {
            const std::vector<std::uint8_t> bytes = source.received();
            packets = packetsOf(bytes);
            std::size_t words = 0;
            for (const auto& p : packets)
                words += p.size();
            return !packets.empty() && packets.back().size() == last_words &&
                   words * 4 == bytes.size();
        }, 5000ms);
        if (!whole)
            ADD_FAILURE() << "the card did not receive whole packets: " << packets.size()
                          << " parsed";
        return packets;
    }

    TempFolder folder;
    sim::StreamSource source;
    ErrorManagerKR errors{nullptr};
    std::atomic<bool> raw{false};
    AssemblerManager assemblers{nullptr};
    std::unique_ptr<CardIOManager> card;
};

class DeafCardWrites : public ::testing::TestWithParam<TransportCase>
{
};

// Packets go out until the card's side is full; the one that does not go
// out whole within its time-out fails the write. The card, reading again,
// gets the rest of a packet that was cut before the next one, and every
// packet's count follows the one before.
TEST_P(DeafCardWrites, APacketNotWrittenWholeFailsAndTheCardStillGetsWholePackets)
{
    DeafCard card(GetParam().device);
    std::vector<double> samples(8 * CardIOManager::kMaxPacketSamples, 0.25);
    Queued failure{0, "none"};
    for (int i = 0; i < 64 && failure.code == 0; ++i)
        failure = failureOf([&] { card.card->write(kStream, samples); });
    EXPECT_EQ(failure, (Queued{kTimeout, "Timeout exceeded."}));

    // The next packet, with time enough for the rest of a cut one before it.
    card.source.set_reading(true);
    std::vector<double> one{0.5};
    EXPECT_EQ(card.card->stream_write(kStream, one, 5000ms), 1);
    const auto packets = card.receivedUpTo(5);
    ASSERT_GE(packets.size(), 2u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(WritingCard::countOf(packets[i]), i % 16) << "packet " << i;
        if (i + 1 < packets.size()) {
            ASSERT_EQ(packets[i].size(), 65535u) << "packet " << i;
            EXPECT_EQ(packets[i][65534], 0x00200000u) << "packet " << i;
        }
    }
    EXPECT_EQ(packets.back()[4], 0x00400000u);
}

// stream_write keeps its rule: the sample words written, 0 when none, and
// the count taken whatever was written; a packet it cut is completed
// before the next.
TEST_P(DeafCardWrites, AStreamWriteCutShortReturnsWhatWentOutAndItsRestGoesFirst)
{
    DeafCard card(GetParam().device);
    std::vector<double> full(CardIOManager::kMaxPacketSamples, 0.25);
    int calls = 0;
    int written = static_cast<int>(full.size());
    while (written == static_cast<int>(full.size()) && calls < 512) {
        written = card.card->stream_write(kStream, full, 100ms);
        ++calls;
    }
    EXPECT_LT(written, static_cast<int>(full.size()));
    std::vector<double> one{0.5};
    EXPECT_EQ(card.card->stream_write(kStream, one, 50ms), 0);
    ++calls;

    card.source.set_reading(true);
    EXPECT_EQ(card.card->stream_write(kStream, one, 5000ms), 1);
    const auto packets = card.receivedUpTo(5);
    // Every full packet that began to go out, whole and in order; the
    // packet that went nowhere took its count all the same.
    ASSERT_GE(packets.size(), 2u);
    const std::size_t full_packets = packets.size() - 1;
    EXPECT_TRUE(full_packets == static_cast<std::size_t>(calls) - 1 ||
                full_packets == static_cast<std::size_t>(calls) - 2)
        << full_packets << " full packets of " << calls << " calls";
    for (std::size_t i = 0; i < full_packets; ++i) {
        ASSERT_EQ(packets[i].size(), 65535u) << "packet " << i;
        EXPECT_EQ(WritingCard::countOf(packets[i]), i % 16) << "packet " << i;
    }
    EXPECT_EQ(WritingCard::countOf(packets.back()), static_cast<unsigned>(calls) % 16);
}

INSTANTIATE_TEST_SUITE_P(Transports, DeafCardWrites,
                         ::testing::Values(TransportCase{"socket", false},
                                           TransportCase{"device", true}),
                         [](const ::testing::TestParamInfo<TransportCase>& info) {
                             return info.param.name;
                         });

// ---- the reader thread's body ----------------------------------------------------------

TEST(CardReader, ABrokenFrameEndsTheReaderWithAQueuedErrorNotTheProcess)
{
    // A header whose size is 0 cannot be cut into packets.
    RawCard raw([](int fd) {
        RawCard::send(fd, "6200 stream\n");
        RawCard::send(fd, std::string(8, '\0'));
        RawCard::untilClosed(fd);
    });
    ErrorManagerKR errors(nullptr);
    std::atomic<bool> rawFlag{false};
    AssemblerManager assemblers(nullptr);
    CardIOManager card(
        std::unique_ptr<CardEngine>(new CardSocketEngine("127.0.0.1", raw.port())), 512, 4,
        std::make_shared<Packetizer>(101, rawFlag, assemblers, errors), &errors);

    std::atomic<bool> ended{false};
    std::thread reader([&] {
        card();
        ended = true;
    });
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(card.reader_id(), reader.get_id());
    reader.join();
    EXPECT_EQ(drain(errors),
              (std::vector<Queued>{{code(0x8004400EU),
                                    "The device returned an invalid VRT data frame: Not "
                                    "enough bytes given"}}));
    card.close_connection();
}

TEST(CardReader, AStopRequestEndsAReaderWaitingOnAQuietCard)
{
    sim::StreamSource source;
    source.set_gate([] { return false; });
    source.listen();
    ErrorManagerKR errors(nullptr);
    std::atomic<bool> rawFlag{false};
    AssemblerManager assemblers(nullptr);
    CardIOManager card(std::unique_ptr<CardEngine>(new CardSocketEngine("127.0.0.1", source.port())),
                       512, 4, std::make_shared<Packetizer>(101, rawFlag, assemblers, errors),
                       &errors);
    std::thread reader([&] { card(); });
    std::this_thread::sleep_for(30ms);
    const auto start = std::chrono::steady_clock::now();
    card.request_stop();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_TRUE(drain(errors).empty());
}

} // namespace
