/*
 * Makes the concrete driver behind the host's interface; the caller owns it.
 */
#include "driver/libTamber.h"

#include "driver/impTamber.h"

LibTamber* LibTamber::Create()
{
    return new ImpTamber();
}
