// Payload holders of pilk values: where the string, element queue and member
// map of a value live. Internal to the values component (the value type and
// its codec share it); never installed.
//
// Every string, element queue and member map of a value sits in a holder of
// fixed size. Freed holders are kept in a small per-thread cache and handed
// out again: decoding a reply and dropping it again is the common pattern,
// and the general allocator is slow for many small blocks freed together.
// Element queues are kept whole when they are small and empty, with the
// index and the one block of elements that an empty std::deque holds, so
// that a short array costs no allocation at all once a thread has made and
// dropped one. Blocks carry no owner, so a value built on one thread may be
// released on another. Under the address sanitizer the cache is off, so that
// every holder is a fresh allocation and stale uses are caught.
#ifndef TAMBER_VALUES_PILK_HOLDERS_H
#define TAMBER_VALUES_PILK_HOLDERS_H

#include <cstddef>
#include <cstring>
#include <new>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "values/pilk.h"

#if defined(__SANITIZE_ADDRESS__)
#define PILK_HOLDER_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PILK_HOLDER_CACHE 0
#endif
#endif
#ifndef PILK_HOLDER_CACHE
#define PILK_HOLDER_CACHE 1
#endif

namespace pilk {
namespace holders {

enum Kind : unsigned { stringHolder = 0, elementsHolder = 1, membersHolder = 2, kinds = 3 };

// Whether an element queue is small enough to be kept whole once emptied:
// its index of blocks is still the one a fresh std::deque starts with (a
// queue that once grew long keeps its long index when it shrinks, and that
// must not stay behind in a cache). Only the standard library the project
// builds with lets us see the index size; elsewhere nothing is kept.
#if defined(__GLIBCXX__)
// libstdc++ lays a deque out as the pointer to its index, the index size,
// then its first and last iterators; that layout is part of its ABI.
static_assert(sizeof(Object::elements_t) == 10 * sizeof(void*), "unexpected std::deque layout");
inline bool keepable(Object::elements_t const& q) {
    unsigned char const* raw = reinterpret_cast<unsigned char const*>(&q);
    Object** index;
    std::size_t size;
    std::memcpy(&index, raw, sizeof index);
    std::memcpy(&size, raw + sizeof index, sizeof size);
    // The first block's slot in the index must lie inside it, or the layout
    // is not what we think and nothing is kept.
    Object** first = q.begin()._M_node;
    return size <= 8 && index != nullptr && first >= index && first < index + size;
}
#else
inline bool keepable(Object::elements_t const&) { return false; }
#endif

#if PILK_HOLDER_CACHE

// Cached blocks per kind and thread; beyond that freed holders go back to
// the allocator. Strings are by far the most numerous holders. Kept element
// queues also hold their index and one block of elements (about 650 bytes
// each), so fewer of them are kept; their list lives in every thread's
// storage, so it stays short.
constexpr unsigned kCacheLimit[kinds] = {16384, 1024, 1024};
constexpr unsigned kKeptQueueLimit = 64;

// Member map nodes of released objects, taken out of their maps with their
// name's storage and an undefined value, for the members of objects decoded
// later. Made on a thread's first use, so that threads that never release
// an object carry no more than a pointer.
constexpr unsigned kNodeLimit = 256;
using MemberNode = Object::members_t::node_type;
struct NodePool {
    MemberNode node[kNodeLimit];
    unsigned count = 0;
};

// Trivial and constant-initialised, so it needs no construction, costs no
// initialisation check on access and stays usable until the thread is gone,
// also while other thread-local objects are being destroyed. Freed blocks
// of each kind are a stack of pointers that grows with use up to the
// kind's limit: taking and giving back read and write only that array,
// never the blocks, so a run of them is no chain of loads from scattered
// memory.
struct Cache {
    void** slots[kinds];
    unsigned count[kinds];
    unsigned capacity[kinds];
    Object::elements_t* kept[kKeptQueueLimit];  // empty element queues, whole
    unsigned keptCount;
    NodePool* nodes;
    bool armed;   // the drain is registered for this thread
    bool closed;  // the thread is ending: freed holders are not kept
};

inline thread_local Cache cache;

// Registers the drain that returns this thread's cached blocks to the
// allocator when the thread ends.
void armDrain() noexcept;

// Makes room for more blocks of a kind (never past its limit); false when
// there is no memory for it.
bool growSlots(Kind kind) noexcept;

inline void* take(Kind kind, std::size_t size) {
    Cache& c = cache;
    if (c.count[kind] > 0)
        return c.slots[kind][--c.count[kind]];
    return ::operator new(size);
}

inline void give(Kind kind, void* block) noexcept {
    Cache& c = cache;
    if (c.count[kind] >= kCacheLimit[kind] || c.closed) {
        ::operator delete(block);
        return;
    }
    if (c.count[kind] == c.capacity[kind] && !growSlots(kind)) {
        ::operator delete(block);
        return;
    }
    c.slots[kind][c.count[kind]++] = block;
}

#else

inline void* take(Kind, std::size_t size) { return ::operator new(size); }
inline void give(Kind, void* block) noexcept { ::operator delete(block); }

#endif

// Builds a T in a holder block; the block goes back if construction throws.
template <typename T, typename... Args>
T* make(Kind kind, Args&&... args) {
    void* block = take(kind, sizeof(T));
    try {
        return new (block) T(std::forward<Args>(args)...);
    } catch (...) {
        give(kind, block);
        throw;
    }
}

template <typename T>
void drop(Kind kind, T* holder) noexcept {
    holder->~T();
    give(kind, holder);
}

// Flattened: the string's own construction is inlined too, which the
// compiler does not do by itself where this is used. The size is hidden
// from the optimiser: where it knows the size is at most a chunk it copies
// the bytes with a string instruction, which is slow for the few bytes of a
// short string; the C library's copy is not.
__attribute__((flatten)) inline std::string* makeString(char const* data, std::size_t size) {
    asm("" : "+r"(size));
    return make<std::string>(stringHolder, data, size);
}

inline void dropString(std::string* s) noexcept { drop(stringHolder, s); }

// An empty element queue: a kept one when the thread has one.
inline Object::elements_t* makeEmptyElements() {
#if PILK_HOLDER_CACHE
    Cache& c = cache;
    if (c.keptCount > 0)
        return c.kept[--c.keptCount];
#endif
    return make<Object::elements_t>(elementsHolder);
}

// Releases an element queue whose elements own nothing any more (their
// strings and containers were released or detached before).
inline void dropElements(Object::elements_t* e) noexcept {
#if PILK_HOLDER_CACHE
    Cache& c = cache;
    if (c.keptCount < kKeptQueueLimit && !c.closed && keepable(*e)) {
        if (!c.armed)
            armDrain();
        e->clear();  // keeps the index and one block of elements
        c.kept[c.keptCount++] = e;
        return;
    }
#endif
    drop(elementsHolder, e);
}

inline Object::members_t* makeMembers() { return make<Object::members_t>(membersHolder); }

#if PILK_HOLDER_CACHE

// Takes the nodes of a member map that is being released, as long as the
// pool has room; a member whose value still holds a string or container
// (which release() detaches first) is left to the map.
inline void keepNodes(Object::members_t& m) noexcept {
    Cache& c = cache;
    if (c.closed)
        return;
    if (!c.nodes) {
        c.nodes = new (std::nothrow) NodePool;
        if (!c.nodes)
            return;
        if (!c.armed)
            armDrain();
    }
    NodePool& pool = *c.nodes;
    while (pool.count < kNodeLimit && !m.empty()) {
        auto last = std::prev(m.end());
        Object& value = last->second;
        objectType_t t = value.type();
        if (t == stringType || t == arrayType || t == objectType)
            break;
        if (t != undefinedType)
            value.clear();  // a plain number or boolean owns nothing
        pool.node[pool.count++] = m.extract(last);
    }
}

// Adds a member of the given name with an undefined value at the end of
// the map (where names arriving in order belong), on a pooled node when
// there is one; an existing member of that name is reused.
inline Object::iterator addMember(Object::members_t& m, char const* name, std::size_t size) {
    Cache& c = cache;
    if (c.nodes && c.nodes->count > 0) {
        MemberNode node = std::move(c.nodes->node[--c.nodes->count]);
        node.key().assign(name, size);
        Object::iterator it = m.insert(m.end(), std::move(node));
        if (node)  // the name was there already: the node goes back
            c.nodes->node[c.nodes->count++] = std::move(node);
        return it;
    }
    return m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(name, size),
                          std::forward_as_tuple());
}

#else

inline void keepNodes(Object::members_t&) noexcept {}

inline Object::iterator addMember(Object::members_t& m, char const* name, std::size_t size) {
    return m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(name, size),
                          std::forward_as_tuple());
}

#endif

inline void dropMembers(Object::members_t* m) noexcept {
    keepNodes(*m);
    drop(membersHolder, m);
}

}  // namespace holders
}  // namespace pilk

#endif  // TAMBER_VALUES_PILK_HOLDERS_H
