// Card engines against simulated and hand-made cards: the socket engine's
// greeting however TCP cuts it, whole words from any receive, the end of a
// connection, wake-ups and bounded writes; the device engine on a raw-mode
// pseudo-terminal.
#include "cardsTestUtil.h"
#include "hostSignals.h"

#include "streaming/cardPCIeEngine.h"
#include "streaming/cardSocketEngine.h"

#include <fstream>
#include <iterator>

namespace {

using namespace cardsTest;

constexpr std::uint32_t kContextHeaderType = 4;
constexpr std::uint32_t kDataHeaderType = 1;

SocketEngineTimeouts quick()
{
    SocketEngineTimeouts t;
    t.connect = 2000ms;
    t.greeting = 300ms;
    t.read_slice = 50ms;
    return t;
}

sim::StreamSourceConfig steady()
{
    sim::StreamSourceConfig c;
    c.samples_per_packet = 4;
    c.packets_per_second = 0;
    c.packet_count = 4;
    return c;
}

// The first packets of the source's stream, as the engine hands them on:
// the context packet and the data packet of round 0, nothing lost.
void expectFirstRound(CardEngine& engine, const sim::StreamSourceConfig& config)
{
    // Context: header, stream id, two class words, the sample rate field.
    const std::vector<std::uint32_t> words = readWords(engine, 7 + 11);
    ASSERT_EQ(words.size(), 18u);
    EXPECT_EQ(words[0] >> 28, kContextHeaderType);
    EXPECT_EQ(words[0] & 0xFFFFu, 7u);
    EXPECT_EQ(words[1], sim::stream_ids(config)[0]);
    EXPECT_EQ(words[7] >> 28, kDataHeaderType);
    EXPECT_EQ(words[7] & 0xFFFFu, 11u);
    EXPECT_EQ(static_cast<std::int32_t>(words[17]), sim::stream_sample(0, 0, 3));
}

// A read waiting for data (with a long slice) returns nothing at once when
// another thread wakes it.
void expectAWakeUpEndsTheRead(CardEngine& engine)
{
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        engine.abort_pending();
    });
    std::vector<int> words(16);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.read(words.data(), 16), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    waker.join();
}

// ---- the greeting ------------------------------------------------------------------

struct GreetingCase
{
    const char* name;
    sim::GreetingMode mode;
    std::string greeting;
    Queued failure;  // {0, "none"}: the engine opens and reads the stream
};

void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

class Greeting : public ::testing::TestWithParam<GreetingCase>
{
};

TEST_P(Greeting, OpensOnExactlyTheGreetingHoweverItArrives)
{
    const GreetingCase& c = GetParam();
    sim::StreamSource source(steady());
    sim::StreamFaults faults;
    faults.greeting_mode = c.mode;
    faults.greeting = c.greeting;
    source.set_faults(faults);
    source.listen();

    std::unique_ptr<CardSocketEngine> engine;
    const Queued failure = failureOf(
        [&] { engine.reset(new CardSocketEngine("127.0.0.1", source.port(), quick())); });
    EXPECT_EQ(failure, c.failure);
    if (c.failure.code == 0) {
        ASSERT_TRUE(engine && engine->is_connected());
        expectFirstRound(*engine, source.config());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Greeting,
    ::testing::Values(
        GreetingCase{"whole", sim::GreetingMode::Whole, "6200 stream\n", {0, "none"}},
        GreetingCase{"split_over_two_sends", sim::GreetingMode::Split, "6200 stream\n", {0, "none"}},
        GreetingCase{"joined_with_data", sim::GreetingMode::JoinedWithData, "6200 stream\n",
                     {0, "none"}},
        GreetingCase{"wrong_text", sim::GreetingMode::Whole, "6200 strean\n",
                     {kNetworkError, "connection failed to validate"}},
        GreetingCase{"none_within_the_time_out", sim::GreetingMode::None, "", {kTimeout, ""}}),
    [](const ::testing::TestParamInfo<GreetingCase>& info) { return info.param.name; });

TEST(SocketEngine, ACardThatClosesBeforeTheWholeGreetingFailsToValidate)
{
    RawCard card([](int fd) { RawCard::send(fd, "6200 s"); });
    EXPECT_EQ(failureOf([&] { CardSocketEngine("127.0.0.1", card.port(), quick()); }),
              (Queued{kNetworkError, "connection failed to validate"}));
}

TEST(SocketEngine, ConnectsToABracketedIPv6Host)
{
    if (!RawCard::ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    RawCard card([](int fd) {
        RawCard::send(fd, "6200 stream\n");
        RawCard::untilClosed(fd);
    },
                 true);
    CardSocketEngine engine("[::1]", card.port(), quick());
    EXPECT_TRUE(engine.is_connected());
}

TEST(SocketEngine, NobodyListeningIsUnableToConnect)
{
    EXPECT_EQ(failureOf([] { CardSocketEngine("127.0.0.1", closedPort(), quick()); }),
              (Queued{kNetworkError, "unable to connect to device"}));
}

// A card whose accept queue is full drops the engine's first SYN; the
// connection is made only by the retransmission a second later. A host's
// signal tick (handler without SA_RESTART) interrupts that wait many times:
// the engine waits on for what is left of its connect time-out instead of
// giving up at the first interruption.
TEST(SocketEngine, ASlowConnectUnderTheHostsSignalTickStillConnects)
{
    hostSignals::Tick tick(SIGALRM);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Fills the queue of a backlog of 0.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), length), 0);
    std::thread card([listener] {
        std::this_thread::sleep_for(200ms);
        ::close(::accept(listener, nullptr, nullptr));
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return;
        const int fd = ::accept(listener, nullptr, nullptr);
        RawCard::send(fd, "6200 stream\n");
        RawCard::untilClosed(fd);
        ::close(fd);
    });
    tick.start(std::chrono::microseconds(200));
    SocketEngineTimeouts timeouts = quick();
    timeouts.connect = 6000ms;
    timeouts.greeting = 3000ms;
    EXPECT_EQ(failureOf([&] { CardSocketEngine("127.0.0.1", ntohs(address.sin_port), timeouts); }),
              (Queued{0, "none"}));
    ::shutdown(listener, SHUT_RDWR);
    card.join();
    ::close(filler);
    ::close(listener);
}

// The port is a card's parameter. One that no TCP port can be is refused,
// never cut to 16 bits: 65536 above a card's stream port must not reach
// that stream (or, on a chassis, whatever else listens there).
TEST(SocketEngine, APortOutsideTheTcpRangeIsUnableToConnect)
{
    RawCard card([](int fd) {
        RawCard::send(fd, "6200 stream\n");
        RawCard::untilClosed(fd);
    });
    for (const int port : {card.port() + 65536, card.port() + 3 * 65536, 0, -1}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(failureOf([&] { CardSocketEngine("127.0.0.1", port, quick()); }),
                  (Queued{kNetworkError, "unable to connect to device"}));
    }
}

// ---- reading -----------------------------------------------------------------------

TEST(SocketEngine, ReceivesCutInsideWordsStillGiveWholeWords)
{
    // Three words in receives of 5, 2, 4 and 1 bytes: the part of a word a
    // receive leaves waits for the rest.
    const std::string words = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
    RawCard card([&](int fd) {
        RawCard::send(fd, "6200 stream\n");
        std::size_t at = 0;
        for (std::size_t piece : {5, 2, 4, 1}) {
            std::this_thread::sleep_for(20ms);
            RawCard::send(fd, words.substr(at, piece));
            at += piece;
        }
        RawCard::untilClosed(fd);
    });
    CardSocketEngine engine("127.0.0.1", card.port(), quick());
    EXPECT_EQ(readWords(engine, 3),
              (std::vector<std::uint32_t>{0x01020304u, 0x05060708u, 0x090a0b0cu}));
}

struct EndCase
{
    const char* name;
    bool reset;  // an abortive close instead of an orderly one
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamEnd : public ::testing::TestWithParam<EndCase>
{
};

TEST_P(StreamEnd, ACardThatEndsTheStreamLosesTheConnection)
{
    RawCard card([&](int fd) {
        RawCard::send(fd, "6200 stream\n");
        std::this_thread::sleep_for(30ms);
        if (GetParam().reset) {
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    });
    CardSocketEngine engine("127.0.0.1", card.port(), quick());
    std::vector<int> words(64);
    const Queued lost{kNetworkError, "connection lost"};
    EXPECT_EQ(failureOf([&] {
                  for (int i = 0; i < 200; ++i)
                      engine.read(words.data(), 64);
              }),
              lost);
    EXPECT_FALSE(engine.is_connected());
    EXPECT_EQ(failureOf([&] { engine.read(words.data(), 64); }), lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamEnd,
                         ::testing::Values(EndCase{"closed", false}, EndCase{"reset", true}),
                         [](const ::testing::TestParamInfo<EndCase>& info) {
                             return info.param.name;
                         });

TEST(SocketEngine, AWakeUpEndsAWaitingReadAtOnce)
{
    sim::StreamSourceConfig silent = steady();
    silent.packet_count = 0;
    sim::StreamSource source(silent);
    source.set_gate([] { return false; });
    source.listen();
    SocketEngineTimeouts slow = quick();
    slow.read_slice = 10000ms;
    CardSocketEngine engine("127.0.0.1", source.port(), slow);

    expectAWakeUpEndsTheRead(engine);
    EXPECT_TRUE(engine.is_connected());
}

TEST(SocketEngine, ResetConnectsAgainAndReadsTheNewStream)
{
    sim::StreamSource source(steady());
    source.listen();
    CardSocketEngine engine("127.0.0.1", source.port(), quick());
    expectFirstRound(engine, source.config());
    engine.reset_connection();
    EXPECT_TRUE(engine.is_connected());
    EXPECT_EQ(source.connections(), 2u);
    expectFirstRound(engine, source.config());
    engine.close_connection();
    EXPECT_FALSE(engine.is_connected());
}

// ---- writing -----------------------------------------------------------------------

TEST(SocketEngine, AWriteToACardThatReadsNothingEndsWithItsTimeOut)
{
    sim::StreamSourceConfig config = steady();
    sim::StreamSource source(config);
    sim::StreamFaults faults;
    faults.stall_after = 1;
    source.set_faults(faults);
    source.listen();
    CardSocketEngine engine("127.0.0.1", source.port(), quick());

    std::vector<char> lots(64u << 20);
    auto start = std::chrono::steady_clock::now();
    const unsigned written =
        engine.write(lots.data(), static_cast<unsigned>(lots.size()), 200ms);
    EXPECT_LT(written, lots.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);

    // Full now: a zero time-out waits up to a second for room, then gives up.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine.write(lots.data(), 4096, std::chrono::nanoseconds(0)), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

// A writer waiting for room on a card that reads nothing does not hold up
// the engine's close: the write ends at once with what it wrote.
struct CloseCase
{
    const char* name;
    bool device;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseBehindAWrite : public ::testing::TestWithParam<CloseCase>
{
};

TEST_P(CloseBehindAWrite, TheCloseDoesNotWaitAndTheWriteReturnsWhatItWrote)
{
    TempFolder folder;
    sim::StreamSource source(steady());
    source.set_gate([] { return false; });
    source.set_reading(false);
    std::unique_ptr<CardEngine> engine;
    if (GetParam().device) {
        source.open_device(folder.file("stream0"));
        engine.reset(new CardPCIeEngine(folder.file("stream0"), 50ms));
    } else {
        source.listen();
        engine.reset(new CardSocketEngine("127.0.0.1", source.port(), quick()));
    }

    std::vector<char> lots(64u << 20);
    std::atomic<pid_t> writerId{0};
    unsigned written = 0;
    Queued failure{0, "none"};
    std::thread writer([&] {
        writerId = ::gettid();
        failure = failureOf([&] {
            written = engine->write(lots.data(), static_cast<unsigned>(lots.size()), 10000ms);
        });
    });
    EXPECT_TRUE(eventually([&] { return writerId.load() != 0; }));
    EXPECT_TRUE(threadWaits(writerId.load()));  // the writer waits for room
    const auto start = std::chrono::steady_clock::now();
    engine->close_connection();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
    writer.join();
    EXPECT_EQ(failure, (Queued{0, "none"}));
    EXPECT_LT(written, lots.size());
    EXPECT_FALSE(engine->is_connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseBehindAWrite,
                         ::testing::Values(CloseCase{"socket", false}, CloseCase{"device", true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return info.param.name;
                         });

// ---- the device ----------------------------------------------------------------------

struct Device
{
    Device() : source(steady())
    {
        source.open_device(path);
    }
    TempFolder folder;
    const std::string path = folder.file("stream0");
    sim::StreamSource source;
};

TEST(DeviceEngine, ReadsTheCardsStreamAndCarriesWritesToTheCard)
{
    Device device;
    CardPCIeEngine engine(device.path, 50ms);
    expectFirstRound(engine, device.source.config());

    char packet[8] = {0x10, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x01};
    EXPECT_EQ(engine.write(packet, sizeof packet, 1000ms), sizeof packet);
    ASSERT_TRUE(device.source.wait_for_received(8, 2000ms));
    const auto packets = packetsOf(device.source.received());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (std::vector<std::uint32_t>{0x10000002u, 0x00000101u}));
}

TEST(DeviceEngine, AWakeUpEndsAWaitingReadAtOnce)
{
    Device device;
    CardPCIeEngine engine(device.path, 10000ms);
    readWords(engine, 4 * (7 + 11));  // everything the source sends
    expectAWakeUpEndsTheRead(engine);
}

TEST(DeviceEngine, AFileThatDoesNotOpenIsUnableToConnect)
{
    TempFolder folder;
    EXPECT_EQ(failureOf([&] { CardPCIeEngine(folder.file("missing")); }),
              (Queued{kNetworkError, "unable to connect to device"}));
}

// The card names its device file: a path that is no device, such as one of
// the host's own files, is not opened for the card's stream and packets.
TEST(DeviceEngine, APathThatIsNoDeviceIsUnableToConnect)
{
    TempFolder folder;
    const std::string own = folder.file("notes");
    std::ofstream(own) << "the host's own";
    const std::string paths[] = {own, folder.file("")};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(failureOf([&] {
                      CardPCIeEngine engine(path);
                      char packet[4] = {0x10, 0x00, 0x00, 0x01};
                      engine.write(packet, sizeof packet, 100ms);
                  }),
                  (Queued{kNetworkError, "unable to connect to device"}));
    }
    std::ifstream in(own);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the host's own");
}

TEST(DeviceEngine, ADeviceThatHangsUpLosesTheConnectionInsteadOfReadingForever)
{
    Device device;
    CardPCIeEngine engine(device.path, 50ms);
    readWords(engine, 4 * (7 + 11));
    device.source.stop();
    std::vector<int> words(16);
    EXPECT_EQ(failureOf([&] {
                  for (int i = 0; i < 100; ++i)
                      engine.read(words.data(), 16);
              }),
              (Queued{kNetworkError, "connection lost"}));
    EXPECT_FALSE(engine.is_connected());
    EXPECT_EQ(engine.read(words.data(), 16), 0u);
}

} // namespace
