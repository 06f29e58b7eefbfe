// The client's frames: queuing frame headers and packed items in the send
// buffers and flushing them, reading frame headers and unpacking items from
// the receive buffers.

#include "connections/zkp/client.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connections/zkp/clientInternals.h"
#include "connections/zkp/netInternals.h"
#include "connections/zkp/wire.h"

using zkdetail::boundEntry;
using zkdetail::connOf;
using zkdetail::validSize;

namespace {

// The budget of one wait: the client's time-out, shortened to what is left of
// the deadline of the operation in progress.
struct timespec waitBudget(const zkClient* client)
{
    struct timespec t;
    t.tv_sec = client->timeoutSeconds;
    t.tv_nsec = client->timeoutNanoseconds;
    // Without a deadline the full time-out counts. With one, the shorter of the two wins: a
    // time-out of 25 s and a deadline 3 s away give 3 s, a deadline 40 s away still gives 25 s.
    if (client->hasDeadline) {
        const std::int64_t left = zkdetail::toNs(client->deadline) - zkdetail::monotonicNs();
        if (left < zkdetail::toNs(t)) {
            t = zkdetail::fromNs(left);
        }
    }
    return t;
}

// Moves the unread bytes, which lie at recvPosition for recvAvailable bytes, to the front of the
// buffer, so that all free room follows them. Source and target may overlap, hence memmove.
// Pointers taken into recvBuffer before this call no longer point at the same bytes.
void compact(zkConnection* c)
{
    if (c->recvPosition > 0) {
        if (c->recvAvailable > 0) {
            std::memmove(c->recvBuffer, c->recvBuffer + c->recvPosition, static_cast<size_t>(c->recvAvailable));
        }
        c->recvPosition = 0;
    }
}

// zkClientSend returns at once while sendPending is 0, and in the middle of a frame it usually
// still is, as it is set only after the last item. Setting it here forces the flush. The flush
// covers every connection of the client, not just the full one.
int flushForRoom(zkClient* client)
{
    client->sendPending = 1;
    return zkClientSend(client);
}

// The size is a template argument and the loop is unrolled, so that the
// compiler makes one byte-swapping store or load of it.
template <int size>
void putBE(unsigned char* p, std::uint64_t v)
{
#pragma GCC unroll 8
    // Fills from the last byte backwards, the lowest byte first: 0x01020304 with size 4 puts 04 in
    // p[3] and ends with 01 in p[0].
    for (int i = size - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

// The reverse of putBE: the first byte ends up highest, so 01 2C with size 2 gives 300.
template <int size>
std::uint64_t getBE(const unsigned char* p)
{
    std::uint64_t v = 0;
#pragma GCC unroll 8
    for (int i = 0; i < size; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Packs one element of `size` bytes (mode 4 of size 8: two 32-bit words).
void packElement(unsigned char* dst, const unsigned char* src, int size, int mode)
{
    switch (size) {
    case 2: {
        std::uint16_t v;
        // The copy through a local allows a source of any alignment; the same holds for each
        // branch here and in unpackElement.
        std::memcpy(&v, src, 2);
        putBE<2>(dst, v);
        break;
    }
    case 4: {
        std::uint32_t v;
        std::memcpy(&v, src, 4);
        putBE<4>(dst, v);
        break;
    }
    // Stands for 8 bytes. Size 1 does not get here, as zkClientAddData copies such bytes itself.
    default: {
        if (mode == 4) {
            // Each word is swapped on its own and the words keep their order in memory: 1 and 2 go
            // out as 00 00 00 01 00 00 00 02. Swapped as one 64-bit number on a little-endian
            // host, the 2 would go first.
            std::uint32_t w[2];
            std::memcpy(w, src, 8);
            putBE<4>(dst, w[0]);
            putBE<4>(dst + 4, w[1]);
        } else {
            std::uint64_t v;
            std::memcpy(&v, src, 8);
            putBE<8>(dst, v);
        }
        break;
    }
    }
}

// Mirrors packElement and must stay in step with it, mode 4 included, or numbers change between
// packing and unpacking.
void unpackElement(unsigned char* dst, const unsigned char* src, int size, int mode)
{
    switch (size) {
    case 2: {
        const auto v = static_cast<std::uint16_t>(getBE<2>(src));
        std::memcpy(dst, &v, 2);
        break;
    }
    case 4: {
        const auto v = static_cast<std::uint32_t>(getBE<4>(src));
        std::memcpy(dst, &v, 4);
        break;
    }
    default: {
        if (mode == 4) {
            const std::uint32_t w[2] = {static_cast<std::uint32_t>(getBE<4>(src)),
                                        static_cast<std::uint32_t>(getBE<4>(src + 4))};
            std::memcpy(dst, w, 8);
        } else {
            const std::uint64_t v = getBE<8>(src);
            std::memcpy(dst, &v, 8);
        }
        break;
    }
    }
}

// Reads one frame header and sets up the connection for its payload: afterwards `remaining` holds
// the payload length and zkClientRecvData counts it down. *index goes in as the node the caller
// expects and comes out as the node whose unit the header names.
int recvHeader(zkClient* client, zkConnection* c, int* index, bool waitFirst)
{
    if (!client || !c) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!index) {
        return ZK_ERR_BAD_INDEX;
    }
    // The next unread bytes still belong to the last frame and would be taken for a header. They
    // must be read, or dropped with zkClientClearRecv, first.
    if (c->remaining > 0) {
        return ZK_ERR_PARTIAL_READ;
    }
    constexpr int kHeader = zkwire::kFrameHeaderSize;
    if (c->recvAvailable < kHeader) {
        compact(c);
        // One read takes what is there already; only when the header is still
        // incomplete does it wait, and what else arrived by then comes along.
        // Right after this connection's request went out (waitFirst) the
        // wait comes first: the reply cannot be there yet, and a read that
        // finds nothing would cost a call for nothing. Replies to requests
        // sent earlier are often there already and are read at once.
        struct timespec budget = waitBudget(client);
        const int r = zkdetail::recvAtLeast(c, c->recvBuffer + c->recvAvailable, kHeader - c->recvAvailable,
                                            c->recvCapacity - c->recvAvailable, &budget,
                                            waitFirst && c->recvAvailable == 0, false);
        if (r < 0) {
            c->status = r;
            return r;
        }
        // Bytes of an incomplete header stay counted in the buffer, so a later call asks only for
        // the missing ones.
        c->recvAvailable += r;
        if (c->recvAvailable < kHeader) {
            return c->status != 0 ? c->status : ZK_ERR_TIMEOUT;
        }
    }
    const unsigned char* h = c->recvBuffer + c->recvPosition;
    const unsigned char marker = h[0];
    const unsigned char unit = h[1];
    // High byte first: 01 2C is a payload of 300 bytes.
    const int length = (h[2] << 8) | h[3];
    // The header counts as consumed before it is checked, so after ZK_ERR_DECODE the buffer
    // already stands behind it, with `remaining` still 0.
    c->recvPosition += kHeader;
    c->recvAvailable -= kHeader;
    if (c->recvAvailable == 0) {
        c->recvPosition = 0;
    }
    client->current = c;
    // The top bit of the length must be clear, which limits a payload to 32767 bytes.
    // zkClientAddHeader masks the same bit when it sends.
    if (marker != zkwire::kMarker || (length & 0x8000)) {
        return ZK_ERR_DECODE;
    }
    // The unit byte comes from the peer: it is checked against the table
    // before it selects anything.
    const zkUnitTable* t = c->unitTable;
    if (t && t->entries && unit < t->length && t->entries[unit]) {
        *index = t->entries[unit]->index;
    } else {
        // *index keeps the caller's value and the frame is accepted all the same. The flag is only
        // set here, not cleared, so it covers several frames until someone resets it.
        client->unknownUnit = 1;
    }
    client->lastIndex = *index;
    c->recvSeq = zkdetail::nextFrame(c->recvSeq);
    c->remaining = length;
    return 0;
}

// Chooses the connection of a receive and reads the next frame header when
// no frame is in progress on it.
int startRecv(zkClient* client, int* index, bool flush)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!index) {
        return ZK_ERR_BAD_INDEX;
    }
    if (zkdetail::linkEmpty(&client->connections)) {
        return ZK_ERR_NOTHING_TO_DO;
    }
    // Whether this flush sent the named connection's request: its reply can
    // hardly be there yet, so the header's read waits first.
    zkNodeEntry* named = *index >= 0 ? boundEntry(client, *index) : nullptr;
    // Taken before the flush: only the comparison of the count before and after shows whether this
    // very connection sent something.
    const unsigned flushesBefore = named ? named->connection->flushCount : 0;
    const int flushed = flush ? zkClientSend(client) : 0;
    zkConnection* c = nullptr;
    bool justSent = false;
    if (*index >= 0) {
        zkNodeEntry* e = named;
        if (!e) {
            return ZK_ERR_BAD_INDEX;
        }
        c = e->connection;
        justSent = c->flushCount != flushesBefore;
        // A flush fails as a whole when any connection fails; this receive
        // goes on when its own connection's bytes went out.
        if (flushed < 0 && (c->status != 0 || c->sendLength > 0)) {
            return flushed;
        }
    } else if (flushed < 0) {
        // No connection was named, so there is none whose own success could outweigh the failure
        // of the flush.
        return flushed;
    } else if (zkNodeEntry* last = boundEntry(client, client->lastIndex)) {
        // zkClientRecvData resets lastIndex only once both the frame and the buffer are used up. A
        // half-read frame, or a next one already buffered behind it, is therefore taken up before
        // any other connection is waited for.
        c = last->connection;
        *index = client->lastIndex;
    } else {
        struct timespec budget = waitBudget(client);
        c = zkNetSelectRecvTimeout(&client->connections, &budget);
        if (!c) {
            return ZK_ERR_TIMEOUT;
        }
    }
    client->current = c;
    // With payload left, no header is read and the caller goes on inside the frame. After a first
    // read took 4 bytes of a 12-byte payload, the next one starts at byte 4 with 8 remaining.
    if (c->remaining == 0) {
        return recvHeader(client, c, index, justSent);
    }
    return 0;
}

} // namespace

extern "C" {

// ---- sending ------------------------------------------------------------------

int zkClientSend(zkClient* client)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!client->sendPending) {
        return 0;
    }
    // Cleared before the attempt, so after a failure too a further call returns 0 until the flag
    // is set again.
    client->sendPending = 0;
    struct timespec budget = waitBudget(client);
    return zkNetMultiSendTimeout(&client->connections, &budget);
}

// Drops what is queued on every connection by resetting the lengths; sendPending and the sendSeq
// counters stay as they are.
void zkClientClearSend(zkClient* client)
{
    if (!client) {
        return;
    }
    // The list is a ring whose head is the client's own link, so the walk ends on coming back to
    // it.
    for (zkLink* l = client->connections.next; l != &client->connections; l = l->next) {
        connOf(l)->sendLength = 0;
    }
}

// Queues the header alone. The payload added afterwards must come to exactly `length` bytes,
// because the receiver finds the next header by that count. sendPending is left to the caller.
int zkClientAddHeader(zkClient* client, int index, int length)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    if (length < 0 || length > zkwire::kMaxPayload) {
        return ZK_ERR_SIZE;
    }
    zkConnection* c = e->connection;
    // A header that would exactly fill the buffer also causes a flush, while after the flush an
    // exact fit is accepted.
    if (c->sendLength + zkwire::kFrameHeaderSize >= c->sendCapacity) {
        const int r = flushForRoom(client);
        if (r < 0) {
            return r;
        }
        if (c->sendLength + zkwire::kFrameHeaderSize > c->sendCapacity) {
            return ZK_ERR_INCONSISTENT;
        }
    }
    unsigned char* p = c->sendBuffer + c->sendLength;
    p[0] = zkwire::kMarker;
    p[1] = e->unit;
    p[2] = static_cast<unsigned char>((length >> 8) & 0x7F);
    p[3] = static_cast<unsigned char>(length & 0xFF);
    c->sendLength += zkwire::kFrameHeaderSize;
    c->sendSeq = zkdetail::nextFrame(c->sendSeq);
    return 0;
}

// Appends items to the frame whose header was queued last on this connection and returns the bytes
// queued. It does not compare them with the length in that header. When the buffer fills, the
// first part of a frame goes out before the rest is packed.
int zkClientAddData(zkClient* client, zkConnection* c, const void* source, int count, int size, int mode)
{
    if (!client || !c) {
        return ZK_ERR_BAD_HANDLE;
    }
    // One number that fits the buffer, as nearly every item of an operation
    // is: the loop below would do the same in more steps.
    if (count == 1 && (size == 2 || size == 4 || size == 8) && source &&
        c->sendCapacity - c->sendLength >= size) {
        packElement(c->sendBuffer + c->sendLength, static_cast<const unsigned char*>(source), size, mode);
        c->sendLength += size;
        return size;
    }
    // Computed in 64 bits, since count times size can exceed an int. Zero or negative products
    // return 0 before size and source are looked at, so an empty array may have a null source.
    const std::int64_t bytes = static_cast<std::int64_t>(count) * size;
    if (bytes <= 0) {
        return 0;
    }
    if (!validSize(size) || bytes > zkwire::kMaxPayload) {
        return ZK_ERR_SIZE;
    }
    if (!source) {
        return ZK_ERR_BAD_BUFFER;
    }
    const auto* src = static_cast<const unsigned char*>(source);
    int queued = 0;
    const int total = static_cast<int>(bytes);
    while (queued < total) {
        int space = c->sendCapacity - c->sendLength;
        // An element is not split across a flush. Bytes are split freely: with a capacity of 4096
        // and an empty buffer, 6000 bytes of size 1 go in as 4096, a flush, then 1904.
        if (space < size) {
            const int r = flushForRoom(client);
            if (r < 0) {
                return r;
            }
            space = c->sendCapacity - c->sendLength;
            if (space < size) {
                return ZK_ERR_INCONSISTENT;
            }
        }
        if (size == 1) {
            const int n = space < total - queued ? space : total - queued;
            std::memcpy(c->sendBuffer + c->sendLength, src + queued, static_cast<size_t>(n));
            c->sendLength += n;
            queued += n;
        } else {
            packElement(c->sendBuffer + c->sendLength, src + queued, size, mode);
            c->sendLength += size;
            queued += size;
        }
    }
    return queued;
}

// Queues a whole frame of raw bytes and returns its payload length. A length of 0 makes a frame of
// a header only, but `data` must be non-null even then.
int zkClientAdd(zkClient* client, int index, const void* data, int length)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!data) {
        return ZK_ERR_BAD_BUFFER;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    int r = zkClientAddHeader(client, index, length);
    if (r < 0) {
        return r;
    }
    r = zkClientAddData(client, e->connection, data, length, 1, 0);
    if (r < 0) {
        return r;
    }
    // Set only once the frame is complete; after an error above, the flag is not raised for a
    // frame that lacks payload.
    client->sendPending = 1;
    return r;
}

// Continues a frame whose header zkClientAddHeader or zkClientStartVprintf has queued. It does not
// set sendPending.
int zkClientAddDataWrapper(zkClient* client, int index, const void* source, int count, int size, int mode)
{
    zkNodeEntry* e = boundEntry(client, index);
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    return zkClientAddData(client, e->connection, source, count, size, mode);
}

int zkClientParsefAdd(int count, int size, int mode, void* data, void* context)
{
    const auto* ctx = static_cast<const zkParsefContext*>(context);
    if (!ctx) {
        return ZK_ERR_BAD_HANDLE;
    }
    return zkClientAddData(ctx->client, ctx->connection, data, count, size, mode);
}

// The header carries the payload length ahead of the payload, so the arguments are walked once
// just to add up their sizes. The items themselves must be packed afterwards, from the same format
// and values.
int zkClientStartVprintf(zkClient* client, int index, const char* format, va_list args)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!boundEntry(client, index)) {
        return ZK_ERR_BAD_INDEX;
    }
    int total = 0;
    va_list copy;
    va_copy(copy, args);
    // An array counts its 4-byte count word too: "%4%2" gives 6, and "%a4" with three elements
    // gives 4 + 12 = 16.
    const int r = zkClientParsef(format, &copy, zkClientParsefSize, &total);
    va_end(copy);
    if (r < 0) {
        return r;
    }
    return zkClientAddHeader(client, index, total);
}

// Walks the arguments twice, first for the header's length and then to pack them, each time on a
// fresh copy, since reading a va_list uses it up. Returns the number of items, not bytes.
int zkClientVprintf(zkClient* client, int index, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int r = zkClientStartVprintf(client, index, format, copy);
    va_end(copy);
    if (r < 0) {
        return r;
    }
    // boundEntry cannot be null here: zkClientStartVprintf has just found the same index.
    zkParsefContext ctx = {client, boundEntry(client, index)->connection};
    va_copy(copy, args);
    r = zkClientParsef(format, &copy, zkClientParsefAdd, &ctx);
    va_end(copy);
    if (r < 0) {
        return r;
    }
    client->sendPending = 1;
    return r;
}

// Only queues, unless a full buffer forces a flush. The frame leaves with the next zkClientSend,
// which zkClientScanf also calls before it waits.
int zkClientPrintf(zkClient* client, int index, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = zkClientVprintf(client, index, format, ap);
    va_end(ap);
    return r;
}

// ---- receiving ----------------------------------------------------------------

int zkClientRecvHeader(zkClient* client, zkConnection* c, int* index) { return recvHeader(client, c, index, false); }

// Flushes first, as a reply cannot come to a request that still sits in the send buffer.
int zkClientStartVscanf(zkClient* client, int* index) { return startRecv(client, index, true); }

int zkClientVscanf(zkClient* client, int* index, const char* format, va_list args)
{
    const int r = zkClientStartVscanf(client, index);
    if (r < 0) {
        return r;
    }
    // startRecv leaves the chosen connection in `current`, also when *index was negative on entry.
    zkParsefContext ctx = {client, client->current};
    // Reset after the header and before the items, so that the count describes this unpack alone.
    client->shortItems = 0;
    va_list copy;
    va_copy(copy, args);
    const int items = zkClientParsef(format, &copy, zkClientParsefRecv, &ctx);
    va_end(copy);
    return items;
}

// A negative *index lets startRecv choose the connection; on return it names the node whose unit
// the header carried, if that unit is known.
int zkClientScanf(zkClient* client, int* index, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = zkClientVscanf(client, index, format, ap);
    va_end(ap);
    return r;
}

// Reads items from the frame in progress, waiting for more bytes as needed, and returns the bytes
// consumed. It stops at the end of the frame, so the result may be less than asked, or 0 when
// nothing remains. Size 0 means skip `count` bytes, and the target may then be null.
int zkClientRecvData(zkClient* client, zkConnection* c, void* target, int count, int size, int mode)
{
    if (!client || !c) {
        return ZK_ERR_BAD_HANDLE;
    }
    // One number that the frame holds in full and that is buffered already,
    // as nearly every item of a reply is: the loop below would do the same
    // in more steps.
    if (count == 1 && (size == 2 || size == 4 || size == 8) && target && c->remaining >= size &&
        c->recvAvailable >= size && c->recvCapacity - c->recvPosition >= size) {
        unpackElement(static_cast<unsigned char*>(target), c->recvBuffer + c->recvPosition, size, mode);
        c->recvPosition += size;
        c->recvAvailable -= size;
        c->remaining -= size;
        if (c->recvAvailable == 0) {
            c->recvPosition = 0;
            if (c->remaining == 0) {
                client->lastIndex = -1;
            }
        }
        return size;
    }
    std::int64_t want = size == 0 ? static_cast<std::int64_t>(count) : static_cast<std::int64_t>(count) * size;
    // Five 4-byte elements asked with 12 bytes remaining become 12, so three are filled and 12 is
    // returned.
    if (want > c->remaining) {
        want = c->remaining;
    }
    int budget = want > 0 ? static_cast<int>(want) : 0;
    int consumed = 0;
    if (budget > 0) {
        if (size > 0 && !target) {
            return ZK_ERR_BAD_BUFFER;
        }
        if (size != 0 && !validSize(size)) {
            return ZK_ERR_SIZE;
        }
        const int element = size <= 1 ? 1 : size;
        auto* out = static_cast<unsigned char*>(target);
        while (budget > 0) {
            // Two 4-byte elements with 6 bytes remaining: the first is stored, then 2 bytes of
            // budget cannot make the second and the call ends here.
            if (budget < element) {
                return ZK_ERR_TIMEOUT; // a partial element never completes in this frame
            }
            if (c->recvCapacity - c->recvPosition < element) {
                compact(c);
            }
            if (c->recvAvailable < element) {
                compact(c);
                const int room = c->recvCapacity - c->recvAvailable;
                // Asks for no byte beyond this frame. Since recvAvailable is below `element`, and
                // `element` is at most `remaining`, the limit still covers the missing bytes.
                int maxRead = c->remaining - c->recvAvailable;
                if (maxRead > room) {
                    maxRead = room;
                }
                struct timespec wait = waitBudget(client);
                const int r = zkdetail::recvAtLeast(c, c->recvBuffer + c->recvAvailable, element - c->recvAvailable,
                                                    maxRead, &wait, false, false);
                if (r < 0) {
                    c->status = r;
                    return r;
                }
                c->recvAvailable += r;
                if (c->recvAvailable < element) {
                    return ZK_ERR_TIMEOUT;
                }
            }
            const unsigned char* src = c->recvBuffer + c->recvPosition;
            int n = element;
            if (size <= 1) {
                // The header's read may have brought in bytes of the next frame, so the budget
                // limits the copy as well as what is buffered.
                n = c->recvAvailable < budget ? c->recvAvailable : budget;
                if (size == 1) {
                    std::memcpy(out + consumed, src, static_cast<size_t>(n));
                }
            } else {
                unpackElement(out + consumed, src, size, mode);
            }
            c->recvPosition += n;
            c->recvAvailable -= n;
            c->remaining -= n;
            budget -= n;
            consumed += n;
        }
    }
    if (c->recvAvailable == 0) {
        c->recvPosition = 0;
        // The frame is used up and nothing is buffered behind it: a receive with a negative index
        // may now choose another connection.
        if (c->remaining == 0) {
            client->lastIndex = -1;
        }
    }
    return consumed;
}

// Raw counterpart of zkClientScanf that does not flush: requests still queued stay queued. A
// buffer smaller than the payload is no error; the next call on the connection continues in the
// same frame.
int zkClientRecv(zkClient* client, int* index, void* buffer, int length)
{
    const int r = startRecv(client, index, false);
    if (r < 0) {
        return r;
    }
    return zkClientRecvData(client, client->current, buffer, length, 1, 0);
}

// Drops the rest of the frame in progress so that the next receive starts at a header. The
// connection of lastIndex comes first, then the one last worked on if it still has payload.
void zkClientClearRecv(zkClient* client)
{
    if (!client) {
        return;
    }
    zkConnection* c = nullptr;
    if (zkNodeEntry* e = boundEntry(client, client->lastIndex)) {
        c = e->connection;
    } else if (client->current && client->current->remaining > 0) {
        c = client->current;
    }
    if (!c) {
        return;
    }
    // recvHeader returns a stored status in place of ZK_ERR_TIMEOUT when a header stays
    // incomplete, so an old error would show up again there.
    c->status = 0;
    if (c->remaining > 0) {
        // Size 0 skips without storing. Payload that has not arrived yet is waited for, within the
        // usual budget.
        zkClientRecvData(client, c, nullptr, c->remaining, 0, 0);
    }
}

int zkClientParsefRecv(int count, int size, int mode, void* data, void* context)
{
    const auto* ctx = static_cast<const zkParsefContext*>(context);
    if (!ctx) {
        return ZK_ERR_BAD_HANDLE;
    }
    const int r = zkClientRecvData(ctx->client, ctx->connection, data, count, size, mode);
    // A short read is no error here, so the format runs on. For "%4%4" and a 4-byte payload the
    // second item reads 0 bytes, shortItems becomes 1 and zkClientParsef still returns 2.
    if (r >= 0 && size > 0 && count > 0 && r < count * size) {
        ++ctx->client->shortItems;
    }
    return r;
}

// Reads no header: a frame must already be in progress on the node's connection, otherwise
// `remaining` is 0 and so is the result.
int zkClientRecvDataWrapper(zkClient* client, int index, void* target, int count, int size, int mode)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    return zkClientRecvData(client, e->connection, target, count, size, mode);
}

} // extern "C"
