// Payload holders of pilk values: where the string, element queue and member
// map of a value live. Internal to the values component (the value type and
// its codec share it); never installed.
//
// Every string, element queue and member map of a value sits in a holder of
// fixed size. Freed holders are kept in a small per-thread cache and handed
// out again: decoding a reply and dropping it again is the common pattern,
// and the general allocator is slow for many small blocks freed together.
// String holders, by far the most numerous, are carved from 4 kB slabs side
// by side rather than allocated one by one: the strings of a decoded array
// then lie densely in memory, in the order they were made, which halves the
// memory a long array of short strings touches (the general allocator adds
// a header and rounds each block up).
// Element queues that only ever held a few elements are kept whole once
// emptied, with whatever index and block of elements the queue keeps when
// cleared, so that a short array costs no allocation at all once a thread has
// made and dropped one. One longer queue is kept whole, elements and all,
// for the next long array of strings, whose elements then go into its
// blocks in place. Small member maps are kept whole too, names and nodes
// and all, every value undefined: an object of the same names read later
// takes one and confirms its members in place, without a tree insert or a
// copy of a name (see Deserialize::insertMember), which is what replies of
// one shape, the usual traffic, need. Blocks carry no owner, so a value built
// on one thread may be released on another. Under the address sanitizer the
// cache is off, so that every holder is a fresh allocation and stale uses are
// caught.
#ifndef TAMBER_VALUES_PILK_HOLDERS_H
#define TAMBER_VALUES_PILK_HOLDERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// storedString: a string holder kept with its string still in it, and
// with the storage of the characters that did not fit in the string itself.
enum Kind : unsigned { stringHolder = 0, elementsHolder = 1, membersHolder = 2, storedString = 3, kinds = 4 };

// An element queue is kept whole once emptied only when it never held more
// than this many elements: a queue keeps some of the room it once had when
// it shrinks or is cleared (with libstdc++ its index of blocks never
// shrinks), so a queue that held many elements must not stay behind in a
// cache. Elements are only ever added to a queue, except where a value's
// length is cut, which marks the queue cut first (whatever else comes to
// take elements out of a queue must do the same), so a queue that was never
// cut held at most what it holds when it is released.
constexpr std::size_t kKeptQueueElements = 64;

// An element queue's holder block starts with a header that says whether
// the queue was ever cut; the queue itself follows.
struct QueueHeader {
    bool cut;
};
constexpr std::size_t kQueueOffset = (sizeof(QueueHeader) + alignof(Object::elements_t) - 1) /
                                     alignof(Object::elements_t) * alignof(Object::elements_t);

inline QueueHeader& headerOf(Object::elements_t* q) noexcept {
    return *std::launder(reinterpret_cast<QueueHeader*>(reinterpret_cast<char*>(q) - kQueueOffset));
}

// To be called before a queue loses elements (its value's length is cut).
inline void queueCut(Object::elements_t& q) noexcept { headerOf(&q).cut = true; }

inline bool keepable(Object::elements_t* q, std::size_t size) noexcept {
    return size <= kKeptQueueElements && !headerOf(q).cut;
}

// What a string holds in itself. A constant where it is known, so that the
// checks against it on every string fold into the string's own test of
// where its characters are.
#if defined(__GLIBCXX__) && defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
constexpr std::size_t kLocalCapacity = 15 / sizeof(char);
#else
inline const std::size_t kLocalCapacity = std::string().capacity();
#endif

#if PILK_HOLDER_CACHE

// What one thread's cache may keep, at most. Strings are by far the most
// numerous holders. A kept element queue also holds what an emptied queue
// keeps of its own (with libstdc++ its 8-slot index and one 512-byte block
// of elements: about 690 bytes with its holder), so fewer of them are kept;
// their list lives in every thread's storage, so it stays short.
//
// Worst case per thread, with libstdc++ on a 64-bit target (kB of 1024
// bytes; block sizes as glibc's allocator rounds them, requested sizes in
// brackets):
//   16384 string holders      512 kB in slabs   + their list 128 kB
//    1024 element queues       96 kB  (88 kB)   + their list   8 kB
//    1024 member maps          64 kB  (48 kB)   + their list   8 kB
//    1024 strings' storage     80 kB  (64 kB)   + their list   8 kB
//      64 kept element queues  43 kB  (41 kB)
//     256 member nodes         28 kB  (26 kB)   with their pool
//      16 member maps kept whole, 512 nodes in all
//                              49 kB  (45 kB)
//       1 long element queue kept whole, 16384 elements
//                             400 kB (393 kB)   + the slabs of its strings
// about 1.4 MB in all, beside the slabs. A slab goes back only when all its
// holders have, so string holders kept by a cache, or by values that live
// on, keep theirs. The two lists of kept string holders pin at most
// kSlabRunLimit slabs (1 MB) between them: a holder that would start a new
// run of holders of one slab at the end of its list, beyond that many runs,
// goes back to its slab instead. Holders released in about the order they
// were made (an array's strings) lie in long runs, so the limit only bites
// when holders come back scattered over many slabs, each of which a kept
// holder alone would pin. A holder is kept without what its payload owned,
// but for the storage of short strings: longer strings' characters and a
// queue's or map's contents go back to the allocator when it is released, a
// kept queue never held more than kKeptQueueElements elements, and a kept
// node's name keeps no storage of its own. Everything goes back when the
// thread ends.
constexpr unsigned kCacheLimit[kinds] = {16384, 1024, 1024, 1024};
// Member maps of released objects kept whole, nodes and names and all, for
// objects of the same names decoded later (replies of one shape are the
// usual traffic): at most this many maps of at most this many members, all
// of whose names are held in their strings themselves.
constexpr unsigned kKeptMapLimit = 16;
constexpr std::size_t kKeptMapMembers = 32;
constexpr unsigned kSlabRunLimit = 256;

// Strings longer than a string holds in itself are kept whole with their
// storage when it is small (at most this many characters), so that the next
// string of about that length costs no allocation either.
constexpr std::size_t kStoredCapacity = 63;
constexpr unsigned kKeptQueueLimit = 64;

// One longer element queue is kept whole, elements and all, for the next
// long array of strings decoded: its blocks of elements are filled again in
// place instead of being freed and allocated one by one, and its elements
// are not destroyed and made again. Its short strings stay in their
// elements, holders and all, and take the next strings read into them in
// place: no holder goes to the cache's list and comes back. Its elements own
// nothing else (the rest are undefined or plain numbers) and are never seen
// by a caller: the decoder overwrites them from the front and cuts off what
// it did not overwrite before it returns (see Deserialize::loadTaggedArray).
// At most this many elements, so with libstdc++ about 400 kB with its index
// of blocks; a queue that was ever cut is not kept, as its index may be far
// larger. The strings left in place pin at most kKeptQueueSlabRuns slabs
// (1 MB): a string that would start one more run of strings of one slab is
// released as usual instead.
constexpr std::size_t kLongQueueElements = 16384;
constexpr unsigned kKeptQueueSlabRuns = 256;

// String holder slabs. A slab is kSlabBytes long and aligned to its length,
// so a holder finds its slab by its address. It starts with a header that
// counts the references to the slab: one for each holder carved from it and
// not given back to it (a holder in a value or in any thread's cache counts),
// plus one for its thread while it still carves from it. Holders not yet
// carved are counted from the start and given back in one step when the
// thread leaves the slab, so carving costs no atomic operation. Whoever
// drops the last reference frees the slab: a holder may be released on
// another thread than the one whose slab it came from, before or after that
// thread ends.
constexpr std::size_t kSlabBytes = 4096;
constexpr std::size_t kStringBlock = sizeof(std::string);
struct alignas(64) SlabHeader {
    std::atomic<unsigned> refs;
};
constexpr std::size_t kSlabFirst = sizeof(SlabHeader);
constexpr unsigned kSlabHolders = static_cast<unsigned>((kSlabBytes - kSlabFirst) / kStringBlock);
static_assert(kStringBlock % alignof(std::string) == 0, "holders stay aligned");

inline SlabHeader* slabOf(void* block) noexcept {
    return reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(block) &
                                         ~static_cast<std::uintptr_t>(kSlabBytes - 1));
}

// Drops count references to a slab; frees it when they were the last.
void dropSlabRefs(SlabHeader* slab, unsigned count) noexcept;

// Gives a string holder back to its slab.
inline void returnToSlab(void* block) noexcept { dropSlabRefs(slabOf(block), 1); }

// Member map nodes of released objects, taken out of their maps with an
// undefined value, for the members of objects decoded later. Made on a
// thread's first use, so that threads that never release an object carry no
// more than a pointer.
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
    Object::elements_t* longQueue;  // a longer queue kept whole, or null
    NodePool* nodes;
    Object::members_t* keptMaps[kKeptMapLimit];  // whole maps, every value undefined
    unsigned keptMapCount;
    unsigned slabRuns;  // runs of string holders of one slab in the two string lists
    char* slabNext;  // the next string holder to carve from this thread's slab
    char* slabEnd;   // the end of that slab (slabNext == slabEnd: none left)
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

// Leaves this thread's slab (if any) and starts a new one; throws the
// standard allocation failure when there is no memory for it.
void newSlab();

// Gives back what the thread still holds of its slab: the holders not yet
// carved and its own reference.
void leaveSlab() noexcept;

inline void* carveString() {
    Cache& c = cache;
    if (c.slabNext == c.slabEnd)
        newSlab();
    void* block = c.slabNext;
    c.slabNext += kStringBlock;
    if (c.closed)
        leaveSlab();  // the thread is ending: nothing would leave the slab later
    return block;
}

inline bool inSlab(Kind kind) noexcept { return kind == stringHolder || kind == storedString; }

// Takes the last kept block of a kind; the cache holds one.
inline void* pop(Kind kind) noexcept {
    Cache& c = cache;
    unsigned n = --c.count[kind];
    void* block = c.slots[kind][n];
    if (inSlab(kind) && (n == 0 || slabOf(c.slots[kind][n - 1]) != slabOf(block)))
        --c.slabRuns;
    return block;
}

// Keeps a freed block for the next take of its kind; false when the cache
// does not keep it (full, closing, no memory for its list, or a string
// holder that would pin one slab too many).
inline bool keep(Kind kind, void* block) noexcept {
    Cache& c = cache;
    unsigned n = c.count[kind];
    if (n >= kCacheLimit[kind] || c.closed)
        return false;
    const bool newRun = inSlab(kind) && (n == 0 || slabOf(c.slots[kind][n - 1]) != slabOf(block));
    if (newRun && c.slabRuns >= kSlabRunLimit)
        return false;
    if (n == c.capacity[kind] && !growSlots(kind))
        return false;
    c.slots[kind][n] = block;
    c.count[kind] = n + 1;
    c.slabRuns += newRun;
    return true;
}

inline void* take(Kind kind, std::size_t size) {
    Cache& c = cache;
    if (c.count[kind] > 0)
        return pop(kind);
    if (kind == stringHolder)
        return carveString();
    return ::operator new(size);
}

// Where a freed holder goes when the cache does not keep it.
inline void discard(Kind kind, void* block) noexcept {
    if (kind == storedString) {
        static_cast<std::string*>(block)->~basic_string();
        returnToSlab(block);
    } else if (kind == stringHolder)
        returnToSlab(block);
    else
        ::operator delete(block);
}

inline void give(Kind kind, void* block) noexcept {
    if (!keep(kind, block))
        discard(kind, block);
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
// A string too long to be held in the string itself takes a kept string
// whose storage is large enough when there is one.
__attribute__((flatten)) inline std::string* makeString(char const* data, std::size_t size) {
    asm("" : "+r"(size));
#if PILK_HOLDER_CACHE
    if (size > kLocalCapacity) {
        Cache& c = cache;
        unsigned n = c.count[storedString];
        if (n > 0) {
            std::string* s = static_cast<std::string*>(c.slots[storedString][n - 1]);
            if (s->capacity() >= size) {
                pop(storedString);
                s->clear();
                s->append(data, size);  // fits: no allocation, nothing thrown
                return s;
            }
        }
    }
#endif
    return make<std::string>(stringHolder, data, size);
}

// A string of at most kShortCopy bytes, from a source that has at least
// kShortCopy bytes readable at data. The bytes are copied kShortCopy at a
// time, a fixed size the compiler copies with two moves, and the length is
// cut afterwards: for the few bytes of a short string that is much cheaper
// than a copy of variable length. Where a string cannot hold kShortCopy
// bytes in itself this is still right, only slower.
constexpr std::size_t kShortCopy = 15;
// A string of `size` (at most kShortCopy) characters made at `where`: a
// fixed-length copy of kShortCopy characters from `data` (which must all be
// readable), then its length cut, which holds no branch on the size.
inline std::string* placeShortString(void* where, char const* data, std::size_t size) {
    std::string* s = new (where) std::string(data, kShortCopy);
    s->erase(size);  // cuts the length only, inline
    return s;
}

inline std::string* makeShortString(char const* data, std::size_t size) {
    void* block = take(stringHolder, sizeof(std::string));
    try {
        return placeShortString(block, data, size);
    } catch (...) {
        give(stringHolder, block);
        throw;
    }
}

inline void dropString(std::string* s) noexcept {
#if PILK_HOLDER_CACHE
    std::size_t capacity = s->capacity();
    if (capacity > kLocalCapacity && capacity <= kStoredCapacity && keep(storedString, s))
        return;
#endif
    drop(stringHolder, s);
}

#if PILK_HOLDER_CACHE

// Gives back the string holders of one container's values as a batch: the
// thread's list of kept string holders is read once before and written back
// once after, instead of for every holder (the values' own stores would
// otherwise make the compiler read the list's state again each time).
// Holders go where dropString would put them; nothing else may use the
// thread's cache between the first give and finish.
class StringReturns {
public:
    StringReturns() noexcept : c(cache) { load(); }

    void give(std::string* s) noexcept {
        if (n < room && s->capacity() <= kLocalCapacity) {
            SlabHeader* slab = slabOf(s);
            const bool newRun = slab != last;
            if (!newRun || runs < kSlabRunLimit) {
                s->~basic_string();
                slots[n++] = s;
                runs += newRun;
                last = slab;
                return;
            }
        }
        finish();
        dropString(s);  // grows the list, or stores or discards the holder
        load();
    }

    void finish() noexcept {
        c.count[stringHolder] = n;
        c.slabRuns = runs;
    }

private:
    void load() noexcept {
        n = c.count[stringHolder];
        runs = c.slabRuns;
        slots = c.slots[stringHolder];
        room = c.closed ? 0 : c.capacity[stringHolder];  // never past the limit
        last = n > 0 ? slabOf(slots[n - 1]) : nullptr;
    }

    Cache& c;
    void** slots;
    unsigned n, room, runs;
    SlabHeader* last;
};

#else

class StringReturns {
public:
    void give(std::string* s) noexcept { dropString(s); }
    void finish() noexcept {}
};

#endif

#if PILK_HOLDER_CACHE

// Whether a released element queue may be kept whole, elements and all: it
// is long (a short one goes to dropElements' list) but not too long, was
// never cut, and the thread keeps none yet.
inline bool longQueueRoom(Object::elements_t* e, std::size_t size) noexcept {
    if (size <= kKeptQueueElements || size > kLongQueueElements || headerOf(e).cut)
        return false;  // decided without a look at the thread's storage
    Cache& c = cache;
    return !c.longQueue && !c.closed;
}

// Keeps a queue longQueueRoom allowed. Its elements own nothing but short
// strings left in them by keepInPlace.
inline void keepLongQueue(Object::elements_t* e) noexcept {
    Cache& c = cache;
    if (!c.armed)
        armDrain();
    c.longQueue = e;
}

// Whether a string of a queue to be kept whole may stay in its element,
// holder and all, for the next string read into that element: it holds its
// characters in itself, and the slabs that the queue's strings kept so far
// pin stay few. last and runs: the slab of the string kept last and the
// runs of one slab kept so far, both starting null and 0.
inline bool keepInPlace(std::string* s, void*& last, unsigned& runs) noexcept {
    if (s->capacity() > kLocalCapacity)
        return false;
    void* slab = slabOf(s);
    if (slab != last) {
        if (runs >= kKeptQueueSlabRuns)
            return false;
        ++runs;
        last = slab;
    }
    return true;
}

// The kept long queue, taken from the cache; null when there is none. Its
// elements are stale: their short strings are to be overwritten in place,
// the rest to be overwritten, or all to be cut off.
inline Object::elements_t* takeLongQueue() noexcept {
    Cache& c = cache;
    Object::elements_t* e = c.longQueue;
    c.longQueue = nullptr;
    return e;
}

#else

inline bool longQueueRoom(Object::elements_t*, std::size_t) noexcept { return false; }
inline void keepLongQueue(Object::elements_t*) noexcept {}
inline bool keepInPlace(std::string*, void*&, unsigned&) noexcept { return false; }
inline Object::elements_t* takeLongQueue() noexcept { return nullptr; }

#endif

// An element queue in a holder of its own, built from args.
template <typename... Args>
Object::elements_t* makeElements(Args&&... args) {
    char* block = static_cast<char*>(take(elementsHolder, kQueueOffset + sizeof(Object::elements_t)));
    new (block) QueueHeader{false};
    try {
        return new (block + kQueueOffset) Object::elements_t(std::forward<Args>(args)...);
    } catch (...) {
        give(elementsHolder, block);
        throw;
    }
}

// An empty element queue: a kept one when the thread has one.
inline Object::elements_t* makeEmptyElements() {
#if PILK_HOLDER_CACHE
    Cache& c = cache;
    if (c.keptCount > 0)
        return c.kept[--c.keptCount];
#endif
    return makeElements();
}

// Releases an element queue whose elements own nothing any more (their
// strings and containers were released or detached before). size: its
// size, where the caller has it.
inline void dropElements(Object::elements_t* e, std::size_t size) noexcept {
#if PILK_HOLDER_CACHE
    Cache& c = cache;
    if (c.keptCount < kKeptQueueLimit && !c.closed && keepable(e, size)) {
        if (!c.armed)
            armDrain();
        e->clear();
        c.kept[c.keptCount++] = e;
        return;
    }
#else
    (void)size;
#endif
    e->~deque();
    give(elementsHolder, &headerOf(e));
}

inline void dropElements(Object::elements_t* e) noexcept { dropElements(e, e->size()); }

// Cuts a queue back to its first `live` elements; those after them own
// nothing but short strings left in place, which go back as they are
// erased.
inline void cutStale(Object::elements_t& e, std::size_t live) noexcept {
    queueCut(e);
    e.erase(e.begin() + static_cast<std::ptrdiff_t>(live), e.end());
}

inline Object::members_t* makeMembers() { return make<Object::members_t>(membersHolder); }

#if PILK_HOLDER_CACHE

// Moves a member whose value owns nothing into the pool (which has room).
// A name too long to be held in its string itself gives its storage back,
// so that a pooled node is never more than the node.
inline void poolNode(NodePool& pool, Object::members_t& m, Object::iterator member) noexcept {
    MemberNode& node = pool.node[pool.count++];
    node = m.extract(member);
    if (node.key().capacity() > kLocalCapacity)
        std::string().swap(node.key());
}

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
        poolNode(pool, m, last);
    }
}

// Adds a member of the given name with an undefined value at the end of
// the map (where names arriving in order belong), on a pooled node when
// there is one; an existing member of that name is reused.
inline Object::iterator addMember(Object::members_t& m, char const* name, std::size_t size) {
    Cache& c = cache;
    if (c.nodes && c.nodes->count > 0) {
        MemberNode node = std::move(c.nodes->node[--c.nodes->count]);
        // Emptied and appended to: assign costs more, as it has to allow
        // for the text lying inside the name itself.
        node.key().clear();
        node.key().append(name, size);
        Object::iterator it = m.insert(m.end(), std::move(node));
        if (node)  // the name was there already: the node goes back
            c.nodes->node[c.nodes->count++] = std::move(node);
        return it;
    }
    return m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(name, size),
                          std::forward_as_tuple());
}

// Whether a name is one a map kept whole may hold: it keeps no storage of
// its own.
inline bool shortName(std::string const& name) noexcept { return name.capacity() <= kLocalCapacity; }

// Keeps a released member map whole when it may: every value undefined
// (whole says so, and that every name is short) and not too many members.
inline bool keepMap(Object::members_t* m, bool whole) noexcept {
    Cache& c = cache;
    if (!whole || m->empty() || m->size() > kKeptMapMembers || c.keptMapCount >= kKeptMapLimit || c.closed)
        return false;
    if (!c.armed)
        armDrain();
    c.keptMaps[c.keptMapCount++] = m;
    return true;
}

// A kept map whose first name is the given one, taken from the cache; null
// when there is none. The most recently kept maps are looked at first.
inline Object::members_t* takeKeptMap(char const* name, std::size_t size) noexcept {
    Cache& c = cache;
    for (unsigned i = c.keptMapCount; i-- > 0;) {
        Object::members_t* m = c.keptMaps[i];
        std::string const& first = m->begin()->first;
        if (first.size() == size && std::memcmp(first.data(), name, size) == 0) {
            for (unsigned k = i + 1; k < c.keptMapCount; ++k)
                c.keptMaps[k - 1] = c.keptMaps[k];
            --c.keptMapCount;
            return m;
        }
    }
    return nullptr;
}

// Removes the members from `from` to the end, whose values are undefined,
// pooling their nodes where there is room.
inline void trimMembers(Object::members_t& m, Object::iterator from) noexcept {
    Cache& c = cache;
    for (bool more = from != m.end(); more;) {
        auto last = std::prev(m.end());
        more = last != from;
        if (c.nodes && c.nodes->count < kNodeLimit && !c.closed) {
            poolNode(*c.nodes, m, last);
        } else {
            m.erase(last);
        }
    }
}

#else

inline void keepNodes(Object::members_t&) noexcept {}

inline Object::iterator addMember(Object::members_t& m, char const* name, std::size_t size) {
    return m.emplace_hint(m.end(), std::piecewise_construct, std::forward_as_tuple(name, size),
                          std::forward_as_tuple());
}

inline bool shortName(std::string const&) noexcept { return false; }
inline bool keepMap(Object::members_t*, bool) noexcept { return false; }
inline Object::members_t* takeKeptMap(char const*, std::size_t) noexcept { return nullptr; }
inline void trimMembers(Object::members_t& m, Object::iterator from) noexcept { m.erase(from, m.end()); }

#endif

// Releases a member map whose values own nothing any more. whole: every
// value is undefined and every name short (see keepMap).
inline void dropMembers(Object::members_t* m, bool whole = false) noexcept {
    if (keepMap(m, whole))
        return;
    keepNodes(*m);
    drop(membersHolder, m);
}

}  // namespace holders
}  // namespace pilk

#endif  // TAMBER_VALUES_PILK_HOLDERS_H
