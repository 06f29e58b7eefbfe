#pragma once

// The ZKP client library: a procedural layer of plain records and free
// functions. Every function that can fail returns a negative 0xBAAD00xx code
// (texts in zkErrorCodesMapping.h), 0 or a count on success, and never throws.
// A client and everything under it belong to one thread at a time.

#include <stdarg.h>
#include <time.h>

#include "connections/zkp/node.h"

#ifdef __cplusplus
extern "C" {
#endif
// Exported under their plain names: the library's C interface.
#pragma GCC visibility push(default)

// Library codes, as the signed values the functions return.
#define ZK_CODE(x) ((int)(0xBAAD0000u | (x)))
enum {
    ZK_ERR_NO_MEMORY = ZK_CODE(0x0002),
    ZK_ERR_INCONSISTENT = ZK_CODE(0x0003),
    ZK_ERR_NET_UNKNOWN = ZK_CODE(0x0004),
    ZK_ERR_NOT_INITIALIZED = ZK_CODE(0x0005),
    ZK_ERR_TCP_UNSUPPORTED = ZK_CODE(0x0007),
    ZK_ERR_ADDR_IN_USE = ZK_CODE(0x0008),
    ZK_ERR_ADDR_UNAVAILABLE = ZK_CODE(0x0009),
    ZK_ERR_NO_RESOURCES = ZK_CODE(0x000A),
    ZK_ERR_NET_DOWN = ZK_CODE(0x000B),
    ZK_ERR_NET_UNREACHABLE = ZK_CODE(0x000C),
    ZK_ERR_HOST_UNREACHABLE = ZK_CODE(0x000D),
    ZK_ERR_IS_CONNECTED = ZK_CODE(0x000E),
    ZK_ERR_REFUSED = ZK_CODE(0x000F),
    ZK_ERR_CONNECT_TIMEOUT = ZK_CODE(0x0010),
    ZK_ERR_LOST = ZK_CODE(0x0011),
    ZK_ERR_WOULD_BLOCK = ZK_CODE(0x0012),
    ZK_ERR_ALREADY = ZK_CODE(0x0013),
    ZK_ERR_INVALID_CALL = ZK_CODE(0x0014),
    ZK_ERR_NOT_SENT = ZK_CODE(0x0015),
    ZK_ERR_PARTLY_SENT = ZK_CODE(0x0016),
    ZK_ERR_PARTIAL_READ = ZK_CODE(0x0017),
    ZK_ERR_NOTHING_TO_DO = ZK_CODE(0x0019),
    ZK_ERR_TIMEOUT = ZK_CODE(0x001A),
    ZK_ERR_CHECK_NODES = ZK_CODE(0x001B),
    ZK_ERR_DUPLICATE = ZK_CODE(0x001C),
    ZK_ERR_BAD_HANDLE = ZK_CODE(0x001D),
    ZK_ERR_BAD_INDEX = ZK_CODE(0x001E),
    ZK_ERR_BAD_ADDRESS = ZK_CODE(0x001F),
    ZK_ERR_BAD_SOCKET = ZK_CODE(0x0020),
    ZK_ERR_BAD_BUFFER = ZK_CODE(0x0021),
    ZK_ERR_DECODE = ZK_CODE(0x0022),
    ZK_ERR_SIZE = ZK_CODE(0x0023),
    ZK_ERR_FORMAT = ZK_CODE(0x0024),
    ZK_ERR_SEQUENCE = ZK_CODE(0x0025),
    ZK_ERR_MISMATCH = ZK_CODE(0x0026),
    ZK_ERR_INIT_ONLY = ZK_CODE(0x0027),
    ZK_ERR_BAD_TIME = ZK_CODE(0x002A),
    ZK_ERR_ARRAY_TOO_LONG = ZK_CODE(0x002B),
    ZK_ERR_ITEM_COUNT = ZK_CODE(0x002C),
};

// Client flags.
enum {
    ZK_FLAG_NO_CONNECT = 0x01,
    ZK_FLAG_UNSHARED = 0x02,
    ZK_FLAG_OPS_OFF = 0x10,
    ZK_FLAG_SKIP_MISMATCH = 0x20,
};

enum { ZK_BUFFER_SIZE = 4096 };

struct zkUnitTable;

// One TCP connection, shared by every node of the same endpoint.
typedef struct zkConnection {
    char address[ZK_ADDRESS_SIZE];
    int port;
    int socket; // -1 while closed
    unsigned char sendBuffer[ZK_BUFFER_SIZE];
    int sendLength;
    int sendCapacity;
    unsigned char recvBuffer[ZK_BUFFER_SIZE];
    int recvPosition;
    int recvAvailable;
    int recvCapacity;
    int sendSeq; // frames queued so far
    int recvSeq; // frame headers read so far, minus one
    int pickCounter;
    int remaining; // unread payload bytes of the frame being read
    int status;
    struct zkUnitTable* unitTable;
    zkLink link;
    unsigned flushCount; // bumped whenever buffered bytes reach the socket
    // The receive time-out (SO_RCVTIMEO) last set on the socket, in
    // nanoseconds; 0 while none is set.
    long long recvTimeoutNs;
} zkConnection;

typedef struct zkNodeEntry {
    zkConnection* connection;
    unsigned char unit;
    int index;
    zkLink link;
} zkNodeEntry;

typedef struct zkUnitTable {
    zkNodeEntry** entries;
    int length;
    zkConnection* connection;
    zkLink link;
} zkUnitTable;

typedef struct zkClient {
    int flags;
    zkLink entries;
    zkNodeEntry** nodeTable;
    int nodeCount;
    int sendPending;
    int lastIndex;
    int timeoutSeconds;
    int timeoutNanoseconds;
    zkLink connections;
    zkLink unitTables;
    // While an operation's receive runs, every wait inside it shares one
    // deadline, so that the whole receive ends within the client's time-out.
    int hasDeadline;
    struct timespec deadline; // CLOCK_MONOTONIC
    zkConnection* current;    // the connection the last receive worked on
    // Items of the last unpack that the payload frame ended before they were
    // filled: such a reply still counts every item of its format, so only
    // this tells a short reply from a whole one.
    int shortItems;
    // Set when a frame of the last operation reply came from a unit that no
    // node of its connection has. Such a reply still stands for the node the
    // caller named, so only this tells that it cannot be that node's answer.
    int unknownUnit;
} zkClient;

// Format reader callback: (count, size, mode, data, context).
typedef int (*zkParsefCallback)(int count, int size, int mode, void* data, void* context);

// Context of the packing and unpacking callbacks.
typedef struct zkParsefContext {
    zkClient* client;
    zkConnection* connection;
} zkParsefContext;

// Client life.
int zkClientInit(zkClient** out, int flags, zkList* nodes, zkList* ok, zkList* failed);
int zkClientDestroy(zkClient* client);
int zkClientDestroyIndex(zkClient* client, int index);
int zkClientReconnectIndex(zkClient* client, int index);
int zkClientGetNextError(zkClient* client, int* index);

// Flags and time-out. A new client waits this long for a reply.
enum { ZK_DEFAULT_TIMEOUT_SECONDS = 25 };
int zkClientCheckFlags(zkClient* client, int flags);
int zkClientEnableFlags(zkClient* client, int flags);
int zkClientDisableFlags(zkClient* client, int flags);
int zkClientGetFlags(zkClient* client);
int zkClientSetTimeout(zkClient* client, const struct timespec* t);
int zkClientGetTimeout(zkClient* client, struct timespec* t);

// Counters.
int zkClientGetSendSeq(zkClient* client, int index);
int zkClientGetRecvSeq(zkClient* client, int index);

// Sending.
int zkClientSend(zkClient* client);
void zkClientClearSend(zkClient* client);
int zkClientAddHeader(zkClient* client, int index, int length);
int zkClientAddData(zkClient* client, zkConnection* connection, const void* source, int count, int size, int mode);
int zkClientAdd(zkClient* client, int index, const void* data, int length);
int zkClientAddDataWrapper(zkClient* client, int index, const void* source, int count, int size, int mode);
int zkClientParsef(const char* format, va_list* args, zkParsefCallback callback, void* context);
int zkClientParsefSize(int count, int size, int mode, void* data, void* total);
int zkClientParsefAdd(int count, int size, int mode, void* data, void* context);
int zkClientStartVprintf(zkClient* client, int index, const char* format, va_list args);
int zkClientVprintf(zkClient* client, int index, const char* format, va_list args);
int zkClientPrintf(zkClient* client, int index, const char* format, ...);

// Receiving.
int zkClientRecvHeader(zkClient* client, zkConnection* connection, int* index);
int zkClientStartVscanf(zkClient* client, int* index);
int zkClientVscanf(zkClient* client, int* index, const char* format, va_list args);
int zkClientScanf(zkClient* client, int* index, const char* format, ...);
int zkClientRecvData(zkClient* client, zkConnection* connection, void* target, int count, int size, int mode);
int zkClientRecv(zkClient* client, int* index, void* buffer, int length);
void zkClientClearRecv(zkClient* client);
int zkClientParsefRecv(int count, int size, int mode, void* data, void* context);
int zkClientRecvDataWrapper(zkClient* client, int index, void* target, int count, int size, int mode);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
