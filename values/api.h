#pragma once

// The library is built with hidden symbols: only what a host may call is
// exported. Mark a host-facing class or function with TAMBER_API; classes a
// host catches or whose type information crosses the library boundary need
// it too, so that `catch` and dynamic_cast work in the host.
#if defined(__GNUC__)
#define TAMBER_API __attribute__((visibility("default")))
#else
#define TAMBER_API
#endif
