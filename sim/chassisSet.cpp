/*
 * Brings up an HTTP chassis, fills its parameters with driver cards, foreign cards and the
 * platform directory, and adds a ZKP chassis when the layout has slots for one. The constructor
 * does all the work in order: directory names first, then cards and their stream sources, then the
 * completed listing, and last the resource string, which needs the addresses of the running
 * chassis. cardPaths follows the same order as that string.
 */
#include "sim/chassisSet.h"

#include "sim/httpCardInfo.h"
#include "sim/httpStreamCard.h"
#include "sim/httpTamberCard.h"

#include <stdexcept>

namespace sim {

namespace {

std::string dirName(int chassis, int slot)
{
    return "slot" + std::to_string(chassis) + "_" + std::to_string(slot);
}

} // namespace

ChassisSet::ChassisSet(const ChassisSetLayout& layout) : layout_(layout)
{
    http_ = std::make_unique<HttpChassis>();
    http_->start();

    // One counter runs through both loops, so foreign cards follow the driver's: the default
    // layout gives slot1_1 and slot1_2, then slot1_3 as foreign.
    int slot = 1;
    for (int i = 0; i < layout_.httpCards; ++i)
        cardDirs_.push_back(dirName(1, slot++));
    for (int i = 0; i < layout_.foreignCards; ++i)
        foreignDirs_.push_back(dirName(1, slot++));

    // The driver's cards list themselves in the controller's card listing;
    // the foreign cards and the controller's platform entry follow them.
    for (std::size_t i = 0; i < cardDirs_.size(); ++i) {
        const std::string& dir = cardDirs_[i];
        addTamberCard(*http_, dir, static_cast<int>(i), layout_.channelsPerCard);
        PilkCardInfo info;
        info.serial = "SIM-" + dir;
        // Counts differ per card, so a mix-up shows: the first card has 100 and 101, the second
        // 200 and 201.
        info.odometers = {{"K1", 100 * static_cast<std::int64_t>(i + 1)},
                          {"K2", 100 * static_cast<std::int64_t>(i + 1) + 1}};
        addPilkCardInfo(*http_, dir, info);
        if (static_cast<int>(i) < layout_.streamingCards) {
            StreamSourceConfig stream = layout_.stream;
            stream.chassis = 1;
            // Matches the slot in the directory name, since driver cards are numbered from 1
            // without gaps.
            stream.slot = static_cast<unsigned>(i + 1);
            streams_.push_back(std::make_unique<StreamSource>(stream));
            streams_.back()->listen();
            addStreamCard(*http_, dir, *streams_.back());
        }
    }
    // Setting the listing replaces it whole, so the present entries are read first and written
    // back with the additions. A value that is no array adds none.
    pilk::Object listing;
    http_->getHostParam("card/", listing);
    std::vector<std::string> entries;
    for (unsigned i = 0; listing.type() == pilk::arrayType && i < listing.length(); ++i)
        entries.push_back(listing.get(i).str());
    for (const auto& dir : foreignDirs_) {
        http_->setParam(dir, "", pilkStrings({"common/", "dmm/"}));
        http_->setParam(dir, "common/model", pilk::Object("PLQ-9999"));
        entries.push_back(dir + "/");
    }
    // The controller's platform directory holds the chassis-wide settings.
    entries.push_back("slot0_1_platform");
    http_->setHostParam("card/", pilkStrings(entries));
    http_->setHostParam("dds/enabled", pilk::Object(false));
    http_->setParam("slot0_1", "platform/", pilkStrings({"lxidomain", "time/"}));
    http_->setParam("slot0_1", "platform/time/source", pilk::Object("PTP"));
    http_->setParam("slot0_1", "platform/lxidomain", pilk::Object(0));
    http_->setParam("slot0_1", "platform/time/ptp_domain", pilk::Object(0));

    std::string resource = http_->host();
    if (!layout_.zkpSlots.empty()) {
        zkp_ = startZkpChassisOnLoopback();
        if (!zkp_)
            throw std::runtime_error("no loopback address for a ZKP chassis on port " +
                                     std::to_string(zkwire::kDefaultPort));
        for (int s : layout_.zkpSlots) {
            zkp_->addCard(s);
            zkp_->updateCard(s, [s](ZkpCardState& card) {
                // Slot 5 gets the counts 50, 51 and 52.
                card.odometerCounts = {10 * s, 10 * s + 1, 10 * s + 2};
            });
        }
        resource += "|" + zkp_->address();
    }
    resource_ = resource;
}

ChassisSet::~ChassisSet()
{
    // The sources are stopped here but destroyed later with the members, when the HTTP chassis,
    // whose cards were given references to them, has stopped too.
    for (auto& stream : streams_)
        stream->stop();
    if (zkp_)
        zkp_->stop();
    if (http_)
        http_->stop();
}

// Foreign cards are left out, as these are the driver's paths alone.
std::vector<std::string> ChassisSet::cardPaths() const
{
    std::vector<std::string> paths;
    for (const auto& dir : cardDirs_)
        paths.push_back(http_->cardPath(dir));
    if (zkp_)
        for (int s : layout_.zkpSlots)
            paths.push_back(zkp_->address() + "/" + std::to_string(s) + "/");
    return paths;
}

std::string ChassisSet::platformPath() const
{
    return http_->host() + "/card/slot0_1/platform/";
}

} // namespace sim
