#pragma once

// Message text of a ZKP library, framework or card firmware code:
// "(undefined error)" for a code no table knows. Never fails, takes no lock.
const char* zkErrorToString(int code);
