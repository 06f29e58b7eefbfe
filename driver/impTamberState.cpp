/*
 * Builds the driver's card table, opening each ZKP card on the way, and closes those cards again
 * when the table is cleared. The cardOp functions below judge a single ZKP exchange, turning item
 * counts, card status and transport errors into one code where 0 means success. They also look
 * after the connection beneath it: a dead one is reopened, and one whose stream can no longer be
 * followed is dropped. The owner must be set before init(), which uses it unchecked.
 */
#include "driver/impTamberState.h"

#include "connections/impInherentClient.h"
#include "connections/zkp/client.h"
#include "connections/zkp/net.h"
#include "framework/cardNumber.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>

namespace {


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

// Gathers the digits of the slot name into one number, even when other characters stand between
// them: "Slot12" and "a1b2" both give 12. A name without digits gives -1. With nine digits the
// largest result is 999999999, which fits in an int.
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
        // The first digit replaces the -1 start value, so a name holding just "0" gives 0 and
        // stays distinct from one without digits.
        number = (number < 0 ? 0 : number * 10) + (c - '0');
    }
    return static_cast<int>(number);
}

// Appends to cards without emptying it, so clear() has to run before a second init() or the cards
// would be listed twice.
void ImpTamberState::init()
{
    ClientManager* manager = owner->clientManager;
    const std::deque<std::string>& paths = manager->cardPaths();
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::string& cardPath = paths[k];
        clientData card;
        card.path = cardPath + kCardInterface + "/";
        card.index = static_cast<int>(k);
        card.slot = cardNumber::of(card.index + 1, userSlotNumber(cardPath));
        if (!manager->isZkpCard(cardPath)) {
            card.type = clientData::kPilkCard;
            // The handle's meaning depends on the type: the position in the card list for a pilk
            // card, the client's node index for a ZKP card.
            card.handle = card.index;
            cards.push_back(card);
            continue;
        }
        card.type = clientData::kZkpCard;
        card.handle = manager->zkpNodeIndex(cardPath);

        cardOp::ZkpExchange open(manager, card.handle);
        open.send(zkwire::op::kOpen);
        open.receive();
        if (open.verdict() != 0)
            owner->errorManager.logErrorAndThrow(open.verdict());
        // A ZKP card is listed only after its open succeeded, so clear() sends no close to one
        // that refused. Cards opened before a failure stay listed and can still be closed.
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
            close.send(zkwire::op::kClose);
            close.receive();
        }
    }
    cards.clear();
}

namespace cardOp {

// With this flag set, a transfer that handled 0 items counts as success in the verdicts below. A
// null client counts as not having the flag.
bool zkpOpsOff(zkClient* client)
{
    return client && (zkClientGetFlags(client) & ZK_FLAG_OPS_OFF) != 0;
}

int sendVerdict(zkClient* client, int result, int expectedCount)
{
    if (result < 0)
        return result;
    // With 3 items expected, 3 gives 0 and 2 gives ZK_ERR_ITEM_COUNT; 0 passes only while
    // operations are off.
    if (result == expectedCount || (result == 0 && zkpOpsOff(client)))
        return 0;
    return ZK_ERR_ITEM_COUNT;
}

int cardVerdict(zkClient* client, int recvResult, int expectedCount, int status, int sendVerdict)
{
    // The order matters: the status can be relied on only once the reply arrived whole, so receive
    // failures come first. The card's own status, warnings included, then outranks a problem noted
    // while sending.
    if (recvResult < 0)
        return recvResult;
    if (recvResult != expectedCount && !(recvResult == 0 && zkpOpsOff(client)))
        return ZK_ERR_ITEM_COUNT;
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
        // "%a" stands for two items and "%1" to "%9" for one each, so "%1%a" gives 3; other pairs
        // add nothing. Looking at p[1] stays inside the text, as a final '%' is followed by the
        // terminating zero.
        if (p[1] == 'a')
            count += 2;
        else if (p[1] >= '1' && p[1] <= '9')
            count += 1;
    }
    return count;
}

namespace {

zkConnection* connectionOf(zkClient* client, int node)
{
    if (!client || zkpOpsOff(client) || node < 0 || node >= client->nodeCount ||
        !client->nodeTable || !client->nodeTable[node])
        return nullptr;
    return client->nodeTable[node]->connection;
}

// Whether the peer has closed or reset an idle connection: reading without
// waiting shows its end. Bytes that are really there are left for the
// receive to deal with.
bool peerGone(zkConnection* c)
{
    // Bytes already buffered, or a record not yet read to its end, still have to be consumed, so
    // the socket is not probed.
    if (c->recvAvailable > 0 || c->remaining > 0)
        return false;
    char byte;
    ssize_t n;
    // An interrupted call says nothing about the peer; without the retry, EINTR would count as a
    // lost connection below.
    do {
        n = ::recv(c->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer closed in an orderly way. EAGAIN or EWOULDBLOCK means open but silent, the
    // normal idle state; other errors mean the connection is gone.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace

int reviveConnection(zkClient* client, int node)
{
    zkConnection* c = connectionOf(client, node);
    // No usable connection entry (operations off, node out of range) is not a failure: there is
    // nothing to revive.
    if (!c || (c->socket >= 0 && !peerGone(c)))
        return 0;
    const int r = zkClientReconnectIndex(client, node);
    if (r < 0)
        return r;
    // A non-negative reconnect result is not enough; the socket must be open and the connection's
    // own status clear.
    if (c->socket >= 0 && c->status == 0)
        return 0;
    return c->status < 0 ? c->status : ZK_ERR_LOST;
}

void dropConnectionAfter(zkClient* client, int node, int recvResult)
{
    // After these errors the place in the reply stream is unknown, and a late reply could be taken
    // for the answer to the next request. Other results leave the connection in use.
    switch (recvResult) {
    case ZK_ERR_TIMEOUT:
    case ZK_ERR_LOST:
    case ZK_ERR_DECODE:
    case ZK_ERR_SEQUENCE:
        break;
    default:
        return;
    }
    zkConnection* c = connectionOf(client, node);
    if (!c)
        return;
    zkNetClose(c);
    // Leftover counts describe bytes of the old stream and must not carry over to the next
    // connection.
    c->sendLength = 0;
    c->recvPosition = 0;
    c->recvAvailable = 0;
    c->remaining = 0;
    // Connections are compared, not indexes, so lastIndex is also reset when another node shares
    // this connection.
    if (client->lastIndex >= 0 && connectionOf(client, client->lastIndex) == c)
        client->lastIndex = -1;
}

bool replyCutShort(zkClient* client, int recvResult)
{
    return client && recvResult > 0 && !zkpOpsOff(client) && client->shortItems > 0;
}

bool replyFromUnknownUnit(zkClient* client, int recvResult)
{
    // Unlike replyCutShort(), this also accepts a reply with 0 items, since the unit can be
    // unknown even when nothing was read.
    return client && recvResult >= 0 && !zkpOpsOff(client) && client->unknownUnit != 0;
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
    owner->errorManager.raise(tamberCodes::kPropertyNotSupported, property);
}

} // namespace cardOp
