#pragma once

// ZKP operations: a request of an operation header frame and a payload frame,
// and the checked reply (sequence, opcode, node) with its unpacked payload.

#include "connections/zkp/client.h"

#ifdef __cplusplus
extern "C" {
#endif
// Exported under their plain names: the library's C interface.
#pragma GCC visibility push(default)

int zkOpStartSend(zkClient* client, int index, int opcode);
int zkOpSend(zkClient* client, int index, int opcode, const char* format, ...);
int zkOpStartRecv(zkClient* client, int* index, unsigned short* flags, int expectedOpcode);
int zkOpRecv(zkClient* client, int* index, int expectedOpcode, const char* format, ...);
void zkFree(void* pointer);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
