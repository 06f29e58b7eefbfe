#pragma once

// What the C library's allocator holds for the program, for tests of what a
// thread keeps of the values it released. Large blocks the allocator maps
// on their own count too: a kept cache may hold some.

#include <memory>  // and with it the C library's version macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace heapBytes {

// Bytes the allocator has handed out and not had back, over all threads; -1
// where the allocator does not say.
inline long long inUse() {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 33)
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
#endif
    return -1;
}

// Whether inUse follows what this program allocates (sanitizers bring
// allocators of their own).
inline bool reported() {
    static char* volatile seen;
    const long long before = inUse();
    std::unique_ptr<char[]> block(new char[1 << 20]);
    seen = block.get();
    return before >= 0 && seen != nullptr && inUse() - before >= (1 << 20);
}

}  // namespace heapBytes
