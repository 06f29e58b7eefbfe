#include "driver/impTamberInherentIdentity.h"

#include "connections/impInherentClient.h"
#include "driver/impTamberState.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"
#include "values/jansson_utils.h"

#include <memory>

namespace {

using JsonObject = jansson::Owned;

ImpTamberState* tamberState(ImpLumoInherent* owner)
{
    return static_cast<ImpTamberState*>(owner->state.get());
}

// The pilk part of a query: the key read over the common group, one member
// per pilk card.
void addPilkAnswers(ImpLumoInherent* owner, json_t* object, const std::string& key)
{
    ClientManager* manager = owner->clientManager;
    std::deque<pilk::Object> values;
    manager->get(manager->commonGroup(), key, values);
    perCardText::addGroupValues(owner, object, values);
}

} // namespace

int queryZkpCardTexts(ImpLumoInherent* owner, const zkwire::Operation& query, bool twoTexts,
                      const std::function<int(const std::string&)>& node,
                      const ZkpTextsAnswered& answered)
{
    ClientManager* manager = owner->clientManager;
    int failure = 0;
    for (const std::string& path : manager->cardPaths()) {
        if (!manager->isZkpCard(path))
            continue;
        cardOp::ZkpExchange exchange(manager, node(path));
        exchange.send(query);
        ZkpReplyArray<char> first;
        ZkpReplyArray<char> second;
        int received = twoTexts ? exchange.receive(&first.count, &first.data, &second.count,
                                                   &second.data)
                                : exchange.receive(&first.count, &first.data);
        failure = cardOp::laterFailure(failure, exchange.verdict());
        // The send's failure is remembered, but a card whose reply came in
        // whole has still answered. A payload that ends early still counts
        // every item, so the count alone does not tell.
        // A reply whose frames named a unit no node has cannot be told to
        // be this card's: its text is no member of the card either.
        if (cardOp::cardVerdict(exchange.client(), received, cardOp::formatItemCount(query.reply),
                                exchange.status(), 0) == 0 &&
            !cardOp::replyCutShort(exchange.client(), received) &&
            !cardOp::replyFromUnknownUnit(exchange.client(), received))
            answered(path, first, second);
    }
    return failure;
}

ImpTamberIdentity::ImpTamberIdentity(ImpLumoInherent* owner_)
    : ImpLumoInherentCapabilityIdentity(owner_)
{
}

ImpTamberIdentity::~ImpTamberIdentity() = default;

std::string ImpTamberIdentity::getDescription()
{
    return "Software driver to interface with QXV Instruments Tamber instruments";
}

std::string ImpTamberIdentity::getSupportedInstruments()
{
    return std::string(kZkpCardModel) +
           ", PLQ-2611, PLQ-2612, PLQ-2613, PLQ-2614, PLQ-2621, PLQ-2622, PLQ-2623";
}

std::string ImpTamberIdentity::getIdentifier()
{
    return "LUMOTamber";
}

std::string ImpTamberIdentity::getRevision()
{
    return TAMBER_REVISION;
}

int ImpTamberIdentity::get_InstrumentManufacturer(std::string& value)
{
    return CallFrame::plain(owner, "get_InstrumentManufacturer").run([&] {
        ClientManager* manager = owner->clientManager;
        if (manager->pilkCardCount() == 0) {
            value = tamberState(owner)->getInstrumentManufacturer();
            return;
        }
        JsonObject object(json_object());
        addPilkAnswers(owner, object.get(), "vendor");
        for (const std::string& path : manager->cardPaths())
            if (manager->isZkpCard(path))
                jansson::set_or_insert_string(object.get(), perCardText::memberName(owner, path),
                                              kZkpCardManufacturer);
        value = jansson::json_to_string(object.get());
    });
}

int ImpTamberIdentity::get_InstrumentModel(std::string& value)
{
    return CallFrame::plain(owner, "get_InstrumentModel").run([&] {
        ClientManager* manager = owner->clientManager;
        if (manager->pilkCardCount() == 0) {
            value = tamberState(owner)->getInstrumentModel();
            return;
        }
        JsonObject object(json_object());
        addPilkAnswers(owner, object.get(), "model");
        int failure = 0;
        // A card text that cannot be a member (bytes that are no UTF-8)
        // would leave the card out of an answer that looks complete.
        bool refused = false;
        if (manager->zkpCardCount() > 0) {
            // The reply carries the serial number first and the model second.
            failure = queryZkpCardTexts(
                owner, zkwire::op::kModelSerial, true,
                [&](const std::string& path) { return manager->zkpNodeIndex(path); },
                [&](const std::string& path, const ZkpReplyArray<char>&,
                    const ZkpReplyArray<char>& model) {
                    if (model.present() &&
                        !jansson::set_or_insert_string(
                            object.get(), perCardText::memberName(owner, path), model.text()))
                        refused = true;
                });
        }
        if (refused && failure == 0)
            owner->errorManager.raise(tamberCodes::kInconsistentSlots);
        value = jansson::json_to_string(object.get());
        if (failure != 0)
            cardOp::raiseCard(owner, failure);
    });
}

int ImpTamberIdentity::get_InstrumentFirmwareRevision(std::string& value)
{
    return CallFrame::plain(owner, "get_InstrumentFirmwareRevision").run([&] {
        ClientManager* manager = owner->clientManager;
        JsonObject object(json_object());
        if (manager->pilkCardCount() != 0)
            addPilkAnswers(owner, object.get(), "version");
        std::string plain;
        // A card text that cannot be a member (bytes that are no UTF-8)
        // would leave the card out of a per-card answer that looks complete.
        bool refused = false;
        if (manager->zkpCardCount() > 0) {
            // The chassis controller (unit 0) answers for the firmware of its
            // cards.
            int failure = queryZkpCardTexts(
                owner, zkwire::op::kFirmwareRevision, false,
                [&](const std::string& path) { return manager->zkpChassisNodeIndex(path); },
                [&](const std::string& path, const ZkpReplyArray<char>& text,
                    const ZkpReplyArray<char>&) {
                    if (!text.present())
                        return;
                    if (!jansson::set_or_insert_string(
                            object.get(), perCardText::memberName(owner, path), text.text()))
                        refused = true;
                    plain += text.text();
                });
            if (failure != 0)
                cardOp::raiseCard(owner, failure);
        }
        if (manager->pilkCardCount() != 0 || manager->zkpCardCount() > 1) {
            if (refused)
                owner->errorManager.raise(tamberCodes::kInconsistentSlots);
            value = jansson::json_to_string(object.get());
        } else {
            value = plain;
        }
    });
}
