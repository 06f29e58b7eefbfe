#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// Exported under their plain names: the library's C interface.
#pragma GCC visibility push(default)

// Message text of a ZKP library, framework or card firmware code:
// "(undefined error)" for a code no table knows. Never fails, takes no lock.
const char* zkErrorToString(int code);

// Text from the client-visible table only; "(undefined error)" when absent.
const char* clientVisibleOnlyErrorToString(int code);

// 1 when the code has a row in the client-visible table, else 0.
int isClientVisibleError(int code);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
