#pragma once

// Socket layer of the ZKP client library: connects, bounded reads, the wait
// for the first readable connection and the flush of all send buffers.
// Waits use poll(), so descriptors of any number work. A time budget is
// counted down in place by the time that really passed (a null budget means
// no limit); a budget is used up when both fields are at or below zero.

#include <time.h>

#include "connections/zkp/client.h"

#ifdef __cplusplus
extern "C" {
#endif
// Exported under their plain names: the library's C interface.
#pragma GCC visibility push(default)

int zkNetGetLastError(void);
int zkNetRemapError(int error);
int zkNetClose(zkConnection* c);
int zkNetOpen(zkConnection* c);
// Opens every connection of the list (a list of zkConnection links) and waits
// for the pending connects within the budget; a connect still pending when the
// budget runs out gets status 0xBAAD0010.
int zkNetMultiOpen(zkLink* list, struct timespec* budget);
int zkNetRecvTimeout(zkConnection* c, void* buffer, int length, struct timespec* budget);
zkConnection* zkNetSelectRecvTimeout(zkLink* list, struct timespec* budget);
zkConnection* zkNetSelectRecvFinish(zkLink* list, zkConnection* c);
// Sends what the socket takes now: the count sent (short when the socket is
// full; the caller waits for room within its own budget), or 0xBAAD0011.
int zkNetSend(zkConnection* c, const void* data, int length);
// Sends c's buffer once: 0 when all went out, 0xBAAD0016 after a failed send,
// a positive value when the socket takes no more for now, or a negative code.
int zkNetMultiSendTimeoutFinish(zkLink* list, zkConnection* c);
// Flushes every connection's buffer within the budget. A connection found
// lost has its buffered bytes dropped, the others are still flushed, and the
// result is 0xBAAD0011.
int zkNetMultiSendTimeout(zkLink* list, struct timespec* budget);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
