#pragma once

#include <string>

#include "values/api.h"
#include "values/pilk.h"

// A value of the requested type read from its text:
//  - integer: a decimal 32-bit int as a stream reads it (leading blanks
//    skipped, reading stops at the first character that cannot continue
//    the number; no number gives 0, a number past the range the nearest
//    limit);
//  - boolean: a text of one digit is false for "0" and true for "1" to
//    "9"; any other text is false when it starts with 'f' or 'F' and true
//    otherwise (so "00", "no" and "" are true);
//  - real: a double as a stream reads it (no number gives 0);
//  - array: the text cut at every ',' (nothing trimmed, empty pieces kept),
//    one string element per piece;
//  - any other type: the whole text as a string.
TAMBER_API pilk::Object pilkFromStr(std::string text, pilk::objectType_t type);
