/*
 * Gives every code the same fixed text, whatever its value.
 */
#include "connections/zkp/zkErrorCodesMapping.h"

const char* zkErrorToString(int /*code*/)
{
    return "(undefined error)";
}
