// The client's life: making a client of its nodes and connecting them,
// unbinding, reconnecting and destroying, the failures it reports, and its
// flags, time-out and frame counters.

#include "connections/zkp/client.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connections/zkp/clientInternals.h"
#include "connections/zkp/net.h"
#include "connections/zkp/wire.h"

using zkdetail::boundEntry;
using zkdetail::connOf;
using zkdetail::entryOf;
using zkdetail::linkInit;
using zkdetail::linkPushBack;
using zkdetail::linkPushFront;
using zkdetail::linkRemove;
using zkdetail::unitTableOf;

namespace {

// Walks the client's list of entries, so an entry being removed has to be unlinked before the call
// or it counts as a user of its own connection.
bool connectionInUse(zkClient* client, const zkConnection* c)
{
    for (zkLink* l = client->entries.next; l != &client->entries; l = l->next) {
        if (entryOf(l)->connection == c) {
            return true;
        }
    }
    return false;
}

// Releases a connection together with its unit table, entries array included. The entries
// themselves are not freed: the caller makes sure none points here any more, either through
// connectionInUse or, in destroyAll, by freeing all of them first.
void freeConnection(zkClient* client, zkConnection* c)
{
    if (zkUnitTable* t = c->unitTable) {
        linkRemove(&t->link);
        std::free(t->entries);
        std::free(t);
    }
    linkRemove(&c->link);
    zkNetClose(c);
    // Clears the client's current pointer when it names this connection, which would otherwise
    // outlive the memory freed below.
    if (client->current == c) {
        client->current = nullptr;
    }
    std::free(c);
}

// Takes one node out of the client: its unit slot, list link and node table slot go, then the
// entry. A connection shared by several nodes stays open until its last entry is unbound. Other
// indexes do not shift, the slot just becomes null.
void unbindEntry(zkClient* client, zkNodeEntry* e)
{
    zkConnection* c = e->connection;
    zkUnitTable* t = c->unitTable;
    // The slot is cleared if it holds this very entry. A duplicate that lost its unit to another
    // node is unbound through here too and must leave the winner's slot alone; entries is also
    // null until the init has sized the table.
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
    // Works on the saved c, because e is already freed, and runs after the unlinking so that e is
    // not counted.
    if (!connectionInUse(client, c)) {
        freeConnection(client, c);
    }
}

// Makes an unopened connection and its unit table as a pair, linked to each other and into the
// client's lists; if either allocation fails, both are released and null comes back. The table has
// length 0 and no entries array until zkClientInit knows the units in use.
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
    // -1 stands for no frame received yet, since the peer numbers its frames from 0.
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
    // Eleven characters are enough for -2147483648, the longest int, and leave room for the
    // terminator in buf.
    if (n == 0 || n > 11) {
        return false;
    }
    char buf[16];
    std::memcpy(buf, s, n);
    buf[n] = '\0';
    char* end = nullptr;
    out = std::strtol(buf, &end, 10);
    // strtol has to stop exactly at the end of the token, so 12a is refused rather than read as
    // 12.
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
    if (!parseInt(tok[n - 1], len[n - 1], unitValue) || unitValue < 0 ||
        unitValue >= zkwire::kUnitCount) {
        return false;
    }
    // Where long is wider than int, eleven digits such as 99999999999 get through parseInt; this
    // keeps the cast below from changing the value.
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

// Frees the entries first, without unbinding them one by one, so that no entry is left pointing at
// a connection when the connections go. It also copes with a half-built client, provided the three
// list heads have been initialised.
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

// Ends an init that cannot go on. The nodes already moved stay in the caller's ok and failed
// lists, and those in ok that had an address still carry ZK_ERR_NOT_INITIALIZED.
int failInit(zkClient** out, zkClient* client, int code)
{
    destroyAll(client);
    *out = nullptr; // never leave the caller a handle to a destroyed client
    return code;
}

} // namespace

extern "C" {

// ---- client life ------------------------------------------------------------

int zkClientInit(zkClient** out, int flags, zkList* nodes, zkList* ok, zkList* failed)
{
    // A return of 0 does not mean that every node connected: nodes is emptied into ok and failed,
    // and each node's status tells its own result. Negative codes are for bad arguments or a
    // failure that ends the whole init.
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
    // The heads come before any exit that hands out or destroys the client, because destroyAll
    // walks all three lists.
    linkInit(&client->entries);
    linkInit(&client->connections);
    linkInit(&client->unitTables);
    client->flags = flags;
    client->timeoutSeconds = ZK_DEFAULT_TIMEOUT_SECONDS;
    client->timeoutNanoseconds = 0;
    client->lastIndex = -1;
    client->sendPending = 0;
    // Leaves a client with no nodes and no node table; the caller's nodes list is not touched.
    if (flags & ZK_FLAG_NO_CONNECT) {
        return 0;
    }

    int n = 0;
    while (zkNode* node = zkNodeFirst(nodes)) {
        // The index counts refused nodes as well, so it is the position in the caller's list. With
        // three nodes of which the second has a bad address, 0 and 2 get entries and slot 1 of the
        // node table stays null.
        node->index = n++;
        node->status = ZK_ERR_NOT_INITIALIZED;
        // A node without an address is accepted with status 0 but gets no entry, so its index is
        // not bound to a connection.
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
        // Nodes with equal host text and port share one connection and differ by unit; with
        // ZK_FLAG_UNSHARED each node gets a connection of its own.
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
            // A connection made in this pass has no other user and goes again; one found by the
            // search belongs to earlier nodes and has to stay.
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
        // Adding at the front leaves the list in descending index order, which the duplicate walk
        // below depends on.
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
    // A negative result ends the init; the outcome of a single connection is read from its status
    // in the last walk.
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
        // The table reaches just to the highest unit in use: units 0 and 5 on one connection give
        // length 6 with slots 1 to 4 null. Every entry's unit therefore lies inside its table, and
        // the walk below indexes it without a check.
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
        // The next link is taken first, because unbindEntry may free the entry that holds the
        // current one.
        l = l->next;
        zkUnitTable* t = e->connection->unitTable;
        if (!t->entries[e->unit]) {
            t->entries[e->unit] = e;
            continue;
        }
        // If nodes 0 and 2 both name unit 5 of one connection, 2 is met first and takes the slot,
        // then 0 moves to failed with ZK_ERR_DUPLICATE. The connection survives, as 2 still uses
        // it.
        if (zkNode* node = zkNodeFindIndex(ok, e->index)) {
            node->status = ZK_ERR_DUPLICATE;
            zkNodeMove(node, failed);
        }
        unbindEntry(client, e);
    }
    for (zkLink* l = client->entries.next; l != &client->entries;) {
        zkNodeEntry* e = entryOf(l);
        l = l->next;
        // Copied before the unbinding, which can free the connection along with its last entry.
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

// Unbinds a single node; its connection closes with it if no other node shares it.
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

// Reopens the connection behind an index, and so affects every node that shares it. If the opening
// fails, just the given index is unbound and the others keep the connection.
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
    // lastIndex may name a different node on the same connection, so the connections are compared
    // and not the indexes.
    if (boundEntry(client, client->lastIndex) && boundEntry(client, client->lastIndex)->connection == c) {
        client->lastIndex = -1;
    }
    // The connection moves to a list of its own for the opening, so that zkNetMultiOpen is handed
    // this one and not the client's others.
    linkRemove(&c->link);
    zkLink single;
    linkInit(&single);
    linkPushBack(&single, &c->link);
    struct timespec budget = {client->timeoutSeconds, client->timeoutNanoseconds};
    const int r = zkNetMultiOpen(&single, &budget);
    // single lives on the stack, so the link must leave it before the return. Back in the client's
    // list, the connection is found again by destroyAll, also when other nodes keep it after a
    // failure.
    linkRemove(&c->link);
    linkPushFront(&client->connections, &c->link);
    if (r < 0) {
        unbindEntry(client, e);
        return r;
    }
    return 0;
}

// Reports one node whose connection has a non-zero status and moves it to the back, so repeated
// calls rotate through such nodes. With the list 2, 1, 0 and 2 and 0 failed, the calls give 2, 0,
// 2. The status is not cleared, so a loop waiting for 0 would not end while a failed node remains
// bound.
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
    // Tested first, so a mix with a flag that can be changed later is still refused. These two
    // shape how zkClientInit builds the connections and have no effect afterwards.
    if (flags & (ZK_FLAG_NO_CONNECT | ZK_FLAG_UNSHARED)) {
        return ZK_ERR_INIT_ONLY;
    }
    if (flags & (ZK_FLAG_OPS_OFF | ZK_FLAG_SKIP_MISMATCH)) {
        return 0;
    }
    // A flags value of 0 also ends here.
    return ZK_ERR_INVALID_CALL;
}

int zkClientEnableFlags(zkClient* client, int flags)
{
    // The check covers the null client too, so client is valid wherever r is 0.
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

// A null client gives 0, the same as a client with no flags set.
int zkClientGetFlags(zkClient* client) { return client ? client->flags : 0; }

int zkClientSetTimeout(zkClient* client, const struct timespec* t)
{
    if (!client) {
        return ZK_ERR_BAD_HANDLE;
    }
    // Both parts are stored as int, hence the upper bounds. Zero is accepted, and a refused value
    // leaves the old time-out in place.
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

// Here -1 has two meanings: the index is not bound, or its connection is new or reopened and has
// received no frame yet.
int zkClientGetRecvSeq(zkClient* client, int index)
{
    zkNodeEntry* e = boundEntry(client, index);
    return e ? e->connection->recvSeq : -1;
}

} // extern "C"
