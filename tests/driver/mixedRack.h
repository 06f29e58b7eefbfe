// A rack of mixed transports for driver tests: one HTTP chassis with one
// card (slot1_1, two channels) and two ZKP chassis on loopback addresses of
// their own, chassis a with cards in slots 3 and 5 and chassis b with a card
// in slot 3 (models "model-a3", "model-a5", "model-b3"): two cards of one
// slot on two chassis, and two cards of one chassis.
#ifndef TAMBER_TESTS_DRIVER_MIXED_RACK_H
#define TAMBER_TESTS_DRIVER_MIXED_RACK_H

#include "sim/httpCardInfo.h"
#include "sim/httpChassis.h"
#include "sim/httpTamberCard.h"
#include "sim/zkpChassis.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace drvtest {

struct MixedRack {
    // A ZKP card of the rack: its chassis and slot, its card id (the
    // chassis's place among the resources, a = 1 and b = 2, then the slot)
    // and its model.
    struct ZkpCard {
        sim::ZkpChassis* chassis;
        int slot;
        const char* id;
        const char* model;
    };

    // False when a ZKP chassis found no loopback address.
    bool start()
    {
        http.start();
        sim::addTamberCard(http, "slot1_1", 0, 2);
        sim::PilkCardInfo info;
        info.model = "PLQ-2611";
        sim::addPilkCardInfo(http, "slot1_1", info);
        a = sim::startZkpChassisOnLoopback();
        b = sim::startZkpChassisOnLoopback();
        if (!a || !b)
            return false;
        a->addCard(3);
        a->addCard(5);
        b->addCard(3);
        a->updateCard(3, [](sim::ZkpCardState& c) { c.model = "model-a3"; });
        a->updateCard(5, [](sim::ZkpCardState& c) { c.model = "model-a5"; });
        b->updateCard(3, [](sim::ZkpCardState& c) { c.model = "model-b3"; });
        return true;
    }

    void stop()
    {
        if (a)
            a->stop();
        if (b)
            b->stop();
        http.stop();
    }

    // The resource string: the HTTP chassis, then a, then b.
    std::string resource() const { return http.host() + "|" + a->address() + "|" + b->address(); }

    // The ZKP cards in card-list order (after the HTTP card): the chassis
    // by address text, each chassis's cards in slot order.
    std::vector<ZkpCard> zkpCards() const
    {
        std::vector<ZkpCard> first = {{a.get(), 3, "103", "model-a3"}, {a.get(), 5, "105", "model-a5"}};
        std::vector<ZkpCard> second = {{b.get(), 3, "203", "model-b3"}};
        if (b->address() < a->address())
            std::swap(first, second);
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }

    sim::HttpChassis http;
    std::unique_ptr<sim::ZkpChassis> a;
    std::unique_ptr<sim::ZkpChassis> b;
};

} // namespace drvtest

#endif
