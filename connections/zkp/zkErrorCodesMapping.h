#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// Exported under their plain names: the library's C interface.
#pragma GCC visibility push(default)

// One row of a message table: a 32-bit code and its printf-style text.
typedef struct zkErrorMessage {
    int code;
    const char* text;
} zkErrorMessage;

// Library, framework and card firmware codes (519 rows, then the terminator).
extern const zkErrorMessage errorMessageTable[];
// Class-level driver texts and the success text (81 rows, then the terminator).
extern const zkErrorMessage clientVisibleErrorMessageTable[];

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
