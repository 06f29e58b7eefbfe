/*
 * Implements a tagged value that can be undefined, an integer, boolean, real, string, array or
 * object, plus its error types and a plain array wrapper. The tag decides which payload field is
 * live; strings and containers sit behind a pointer which that one value owns, so code that
 * replaces a payload first builds or saves the new one, then releases the old. Writing through an
 * index or a name turns an undefined value into an array or object, while access of the wrong type
 * throws. Released strings and containers go back through the holders functions, and with the
 * holder cache enabled each thread keeps blocks for reuse and hands them back when it ends.
 */
#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "values/pilk_holders.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pilk {

// ---------------------------------------------------------------------------
// Exceptions

namespace {

std::string decimal(unsigned n) { return std::to_string(n); }

}  // namespace

BadAccess::BadAccess(unsigned index)
    : message("invalid array index or size '" + decimal(index) + "'") {}

BadAccess::BadAccess(std::string const& name)
    : message("no member '" + name + "' in object") {}

BadAccess::BadAccess(unsigned index, unsigned length)
    : message("no element '" + decimal(index) + "' in array of length " + decimal(length)) {}

BadAccess::BadAccess(objectType_t actual, objectType_t wanted)
    : message(wrong_type_message(actual, wanted)) {}

BadAccess::~BadAccess() = default;

// The pointer refers to this exception's own message, so it stays valid while the exception object
// lives and must be copied to outlast it.
const char* BadAccess::what() const noexcept { return message.c_str(); }

// Both names come from the static typeName, so a tag outside the known ones reads as undefined.
// Calling length() on a string value gives "cannot use 'string' type as a 'array'".
std::string BadAccess::wrong_type_message(objectType_t actual, objectType_t wanted) {
    return "cannot use '" + Object::typeName(actual) + "' type as a '" +
           Object::typeName(wanted) + "'";
}

// Derives from BadAccess, so a handler for BadAccess also catches failed conversions. Put the
// handler for this type first where the two must be told apart.
BadConversion::BadConversion(objectType_t actual, objectType_t wanted)
    : BadAccess(actual, wanted) {}

BadConversion::~BadConversion() = default;

// ---------------------------------------------------------------------------
// Object: construction, copy, release
//
// Copy, release, comparison and the text form walk the tree with explicit
// work lists instead of recursion, so their stack use does not depend on how
// deeply a value is nested.

namespace {

inline bool isContainer(objectType_t t) { return t == arrayType || t == objectType; }

// A LIFO work list that keeps its first entries on the stack and spills to
// the heap only for wide or deep trees.
template <typename T, std::size_t N>
class WorkList {
public:
    // Once the N local slots are full, later entries go to the spill vector, and pop empties the
    // spill before it touches the slots, so the order stays last in, first out. With N = 16 the
    // 17th entry is the first to need the heap. That push can throw; one made while a local slot
    // is free does not allocate.
    void push(T const& v) {
        if (count < N && spill.empty())
            local[count++] = v;
        else
            spill.push_back(v);
    }
    bool empty() const { return count == 0 && spill.empty(); }
    // The list must not be empty, for pop as well. The reference may dangle after a push, since a
    // growing spill vector moves its entries; copy what you need before pushing.
    T& top() { return spill.empty() ? local[count - 1] : spill.back(); }
    void pop() {
        if (spill.empty())
            --count;
        else
            spill.pop_back();
    }

private:
    T local[N];
    std::size_t count = 0;
    std::vector<T> spill;
};

using holders::dropElements;
using holders::dropMembers;
using holders::dropString;
using holders::makeMembers;

inline std::string* makeString(std::string const& from) {
    return holders::make<std::string>(holders::stringHolder, from);
}

inline Object::elements_t* makeElements(std::size_t count) {
    if (count == 0)
        return holders::makeEmptyElements();
    return holders::makeElements(count);
}

// Owns a fresh member map until a value takes it.
struct FreshMembers {
    // Freed by the destructor unless release() took it, so an exception while the first member is
    // being added does not leak the map.
    Object::members_t* map = makeMembers();
    ~FreshMembers() {
        if (map)
            dropMembers(map);
    }
    Object::members_t* release() noexcept {
        Object::members_t* m = map;
        map = nullptr;
        return m;
    }
};

}  // namespace

#if PILK_HOLDER_CACHE
namespace holders {
namespace {

// Returns the cached blocks to the allocator when the thread ends.
struct Drain {
    // Runs at thread exit, on the cache of the thread that is ending. Counts, capacities and
    // pointers are reset along the way, so the cache is left describing empty arrays and not freed
    // ones.
    ~Drain() {
        Cache& c = cache;
        c.closed = true;
        for (unsigned k = 0; k < kinds; ++k) {
            // The count drops before the slot is read, so the slots are emptied from the top and
            // each block is handed to discard once.
            while (c.count[k] > 0)
                discard(static_cast<Kind>(k), c.slots[k][--c.count[k]]);
            delete[] c.slots[k];
            c.slots[k] = nullptr;
            c.capacity[k] = 0;
        }
        c.slabRuns = 0;
        while (c.keptCount > 0) {
            Object::elements_t* q = c.kept[--c.keptCount];
            // A queue sits inside a larger block that begins with its header, so it is destroyed
            // in place and the memory is freed from the header's address. Deleting q itself would
            // pass an address that was not the one allocated. The kept maps below have no such
            // header and are freed at their own address.
            q->~deque();
            ::operator delete(&headerOf(q));
        }
        if (Object::elements_t* q = takeLongQueue()) {
            q->~deque();  // its strings go back to their slabs
            ::operator delete(&headerOf(q));
        }
        while (c.keptMapCount > 0) {
            Object::members_t* m = c.keptMaps[--c.keptMapCount];
            m->~map();
            ::operator delete(m);
        }
        delete c.nodes;  // its node handles free their nodes
        c.nodes = nullptr;
        // Gives up the slab this thread was still carving. The slab's memory goes when its last
        // reference does, so strings still alive elsewhere keep it in being.
        leaveSlab();
    }
};

}  // namespace

// Doubles the slot array of one kind, starting at 64: 64, 128, 256 and so on, cut to that kind's
// limit. On failure it returns false and leaves the old array in use. At the limit it would swap
// in an array of the same size and still return true, so the caller has to compare the capacity
// with the limit first.
bool growSlots(Kind kind) noexcept {
    Cache& c = cache;
    unsigned grown = c.capacity[kind] == 0 ? 64 : 2 * c.capacity[kind];
    if (grown > kCacheLimit[kind])
        grown = kCacheLimit[kind];
    void** slots = new (std::nothrow) void*[grown];
    if (!slots)
        return false;
    // Registers the clean-up at thread exit before the cache owns the new array; without it the
    // slots would be lost when the thread ends.
    if (!c.armed)
        armDrain();
    // The guard also covers the first growth, when there may be no old array to copy from and
    // memcpy must not be given a null source.
    if (c.count[kind] > 0)
        std::memcpy(slots, c.slots[kind], c.count[kind] * sizeof(void*));
    delete[] c.slots[kind];
    c.slots[kind] = slots;
    c.capacity[kind] = grown;
    return true;
}

// fetch_sub returns the count before the subtraction, so equality means that this call took the
// last references. With 5 held, dropping 3 sees 5 and leaves 2; a later drop of 2 sees 2 and frees
// the slab. The acquire-release order makes what other threads did to their holders before
// dropping them happen before the memory is freed. The aligned delete has to match the aligned new
// in newSlab.
void dropSlabRefs(SlabHeader* slab, unsigned count) noexcept {
    if (slab->refs.fetch_sub(count, std::memory_order_acq_rel) == count) {
        slab->~SlabHeader();
        ::operator delete(static_cast<void*>(slab), std::align_val_t(kSlabBytes));
    }
}

// Stops carving from the current slab and drops the references that no carved holder will return:
// one for each block not yet handed out, plus the thread's own. With 3 blocks uncarved it drops 4,
// leaving one reference for each holder already carved. Does nothing when there is no current
// slab.
void leaveSlab() noexcept {
    Cache& c = cache;
    if (!c.slabEnd)
        return;
    unsigned uncarved = static_cast<unsigned>((c.slabEnd - c.slabNext) / kStringBlock);
    // slabEnd points just past the last block, which need not belong to this slab, so the byte
    // before it is used to find the header.
    SlabHeader* slab = slabOf(c.slabEnd - 1);
    c.slabNext = c.slabEnd = nullptr;
    dropSlabRefs(slab, uncarved + 1);
}

void newSlab() {
    Cache& c = cache;
    // Allocated before the old slab is left: if this throws, the thread still has its previous
    // slab and the counts are untouched.
    void* memory = ::operator new(kSlabBytes, std::align_val_t(kSlabBytes));
    if (!c.armed)
        armDrain();
    leaveSlab();
    // One reference per holder to be carved, and the thread's own.
    new (memory) SlabHeader{{kSlabHolders + 1}};
    // From here on, the distance from slabNext to slabEnd divided by kStringBlock is the number of
    // blocks still to carve; leaveSlab relies on this.
    c.slabNext = static_cast<char*>(memory) + kSlabFirst;
    c.slabEnd = c.slabNext + kSlabHolders * kStringBlock;
}

void armDrain() noexcept {
    // A function-local thread_local is set up when control first reaches it, and that is what
    // registers its destructor for the exit of this thread. Calling again has no further effect.
    static thread_local Drain drain;
    (void)drain;
    cache.armed = true;
}

}  // namespace holders
#endif

std::string* Object::newString(char const* data, std::size_t size) { return holders::makeString(data, size); }

Object::Object(std::string const& value) : tag(undefinedType) {
    payload.string = makeString(value);
    tag = stringType;
}

Object::Object(char const* value) : tag(undefinedType) {
    payload.string = holders::make<std::string>(holders::stringHolder, value);
    tag = stringType;
}

// Deep copy. Scalars and strings are finished at once; a container is put on the work list as a
// pair of target and source, and each round fills one container and queues those nested in it. For
// [1, [2]] the first round writes 1 and queues the inner pair, the second writes 2.
Object::Object(Object const& other) : tag(undefinedType) {
    payload.integer = 0;
    switch (other.tag) {
    case integerType:
    case booleanType:
    case realType:
        tag = other.tag;
        payload = other.payload;
        return;
    case stringType:
        payload.string = makeString(*other.payload.string);
        tag = stringType;
        return;
    case arrayType:
    case objectType:
        break;
    default:
        return;  // undefined, or a tag outside 0..6: copies as undefined
    }

    WorkList<std::pair<Object*, Object const*>, 16> work;
    work.push({this, &other});
    try {
        while (!work.empty()) {
            Object* target = work.top().first;
            Object const* source = work.top().second;
            work.pop();
            if (source->tag == arrayType) {
                elements_t const& from = *source->payload.elements;
                // The queue gets its full size before any element is filled. It is not resized
                // afterwards, so the element addresses put on the work list stay valid. The tag is
                // set after the pointer, here and below, so that release() can clean up a
                // half-built tree.
                target->payload.elements = makeElements(from.size());
                target->tag = arrayType;
                elements_t& to = *target->payload.elements;
                auto out = to.begin();
                for (auto in = from.begin(); in != from.end(); ++in, ++out) {
                    switch (in->tag) {
                    case integerType:
                    case booleanType:
                    case realType:
                        out->tag = in->tag;
                        out->payload = in->payload;
                        break;
                    case stringType:
                        out->payload.string = makeString(*in->payload.string);
                        out->tag = stringType;
                        break;
                    case arrayType:
                    case objectType:
                        work.push({&*out, &*in});
                        break;
                    default:
                        break;
                    }
                }
            } else {
                members_t const& from = *source->payload.members;
                target->payload.members = makeMembers();
                target->tag = objectType;
                members_t& to = *target->payload.members;
                for (auto const& member : from) {
                    // The source is walked in key order, so each name belongs at the end and the
                    // hint saves a search. Map nodes do not move, so pointers to their values may
                    // wait on the work list.
                    auto it = to.emplace_hint(to.end(), member.first, Object());
                    Object const& in = member.second;
                    Object& out = it->second;
                    switch (in.tag) {
                    case integerType:
                    case booleanType:
                    case realType:
                        out.tag = in.tag;
                        out.payload = in.payload;
                        break;
                    case stringType:
                        out.payload.string = makeString(*in.payload.string);
                        out.tag = stringType;
                        break;
                    case arrayType:
                    case objectType:
                        work.push({&out, &in});
                        break;
                    default:
                        break;
                    }
                }
            }
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the part already built has to be
        // released here. Targets still waiting on the list are undefined and own nothing.
        release();
        throw;
    }
}

// The source may be a descendant of this value, as in v = v[0], so each branch takes what it needs
// from the source before the old payload is released. A copy that throws leaves this value as it
// was when the old payload is not a string.
Object& Object::operator=(Object const& other) {
    if (this == &other)
        return *this;
    switch (other.tag) {
    case integerType:
    case booleanType:
    case realType: {
        // Read the source before releasing: it may live inside this value.
        Payload scalar = other.payload;
        objectType_t t = other.tag;
        release();
        tag = t;
        payload = scalar;
        break;
    }
    case stringType:
        // A string held already is assigned in place, keeping its holder. The source cannot lie
        // inside this value here, because a string has no children.
        if (tag == stringType) {
            *payload.string = *other.payload.string;
        } else {
            std::string* copy = makeString(*other.payload.string);
            release();
            tag = stringType;
            payload.string = copy;
        }
        break;
    case arrayType:
    case objectType: {
        Object copy(other);  // complete before the old payload goes
        swapWith(copy);
        break;
    }
    default:
        clear();
        break;
    }
    return *this;
}

// Ownership moves with the bits, so nothing is allocated or released. Neither value may lie inside
// the other: swapping a container with its own element would leave the container reachable only
// from within itself.
void Object::swapWith(Object& other) noexcept {
    std::swap(tag, other.tag);
    std::swap(payload, other.payload);
}

void Object::clear() noexcept { release(); }

// Returns false and keeps the payload when the type is already t. Otherwise the old payload is
// released and the new one is zero, so for a string, array or object the caller must store a
// holder pointer before the value is used.
bool Object::changeType(objectType_t t) noexcept {
    if (tag == t)
        return false;
    release();
    tag = t;
    return true;
}

// The flatten attribute asks the compiler to inline the calls in this body where it can.
__attribute__((flatten)) void Object::release() noexcept {
    // The payload is moved to locals and the value made undefined first, so the value owns nothing
    // while its old contents are taken apart.
    objectType_t t = tag;
    Payload p = payload;
    tag = undefinedType;
    payload.integer = 0;
    if (t == stringType) {
        dropString(p.string);
        return;
    }
    if (!isContainer(t))
        return;

    // Containers nested inside are detached and released one after another
    // from a work list, so no destructor call nests more than one level.
    // Strings inside are released on the way, which leaves the container's
    // own destructor nothing to do per element.
    // An array's elements are destroyed with their queue right after, so a
    // detached element only loses its tag (its destructor reads nothing
    // else); a member's value may stay behind in a pooled node and is left
    // a plain undefined value.
    WorkList<std::pair<objectType_t, Payload>, 16> pending;
    bool leftOwning = false;  // a child still owns its container
    auto detach = [&pending, &leftOwning](Object& child, holders::StringReturns& strings, bool destroyed) noexcept {
        if (child.tag == stringType) {
            std::string* s = child.payload.string;
            child.tag = undefinedType;
            if (!destroyed)
                child.payload.integer = 0;
            strings.give(s);
            return;
        }
        if (!isContainer(child.tag))
            return;
        // The push comes before the tag is cleared. If it throws, the child still owns its
        // container and nothing is lost; clearing first would leak it.
        try {
            pending.push({child.tag, child.payload});
            child.tag = undefinedType;
            child.payload.integer = 0;
        } catch (...) {
            // No room in the work list: the child is released by its
            // container's destructor instead.
            leftOwning = true;
        }
    };
    // Each round empties one container, drops it, then takes the next from the list. For [[1],
    // "s"] the first round queues the inner array, gives back the string and drops the outer
    // queue; the second drops the inner queue, finds the list empty and ends.
    for (;;) {
        holders::StringReturns strings;
        if (t == arrayType) {
            const std::size_t size = p.elements->size();
            if (holders::longQueueRoom(p.elements, size)) {
                // Kept whole for the next long array of strings; its short
                // strings stay in their elements.
                void* lastSlab = nullptr;
                unsigned runs = 0;
                for (Object& child : *p.elements) {
                    // An element whose string is kept in place keeps its string tag, so the kept
                    // queue goes on owning that string. Other strings and nested containers are
                    // detached as usual.
                    if (child.tag == stringType && holders::keepInPlace(child.payload.string, lastSlab, runs))
                        continue;
                    detach(child, strings, true);
                }
                strings.finish();
                if (leftOwning)
                    dropElements(p.elements);  // its destructor releases what is left in it
                else
                    holders::keepLongQueue(p.elements);
            } else {
                for (Object& child : *p.elements)
                    detach(child, strings, true);
                strings.finish();
                dropElements(p.elements, size);
            }
        } else {
            // Scalars are cleared too, and the names looked at, so that the
            // map may be kept whole for an object of the same names.
            bool whole = true;
            for (auto& member : *p.members) {
                Object& value = member.second;
                if (value.tag == integerType || value.tag == booleanType || value.tag == realType) {
                    value.tag = undefinedType;
                    value.payload.integer = 0;
                } else {
                    detach(value, strings, false);
                    // A container that could not be queued still has its tag here, which clears
                    // the flag: a map that still owns live values must not be passed on as
                    // reusable.
                    whole &= value.tag == undefinedType;
                }
                whole &= holders::shortName(member.first);
            }
            strings.finish();
            dropMembers(p.members, whole);
        }
        if (pending.empty())
            break;
        t = pending.top().first;
        p = pending.top().second;
        pending.pop();
    }
}

std::string Object::typeName() const { return typeName(tag); }

std::string Object::typeName(objectType_t type) {
    switch (type) {
    case integerType:
        return "integer";
    case booleanType:
        return "boolean";
    case realType:
        return "real";
    case stringType:
        return "string";
    case arrayType:
        return "array";
    case objectType:
        return "object";
    default:
        return "undefined";
    }
}

// ---------------------------------------------------------------------------
// Object: access

unsigned Object::length() const {
    if (tag != arrayType)
        throw BadAccess(tag, arrayType);
    return static_cast<unsigned>(payload.elements->size());
}

// On an array, cuts from the end or appends default-constructed elements. A value of another type
// is discarded and replaced by an array of n elements, so length(3) on a string loses the string.
void Object::length(unsigned n) {
    if (tag == arrayType) {
        elements_t& e = *payload.elements;
        if (n < e.size())
            holders::queueCut(e);
        e.resize(n);
        return;
    }
    // Built before the release, so a failed allocation leaves the old value in place.
    elements_t* fresh = makeElements(n);
    release();
    tag = arrayType;
    payload.elements = fresh;
}

// Reading does not grow the array: an index at or past the length throws, unlike operator[].
Object const& Object::get(unsigned index) const {
    if (tag != arrayType)
        throw BadAccess(tag, arrayType);
    elements_t const& e = *payload.elements;
    if (index >= e.size())
        throw BadAccess(index, static_cast<unsigned>(e.size()));
    return e[index];
}

Object const& Object::get(std::string const& name) const {
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    auto it = payload.members->find(name);
    if (it == payload.members->end())
        throw BadAccess(name);
    return it->second;
}

Object const& Object::get(char const* name) const { return get(std::string(name)); }

Object& Object::operator[](unsigned index) {
    if (tag != arrayType && tag != undefinedType)
        throw BadAccess(tag, arrayType);
    // Where size_t has 32 bits, index + 1 would wrap to 0 and the element
    // would lie past the end; no container can hold that many anyway.
    if (sizeof(std::size_t) <= sizeof(unsigned) && index == std::numeric_limits<unsigned>::max())
        throw std::length_error("pilk array index too large");
    if (tag == undefinedType) {
        payload.elements = makeElements(0);
        tag = arrayType;
    }
    elements_t& e = *payload.elements;
    // Writing to index 5 of an array of length 2 makes the length 6, with elements 2 to 4
    // default-constructed. Growing a deque at its end keeps references to existing elements valid
    // but invalidates iterators.
    if (index >= e.size())
        e.resize(static_cast<std::size_t>(index) + 1);
    return e[index];
}

// A missing name is added with a default-constructed value, so merely looking one up this way
// changes the object; get() throws instead.
Object& Object::operator[](std::string const& name) {
    if (tag == undefinedType) {
        // The member is created before this value takes the map, so an exception leaves the value
        // undefined. The reference stays good because only the pointer to the map changes hands.
        FreshMembers fresh;
        Object& value = (*fresh.map)[name];
        payload.members = fresh.release();
        tag = objectType;
        return value;
    }
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    return (*payload.members)[name];
}

Object& Object::operator[](char const* name) { return (*this)[std::string(name)]; }

// Does not overwrite: if the name exists, its value is kept and the iterator points at it. Assign
// through operator[] to replace a value.
Object::iterator Object::insert(std::string const& name, Object const& value) {
    if (tag == undefinedType) {
        FreshMembers fresh;
        iterator it = fresh.map->emplace(name, value).first;
        payload.members = fresh.release();
        tag = objectType;
        return it;
    }
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    return payload.members->try_emplace(name, value).first;
}

// A missing name is ignored, and so is a call on an undefined value.
void Object::erase(std::string const& name) {
    if (tag == undefinedType)
        return;
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    members_t& m = *payload.members;
    auto it = m.find(name);
    if (it == m.end())
        return;
    m.erase(it);
    // Removing the last member makes the value undefined, not an empty object, and begin() and
    // end() then throw. A loop that erases has to allow for this before it asks for end() again.
    if (m.empty())
        clear();
}

Object::iterator Object::begin() {
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    return payload.members->begin();
}

Object::iterator Object::end() {
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    return payload.members->end();
}

Object::const_iterator Object::begin() const {
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    return payload.members->cbegin();
}

Object::const_iterator Object::end() const {
    if (tag != objectType)
        throw BadAccess(tag, objectType);
    return payload.members->cend();
}

// ---------------------------------------------------------------------------
// Object: conversions

Object::operator int() const {
    if (tag != integerType)
        throw BadConversion(tag, integerType);
    // The low 32 bits, as two's complement.
    std::uint32_t low = static_cast<std::uint32_t>(static_cast<unsigned long long>(payload.integer));
    int result;
    std::memcpy(&result, &low, sizeof result);
    return result;
}

Object::operator long long() const {
    if (tag != integerType)
        throw BadConversion(tag, integerType);
    return payload.integer;
}

Object::operator bool() const {
    if (tag != booleanType)
        throw BadConversion(tag, booleanType);
    return payload.boolean;
}

// There is no numeric conversion between tags: a value holding the integer 3 throws here, just as
// a real does when read as an integer.
Object::operator double() const {
    if (tag != realType)
        throw BadConversion(tag, realType);
    return payload.real;
}

// Gives access to the held string itself, so edits through the reference change this value.
// Replacing the value with another type leaves the reference dangling.
std::string& Object::str() {
    if (tag != stringType)
        throw BadConversion(tag, stringType);
    return *payload.string;
}

std::string const& Object::str() const {
    if (tag != stringType)
        throw BadConversion(tag, stringType);
    return *payload.string;
}

Object::operator std::string() const {
    if (tag != stringType)
        throw BadConversion(tag, stringType);
    return *payload.string;
}

// ---------------------------------------------------------------------------
// Object: comparison

namespace {

// Treats two NaNs as equal, so that a value equals its own copy. Zero and minus zero are equal
// too.
inline bool sameReal(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

// Tags must match first, so integer 1 and real 1.0 differ, while two undefined values are equal.
// For [1, [2]] and [1, [3]] the outer pair is queued, 1 matches, the inner pair is queued because
// the lengths agree, and 2 against 3 ends the comparison.
bool Object::operator==(Object const& other) const {
    WorkList<std::pair<Object const*, Object const*>, 16> work;
    Object const* a = this;
    Object const* b = &other;
    // Scalars compare at once; pairs of containers go to the work list.
    auto shallow = [&work](Object const& x, Object const& y) -> bool {
        if (x.tag != y.tag)
            return false;
        switch (x.tag) {
        case integerType:
            return x.payload.integer == y.payload.integer;
        case booleanType:
            return x.payload.boolean == y.payload.boolean;
        case realType:
            return sameReal(x.payload.real, y.payload.real);
        case stringType:
            return *x.payload.string == *y.payload.string;
        case arrayType:
            if (x.payload.elements->size() != y.payload.elements->size())
                return false;
            // A container compared with itself needs no walk. This shortcut is sound because
            // sameReal lets even a NaN inside equal itself.
            if (&x != &y)
                work.push({&x, &y});
            return true;
        case objectType:
            if (x.payload.members->size() != y.payload.members->size())
                return false;
            if (&x != &y)
                work.push({&x, &y});
            return true;
        default:
            return true;
        }
    };
    if (!shallow(*a, *b))
        return false;
    while (!work.empty()) {
        a = work.top().first;
        b = work.top().second;
        work.pop();
        if (a->tag == arrayType) {
            elements_t const& x = *a->payload.elements;
            elements_t const& y = *b->payload.elements;
            // The sizes were found equal before the pair was queued, so the second iterator needs
            // no end check. The same holds for the maps, where both sides run in key order and a
            // differing name settles the result.
            auto j = y.begin();
            for (auto i = x.begin(); i != x.end(); ++i, ++j)
                if (!shallow(*i, *j))
                    return false;
        } else {
            members_t const& x = *a->payload.members;
            members_t const& y = *b->payload.members;
            auto j = y.begin();
            for (auto i = x.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !shallow(i->second, j->second))
                    return false;
        }
    }
    return true;
}

bool Object::operator!=(Object const& other) const { return !(*this == other); }

// ---------------------------------------------------------------------------
// Object: text

std::string Object::value_str() const {
    std::ostringstream out;
    // The same text whatever locale the host program chose (no digit
    // grouping, a decimal point).
    out.imbue(std::locale::classic());
    switch (tag) {
    case integerType:
        out << payload.integer;
        break;
    case realType:
        // Uses the stream's default precision of six significant digits: 0.1234567 becomes
        // 0.123457 and 1234567.0 becomes 1.23457e+06. The text therefore may not read back as the
        // same number.
        out << payload.real;
        break;
    case booleanType:
        return payload.boolean ? "true" : "false";
    case stringType:
        // The bare text without quotes, unlike operator<<. Containers and undefined values give an
        // empty string in the branch below.
        return *payload.string;
    default:
        return std::string();
    }
    return out.str();
}

// Numbers follow the locale and precision of the caller's stream, where value_str uses fixed ones.
// Each open container has a frame recording how far it has been written. For {"a": [1, 2]} the
// brace pushes a frame, the name is written and the array pushes a second; after 2 its index
// equals its size, so the bracket closes it and the object then finds its end.
std::ostream& operator<<(std::ostream& stream, Object const& value) {
    struct Frame {
        Object const* container;
        unsigned index;
        Object::const_iterator member;
    };
    WorkList<Frame, 16> frames;

    // Writes a scalar, or opens a container and pushes its frame.
    auto emit = [&stream, &frames](Object const& v) {
        switch (v.tag) {
        case integerType:
            stream << v.payload.integer;
            break;
        case realType:
            stream << v.payload.real;
            break;
        case booleanType:
            stream.write(v.payload.boolean ? "true" : "false", v.payload.boolean ? 4 : 5);
            break;
        case stringType:
            stream.put('"');
            stream.write(v.payload.string->data(),
                         static_cast<std::streamsize>(v.payload.string->size()));
            stream.put('"');
            break;
        case arrayType:
            stream.put('[');
            frames.push(Frame{&v, 0, Object::const_iterator()});
            break;
        case objectType:
            stream.put('{');
            frames.push(Frame{&v, 0, v.payload.members->cbegin()});
            break;
        default:
            stream.write("undefined", 9);
            break;
        }
    };

    emit(value);
    while (!frames.empty()) {
        Frame& f = frames.top();
        if (f.container->tag == arrayType) {
            Object::elements_t const& e = *f.container->payload.elements;
            if (f.index == e.size()) {
                stream.put(']');
                frames.pop();
                continue;
            }
            if (f.index > 0)
                stream.write(", ", 2);
            // The index is advanced before emit, because a push may move the frames in the spill
            // vector and leave f dangling.
            Object const& element = e[f.index++];
            emit(element);  // may push: f is not used afterwards
        } else {
            Object::members_t const& m = *f.container->payload.members;
            if (f.member == m.cend()) {
                stream.put('}');
                frames.pop();
                continue;
            }
            if (f.member != m.cbegin())
                stream.write(", ", 2);
            // The frame steps on to the next member now, and a local iterator serves the writing
            // below, for the same reason as with arrays.
            Object::const_iterator member = f.member++;
            stream.put('"');
            stream.write(member->first.data(), static_cast<std::streamsize>(member->first.size()));
            stream.write("\": ", 3);
            emit(member->second);
        }
    }
    return stream;
}

// ---------------------------------------------------------------------------
// Array

Array::Array(Object value) {
    value.length();  // refuses anything but an array
    // The argument is our own copy: take its elements instead of copying.
    elements.swap(*value.payload.elements);
}

Array::~Array() { elements.clear(); }

bool Array::contains(Object value) {
    // Casting this object to const selects the const overload, which does the search. A plain call
    // on the non-const object would choose this same function again.
    return static_cast<Array const&>(*this).contains(static_cast<Object const&>(value));
}

// Tries the elements in order with the deep comparison of Object, so nested containers match by
// content and a NaN can be found.
bool Array::contains(Object const& value) const {
    for (Object const& e : elements)
        if (e == value)
            return true;
    return false;
}

// Returns an iterator to the first equal element, through which it can be changed, or end() when
// there is none. Test for end() before dereferencing.
Array::iterator Array::find(Object value) {
    for (auto it = elements.begin(); it != elements.end(); ++it)
        if (*it == value)
            return it;
    return elements.end();
}

void Array::clear() { elements.clear(); }

}  // namespace pilk
