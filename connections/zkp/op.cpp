#include "connections/zkp/op.h"

#include <cstdint>
#include <cstdlib>

#include "connections/zkp/netInternals.h"
#include "connections/zkp/wire.h"

namespace {

zkNodeEntry* boundEntry(zkClient* client, int index)
{
    if (!client || index < 0 || index >= client->nodeCount || !client->nodeTable) {
        return nullptr;
    }
    return client->nodeTable[index];
}

// Gives every wait of one receive operation a share of one deadline, so the
// whole operation ends within the client's time-out.
class OperationDeadline {
public:
    explicit OperationDeadline(zkClient* client) : client_(client), owner_(!client->hasDeadline)
    {
        if (owner_) {
            const std::int64_t budget =
                static_cast<std::int64_t>(client->timeoutSeconds) * 1000000000 + client->timeoutNanoseconds;
            client->deadline = zkdetail::fromNs(zkdetail::monotonicNs() + budget);
            client->hasDeadline = 1;
        }
    }
    ~OperationDeadline()
    {
        if (owner_) {
            client_->hasDeadline = 0;
        }
    }
    OperationDeadline(const OperationDeadline&) = delete;
    OperationDeadline& operator=(const OperationDeadline&) = delete;

private:
    zkClient* client_;
    bool owner_;
};

// Reads and throws away the rest of the frame in progress on the connection.
int discardRest(zkClient* client, zkConnection* c)
{
    while (c->remaining > 0) {
        const int r = zkClientRecvData(client, c, nullptr, c->remaining, 0, 0);
        if (r <= 0) {
            return r < 0 ? r : ZK_ERR_TIMEOUT;
        }
    }
    return 0;
}

// Reads the next frame on the connection (header and payload) and drops it.
int discardFrame(zkClient* client, zkConnection* c)
{
    if (c->remaining == 0) {
        int unused = -1;
        const int r = zkClientRecvHeader(client, c, &unused);
        if (r < 0) {
            return r;
        }
    }
    return discardRest(client, c);
}

// After a header that cannot be decoded the frame boundaries are lost: drop
// what is buffered and what has already arrived, and start afresh.
void resync(zkClient* client, zkConnection* c)
{
    c->recvPosition = 0;
    c->recvAvailable = 0;
    c->remaining = 0;
    zkdetail::drainSocket(c);
    client->lastIndex = -1;
}

// An operation header frame's payload: sequence (2 bytes), flags (2) and
// opcode (4).
constexpr int kHeaderItems = 3;
constexpr int kHeaderPayload = 8;

struct HeaderItem {
    void* data;
    int size;
};

// Reads an operation header frame's items as zkClientScanf(client, index,
// "%2 %2 %4", ...) does, without reading a format on every reply.
int scanHeader(zkClient* client, int* index, std::uint16_t* sequence, std::uint16_t* flags, std::uint32_t* opcode)
{
    int r = zkClientStartVscanf(client, index);
    if (r < 0) {
        return r;
    }
    zkParsefContext ctx = {client, client->current};
    client->shortItems = 0;
    const HeaderItem items[] = {{sequence, 2}, {flags, 2}, {opcode, 4}};
    for (const HeaderItem& item : items) {
        r = zkClientParsefRecv(1, item.size, 0, item.data, &ctx);
        if (r < 0) {
            return r;
        }
    }
    return kHeaderItems;
}

} // namespace

extern "C" {

int zkOpStartSend(zkClient* client, int index, int opcode)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    std::uint16_t sequence = static_cast<std::uint16_t>((e->connection->sendSeq & 0xFFFF) ^ zkwire::kSequenceXor);
    std::uint16_t flags = zkwire::kFlagPayloadFollows;
    std::uint32_t code = static_cast<std::uint32_t>(opcode);
    // The header's items are queued one by one as the format "%2 %2 %4"
    // would queue them, without reading a format on every request.
    int r = zkClientAddHeader(client, index, kHeaderPayload);
    if (r < 0) {
        return r;
    }
    zkParsefContext ctx = {client, e->connection};
    const HeaderItem items[] = {{&sequence, 2}, {&flags, 2}, {&code, 4}};
    for (const HeaderItem& item : items) {
        r = zkClientParsefAdd(1, item.size, 0, item.data, &ctx);
        if (r < 0) {
            return r;
        }
    }
    client->sendPending = 1;
    return kHeaderItems;
}

int zkOpSend(zkClient* client, int index, int opcode, const char* format, ...)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (client->flags & ZK_FLAG_OPS_OFF) {
        return 0;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    va_list ap;
    va_start(ap, format);
    // Size and pointers are checked before anything is queued, so a refused
    // payload leaves no header frame behind it.
    int total = 0;
    va_list copy;
    va_copy(copy, ap);
    int r = zkClientParsef(format, &copy, zkClientParsefSize, &total);
    va_end(copy);
    if (r < 0) {
        va_end(ap);
        return r;
    }
    zkConnection* c = e->connection;
    const int length0 = c->sendLength;
    const int seq0 = c->sendSeq;
    const unsigned flushes0 = c->flushCount;
    const int pending0 = client->sendPending;
    r = zkOpStartSend(client, index, opcode);
    if (r >= 0) {
        // zkClientVprintf, less the second sizing pass: the payload's length
        // is the total found above.
        r = zkClientAddHeader(client, index, total);
    }
    if (r >= 0) {
        zkParsefContext ctx = {client, c};
        r = zkClientParsef(format, &ap, zkClientParsefAdd, &ctx);
        if (r >= 0) {
            client->sendPending = 1;
        }
    }
    va_end(ap);
    if (r < 0 && c->flushCount == flushes0) {
        // Nothing of this request reached the socket: take it back whole.
        c->sendLength = length0;
        c->sendSeq = seq0;
        client->sendPending = pending0;
    }
    return r;
}

int zkOpStartRecv(zkClient* client, int* index, unsigned short* flags, int expectedOpcode)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!index) {
        return ZK_ERR_BAD_INDEX;
    }
    const int named = *index;
    // A frame left half-read by an earlier failure (its bytes came too late)
    // is finished and dropped first, so this reply is read from a frame start.
    zkNodeEntry* e = boundEntry(client, named >= 0 ? named : client->lastIndex);
    if (e && e->connection->remaining > 0) {
        const int d = discardRest(client, e->connection);
        if (d < 0) {
            return d;
        }
    }
    for (;;) {
        int from = named;
        std::uint16_t sequence = 0;
        std::uint16_t replyFlags = 0;
        std::uint32_t opcode = 0;
        client->current = nullptr;
        client->unknownUnit = 0;
        const int r = scanHeader(client, &from, &sequence, &replyFlags, &opcode);
        zkConnection* c = client->current;
        if (r < 0) {
            if (c && r == ZK_ERR_DECODE) {
                resync(client, c);
            } else if (c && c->remaining > 0 && r != ZK_ERR_LOST) {
                discardRest(client, c);
            }
            return r;
        }
        if (c->remaining > 0) {
            // A header frame longer than a header: the excess is not ours.
            const int d = discardRest(client, c);
            if (d < 0) {
                return d;
            }
        }
        if (flags) {
            *flags = replyFlags;
        }
        const auto expectedSequence = static_cast<std::uint16_t>((c->recvSeq & 0xFFFF) ^ zkwire::kSequenceXor);
        if (sequence != expectedSequence) {
            // Drop the reply's payload too, so the next receive starts at a
            // frame boundary of the peer.
            if (replyFlags & zkwire::kFlagPayloadFollows) {
                discardFrame(client, c);
            }
            return ZK_ERR_SEQUENCE;
        }
        const bool nodeMatches = named < 0 ? from >= 0 : from == named;
        if (opcode == static_cast<std::uint32_t>(expectedOpcode) && nodeMatches) {
            *index = from;
            return 0;
        }
        if (replyFlags & zkwire::kFlagPayloadFollows) {
            const int d = discardFrame(client, c);
            if (d < 0) {
                return d;
            }
        }
        if (!(client->flags & ZK_FLAG_SKIP_MISMATCH)) {
            return ZK_ERR_MISMATCH;
        }
        // The waits check the deadline only when the socket is empty: a
        // peer that sends other replies faster than they are read would
        // otherwise keep this loop going without end.
        if (client->hasDeadline && zkdetail::monotonicNs() >= zkdetail::toNs(client->deadline)) {
            return ZK_ERR_TIMEOUT;
        }
    }
}

int zkOpRecv(zkClient* client, int* index, int expectedOpcode, const char* format, ...)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (client->flags & ZK_FLAG_OPS_OFF) {
        return 0;
    }
    OperationDeadline deadline(client);
    unsigned short flags = 0;
    int r = zkOpStartRecv(client, index, &flags, expectedOpcode);
    if (r < 0) {
        return r;
    }
    if (!(flags & zkwire::kFlagPayloadFollows)) {
        return 0;
    }
    client->current = nullptr;
    va_list ap;
    va_start(ap, format);
    r = zkClientVscanf(client, index, format, ap);
    va_end(ap);
    zkConnection* c = client->current;
    if (c && c->remaining > 0 && !(r == ZK_ERR_LOST || r == ZK_ERR_DECODE)) {
        // A failed unpack, or a payload longer than the format: read the
        // rest of the frame so the connection stands at the next header.
        const int d = discardRest(client, c);
        if (r >= 0 && d < 0) {
            r = d;
        }
    } else if (c && r == ZK_ERR_DECODE) {
        resync(client, c);
    }
    return r;
}

void zkFree(void* pointer) { std::free(pointer); }

} // extern "C"
