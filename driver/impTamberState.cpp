#include "driver/impTamberState.h"

#include "connections/impInherentClient.h"
#include "connections/zkp/client.h"
#include "framework/impInherent.h"

#include <cctype>

namespace {

constexpr int kOpenCard = 0x7FFF0001;
constexpr int kCloseCard = 0x7FFF0002;
constexpr int kItemCountMismatch = static_cast<int>(0xBAAD002CU);
constexpr int kPropertyNotSupported = static_cast<int>(0x80047012U);

} // namespace

ImpTamberState::ImpTamberState() = default;

ImpTamberState::~ImpTamberState() = default;

int ImpTamberState::getPluginType()
{
    return 7;
}

bool ImpTamberState::ignoreMissingSlotsInSimulationMode()
{
    return true;
}

int ImpTamberState::userSlotNumber(std::string cardPath)
{
    std::string text = owner->clientManager->slotName(cardPath);
    long long number = -1;
    int digits = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            continue;
        // Nine digits at most: a longer run cannot be a slot and would
        // overflow the card number.
        if (digits++ == 9)
            break;
        number = (number < 0 ? 0 : number * 10) + (c - '0');
    }
    return static_cast<int>(number);
}

void ImpTamberState::init()
{
    ClientManager* manager = owner->clientManager;
    const std::deque<std::string>& paths = manager->cardPaths();
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::string& cardPath = paths[k];
        clientData card;
        card.path = cardPath + "tamber/";
        card.index = static_cast<int>(k);
        card.slot = userSlotNumber(cardPath) + 100 * (card.index + 1);
        if (!manager->isZkpCard(cardPath)) {
            card.type = clientData::kPilkCard;
            card.handle = card.index;
            cards.push_back(card);
            continue;
        }
        card.type = clientData::kZkpCard;
        card.handle = manager->zkpNodeIndex(cardPath);

        cardOp::ZkpExchange open(manager, card.handle);
        open.send(kOpenCard, "");
        open.receive("%4");
        if (open.verdict() != 0)
            owner->errorManager.logErrorAndThrow(open.verdict());
        cards.push_back(card);
    }
}

void ImpTamberState::clear()
{
    ClientManager* manager = owner ? owner->clientManager : nullptr;
    if (manager) {
        for (const clientData& card : cards) {
            if (card.type != clientData::kZkpCard)
                continue;
            // A card that does not answer costs the reply time-out and
            // nothing else: closing goes on with the next card.
            cardOp::ZkpExchange close(manager, card.handle);
            close.send(kCloseCard, "");
            close.receive("%4");
        }
    }
    cards.clear();
}

namespace cardOp {

bool zkpOpsOff(zkClient* client)
{
    return client && (zkClientGetFlags(client) & ZK_FLAG_OPS_OFF) != 0;
}

int sendVerdict(zkClient* client, int result, int expectedCount)
{
    if (result < 0)
        return result;
    if (result == expectedCount || (result == 0 && zkpOpsOff(client)))
        return 0;
    return kItemCountMismatch;
}

int cardVerdict(zkClient* client, int recvResult, int expectedCount, int status, int sendVerdict)
{
    if (recvResult < 0)
        return recvResult;
    if (recvResult != expectedCount && !(recvResult == 0 && zkpOpsOff(client)))
        return kItemCountMismatch;
    if (status != 0)
        return status;
    return sendVerdict;
}

int formatItemCount(const char* format)
{
    int count = 0;
    if (!format)
        return 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        if (p[1] == 'a')
            count += 2;
        else if (p[1] >= '1' && p[1] <= '9')
            count += 1;
    }
    return count;
}

ZkpExchange::ZkpExchange(ClientManager* manager, int node)
    : client_(manager ? manager->getZkpClient() : nullptr), node_(node)
{
}

void raiseCard(ImpLumoInherent* owner, int code)
{
    owner->errorManager.logErrorAndThrow(code);
}

void notSupportedProperty(ImpLumoInherent* owner, const std::string& property)
{
    throw InternalException(kPropertyNotSupported,
                            owner->errorManager.populateErrorString(kPropertyNotSupported, property));
}

} // namespace cardOp
