/*
 * Streams one simulated card to a single digitizer client and prints what arrives: packet counts
 * for each stream id, queued errors, then five records with their samples and time stamps. Its one
 * check is that five records came within the wait.
 */
#include "cardsTestUtil.h"

namespace {
using namespace cardsTest;

TEST(CardsSmoke, SocketRecords)
{
    Rig rig;
    rig.start();
    auto client = rig.digitizer();
    bool ok = client->wait_for_records(5, 3000);
    std::printf("sent %llu conns %zu connected %d records %llu\n", (unsigned long long)rig.source(0).packets_sent(), rig.source(0).connections(), rig.streams().is_connected(), (unsigned long long)client->record_count());
    for (auto& kv : client->packets_per_streamid()) std::printf("stream %x: %d\n", kv.first.value, kv.second);
    for (auto& q : drain(rig.errors())) std::printf("queued %s\n", q.message.c_str());
    // Checked only after the counters and queued errors are printed, so a run that times out still
    // shows how far the stream got.
    ASSERT_TRUE(ok);
    std::string names, metadata;
    std::vector<double> samples, seconds, fractions;
    int n = client->read_records(5, names, samples, seconds, fractions, metadata);
    std::printf("%d records names=%s\nmetadata=%s\n", n, names.c_str(), metadata.c_str());
    for (double s : samples) std::printf("%g ", s);
    std::printf("\n");
    for (std::size_t i = 0; i < seconds.size(); ++i) std::printf("%g+%g ", seconds[i], fractions[i]);
    std::printf("\n");
    rig.streams().stop();
    for (auto& q : drain(rig.errors())) std::printf("queued %s\n", q.message.c_str());
}
}
