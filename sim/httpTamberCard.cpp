/*
 * Builds a variable-resistance card in the chassis's parameter store and reads its channels back
 * from there. No second copy of the state is kept: adding a card writes one parameter per channel
 * and key, and reading looks up the same paths, so later writes to those parameters show in the
 * result. Both directions form their paths with one helper and need the same channel names.
 */
#include "sim/httpTamberCard.h"

namespace sim {

namespace {

// Appends the directory to the host's listing unless it is there already.
void listCard(ParamStore& chassis, const std::string& cardDir)
{
    std::string entry = cardDir + "/";
    pilk::Object listing;
    // A missing or non-array listing is started over at length zero.
    if (!chassis.getHostParam("card/", listing) || listing.type() != pilk::arrayType)
        listing.length(0);
    for (unsigned i = 0; i < listing.length(); ++i) {
        const pilk::Object& item = listing.get(i);
        // Entries compare with their trailing slash, so adding the same directory twice leaves one
        // entry.
        if (item.type() == pilk::stringType && item.str() == entry)
            return;
    }
    unsigned n = listing.length();
    listing.length(n + 1);
    listing[n] = pilk::Object(entry);
    chassis.setHostParam("card/", listing);
}

bool readBool(const ParamStore& chassis, const std::string& dir, const std::string& path)
{
    pilk::Object value;
    return chassis.getParam(dir, path, value) && value.type() == pilk::booleanType &&
           static_cast<bool>(value);
}

} // namespace

std::string tamberChannelPath(const std::string& channelName, const std::string& key)
{
    return "tamber//channels/" + channelName + "/" + key;
}

std::string tamberChannelName(int position, int channel)
{
    // Position 2, channel 0 gives CH201. Names stay distinct between positions only below 100
    // channels: channel 100 at position 0 would be CH101, the first name of position 1.
    return "CH" + std::to_string(100 * position + channel + 1);
}

void addTamberCard(ParamStore& chassis, const std::string& cardDir, int position, int channels,
                   const TamberChannelState& initial)
{
    chassis.setParam(cardDir, "", pilkStrings({"common/", "tamber/"}), ParamStore::ReadOnly);
    chassis.setParam(cardDir, "tamber/channels_count", pilk::Object(channels),
                     ParamStore::ReadOnly);
    for (int i = 0; i < channels; ++i) {
        std::string name = tamberChannelName(position, i);
        chassis.setParam(cardDir, tamberChannelPath(name, "resistance"),
                         pilk::Object(initial.resistance));
        chassis.setParam(cardDir, tamberChannelPath(name, "enabled"), pilk::Object(initial.enabled));
        chassis.setParam(cardDir, tamberChannelPath(name, "switch_mode"),
                         pilk::Object(initial.switchMode));
        chassis.setParam(cardDir, tamberChannelPath(name, "bus_connected"),
                         pilk::Object(initial.busConnected));
        chassis.setParam(cardDir, tamberChannelPath(name, "sense_connected"),
                         pilk::Object(initial.senseConnected));
    }
    // Listed last, so the card's parameters are already set when its directory appears.
    listCard(chassis, cardDir);
}

TamberChannelState tamberChannel(const ParamStore& chassis, const std::string& cardDir,
                                 const std::string& channelName)
{
    TamberChannelState state;
    pilk::Object value;
    // The stored value must be a real; a missing value or one of another type leaves the default
    // 0.0. The type is tested only after a successful lookup, so what an earlier lookup left in
    // the shared object is not used.
    if (chassis.getParam(cardDir, tamberChannelPath(channelName, "resistance"), value) &&
        value.type() == pilk::realType)
        state.resistance = static_cast<double>(value);
    if (chassis.getParam(cardDir, tamberChannelPath(channelName, "switch_mode"), value) &&
        value.type() == pilk::integerType)
        state.switchMode = static_cast<int>(value);
    state.enabled = readBool(chassis, cardDir, tamberChannelPath(channelName, "enabled"));
    state.busConnected = readBool(chassis, cardDir, tamberChannelPath(channelName, "bus_connected"));
    state.senseConnected =
        readBool(chassis, cardDir, tamberChannelPath(channelName, "sense_connected"));
    return state;
}

} // namespace sim
