#pragma once

// A variable-resistance card on a simulated chassis: its directory
// listing (the "tamber/" interface beside "common/"), its channel count and,
// per channel, the resistance, enable state, switch mode and bus and sense
// connections the driver reads and writes.
//
// A channel's name carries its card's position in the driver's card list
// (CH<100 * position + channel + 1>), so the card is told that position.
// The driver writes channel parameters below "tamber//channels/" (two
// slashes: the card path ends in '/' and the driver adds one); the card
// answers them there.

#include "sim/cardModel.h"
#include "sim/httpChassis.h"

#include <string>

namespace sim {

struct TamberChannelState {
    double resistance = 0.0;
    bool enabled = false;
    int switchMode = 0;
    bool busConnected = false;
    bool senseConnected = false;
};

// The parameter path of one channel key below the card directory.
std::string tamberChannelPath(const std::string& channelName, const std::string& key);

// The name of channel `channel` (from 0) of the card at `position`.
std::string tamberChannelName(int position, int channel);

// Adds the card directory `cardDir` with `channels` channels in their
// initial state, and lists the directory in the host's "card/" listing.
void addTamberCard(ParamStore& chassis, const std::string& cardDir, int position, int channels,
                   const TamberChannelState& initial = TamberChannelState());

// The channel's state as the card holds it now.
TamberChannelState tamberChannel(const ParamStore& chassis, const std::string& cardDir,
                                 const std::string& channelName);

} // namespace sim
