#pragma once

// The two message tables behind the lookups of zkErrorCodesMapping.h. They
// stay inside the library (hidden like everything not marked for export):
// a host's own global of the same name can neither replace them nor change
// a message the library gives.

#ifdef __cplusplus
extern "C" {
#endif

// The text of the closing row of both tables, given for a code no table
// knows.
#define ZK_UNDEFINED_ERROR_TEXT "(undefined error)"

// One row of a message table: a 32-bit code and its printf-style text.
typedef struct zkErrorMessage {
    int code;
    const char* text;
} zkErrorMessage;

// Library, framework and card firmware codes (519 rows, then the terminator).
extern const zkErrorMessage errorMessageTable[];
// Class-level driver texts and the success text (81 rows, then the terminator).
extern const zkErrorMessage clientVisibleErrorMessageTable[];

#ifdef __cplusplus
}
#endif
