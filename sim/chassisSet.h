#pragma once

// A demo set of simulated chassis, one call away for tests, benchmarks and
// the demo: an HTTP chassis controller with the driver's cards and a card
// of another kind, and a ZKP chassis with the driver's cards, all on
// loopback. The set answers card discovery (card listing, card
// directories, the controller's platform directory, "/dds/enabled") and
// gives every HTTP card of the driver its identity and channels; the first
// cards stream when the layout says so.

#include "sim/httpChassis.h"
#include "sim/vrtStreamSource.h"
#include "sim/zkpChassis.h"

#include <memory>
#include <string>
#include <vector>

namespace sim {

struct ChassisSetLayout {
    // Cards of the driver in the HTTP chassis: directories slot1_1, slot1_2, ...
    int httpCards = 2;
    // Cards of another kind after them in the same chassis.
    int foreignCards = 1;
    // Slots of the driver's cards in the ZKP chassis, ascending; none: no
    // ZKP chassis. The ZKP chassis comes second, so a card in slot s gets
    // the card id 100 + s: keep it clear of the HTTP cards' ids 101, 102, ...
    std::vector<int> zkpSlots = {5};
    // Channels of every HTTP card of the driver (a ZKP card has one).
    int channelsPerCard = 2;
    // The first that many HTTP cards of the driver stream: each serves the
    // stream below (chassis and slot its own) at its "common/stream/port",
    // switched off until "common/stream/enable" is set.
    int streamingCards = 0;
    StreamSourceConfig stream;
};

class ChassisSet
{
public:
    // Starts every chassis of the layout; throws std::runtime_error when a
    // chassis cannot be started.
    explicit ChassisSet(const ChassisSetLayout& layout = ChassisSetLayout());
    ~ChassisSet();
    ChassisSet(const ChassisSet&) = delete;
    ChassisSet& operator=(const ChassisSet&) = delete;

    // The resource string naming every chassis of the set, joined with '|':
    // "127.0.0.1:<port>" for the HTTP chassis, then "127.a.b.c" for the ZKP
    // chassis.
    const std::string& resource() const { return resource_; }

    HttpChassis& http() { return *http_; }
    // Null when the layout has no ZKP card.
    ZkpChassis* zkp() { return zkp_.get(); }

    // Card directories of the driver's HTTP cards and of the foreign cards.
    const std::vector<std::string>& cardDirs() const { return cardDirs_; }
    const std::vector<std::string>& foreignDirs() const { return foreignDirs_; }
    // Card paths a discovery of resource() finds, in discovery order.
    std::vector<std::string> cardPaths() const;
    // The controller's platform directory below the HTTP chassis' card listing.
    std::string platformPath() const;

    // The stream source of streaming card i (from 0).
    StreamSource& streamSource(std::size_t i) { return *streams_.at(i); }

private:
    ChassisSetLayout layout_;
    std::unique_ptr<HttpChassis> http_;
    std::unique_ptr<ZkpChassis> zkp_;
    std::vector<std::unique_ptr<StreamSource>> streams_;
    std::vector<std::string> cardDirs_;
    std::vector<std::string> foreignDirs_;
    std::string resource_;
};

} // namespace sim
