// The device engine on a FIFO that stands in for a card's stream device:
// the test writes the card's bytes into the FIFO however it likes and reads
// what the engine hands on.
#include "cardsTestUtil.h"

#include "streaming/cardPCIeEngine.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace cardsTest;

// A FIFO with the card's end open for writing beside the engine's.
struct Fifo
{
    Fifo()
    {
        if (::mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("no FIFO");
    }
    ~Fifo()
    {
        if (card != -1)
            ::close(card);
    }
    // The card's end; the engine must hold the FIFO open first.
    void openCard() { card = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }
    void send(const std::vector<unsigned char>& bytes)
    {
        ASSERT_EQ(::write(card, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    TempFolder folder;
    const std::string path = folder.file("stream0");
    int card = -1;
};

// Bytes 1, 2, 3 ... as the card sends them, `count` of them from `first`.
std::vector<unsigned char> bytesFrom(unsigned first, unsigned count)
{
    std::vector<unsigned char> bytes(count);
    for (unsigned i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

// The word the bytes first ... first + 3 make, as the engine hands it on.
int wordFrom(unsigned first)
{
    const std::vector<unsigned char> bytes = bytesFrom(first, 4);
    int word = 0;
    std::memcpy(&word, bytes.data(), 4);
    return word;
}

struct CutCase
{
    const char* name;
    std::vector<unsigned> pieces;  // the bytes of each write the card makes
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class DeviceCuts : public ::testing::TestWithParam<CutCase>
{
};

// However the device cuts the stream, every word arrives once and whole,
// in order.
TEST_P(DeviceCuts, EveryWordArrivesOnceWholeAndInOrder)
{
    Fifo fifo;
    CardPCIeEngine engine(fifo.path, 50ms);
    fifo.openCard();
    unsigned sent = 0;
    std::vector<int> got;
    for (const unsigned piece : GetParam().pieces) {
        fifo.send(bytesFrom(1 + sent, piece));
        sent += piece;
        std::vector<int> words(64);
        const unsigned n = engine.read(words.data(), 64);
        got.insert(got.end(), words.begin(), words.begin() + n);
        ASSERT_EQ(got.size(), sent / 4);
    }
    for (unsigned i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], wordFrom(1 + 4 * i)) << "word " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceCuts,
    ::testing::Values(CutCase{"OneByteAtATime", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
                      CutCase{"ThreeThenFive", {3, 5, 3, 5}},
                      CutCase{"SixThenTwo", {6, 2, 6, 2, 7, 1}},
                      CutCase{"WholeWords", {8, 4, 12}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// A read that gives only a little room still keeps the bytes of a cut word.
TEST(DeviceFile, ARoomOfOneWordTakesTheStreamAWordAtATime)
{
    Fifo fifo;
    CardPCIeEngine engine(fifo.path, 50ms);
    fifo.openCard();
    fifo.send(bytesFrom(1, 10));
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
        int word = 0;
        if (engine.read(&word, 1) == 1)
            got.push_back(word);
    }
    fifo.send(bytesFrom(11, 2));
    int word = 0;
    if (engine.read(&word, 1) == 1)
        got.push_back(word);
    EXPECT_EQ(got, (std::vector<int>{wordFrom(1), wordFrom(5), wordFrom(9)}));
}

// After a reset the stream starts afresh: the bytes of a word cut before it
// are not put in front of the new stream.
TEST(DeviceFile, AResetForgetsTheBytesOfACutWord)
{
    Fifo fifo;
    CardPCIeEngine engine(fifo.path, 50ms);
    fifo.openCard();
    fifo.send(bytesFrom(1, 6));
    std::vector<int> words(8);
    ASSERT_EQ(engine.read(words.data(), 8), 1u);
    engine.reset_connection();
    ASSERT_TRUE(engine.is_connected());
    fifo.send(bytesFrom(101, 8));
    // The close's wake-up may end the first read with nothing.
    std::vector<int> after;
    for (int i = 0; i < 3 && after.size() < 2; ++i) {
        std::vector<int> words(8);
        const unsigned n = engine.read(words.data(), 8);
        after.insert(after.end(), words.begin(), words.begin() + n);
    }
    EXPECT_EQ(after, (std::vector<int>{wordFrom(101), wordFrom(105)}));
}

// Closing the engine while its reader waits for data: the close does not
// wait out the read's slice, the read ends with nothing, and later reads
// and writes return nothing at once.
TEST(DeviceFile, ACloseWhileTheReaderWaitsEndsTheReadAtOnce)
{
    Fifo fifo;
    CardPCIeEngine engine(fifo.path, 60000ms);
    std::atomic<pid_t> readerId{0};
    unsigned got = 1;
    Queued failure{0, "none"};
    std::thread reader([&] {
        readerId = ::gettid();
        std::vector<int> words(16);
        failure = failureOf([&] { got = engine.read(words.data(), 16); });
    });
    EXPECT_TRUE(eventually([&] { return readerId.load() != 0; }));
    EXPECT_TRUE(threadWaits(readerId.load()));
    engine.close_connection();
    reader.join();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(failure, (Queued{0, "none"}));
    EXPECT_FALSE(engine.is_connected());
    std::vector<int> words(16);
    EXPECT_EQ(engine.read(words.data(), 16), 0u);
    char packet[4] = {0x10, 0x00, 0x00, 0x01};
    EXPECT_EQ(engine.write(packet, sizeof packet, 1000ms), 0u);
}

} // namespace
