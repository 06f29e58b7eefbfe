// The pilk encoding: the reader (Deserialize).
//
// Writer and reader are resumable state machines: every routine handles as
// much of the buffer as it can and leaves `state`, `offset`, `limit` and the
// stack markers saying where the next call picks up.
#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "values/pilkWire.h"
#include "values/pilk_holders.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace pilk {

using namespace wire;

namespace {

inline std::uint64_t getItem(char const* in) {
    std::uint64_t be;
    std::memcpy(&be, in, sizeof be);
    return toBigEndian(be);
}

inline long long integerOf(std::uint64_t bits) {
    long long v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline double realOf(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Byte-wise copy for items that a buffer boundary cuts.
int loadInt32(char const* bytes, int length, int from, std::uint32_t& word) {
    int count = std::min(4 - from, length);
    if (count <= 0)
        return 0;
    std::memcpy(reinterpret_cast<char*>(&word) + from, bytes, static_cast<std::size_t>(count));
    return count;
}

// Whether the room bytes at `at` hold a whole one-chunk string or name
// (tag, length byte and all its bytes).
inline bool wholeChunkAt(char const* at, int room) {
    return room >= 2 && room - 2 > static_cast<unsigned char>(at[1]);
}

// Type code of a value tag, -1 for any other byte.
inline int typeOfTag(unsigned char c) {
    switch (c) {
    case kUndefined:
        return undefinedType;
    case kInteger:
    case kIntegerRun:
        return integerType;
    case kFalse:
    case kTrue:
        return booleanType;
    case kReal:
    case kRealRun:
        return realType;
    case kEmptyString:
    case kLastChunk:
    case kMoreChunk:
        return stringType;
    case kArrayOpen:
        return arrayType;
    case kObjectOpen:
        return objectType;
    default:
        return -1;
    }
}

}  // namespace

// ===========================================================================
// Deserialize

Deserialize::Marker::Marker(Object& target, objectType_t t)
    : type(t), object(&target), member(), index(0), reusing(false), reuse() {}

Deserialize::Deserialize() { clear(); }

Deserialize::Deserialize(Object& target) { init(target); }

void Deserialize::init(Object& target) {
    clear();
    stack.emplace_back(target, static_cast<objectType_t>(-1));
}

void Deserialize::clear() {
    stack.clear();
    text.clear();
    items = 0;
    word[0] = word[1] = 0;
    lastType = -1;
    state = sStart;
    offset = 0;
    limit = 0;
}

// The resumable reader of a scalar of the given type code; -1 for an array,
// an object or no type.
inline int Deserialize::loadTaggedScalar(char const* bytes, int length, int type, Object& target) {
    switch (type) {
    case undefinedType:
        return loadTaggedNone(bytes, length, target);
    case integerType:
        return loadTaggedInteger(bytes, length, target);
    case booleanType:
        return loadTaggedBoolean(bytes, length, target);
    case realType:
        return loadTaggedReal(bytes, length, target);
    case stringType:
        return loadTaggedString(bytes, length, target);
    default:
        return -1;
    }
}

// Retags a released (undefined) value as an integer (real false) or a real
// (real true) holding the given stream bits.
inline void Deserialize::setNumber(Object& target, std::uint64_t bits, bool real) {
    if (real) {
        target.tag = realType;
        target.payload.real = realOf(bits);
    } else {
        target.tag = integerType;
        target.payload.integer = integerOf(bits);
    }
}

int Deserialize::load(char const* bytes, int length) {
    if (stack.empty() || length <= 0)
        return 0;
    if (state == sFailed)
        return -1;
    // Between calls the target holds only completed members: a map kept
    // from a released object loses the members not confirmed yet whenever
    // this returns (or throws) with its object still open.
    struct Confirm {
        Deserialize& reader;
        ~Confirm() { reader.stopAllReuse(); }
    } confirm{*this};
    int consumed = 0;
    if (state == sStart) {
        while (consumed < length && static_cast<unsigned char>(bytes[consumed]) == kPad)
            ++consumed;
        if (consumed == length)
            return consumed;
        stack.back().type = typeOfTag(static_cast<unsigned char>(bytes[consumed]));
    }
    while (consumed < length && !stack.empty()) {
        std::size_t depth = stack.size();
        Marker& marker = stack.back();
        char const* in = bytes + consumed;
        int room = length - consumed;
        int used;
        if (marker.type == arrayType)
            used = loadTaggedArray(in, room, marker);
        else if (marker.type == objectType)
            used = loadTaggedObject(in, room, marker);
        else
            used = loadTaggedScalar(in, room, marker.type, *marker.object);
        if (used < 0 || (used == 0 && stack.size() <= depth) || (itemLimit && items > itemLimit)) {
            state = sFailed;
            return -1;
        }
        if (state == sComplete) {
            stack.pop_back();
            state = sResume;
        }
        consumed += used;
    }
    return consumed;
}

int Deserialize::loadTaggedNone(char const* bytes, int length, Object& target) {
    if (length <= 0 || (state != sStart && state != sValue) || !text.empty() ||
        static_cast<unsigned char>(bytes[0]) != kUndefined)
        return 0;
    target.clear();
    state = sComplete;
    return 1;
}

int Deserialize::loadTaggedBoolean(char const* bytes, int length, Object& target) {
    if (length <= 0 || (state != sStart && state != sValue) || !text.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    if (c != kTrue && c != kFalse)
        return 0;
    target.release();
    target.tag = booleanType;
    target.payload.boolean = c == kTrue;
    state = sComplete;
    return 1;
}

int Deserialize::loadTaggedInteger(char const* bytes, int length, Object& target) {
    return loadSingleNumber(bytes, length, target, false);
}

int Deserialize::loadTaggedReal(char const* bytes, int length, Object& target) {
    return loadSingleNumber(bytes, length, target, true);
}

int Deserialize::loadSingleNumber(char const* bytes, int length, Object& target, bool real) {
    const int itemState = real ? sReal : sInteger;
    int n = 0;
    if (length <= 0)
        return 0;
    if (state == sStart || state == sValue) {
        if (!text.empty() || static_cast<unsigned char>(bytes[0]) != (real ? kReal : kInteger))
            return 0;
        state = itemState;
        offset = 0;
        n = 1;
    }
    if (state != itemState)
        return n;
    if (n < length)
        n += loadWord(bytes + n, length - n, 8);
    if (offset == 8) {
        target.release();
        setNumber(target, getItem(reinterpret_cast<char const*>(word)), real);
        offset = 0;
        state = sComplete;
    }
    return n;
}

int Deserialize::loadWord(char const* bytes, int length, int size) {
    int n = 0;
    if (offset < 4)
        n += loadInt32(bytes, length, offset, word[0]);
    if (offset + n >= 4 && offset + n < size)
        n += loadInt32(bytes + n, length - n, offset + n - 4, word[1]);
    offset += n;
    return n;
}

// Strings and member names share the chunk layout; they differ in tags, in
// the states they move through and in where the finished text goes: a string
// becomes `target`, a name becomes a member of the object `names` reads.
// Chunk lengths are counted per chunk (`offset` within the chunk, `limit` its
// length); the bytes gathered so far are in `text`. A string or name that is
// still open after a non-last chunk only accepts another chunk tag.
int Deserialize::loadChunked(char const* bytes, int length, Object& target, Marker* names) {
    const bool name = names != nullptr;
    const unsigned char emptyTag = name ? kEmptyName : kEmptyString;
    const unsigned char lastTag = name ? kLastName : kLastChunk;
    const unsigned char moreTag = name ? kMoreName : kMoreChunk;
    const int lastLength = name ? sNameLength : sStringLength;
    const int moreLength = name ? sNameMoreLength : sStringMoreLength;
    const int lastBytes = name ? sNameBytes : sStringBytes;
    const int moreBytes = name ? sNameMoreBytes : sStringMoreBytes;
    const int nextChunk = name ? sName : sValue;
    auto finish = [&](char const* data, std::size_t size) {
        if (name) {
            names->member = insertMember(*names, data, size);
            state = sValue;
        } else {
            std::string* s = holders::makeString(data, size);
            target.release();
            target.payload.string = s;
            target.tag = stringType;
            state = sComplete;
        }
    };
    int n = 0;
    while (n < length) {
        unsigned char c = static_cast<unsigned char>(bytes[n]);
        if (state == nextChunk || (!name && state == sStart)) {
            if (c == emptyTag && text.empty()) {
                finish("", 0);
                return n + 1;
            }
            if (c == lastTag)
                state = lastLength;
            else if (c == moreTag)
                state = moreLength;
            else
                return n;
            ++n;
        } else if (state == lastLength || state == moreLength) {
            offset = 0;
            limit = c + 1;
            state = state == lastLength ? lastBytes : moreBytes;
            ++n;
            // A whole last chunk of a one-chunk string: build it in one step.
            if (!name && state == lastBytes && text.empty() && length - n >= limit) {
                finish(bytes + n, static_cast<std::size_t>(limit));
                n += limit;
                offset = 0;
                limit = 0;
                return n;
            }
        } else if (state == lastBytes || state == moreBytes) {
            int count = std::min(limit - offset, length - n);
            text.append(bytes + n, static_cast<std::size_t>(count));
            n += count;
            offset += count;
            if (offset < limit)
                continue;
            offset = 0;
            limit = 0;
            if (state == moreBytes) {
                state = nextChunk;  // the next chunk tag follows
                continue;
            }
            finish(text.data(), text.size());
            text.clear();
            return n;
        } else {
            return n;  // not a state of this item
        }
    }
    return n;
}

int Deserialize::loadTaggedString(char const* bytes, int length, Object& target) {
    return loadChunked(bytes, length, target, nullptr);
}

int Deserialize::loadTaggedName(char const* bytes, int length, Marker& marker) {
    return loadChunked(bytes, length, *marker.object, &marker);
}

namespace {

// Whether a name equals the given bytes; short names compare a word at a
// time without a call.
inline bool sameName(std::string const& key, char const* name, std::size_t size) {
    if (key.size() != size)
        return false;
    char const* k = key.data();
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, k + i, 8);
        std::memcpy(&b, name + i, 8);
        if (a != b)
            return false;
    }
    for (; i < size; ++i)
        if (k[i] != name[i])
            return false;
    return true;
}

}  // namespace

// Drops the members of a kept map that were not confirmed; the object goes
// on with ordinary inserts.
void Deserialize::stopReuse(Marker& marker) noexcept {
    marker.reusing = false;
    holders::trimMembers(*marker.object->payload.members, marker.reuse);
    marker.reuse = Object::iterator();
}

void Deserialize::stopAllReuse() noexcept {
    for (Marker& marker : stack)
        if (marker.reusing)
            stopReuse(marker);
}

// Members arrive in name order from a well-behaved writer, so the end of the
// map is the usual place; an existing member of that name is reused. An
// object's first member may bring a map kept whole from a released object
// whose first name it is: while the names that follow are the map's next
// ones, their members are taken as they are (their values are undefined);
// at the first other name, or when the object ends, the rest goes.
inline Object::iterator Deserialize::insertMember(Marker& marker, char const* name, std::size_t size) {
    if (marker.reusing) {
        Object::iterator next = marker.reuse;
        if (next != marker.object->payload.members->end() && sameName(next->first, name, size)) {
            ++items;
            ++marker.reuse;
            return next;
        }
    }
    return insertNewMember(marker, name, size);
}

Object::iterator Deserialize::insertNewMember(Marker& marker, char const* name, std::size_t size) {
    ++items;
    Object& target = *marker.object;
    if (marker.reusing) {
        Object::members_t& m = *target.payload.members;
        stopReuse(marker);
        return holders::addMember(m, name, size);
    }
    if (target.tag != objectType) {
        if (Object::members_t* kept = holders::takeKeptMap(name, size)) {
            target.release();
            target.payload.members = kept;
            target.tag = objectType;
            marker.reusing = true;
            marker.reuse = std::next(kept->begin());
            return kept->begin();
        }
        // The first member: the value becomes an object holding it.
        Object::members_t* fresh = holders::makeMembers();
        Object::iterator it;
        try {
            it = holders::addMember(*fresh, name, size);
        } catch (...) {
            holders::dropMembers(fresh);
            throw;
        }
        target.release();
        target.payload.members = fresh;
        target.tag = objectType;
        return it;
    }
    return holders::addMember(*target.payload.members, name, size);
}

int Deserialize::pushNested(Object& target) {
    if (stack.size() >= static_cast<std::size_t>(maxDepth))
        return -1;
    stack.emplace_back(target, static_cast<objectType_t>(lastType));
    state = sPushed;
    return 0;
}

int Deserialize::loadTaggedObject(char const* bytes, int length, Marker& marker) {
    int n = 0;
    if (state == sStart || state == sPushed) {
        if (length <= 0 || static_cast<unsigned char>(bytes[0]) != kObjectOpen)
            return 0;
        marker.object->clear();
        state = sResume;
        n = 1;
    }
    while (n < length) {
        unsigned char c = static_cast<unsigned char>(bytes[n]);
        switch (state) {
        case sResume:
            if (c == kObjectClose) {
                if (marker.reusing)
                    stopReuse(marker);
                state = sComplete;
                return n + 1;
            }
            state = sName;
            continue;
        case sName:
            // A one-chunk name that is all here goes straight into the map;
            // members whose name and scalar value are all here follow one
            // another in a tight loop.
            if (c == kLastName && text.empty() && wholeChunkAt(bytes + n, length - n)) {
                for (;;) {
                    std::size_t size = static_cast<std::size_t>(static_cast<unsigned char>(bytes[n + 1])) + 1;
                    Object::iterator member = insertMember(marker, bytes + n + 2, size);
                    marker.member = member;
                    n += static_cast<int>(size) + 2;
                    int at = n;
                    while (at < length && static_cast<unsigned char>(bytes[at]) == kPad)
                        ++at;
                    int whole = at < length ? loadWholeMember(bytes + at, length - at, member->second) : 0;
                    if (whole <= 0) {
                        state = sValue;  // the value's pad bytes and tag are read there
                        break;
                    }
                    n = at + whole;
                    if (n == length || static_cast<unsigned char>(bytes[n]) != kLastName ||
                        !wholeChunkAt(bytes + n, length - n)) {
                        state = sResume;
                        break;
                    }
                }
                continue;
            }
            [[fallthrough]];
        case sNameLength:
        case sNameBytes:
        case sNameMoreLength:
        case sNameMoreBytes: {
            int used = loadTaggedName(bytes + n, length - n, marker);
            if (used <= 0)
                return -1;
            n += used;
            continue;
        }
        case sValue:
            if (text.empty()) {
                if (c == kPad) {
                    ++n;
                    continue;
                }
                int whole = loadWholeMember(bytes + n, length - n, marker.member->second);
                if (whole > 0) {
                    n += whole;
                    state = sResume;
                    continue;
                }
            }
            lastType = typeOfTag(c);
            if (!text.empty() && lastType != stringType)
                return -1;
            break;
        default:
            break;  // a member value begun earlier goes on
        }
        Object& value = marker.member->second;
        if (lastType == arrayType || lastType == objectType)
            return pushNested(value) < 0 ? -1 : n;
        int used = loadTaggedScalar(bytes + n, length - n, lastType, value);
        if (used <= 0)
            return -1;
        n += used;
        if (state == sComplete)
            state = sResume;
    }
    return n;
}

// Reads a whole small item in one step when the piece holds all of it:
// undefined, a boolean, the empty string or a one-chunk string. Returns the
// bytes consumed, 0 when the general routines have to do it.
int Deserialize::loadWholeScalar(char const* bytes, int length, Object& target) {
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    switch (c) {
    case kUndefined:
        target.clear();
        return 1;
    case kTrue:
    case kFalse:
        if (target.tag != undefinedType)
            target.release();
        target.tag = booleanType;
        target.payload.boolean = c == kTrue;
        return 1;
    case kEmptyString:
    case kLastChunk: {
        int size = 0;
        if (c == kLastChunk) {
            if (length < 2)
                return 0;
            size = static_cast<unsigned char>(bytes[1]) + 1;
            if (length - 2 < size)
                return 0;
        }
        // The empty string's tag may be the piece's last byte: no pointer
        // past the piece is formed for it.
        std::string* s =
            holders::makeString(c == kLastChunk ? bytes + 2 : bytes, static_cast<std::size_t>(size));
        if (target.tag != undefinedType)
            target.release();
        target.payload.string = s;
        target.tag = stringType;
        return c == kLastChunk ? size + 2 : 1;
    }
    default:
        return 0;
    }
}

// Reads a whole short array of numbers (single items and runs, with their
// pad bytes, at most kKeptQueueElements in all) in one step when the piece
// holds all of it up to its close; small arrays of numbers are common
// member values. Returns the bytes consumed, 0 when the general routines
// have to do it (nothing is changed then).
int Deserialize::loadWholeNumbers(char const* bytes, int length, Object& target) {
    // Where the close is, and that only numbers come before it.
    int at = 1;
    std::size_t count = 0;
    for (;;) {
        const int before = at;
        while (at < length && static_cast<unsigned char>(bytes[at]) == kPad)
            ++at;
        if (at >= length)
            return 0;
        unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c == kArrayClose) {
            if (at != before)
                return 0;  // pad bytes only come before an item: refused there
            break;
        }
        std::size_t k;
        int head;
        if (c == kInteger || c == kReal) {
            k = 1;
            head = 1;
        } else if ((c == kIntegerRun || c == kRealRun) && length - at >= 2) {
            k = static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) + 1;
            head = 2;
        } else {
            return 0;
        }
        count += k;
        if (count > holders::kKeptQueueElements || static_cast<std::size_t>(length - at - head) < 8 * k)
            return 0;
        at += head + static_cast<int>(8 * k);
    }
    Object::elements_t* fresh = holders::makeEmptyElements();
    try {
        for (int i = 1; i < at;) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c == kPad) {
                ++i;
                continue;
            }
            const bool real = c == kReal || c == kRealRun;
            int k = 1;
            if (c == kIntegerRun || c == kRealRun) {
                k = static_cast<unsigned char>(bytes[i + 1]) + 1;
                ++i;
            }
            ++i;
            for (; k > 0; --k, i += 8) {
                std::uint64_t bits = getItem(bytes + i);
                if (real)
                    fresh->emplace_back(realOf(bits));
                else
                    fresh->emplace_back(integerOf(bits));
            }
        }
    } catch (...) {
        holders::dropElements(fresh);  // numbers only: they own nothing
        throw;
    }
    if (target.tag != undefinedType)
        target.release();
    target.payload.elements = fresh;
    target.tag = arrayType;
    items += count;
    return at + 1;
}

// As loadWholeScalar, and also a single integer or real whose 8 bytes are
// all here (its pad bytes are already skipped) and a short array of numbers
// (loadWholeNumbers).
int Deserialize::loadWholeMember(char const* bytes, int length, Object& target) {
    unsigned char c = static_cast<unsigned char>(bytes[0]);
    if (c == kArrayOpen) {
        // The array is a level of its own: where pushNested would refuse
        // it, the general routines do, whole in the piece or not.
        if (stack.size() >= static_cast<std::size_t>(maxDepth))
            return 0;
        return loadWholeNumbers(bytes, length, target);
    }
    if (c != kInteger && c != kReal)
        return loadWholeScalar(bytes, length, target);
    if (length < 9)
        return 0;
    if (target.tag != undefinedType)
        target.release();
    setNumber(target, getItem(bytes + 1), c == kReal);
    return 9;
}

// Appends the one-chunk strings that lie whole between at and end, the
// first of which the caller found there, as string elements; returns where
// the first byte that is not such a string lies. Flattened, so that neither
// the queue's append nor the string's construction costs a call per item.
__attribute__((flatten)) char const* Deserialize::appendStrings(Object::elements_t& elements, char const* at,
                                                                char const* const end) {
    for (;;) {
        std::size_t size = static_cast<std::size_t>(static_cast<unsigned char>(at[1])) + 1;
        std::string* s = size <= holders::kShortCopy && end - at >= static_cast<std::ptrdiff_t>(2 + holders::kShortCopy)
                             ? holders::makeShortString(at + 2, size)
                             : holders::makeString(at + 2, size);
        try {
            Object& element = elements.emplace_back();
            element.payload.string = s;
            element.tag = stringType;
        } catch (...) {
            holders::dropString(s);
            throw;
        }
        at += size + 2;
        if (at == end || static_cast<unsigned char>(at[0]) != kLastChunk || !wholeChunkAt(at, static_cast<int>(end - at)))
            return at;
    }
}

// As appendStrings, but into the stale elements of a kept queue (see
// holders::takeLongQueue) from `live` on, as long as there are some; `live`
// counts the elements in use and grows with each string placed.
__attribute__((flatten)) char const* Deserialize::refillStrings(Object::elements_t& elements, std::size_t& live,
                                                                char const* at, char const* const end) {
    auto element = elements.begin() + static_cast<std::ptrdiff_t>(live);
    const auto last = elements.end();
    for (;;) {
        std::size_t size = static_cast<std::size_t>(static_cast<unsigned char>(at[1])) + 1;
        const bool shortCopy =
            size <= holders::kShortCopy && end - at >= static_cast<std::ptrdiff_t>(2 + holders::kShortCopy);
        if (element->tag == stringType) {
            // A short string left in place, its characters in itself: it
            // takes the new one in place.
            std::string* s = element->payload.string;
            if (shortCopy) {
                s->~basic_string();  // frees nothing
                holders::placeShortString(s, at + 2, size);
            } else {
                s->assign(at + 2, size);
            }
        } else {
            // Any other stale element owns nothing: it only takes the string.
            std::string* s = shortCopy ? holders::makeShortString(at + 2, size) : holders::makeString(at + 2, size);
            element->payload.string = s;
            element->tag = stringType;
        }
        ++element;
        ++live;
        at += size + 2;
        if (element == last || at == end || static_cast<unsigned char>(at[0]) != kLastChunk ||
            !wholeChunkAt(at, static_cast<int>(end - at)))
            return at;
    }
}

int Deserialize::loadTaggedArray(char const* bytes, int length, Marker& marker) {
    int n = 0;
    if (state == sStart || state == sPushed) {
        if (length <= 0 || static_cast<unsigned char>(bytes[0]) != kArrayOpen)
            return 0;
        // An empty array (length(0)); what the target held goes first.
        Object& target = *marker.object;
        Object::elements_t* fresh = holders::makeEmptyElements();
        target.release();
        target.payload.elements = fresh;
        target.tag = arrayType;
        state = sResume;
        n = 1;
    }
    // A long run of strings at the start of the array goes into a queue kept
    // whole from a released array when the thread has one: the first `live`
    // elements are the array's, the rest are stale and are cut off before
    // anything else looks at the queue and before this returns or throws,
    // so that elsewhere the queue's size is the array's length.
    struct Stale {
        Object::elements_t* elements;
        bool kept;          // the queue is a kept one with stale elements
        std::size_t live;   // while kept: the elements in use
        void cut() noexcept {
            if (kept && live < elements->size())
                holders::cutStale(*elements, live);
            kept = false;
        }
        ~Stale() { cut(); }
    } stale{marker.object->payload.elements, false, 0};
    Object::elements_t& elements = *marker.object->payload.elements;
    // The element at `index`; started elements already exist.
    auto slot = [this, &elements, &marker]() -> Object& {
        if (marker.index < elements.size())
            return elements[marker.index];
        ++items;
        return elements.emplace_back();
    };
    while (n < length) {
        unsigned char c = static_cast<unsigned char>(bytes[n]);
        switch (state) {
        case sResume:
            if (c == kArrayClose) {
                state = sComplete;
                return n + 1;
            }
            // Runs of one-chunk strings are the usual content of text
            // arrays: append those that are all here in a tight loop.
            if (c == kLastChunk && marker.index == (stale.kept ? stale.live : elements.size()) &&
                wholeChunkAt(bytes + n, length - n)) {
                if (marker.index == 0 && elements.empty()) {
                    // The kept queue's contents move into the array's own
                    // queue; the empty one they leave goes back.
                    if (Object::elements_t* kept = holders::takeLongQueue()) {
                        elements.swap(*kept);
                        holders::dropElements(kept);
                        stale.kept = true;
                        stale.live = 0;
                    }
                }
                char const* at;
                std::size_t live;
                if (stale.kept && stale.live < elements.size()) {
                    at = refillStrings(elements, stale.live, bytes + n, bytes + length);
                    live = stale.live;
                } else {
                    stale.cut();  // none left
                    at = appendStrings(elements, bytes + n, bytes + length);
                    live = elements.size();
                }
                items += live - marker.index;
                marker.index = static_cast<unsigned>(live);
                n = static_cast<int>(at - bytes);
                continue;  // still between elements
            }
            stale.cut();
            state = sValue;
            continue;
        case sValue:
            if (!text.empty()) {
                // Only another chunk may continue an open string.
                if (c != kLastChunk && c != kMoreChunk)
                    return -1;
                lastType = stringType;
                break;
            }
            if (c == kPad) {
                ++n;
                continue;
            }
            if (c == kUndefined || c == kTrue || c == kFalse || c == kEmptyString || c == kLastChunk) {
                int whole = loadWholeScalar(bytes + n, length - n, slot());
                if (whole > 0) {
                    ++marker.index;
                    n += whole;
                    state = sResume;
                    continue;
                }
            }
            lastType = typeOfTag(c);
            break;
        default:
            break;  // an element begun earlier goes on
        }
        int used;
        if (lastType == integerType) {
            used = loadTaggedIntegerArray(bytes + n, length - n, marker);
        } else if (lastType == realType) {
            used = loadTaggedRealArray(bytes + n, length - n, marker);
        } else {
            Object& element = slot();
            if (lastType == arrayType || lastType == objectType) {
                ++marker.index;
                return pushNested(element) < 0 ? -1 : n;
            }
            used = loadTaggedScalar(bytes + n, length - n, lastType, element);
            if (used > 0 && state == sComplete) {
                ++marker.index;
                state = sResume;
            }
        }
        if (used <= 0)
            return -1;
        n += used;
    }
    return n;
}

int Deserialize::loadTaggedIntegerArray(char const* bytes, int length, Marker& marker) {
    return loadNumberRun(bytes, length, marker, false);
}

int Deserialize::loadTaggedRealArray(char const* bytes, int length, Marker& marker) {
    return loadNumberRun(bytes, length, marker, true);
}

__attribute__((flatten)) int Deserialize::loadNumberRun(char const* bytes, int length, Marker& marker, bool real) {
    const int counting = real ? sRealCount : sIntegerCount;
    const int itemState = real ? sRealItems : sIntegerItems;
    Object::elements_t& elements = *marker.object->payload.elements;
    int n = 0;
    if (length <= 0)
        return 0;
    if (state == sValue) {
        unsigned char c = static_cast<unsigned char>(bytes[0]);
        if (c == (real ? kReal : kInteger)) {
            limit = static_cast<int>(marker.index) + 1;
            state = itemState;
        } else if (c == (real ? kRealRun : kIntegerRun)) {
            state = counting;
        } else {
            return 0;
        }
        offset = 0;
        n = 1;
    }
    if (state == counting && n < length) {
        limit = static_cast<int>(marker.index) + static_cast<unsigned char>(bytes[n]) + 1;
        state = itemState;
        ++n;
    }
    if (state != itemState)
        return n;

    // Items are appended as they complete, so memory grows only with the
    // bytes that have actually arrived.
    auto place = [this, &elements, &marker, real](std::uint64_t bits) {
        if (marker.index < elements.size()) {
            Object& e = elements[marker.index];
            e.release();
            setNumber(e, bits, real);
        } else if (real) {
            elements.emplace_back(realOf(bits));
            ++items;
        } else {
            elements.emplace_back(integerOf(bits));
            ++items;
        }
        ++marker.index;
    };
    while (static_cast<int>(marker.index) < limit && n < length) {
        if (offset == 0 && length - n >= 8) {
            int whole = std::min(limit - static_cast<int>(marker.index), (length - n) / 8);
            char const* in = bytes + n;
            if (marker.index == elements.size()) {
                for (int k = 0; k < whole; ++k, in += 8) {
                    std::uint64_t bits = getItem(in);
                    if (real)
                        elements.emplace_back(realOf(bits));
                    else
                        elements.emplace_back(integerOf(bits));
                }
                marker.index += static_cast<unsigned>(whole);
                items += static_cast<std::size_t>(whole);
            } else {
                for (int k = 0; k < whole; ++k, in += 8)
                    place(getItem(in));
            }
            n += whole * 8;
        } else {
            n += loadWord(bytes + n, length - n, 8);
            if (offset == 8) {
                offset = 0;
                place(getItem(reinterpret_cast<char const*>(word)));
            }
        }
    }
    if (static_cast<int>(marker.index) == limit) {
        limit = 0;
        state = sResume;
    }
    return n;
}

}  // namespace pilk
