// Two host programs on one machine, each a process with its own driver,
// take the stream of the same card at once and record it with the same
// relative file pattern, each in the folder it works in: each file holds
// the whole stream, exactly, and nothing of the other host's.
#include "cardsTestUtil.h"
#include "hdfTestUtil.h"
#include "hostProcess.h"

#include <unistd.h>

#include <sstream>

namespace {

using namespace cardsTest;
using hostProcess::HostProcess;
using std::chrono::milliseconds;

constexpr std::uint64_t kPackets = 600;  // 300 rounds of two channels

sim::StreamSourceConfig twoHostStream()
{
    sim::StreamSourceConfig config = defaultStream();
    config.packets_per_second = 2000;
    config.packet_count = kPackets;
    return config;
}

// In the child: told the rack's resource string and the card's stream ids
// (as two orders), the host works in `folder`, records the card's stream
// to "run_%#.h5" there, and checks the file once it has stopped. Returns
// what is wrong, "" when nothing is.
std::string recordingHost(HostProcess& self, const std::string& folder,
                          const sim::StreamSourceConfig& config)
{
    const std::string resource = self.awaitOrder();
    std::vector<int> ids;
    std::istringstream idText(self.awaitOrder());
    for (int id = 0; idText >> id;)
        ids.push_back(id);
    if (::chdir(folder.c_str()) != 0)
        return "chdir failed";
    sim::MinimalDriver driver;
    driver.Initialize(resource, false, false, "");
    StreamManager& streams = *driver.streamManager;
    std::map<int, std::string> cards;
    std::map<std::string, int> factors;
    for (const std::string& path : driver.clientManager->cardPaths()) {
        cards[driver.clientManager->resourceFor(path).id] = path;
        factors[path] = 1;
    }
    streams.disk_manager.filename("run_%#.h5");
    streams.enable_disk_streaming();
    Ptr<DigitizerClient> client = streams.get_digitizer_client();
    client->set_packet_filter(ids);
    streams.set_enabled_streamids(ids);
    streams.init_card_engines(*driver.clientManager, cards, ids, factors);
    self.say("ready");
    if (!client->wait_for_records(kPackets / 2, 20000))
        return "the records did not all come";
    streams.stop();

    std::string wrong;
    hdfTest::File file(folder + "/run_0.h5");
    if (!file.ok())
        return "no file run_0.h5 in the host's folder";
    for (unsigned channel = 0; channel < 2; ++channel) {
        const hdfTest::Table table =
            file.table("/Slot 101/CH" + std::to_string(channel) + "/IF_MEAS_INT32");
        if (!table.found || table.records != kPackets / 2) {
            wrong += "CH" + std::to_string(channel) + ": " + std::to_string(table.records) +
                     " records\n";
            continue;
        }
        const std::uint32_t id = sim::stream_ids(config).at(channel);
        for (std::size_t k = 0; k < kPackets / 2; ++k) {
            bool same = table.word(k, 1) == id && ((table.word(k, 0) >> 16) & 0xFu) == k % 16;
            for (unsigned i = 0; same && i < config.samples_per_packet; ++i)
                same = static_cast<std::int32_t>(table.word(k, 7 + i)) ==
                       sim::stream_sample(k, channel, i);
            if (!same) {
                wrong += "CH" + std::to_string(channel) + " record " + std::to_string(k) +
                         " is not round " + std::to_string(k) + "\n";
                break;
            }
        }
    }
    for (const auto& queued : drain(driver.errorManager))
        wrong += "queued " + std::to_string(queued.code) + ": " + queued.message + "\n";
    return wrong;
}

} // namespace

TEST(TwoHostStreams, EachHostRecordsTheWholeStreamOfTheSameCardInItsOwnFolder)
{
    const sim::StreamSourceConfig config = twoHostStream();
    TempFolder first;
    TempFolder second;
    HostProcess one([&](HostProcess& self) { return recordingHost(self, first.file(""), config); });
    HostProcess two([&](HostProcess& self) { return recordingHost(self, second.file(""), config); });
    const milliseconds bound(60000);

    Rig rig(1, config);
    std::string ids;
    for (int id : rig.ids())
        ids += std::to_string(id) + " ";
    for (HostProcess* host : {&one, &two}) {
        host->tell(rig.chassis.resource());
        host->tell(ids);
    }
    EXPECT_EQ(one.result(bound), "") << one.seen;
    EXPECT_EQ(two.result(bound), "") << two.seen;
    // The card served each host a stream of its own.
    EXPECT_TRUE(eventually([&] { return rig.source(0).packets_sent() >= 2 * kPackets; }));
}
