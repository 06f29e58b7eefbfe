// A rack's weekend in a few seconds: a host drives a card's channels over
// DDS while two cards stream, each to a client of its own read by a thread
// of its own, and every packet goes to a stream file as well. Afterwards
// every data packet the cards sent has been read by its client and is in
// the file (or was reported dropped), in order, and nothing was reported
// failing.
//
// TAMBER_SOAK_SECONDS sets the duration (3 s when unset).
#include "cardsTestUtil.h"
#include "ddsSessionWaits.h"
#include "hdfTestUtil.h"

#include "dds/impDDSClient.h"
#include "driver/libTamber.h"
#include "framework/LUMOException.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "sim/httpTamberCard.h"

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

using namespace cardsTest;

int soakSeconds()
{
    const char* text = std::getenv("TAMBER_SOAK_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 3;
}

const std::string kDdsHost = "127.0.0.31";

// Writes and reads a channel of a card over DDS, again and again; each read
// must give what the write before it set.
class DdsTraffic
{
public:
    explicit DdsTraffic(LibTamber& driver) : driver_(driver), thread_([this] { run(); }) {}
    ~DdsTraffic() { stop(); }

    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int exchanges() const { return exchanges_.load(); }
    const std::vector<std::string>& failures() const { return failures_; }

private:
    void run()
    {
        for (int i = 0; !stop_; ++i) {
            const std::string channel = sim::tamberChannelName(0, i % 2);
            const double value = 1.0 + (i % 100);
            try {
                driver_.Channels->get_Item(channel)->put_Output(value);
                double back = -1;
                driver_.Channels->get_Item(channel)->get_Output(back);
                if (back != value)
                    failures_.push_back(channel + " read " + std::to_string(back) +
                                        " after writing " + std::to_string(value));
            } catch (const Wardline::LUMOException& e) {
                failures_.push_back(channel + ": " + e.message);
            }
            ++exchanges_;
        }
    }

    LibTamber& driver_;
    std::atomic<bool> stop_{false};
    std::atomic<int> exchanges_{0};
    std::vector<std::string> failures_;
    std::thread thread_;
};

// Data packets of a card in the stream file: both channels' data tables.
std::uint64_t packetsInFile(const hdfTest::File& file, int card)
{
    std::uint64_t n = 0;
    for (int channel = 0; channel < 2; ++channel)
        n += file.table("/Slot " + std::to_string(card) + "/CH" + std::to_string(channel) +
                        "/IF_MEAS_INT32")
                 .records;
    return n;
}

TEST(StreamSoak, DdsTrafficTwoStreamsAndDiskStreamingLoseNothing)
{
    // The DDS side: a controller process serving one card, a driver on it.
    sim::DomainLease domain;
    sim::DdsControllerProcess controller(domain.id());
    DDSClientManager::setDefaultWaits(ddsSession::shortWaits(5000ms, ddsSession::kAnsweredHandshake));
    controller.addTamberCard(kDdsHost, "slot1_1", 0, 2);
    std::unique_ptr<LibTamber> dds(LibTamber::Create());
    ASSERT_EQ(dds->Initialize(kDdsHost, false, false,
                              "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, "
                              "ddsdomainid=" + std::to_string(domain.id())),
              0);

    // The streaming side: two cards, a client each, disk streaming on.
    sim::StreamSourceConfig stream = defaultStream();
    stream.packets_per_second = 500;
    Rig rig(2, stream);
    TempFolder folder;
    rig.streams().disk_manager.filename(folder.file("soak_%#.h5"));
    rig.streams().enable_disk_streaming();
    RecordReader first(rig.digitizer(0));
    RecordReader second(rig.digitizer(1));
    rig.start();
    DdsTraffic traffic(*dds);

    std::this_thread::sleep_for(std::chrono::seconds(soakSeconds()));

    // The cards stop sending; what they sent reaches the clients. Each has
    // stopped once it has seen its switch off: all it sent is counted then.
    const std::uint64_t held[2] = {rig.source(0).held_back(), rig.source(1).held_back()};
    for (const std::string& dir : rig.chassis.cardDirs())
        rig.enable(dir, false);
    traffic.stop();
    ASSERT_TRUE(eventually([&] {
        return rig.source(0).held_back() > held[0] && rig.source(1).held_back() > held[1];
    }, kSettleBound));
    const std::uint64_t sent[2] = {rig.source(0).packets_sent(), rig.source(1).packets_sent()};
    // A record takes one packet of each channel: a card that stopped
    // between the two channels of a round leaves that round's first packet
    // to the file alone.
    const std::uint64_t whole[2] = {sent[0] - sent[0] % 2, sent[1] - sent[1] % 2};
    EXPECT_TRUE(eventually([&] { return 2 * first.records() == whole[0]; }, 10000ms))
        << 2 * first.records() << " of " << sent[0] << " read";
    EXPECT_TRUE(eventually([&] { return 2 * second.records() == whole[1]; }, 10000ms))
        << 2 * second.records() << " of " << sent[1] << " read";
    first.stop();
    second.stop();
    // The writer writes out what is queued and closes its file.
    rig.streams().stop();

    std::uint64_t dropped = 0;
    for (const Queued& q : drain(rig.errors())) {
        const std::string counted = "has been lost. ";
        const std::size_t at = q.message.find(counted);
        if (q.code == 0x00044000 && at != std::string::npos)
            dropped += std::strtoull(q.message.c_str() + at + counted.size(), nullptr, 10);
        else
            ADD_FAILURE() << "reported: " << q;
    }
    hdfTest::File file(folder.file("soak_0.h5"));
    ASSERT_TRUE(file.ok());
    const std::uint64_t written[2] = {packetsInFile(file, 101), packetsInFile(file, 102)};
    std::printf("%d s: cards sent %llu and %llu data packets; clients read %llu and %llu; the "
                "file holds %llu and %llu; %llu packets reported dropped; %d DDS exchanges\n",
                soakSeconds(), static_cast<unsigned long long>(sent[0]),
                static_cast<unsigned long long>(sent[1]),
                static_cast<unsigned long long>(2 * first.records()),
                static_cast<unsigned long long>(2 * second.records()),
                static_cast<unsigned long long>(written[0]),
                static_cast<unsigned long long>(written[1]),
                static_cast<unsigned long long>(dropped), traffic.exchanges());
    for (int card = 0; card < 2; ++card) {
        EXPECT_GT(sent[card], 0u);
        // Dropped counts the context packets too: it bounds what is missing.
        EXPECT_LE(written[card], sent[card]);
        EXPECT_GE(written[card] + dropped, sent[card]) << "card " << card;
    }
    EXPECT_TRUE(first.inOrder());
    EXPECT_TRUE(second.inOrder());
    EXPECT_GT(traffic.exchanges(), 0);
    EXPECT_TRUE(traffic.failures().empty()) << ::testing::PrintToString(traffic.failures());
    EXPECT_EQ(dds->Close(), 0);
}

} // namespace
