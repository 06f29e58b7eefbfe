#include "connections/zkp/client.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connections/zkp/netInternals.h"
#include "connections/zkp/wire.h"

using zkdetail::linkInit;
using zkdetail::linkPushBack;
using zkdetail::linkPushFront;
using zkdetail::linkRemove;

namespace {

zkNodeEntry* entryOf(zkLink* l) { return zkdetail::containerOf<zkNodeEntry>(l, offsetof(zkNodeEntry, link)); }
zkConnection* connOf(zkLink* l) { return zkdetail::containerOf<zkConnection>(l, offsetof(zkConnection, link)); }
zkUnitTable* unitTableOf(zkLink* l) { return zkdetail::containerOf<zkUnitTable>(l, offsetof(zkUnitTable, link)); }

bool validSize(int size) { return size == 1 || size == 2 || size == 4 || size == 8; }

zkNodeEntry* boundEntry(zkClient* client, int index)
{
    if (!client || index < 0 || index >= client->nodeCount || !client->nodeTable) {
        return nullptr;
    }
    return client->nodeTable[index];
}

// The budget of one wait: the client's time-out, shortened to what is left of
// the deadline of the operation in progress.
struct timespec waitBudget(const zkClient* client)
{
    struct timespec t;
    t.tv_sec = client->timeoutSeconds;
    t.tv_nsec = client->timeoutNanoseconds;
    if (client->hasDeadline) {
        const std::int64_t left = zkdetail::toNs(client->deadline) - zkdetail::monotonicNs();
        if (left < zkdetail::toNs(t)) {
            t = zkdetail::fromNs(left);
        }
    }
    return t;
}

bool connectionInUse(zkClient* client, const zkConnection* c)
{
    for (zkLink* l = client->entries.next; l != &client->entries; l = l->next) {
        if (entryOf(l)->connection == c) {
            return true;
        }
    }
    return false;
}

void freeConnection(zkClient* client, zkConnection* c)
{
    if (zkUnitTable* t = c->unitTable) {
        linkRemove(&t->link);
        std::free(t->entries);
        std::free(t);
    }
    linkRemove(&c->link);
    zkNetClose(c);
    if (client->current == c) {
        client->current = nullptr;
    }
    std::free(c);
}

void unbindEntry(zkClient* client, zkNodeEntry* e)
{
    zkConnection* c = e->connection;
    zkUnitTable* t = c->unitTable;
    if (t && t->entries && e->unit < t->length && t->entries[e->unit] == e) {
        t->entries[e->unit] = nullptr;
    }
    linkRemove(&e->link);
    if (client->nodeTable && e->index >= 0 && e->index < client->nodeCount && client->nodeTable[e->index] == e) {
        client->nodeTable[e->index] = nullptr;
    }
    if (client->lastIndex == e->index) {
        client->lastIndex = -1;
    }
    std::free(e);
    if (!connectionInUse(client, c)) {
        freeConnection(client, c);
    }
}

zkConnection* newConnection(zkClient* client, const char* host, int port)
{
    auto* c = static_cast<zkConnection*>(std::calloc(1, sizeof(zkConnection)));
    auto* t = static_cast<zkUnitTable*>(std::calloc(1, sizeof(zkUnitTable)));
    if (!c || !t) {
        std::free(c);
        std::free(t);
        return nullptr;
    }
    const std::size_t hostLength = std::strlen(host) < ZK_ADDRESS_SIZE - 1 ? std::strlen(host) : ZK_ADDRESS_SIZE - 1;
    std::memcpy(c->address, host, hostLength);
    c->address[hostLength] = '\0';
    c->port = port;
    c->socket = -1;
    c->sendCapacity = ZK_BUFFER_SIZE;
    c->recvCapacity = ZK_BUFFER_SIZE;
    c->sendSeq = 0;
    c->recvSeq = -1;
    c->unitTable = t;
    t->connection = c;
    linkInit(&c->link);
    linkInit(&t->link);
    linkPushFront(&client->connections, &c->link);
    linkPushFront(&client->unitTables, &t->link);
    return c;
}

// Reads a whole decimal integer token; false for anything else.
bool parseInt(const char* s, std::size_t n, long& out)
{
    if (n == 0 || n > 11) {
        return false;
    }
    char buf[16];
    std::memcpy(buf, s, n);
    buf[n] = '\0';
    char* end = nullptr;
    out = std::strtol(buf, &end, 10);
    return end == buf + n;
}

// "host port unit" or "host unit" (port 7117).
bool parseAddress(const char* address, char* host, int& port, int& unit)
{
    const char* tok[4];
    std::size_t len[4];
    int n = 0;
    const char* p = address;
    while (*p) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (!*p) {
            break;
        }
        if (n == 4) {
            return false;
        }
        tok[n] = p;
        while (*p && *p != ' ' && *p != '\t') {
            ++p;
        }
        len[n] = static_cast<std::size_t>(p - tok[n]);
        ++n;
    }
    if (n != 2 && n != 3) {
        return false;
    }
    long portValue = zkwire::kDefaultPort;
    long unitValue = 0;
    if (n == 3 && !parseInt(tok[1], len[1], portValue)) {
        return false;
    }
    if (!parseInt(tok[n - 1], len[n - 1], unitValue) || unitValue < 0 || unitValue > 255) {
        return false;
    }
    if (portValue < INT_MIN || portValue > INT_MAX) {
        return false;
    }
    const std::size_t h = len[0] < ZK_ADDRESS_SIZE - 1 ? len[0] : ZK_ADDRESS_SIZE - 1;
    std::memcpy(host, tok[0], h);
    host[h] = '\0';
    port = static_cast<int>(portValue);
    unit = static_cast<int>(unitValue);
    return true;
}

void destroyAll(zkClient* client)
{
    while (!zkdetail::linkEmpty(&client->entries)) {
        zkNodeEntry* e = entryOf(client->entries.next);
        linkRemove(&e->link);
        std::free(e);
    }
    while (!zkdetail::linkEmpty(&client->connections)) {
        freeConnection(client, connOf(client->connections.next));
    }
    while (!zkdetail::linkEmpty(&client->unitTables)) {
        zkUnitTable* t = unitTableOf(client->unitTables.next);
        linkRemove(&t->link);
        std::free(t->entries);
        std::free(t);
    }
    std::free(client->nodeTable);
    std::free(client);
}

int failInit(zkClient** out, zkClient* client, int code)
{
    destroyAll(client);
    *out = nullptr; // never leave the caller a handle to a destroyed client
    return code;
}

void compact(zkConnection* c)
{
    if (c->recvPosition > 0) {
        if (c->recvAvailable > 0) {
            std::memmove(c->recvBuffer, c->recvBuffer + c->recvPosition, static_cast<size_t>(c->recvAvailable));
        }
        c->recvPosition = 0;
    }
}

int flushForRoom(zkClient* client)
{
    client->sendPending = 1;
    return zkClientSend(client);
}

void putBE(unsigned char* p, std::uint64_t v, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

std::uint64_t getBE(const unsigned char* p, int size)
{
    std::uint64_t v = 0;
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
        std::memcpy(&v, src, 2);
        putBE(dst, v, 2);
        break;
    }
    case 4: {
        std::uint32_t v;
        std::memcpy(&v, src, 4);
        putBE(dst, v, 4);
        break;
    }
    default: {
        if (mode == 4) {
            std::uint32_t w[2];
            std::memcpy(w, src, 8);
            putBE(dst, w[0], 4);
            putBE(dst + 4, w[1], 4);
        } else {
            std::uint64_t v;
            std::memcpy(&v, src, 8);
            putBE(dst, v, 8);
        }
        break;
    }
    }
}

void unpackElement(unsigned char* dst, const unsigned char* src, int size, int mode)
{
    switch (size) {
    case 2: {
        const auto v = static_cast<std::uint16_t>(getBE(src, 2));
        std::memcpy(dst, &v, 2);
        break;
    }
    case 4: {
        const auto v = static_cast<std::uint32_t>(getBE(src, 4));
        std::memcpy(dst, &v, 4);
        break;
    }
    default: {
        if (mode == 4) {
            const std::uint32_t w[2] = {static_cast<std::uint32_t>(getBE(src, 4)),
                                        static_cast<std::uint32_t>(getBE(src + 4, 4))};
            std::memcpy(dst, w, 8);
        } else {
            const std::uint64_t v = getBE(src, 8);
            std::memcpy(dst, &v, 8);
        }
        break;
    }
    }
}

// Chooses the connection of a receive and reads the next frame header when
// no frame is in progress on it.
int recvHeader(zkClient* client, zkConnection* c, int* index, bool waitFirst);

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
        return flushed;
    } else if (zkNodeEntry* last = boundEntry(client, client->lastIndex)) {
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
    if (c->remaining == 0) {
        return recvHeader(client, c, index, justSent);
    }
    return 0;
}

} // namespace

extern "C" {

// ---- client life ------------------------------------------------------------

int zkClientInit(zkClient** out, int flags, zkList* nodes, zkList* ok, zkList* failed)
{
    if (!out) {
        return ZK_ERR_BAD_HANDLE;
    }
    *out = nullptr;
    if (!nodes || !ok || !failed) {
        return ZK_ERR_BAD_HANDLE;
    }
    auto* client = static_cast<zkClient*>(std::calloc(1, sizeof(zkClient)));
    if (!client) {
        return ZK_ERR_NO_MEMORY;
    }
    *out = client;
    zkListInit(ok);
    zkListInit(failed);
    linkInit(&client->entries);
    linkInit(&client->connections);
    linkInit(&client->unitTables);
    client->flags = flags;
    client->timeoutSeconds = 25;
    client->timeoutNanoseconds = 0;
    client->lastIndex = -1;
    client->sendPending = 0;
    if (flags & ZK_FLAG_NO_CONNECT) {
        return 0;
    }

    int n = 0;
    while (zkNode* node = zkNodeFirst(nodes)) {
        node->index = n++;
        node->status = ZK_ERR_NOT_INITIALIZED;
        if (node->address[0] == '\0') {
            node->status = 0;
            zkNodeMove(node, ok);
            continue;
        }
        char host[ZK_ADDRESS_SIZE];
        int port = 0;
        int unit = 0;
        if (!parseAddress(node->address, host, port, unit)) {
            node->status = ZK_ERR_BAD_ADDRESS;
            zkNodeMove(node, failed);
            continue;
        }
        zkConnection* conn = nullptr;
        if (!(flags & ZK_FLAG_UNSHARED)) {
            // Exact host text: a substring match would merge 10.0.0.1 and 10.0.0.10.
            for (zkLink* l = client->connections.next; l != &client->connections; l = l->next) {
                zkConnection* c = connOf(l);
                if (c->port == port && std::strcmp(c->address, host) == 0) {
                    conn = c;
                    break;
                }
            }
        }
        bool created = false;
        if (!conn) {
            conn = newConnection(client, host, port);
            created = conn != nullptr;
        }
        auto* e = conn ? static_cast<zkNodeEntry*>(std::calloc(1, sizeof(zkNodeEntry))) : nullptr;
        if (!e) {
            if (created) {
                freeConnection(client, conn);
            }
            node->status = ZK_ERR_NO_MEMORY;
            zkNodeMove(node, failed);
            continue;
        }
        e->connection = conn;
        e->unit = static_cast<unsigned char>(unit);
        e->index = node->index;
        linkInit(&e->link);
        linkPushFront(&client->entries, &e->link);
        zkNodeMove(node, ok);
    }
    client->nodeCount = n;
    if (n > 0) {
        client->nodeTable = static_cast<zkNodeEntry**>(std::calloc(static_cast<size_t>(n), sizeof(zkNodeEntry*)));
        if (!client->nodeTable) {
            return failInit(out, client, ZK_ERR_NO_MEMORY);
        }
    }
    for (zkLink* l = client->entries.next; l != &client->entries; l = l->next) {
        zkNodeEntry* e = entryOf(l);
        client->nodeTable[e->index] = e;
    }

    struct timespec budget = {client->timeoutSeconds, client->timeoutNanoseconds};
    const int opened = zkNetMultiOpen(&client->connections, &budget);
    if (opened < 0) {
        return failInit(out, client, opened);
    }

    for (zkLink* l = client->unitTables.next; l != &client->unitTables; l = l->next) {
        zkUnitTable* t = unitTableOf(l);
        int highest = -1;
        for (zkLink* m = client->entries.next; m != &client->entries; m = m->next) {
            zkNodeEntry* e = entryOf(m);
            if (e->connection == t->connection && e->unit > highest) {
                highest = e->unit;
            }
        }
        t->length = highest + 1;
        if (t->length > 0) {
            t->entries = static_cast<zkNodeEntry**>(std::calloc(static_cast<size_t>(t->length), sizeof(zkNodeEntry*)));
            if (!t->entries) {
                return failInit(out, client, ZK_ERR_NO_MEMORY);
            }
        }
    }

    // Highest index first: of two nodes for one unit the later one keeps it.
    for (zkLink* l = client->entries.next; l != &client->entries;) {
        zkNodeEntry* e = entryOf(l);
        l = l->next;
        zkUnitTable* t = e->connection->unitTable;
        if (!t->entries[e->unit]) {
            t->entries[e->unit] = e;
            continue;
        }
        if (zkNode* node = zkNodeFindIndex(ok, e->index)) {
            node->status = ZK_ERR_DUPLICATE;
            zkNodeMove(node, failed);
        }
        unbindEntry(client, e);
    }
    for (zkLink* l = client->entries.next; l != &client->entries;) {
        zkNodeEntry* e = entryOf(l);
        l = l->next;
        const int status = e->connection->status;
        zkNode* node = zkNodeFindIndex(ok, e->index);
        if (node) {
            node->status = status;
        }
        if (status != 0) {
            if (node) {
                zkNodeMove(node, failed);
            }
            unbindEntry(client, e);
        }
    }
    return 0;
}

int zkClientDestroy(zkClient* client)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    destroyAll(client);
    return 0;
}

int zkClientDestroyIndex(zkClient* client, int index)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e) {
        return ZK_ERR_BAD_INDEX;
    }
    unbindEntry(client, e);
    return 0;
}

int zkClientReconnectIndex(zkClient* client, int index)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (index < 0 || index >= client->nodeCount) {
        return ZK_ERR_BAD_INDEX;
    }
    zkNodeEntry* e = boundEntry(client, index);
    if (!e || !e->connection) {
        return ZK_ERR_BAD_HANDLE;
    }
    zkConnection* c = e->connection;
    zkNetClose(c);
    // A new TCP connection is a new stream: the peer numbers its frames from
    // zero again and nothing of a half-read or half-sent frame survives.
    c->sendSeq = 0;
    c->recvSeq = -1;
    c->sendLength = 0;
    c->recvPosition = 0;
    c->recvAvailable = 0;
    c->remaining = 0;
    if (boundEntry(client, client->lastIndex) && boundEntry(client, client->lastIndex)->connection == c) {
        client->lastIndex = -1;
    }
    linkRemove(&c->link);
    zkLink single;
    linkInit(&single);
    linkPushBack(&single, &c->link);
    struct timespec budget = {client->timeoutSeconds, client->timeoutNanoseconds};
    const int r = zkNetMultiOpen(&single, &budget);
    linkRemove(&c->link);
    linkPushFront(&client->connections, &c->link);
    if (r < 0) {
        unbindEntry(client, e);
        return r;
    }
    return 0;
}

int zkClientGetNextError(zkClient* client, int* index)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    for (zkLink* l = client->entries.next; l != &client->entries; l = l->next) {
        zkNodeEntry* e = entryOf(l);
        if (e->connection->status != 0) {
            linkRemove(&e->link);
            linkPushBack(&client->entries, &e->link);
            if (index) {
                *index = e->index;
            }
            return e->connection->status;
        }
    }
    return 0;
}

// ---- flags and time-out -------------------------------------------------------

int zkClientCheckFlags(zkClient* client, int flags)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (flags & (ZK_FLAG_NO_CONNECT | ZK_FLAG_UNSHARED)) {
        return ZK_ERR_INIT_ONLY;
    }
    if (flags & (ZK_FLAG_OPS_OFF | ZK_FLAG_SKIP_MISMATCH)) {
        return 0;
    }
    return ZK_ERR_INVALID_CALL;
}

int zkClientEnableFlags(zkClient* client, int flags)
{
    const int r = zkClientCheckFlags(client, flags);
    if (r == 0) {
        client->flags |= flags;
    }
    return r;
}

int zkClientDisableFlags(zkClient* client, int flags)
{
    const int r = zkClientCheckFlags(client, flags);
    if (r == 0) {
        client->flags &= ~flags;
    }
    return r;
}

int zkClientGetFlags(zkClient* client) { return client ? client->flags : 0; }

int zkClientSetTimeout(zkClient* client, const struct timespec* t)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!t || t->tv_sec < 0 || t->tv_nsec < 0 || t->tv_sec > INT_MAX || t->tv_nsec > INT_MAX) {
        return ZK_ERR_BAD_TIME;
    }
    client->timeoutSeconds = static_cast<int>(t->tv_sec);
    client->timeoutNanoseconds = static_cast<int>(t->tv_nsec);
    return 0;
}

int zkClientGetTimeout(zkClient* client, struct timespec* t)
{
    if (!client || !t) {
        return ZK_ERR_BAD_HANDLE;
    }
    t->tv_sec = client->timeoutSeconds;
    t->tv_nsec = client->timeoutNanoseconds;
    return 0;
}

// ---- counters -----------------------------------------------------------------

int zkClientGetSendSeq(zkClient* client, int index)
{
    zkNodeEntry* e = boundEntry(client, index);
    return e ? e->connection->sendSeq : -1;
}

int zkClientGetRecvSeq(zkClient* client, int index)
{
    zkNodeEntry* e = boundEntry(client, index);
    return e ? e->connection->recvSeq : -1;
}

// ---- sending ------------------------------------------------------------------

int zkClientSend(zkClient* client)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!client->sendPending) {
        return 0;
    }
    client->sendPending = 0;
    struct timespec budget = waitBudget(client);
    return zkNetMultiSendTimeout(&client->connections, &budget);
}

void zkClientClearSend(zkClient* client)
{
    if (!client) {
        return;
    }
    for (zkLink* l = client->connections.next; l != &client->connections; l = l->next) {
        connOf(l)->sendLength = 0;
    }
}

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
    ++c->sendSeq;
    return 0;
}

int zkClientAddData(zkClient* client, zkConnection* c, const void* source, int count, int size, int mode)
{
    if (!client || !c) {
        return ZK_ERR_BAD_HANDLE;
    }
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
    client->sendPending = 1;
    return r;
}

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

int zkClientParsef(const char* format, va_list* args, zkParsefCallback callback, void* context)
{
    if (!format) {
        return 0;
    }
    if (!args || !callback) {
        return ZK_ERR_BAD_BUFFER;
    }
    // Only the unpacking reader allocates arrays; packing refuses a null array
    // instead of sending bytes nobody wrote.
    const bool unpacking = callback == zkClientParsefRecv;
    constexpr int kMaxFormat = 1024;
    int items = 0;
    int i = 0;
    while (i < kMaxFormat && format[i] != '\0') {
        const char ch = format[i];
        if (ch == ' ' || ch == '\t') {
            ++i;
            continue;
        }
        if (ch != '%') {
            return ZK_ERR_FORMAT;
        }
        ++i;
        if (i >= kMaxFormat || format[i] == '\0') {
            break; // a '%' at the very end means nothing
        }
        bool array = false;
        if (format[i] == 'a') {
            array = true;
            ++i;
            if (i >= kMaxFormat) {
                return ZK_ERR_FORMAT;
            }
        }
        if (format[i] < '1' || format[i] > '9') {
            return ZK_ERR_FORMAT;
        }
        const int size = format[i] - '0';
        int mode = 0;
        if (i + 1 < kMaxFormat && format[i + 1] >= '1' && format[i + 1] <= '9') {
            mode = format[i + 1] - '0';
            ++i;
        }
        ++i;
        if (!array) {
            void* p = va_arg(*args, void*);
            const int r = callback(1, size, mode, p, context);
            if (r < 0) {
                return r;
            }
            ++items;
            continue;
        }
        int* countPtr = va_arg(*args, int*);
        void** arrayPtr = va_arg(*args, void**);
        if (!countPtr || !arrayPtr) {
            return ZK_ERR_BAD_BUFFER;
        }
        const int capacity = *countPtr;
        const int got = callback(1, 4, 0, countPtr, context);
        if (got < 0) {
            return got;
        }
        ++items;
        int count = *countPtr;
        if (unpacking) {
            if (got == 0) {
                ++items; // no count word arrived: the elements read nothing
                continue;
            }
            // Never believe a count beyond the bytes the frame still holds.
            const auto* ctx = static_cast<const zkParsefContext*>(context);
            if (count < 0) {
                count = 0;
            }
            if (validSize(size) && ctx && ctx->connection &&
                static_cast<std::int64_t>(count) * size > ctx->connection->remaining) {
                count = ctx->connection->remaining / size;
            }
            *countPtr = count;
            if (capacity > 0 && count > capacity) {
                return ZK_ERR_ARRAY_TOO_LONG;
            }
            if (count > 0 && !*arrayPtr) {
                if (!validSize(size)) {
                    return ZK_ERR_SIZE;
                }
                // One zero byte more than asked: a text that the peer did not
                // terminate still ends inside the allocation.
                void* mem = std::calloc(static_cast<size_t>(count) * static_cast<size_t>(size) + 1, 1);
                if (!mem) {
                    return ZK_ERR_NO_MEMORY;
                }
                *arrayPtr = mem;
            }
        } else if (!*arrayPtr) {
            return ZK_ERR_BAD_BUFFER;
        }
        const int r = callback(count, size, mode, *arrayPtr, context);
        if (r < 0) {
            return r;
        }
        ++items;
    }
    return items;
}

int zkClientParsefSize(int count, int size, int /*mode*/, void* data, void* total)
{
    const std::int64_t bytes = static_cast<std::int64_t>(count) * size;
    if (bytes < 0 || !validSize(size)) {
        return ZK_ERR_SIZE;
    }
    if (bytes > 0 && !data) {
        return ZK_ERR_BAD_BUFFER;
    }
    if (!total) {
        return ZK_ERR_BAD_BUFFER;
    }
    int* t = static_cast<int*>(total);
    const std::int64_t sum = *t + bytes;
    if (sum > zkwire::kMaxPayload) {
        return ZK_ERR_SIZE;
    }
    *t = static_cast<int>(sum);
    return *t;
}

int zkClientParsefAdd(int count, int size, int mode, void* data, void* context)
{
    const auto* ctx = static_cast<const zkParsefContext*>(context);
    if (!ctx) {
        return ZK_ERR_BAD_HANDLE;
    }
    return zkClientAddData(ctx->client, ctx->connection, data, count, size, mode);
}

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
    const int r = zkClientParsef(format, &copy, zkClientParsefSize, &total);
    va_end(copy);
    if (r < 0) {
        return r;
    }
    return zkClientAddHeader(client, index, total);
}

int zkClientVprintf(zkClient* client, int index, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int r = zkClientStartVprintf(client, index, format, copy);
    va_end(copy);
    if (r < 0) {
        return r;
    }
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

} // extern "C"

namespace {

int recvHeader(zkClient* client, zkConnection* c, int* index, bool waitFirst)
{
    if (!client || !c) {
        return ZK_ERR_BAD_HANDLE;
    }
    if (!index) {
        return ZK_ERR_BAD_INDEX;
    }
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
                                            waitFirst && c->recvAvailable == 0);
        if (r < 0) {
            c->status = r;
            return r;
        }
        c->recvAvailable += r;
        if (c->recvAvailable < kHeader) {
            return c->status != 0 ? c->status : ZK_ERR_TIMEOUT;
        }
    }
    const unsigned char* h = c->recvBuffer + c->recvPosition;
    const unsigned char marker = h[0];
    const unsigned char unit = h[1];
    const int length = (h[2] << 8) | h[3];
    c->recvPosition += kHeader;
    c->recvAvailable -= kHeader;
    if (c->recvAvailable == 0) {
        c->recvPosition = 0;
    }
    client->current = c;
    if (marker != zkwire::kMarker || (length & 0x8000)) {
        return ZK_ERR_DECODE;
    }
    // The unit byte comes from the peer: it is checked against the table
    // before it selects anything.
    const zkUnitTable* t = c->unitTable;
    if (t && t->entries && unit < t->length && t->entries[unit]) {
        *index = t->entries[unit]->index;
    }
    client->lastIndex = *index;
    ++c->recvSeq;
    c->remaining = length;
    return 0;
}

} // namespace

extern "C" {

int zkClientStartVscanf(zkClient* client, int* index) { return startRecv(client, index, true); }

int zkClientVscanf(zkClient* client, int* index, const char* format, va_list args)
{
    const int r = zkClientStartVscanf(client, index);
    if (r < 0) {
        return r;
    }
    zkParsefContext ctx = {client, client->current};
    client->shortItems = 0;
    va_list copy;
    va_copy(copy, args);
    const int items = zkClientParsef(format, &copy, zkClientParsefRecv, &ctx);
    va_end(copy);
    return items;
}

int zkClientScanf(zkClient* client, int* index, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = zkClientVscanf(client, index, format, ap);
    va_end(ap);
    return r;
}

int zkClientRecvData(zkClient* client, zkConnection* c, void* target, int count, int size, int mode)
{
    if (!client || !c) {
        return ZK_ERR_BAD_HANDLE;
    }
    std::int64_t want = size == 0 ? static_cast<std::int64_t>(count) : static_cast<std::int64_t>(count) * size;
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
            if (budget < element) {
                return ZK_ERR_TIMEOUT; // a partial element never completes in this frame
            }
            if (c->recvCapacity - c->recvPosition < element) {
                compact(c);
            }
            if (c->recvAvailable < element) {
                compact(c);
                const int room = c->recvCapacity - c->recvAvailable;
                int maxRead = c->remaining - c->recvAvailable;
                if (maxRead > room) {
                    maxRead = room;
                }
                struct timespec wait = waitBudget(client);
                const int r = zkdetail::recvAtLeast(c, c->recvBuffer + c->recvAvailable, element - c->recvAvailable,
                                                    maxRead, &wait);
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
        if (c->remaining == 0) {
            client->lastIndex = -1;
        }
    }
    return consumed;
}

int zkClientRecv(zkClient* client, int* index, void* buffer, int length)
{
    const int r = startRecv(client, index, false);
    if (r < 0) {
        return r;
    }
    return zkClientRecvData(client, client->current, buffer, length, 1, 0);
}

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
    c->status = 0;
    if (c->remaining > 0) {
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
    if (r >= 0 && size > 0 && count > 0 && r < count * size) {
        ++ctx->client->shortItems;
    }
    return r;
}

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
