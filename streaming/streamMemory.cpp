#include "streaming/streamMemory.h"

namespace streamMemory {

detail::InUse detail::inUse;

void* Pooled::operator new(std::size_t bytes)
{
    void* p = allocate(bytes);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void Pooled::operator delete(void* p, std::size_t bytes) noexcept
{
    release(p, bytes);
}

} // namespace streamMemory
