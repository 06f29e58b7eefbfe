// The pilk encoding: writer (Serialize) and reader (Deserialize).
//
// Both sides are resumable state machines: every routine handles as much of
// the buffer as it can and leaves `state`, `offset`, `limit` and the stack
// markers saying where the next call picks up.
#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "values/pilk_holders.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace pilk {

namespace {

// Tags of the encoding.
constexpr unsigned char kUndefined = 0x7E;
constexpr unsigned char kFalse = 0x21;
constexpr unsigned char kTrue = 0x3F;
constexpr unsigned char kInteger = 0x2D;
constexpr unsigned char kReal = 0x2B;
constexpr unsigned char kIntegerRun = 0x3D;
constexpr unsigned char kRealRun = 0x2A;
constexpr unsigned char kEmptyString = 0x60;
constexpr unsigned char kLastChunk = 0x27;
constexpr unsigned char kMoreChunk = 0x22;
constexpr unsigned char kArrayOpen = 0x5B;
constexpr unsigned char kArrayClose = 0x5D;
constexpr unsigned char kObjectOpen = 0x7B;
constexpr unsigned char kObjectClose = 0x7D;
constexpr unsigned char kEmptyName = 0x5E;
constexpr unsigned char kLastName = 0x40;
constexpr unsigned char kMoreName = 0x23;
constexpr unsigned char kPad = 0x3A;

constexpr int kChunk = 256;  // longest string or name chunk, longest run

// Writer and reader states.
enum {
    sStart = 0,
    sComplete = 1,
    sPushed = 2,
    sResume = 3,
    sName = 4,
    sValue = 5,
    sNameLength = 6,
    sNameBytes = 7,
    sNameMoreLength = 8,  // reader only
    sNameMoreBytes = 9,   // reader only
    sStringLength = 10,
    sStringBytes = 11,
    sStringMoreLength = 12,  // reader only
    sStringMoreBytes = 13,   // reader only
    sInteger = 14,
    sIntegerCount = 15,
    sIntegerMeasured = 16,  // writer only
    sIntegerItems = 17,
    sReal = 18,
    sRealCount = 19,
    sRealMeasured = 20,  // writer only
    sRealItems = 21,
    sFailed = -1,  // reader: refused input, unusable until init or clear
};

inline std::uint64_t toBigEndian(std::uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap64(v);
#endif
}

inline std::uint32_t toBigEndian32(std::uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return v;
#else
    return __builtin_bswap32(v);
#endif
}

inline std::uint64_t bitsOf(long long v) { return static_cast<std::uint64_t>(v); }

inline std::uint64_t bitsOf(double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

// Stores the 8 bytes of a number in stream (big-endian) order. The buffer
// may have any alignment.
inline void putItem(char* out, std::uint64_t bits) {
    std::uint64_t be = toBigEndian(bits);
    std::memcpy(out, &be, sizeof be);
}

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

// Pad bytes needed before a tag at stream position p so that the items land
// on their boundaries.
inline int padSingle(int p) { return (3 - (p & 3)) & 3; }
inline int padIntegerRun(int p) { return (2 - (p & 3)) & 3; }
inline int padRealRun(int p) { return (6 - (p & 7)) & 7; }

// Positions only matter modulo 8; wrap instead of overflowing.
inline int advanced(int position, int count) {
    return static_cast<int>((static_cast<unsigned>(position) + static_cast<unsigned>(count)) &
                            0x7FFFFFFFu);
}

// Byte-wise copies for items that a buffer boundary cuts.
int storeInt32(char* buffer, int length, int from, std::uint32_t word) {
    int count = std::min(4 - from, length);
    if (count <= 0)
        return 0;
    std::memcpy(buffer, reinterpret_cast<char const*>(&word) + from, static_cast<std::size_t>(count));
    return count;
}

int storeString(char* buffer, int length, int from, int to, std::string const& text) {
    int count = std::min(to - from, length);
    if (count <= 0)
        return 0;
    std::memcpy(buffer, text.data() + from, static_cast<std::size_t>(count));
    return count;
}

int loadInt32(char const* bytes, int length, int from, std::uint32_t& word) {
    int count = std::min(4 - from, length);
    if (count <= 0)
        return 0;
    std::memcpy(reinterpret_cast<char*>(&word) + from, bytes, static_cast<std::size_t>(count));
    return count;
}

// Writes a string or name of 1 to kChunk bytes as one chunk: tag, length
// byte, bytes. Returns the bytes written; the caller checked the room.
inline int putOneChunk(char* out, unsigned char tag, std::string const& text) {
    out[0] = static_cast<char>(tag);
    out[1] = static_cast<char>(text.size() - 1);
    std::memcpy(out + 2, text.data(), text.size());
    return static_cast<int>(text.size()) + 2;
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
// Serialize

Serialize::Marker::Marker(Object const& value)
    : object(&value),
      member(value.type() == objectType ? value.payload.members->cbegin() : Object::const_iterator()),
      index(0) {}

Serialize::Serialize() { clear(); }

Serialize::Serialize(Object const& value) { init(value); }

void Serialize::init(Object const& value) {
    clear();
    stack.emplace_back(value);
}

void Serialize::clear() {
    stack.clear();
    state = sStart;
    position = 0;
    offset = 0;
    limit = 0;
}

// The stream bits of an integer (real false) or a real (real true).
inline std::uint64_t Serialize::numberBits(Object const& value, bool real) {
    return real ? bitsOf(value.payload.real) : bitsOf(value.payload.integer);
}

// A value that is its tag alone.
inline int Serialize::storeTaggedByte(char* buffer, int length, unsigned char tag) {
    if (length <= 0 || (state != sStart && state != sValue))
        return 0;
    buffer[0] = static_cast<char>(tag);
    position = advanced(position, 1);
    state = sComplete;
    return 1;
}

// The resumable writer of a scalar value; -1 for an array, an object or an
// unknown tag.
inline int Serialize::storeTaggedScalar(char* buffer, int length, Object const& value) {
    switch (value.tag) {
    case undefinedType:
        return storeTaggedNone(buffer, length);
    case integerType:
        return storeTaggedInteger(buffer, length, value.payload.integer);
    case booleanType:
        return storeTaggedBoolean(buffer, length, value.payload.boolean);
    case realType:
        return storeTaggedReal(buffer, length, value.payload.real);
    case stringType:
        return storeTaggedString(buffer, length, *value.payload.string);
    default:
        return -1;
    }
}

int Serialize::storeTaggedNone(char* buffer, int length) { return storeTaggedByte(buffer, length, kUndefined); }

int Serialize::storeTaggedBoolean(char* buffer, int length, bool value) {
    return storeTaggedByte(buffer, length, value ? kTrue : kFalse);
}

int Serialize::store(char* buffer, int length) {
    if (length <= 0 || stack.empty())
        return 0;
    int total = 0;
    while (total < length && !stack.empty()) {
        std::size_t depth = stack.size();
        Marker& marker = stack.back();
        Object const& value = *marker.object;
        char* out = buffer + total;
        int room = length - total;
        int written;
        if (value.tag == arrayType)
            written = storeTaggedArray(out, room, marker);
        else if (value.tag == objectType)
            written = storeTaggedObject(out, room, marker);
        else
            written = storeTaggedScalar(out, room, value);
        if (written < 0)
            return -1;
        if (written == 0 && stack.size() <= depth)
            return -1;
        if (state == sComplete) {
            stack.pop_back();
            state = sResume;
        }
        total += written;
    }
    return total;
}

int Serialize::storeTaggedInteger(char* buffer, int length, long long value) {
    return storeTaggedWord(buffer, length, kInteger, sInteger, bitsOf(value));
}

int Serialize::storeTaggedReal(char* buffer, int length, double value) {
    return storeTaggedWord(buffer, length, kReal, sReal, bitsOf(value));
}

// A single tagged 8-byte item (integer or real): pads, tag, then the word,
// whole when it fits and in pieces otherwise.
int Serialize::storeTaggedWord(char* buffer, int length, unsigned char tag, int bodyState,
                               std::uint64_t bits) {
    int n = 0;
    if (state == sStart || state == sValue) {
        for (int pad = padSingle(position); pad > 0 && n < length; --pad) {
            buffer[n++] = static_cast<char>(kPad);
            position = advanced(position, 1);
        }
        if (n == length)
            return n;  // the pad count is worked out again from `position`
        buffer[n++] = static_cast<char>(tag);
        position = advanced(position, 1);
        state = bodyState;
    }
    if (state == bodyState && offset == 0 && length - n >= 8) {
        putItem(buffer + n, bits);
        position = advanced(position, 8);
        state = sComplete;
        return n + 8;
    }
    if (state == bodyState && n < length) {
        n += storeWord(buffer + n, length - n, bits);
        if (offset == 8) {
            offset = 0;
            state = sComplete;
        }
    }
    return n;
}

// The part of an 8-byte item from `offset` on that fits, for items a buffer
// boundary cuts.
int Serialize::storeWord(char* buffer, int length, std::uint64_t bits) {
    const std::uint32_t high = toBigEndian32(static_cast<std::uint32_t>(bits >> 32));
    const std::uint32_t low = toBigEndian32(static_cast<std::uint32_t>(bits));
    int n = 0;
    if (offset < 4)
        n += storeInt32(buffer, length, offset, high);
    if (offset + n >= 4 && offset + n < 8)
        n += storeInt32(buffer + n, length - n, offset + n - 4, low);
    offset += n;
    position = advanced(position, n);
    return n;
}

// Strings and member names share the chunk layout; they differ in tags and
// in the states they move through.
int Serialize::storeChunked(char* buffer, int length, std::string const& text, bool name) {
    const int begin1 = name ? sName : sStart;
    const int begin2 = name ? sName : sValue;
    const int tagged = name ? sNameLength : sStringLength;
    const int bytes = name ? sNameBytes : sStringBytes;
    const int finished = name ? sValue : sComplete;
    const int nextChunk = name ? sName : sValue;
    const int size = static_cast<int>(text.size());
    int n = 0;
    while (n < length) {
        if (state == begin1 || state == begin2) {
            if (size == 0) {
                buffer[n++] = static_cast<char>(name ? kEmptyName : kEmptyString);
                position = advanced(position, 1);
                state = finished;
                return n;
            }
            bool last = size - offset <= kChunk;
            buffer[n++] = static_cast<char>(name ? (last ? kLastName : kMoreName)
                                                 : (last ? kLastChunk : kMoreChunk));
            position = advanced(position, 1);
            state = tagged;
        } else if (state == tagged) {
            int chunk = std::min(size - offset, kChunk);
            buffer[n++] = static_cast<char>(chunk - 1);
            position = advanced(position, 1);
            limit = offset + chunk;
            state = bytes;
        } else if (state == bytes) {
            int count = storeString(buffer + n, length - n, offset, limit, text);
            n += count;
            offset += count;
            position = advanced(position, count);
            if (offset == limit) {
                if (offset == size) {
                    offset = 0;
                    limit = 0;
                    state = finished;
                    return n;
                }
                state = nextChunk;
            }
        } else {
            break;  // not a state of this item
        }
    }
    return n;
}

int Serialize::storeTaggedString(char* buffer, int length, std::string const& value) {
    return storeChunked(buffer, length, value, false);
}

int Serialize::storeTaggedName(char* buffer, int length, std::string const& name) {
    if (state != sName && state != sNameLength && state != sNameBytes)
        return 0;
    return storeChunked(buffer, length, name, true);
}

// Writes a whole small item in one step when it fits: undefined, a boolean,
// or a string of one chunk. Returns the bytes written, 0 when the general
// routines have to do it.
int Serialize::storeWholeScalar(char* buffer, int length, Object const& value) {
    switch (value.tag) {
    case undefinedType:
        buffer[0] = static_cast<char>(kUndefined);
        position = advanced(position, 1);
        return 1;
    case booleanType:
        buffer[0] = static_cast<char>(value.payload.boolean ? kTrue : kFalse);
        position = advanced(position, 1);
        return 1;
    case stringType: {
        std::string const& text = *value.payload.string;
        if (text.empty()) {
            buffer[0] = static_cast<char>(kEmptyString);
            position = advanced(position, 1);
            return 1;
        }
        if (text.size() > static_cast<std::size_t>(kChunk) ||
            static_cast<std::size_t>(length) < text.size() + 2)
            return 0;
        int written = putOneChunk(buffer, kLastChunk, text);
        position = advanced(position, written);
        return written;
    }
    default:
        return 0;
    }
}

// Writes a single integer or real with its pad bytes in one step when all
// of it fits; returns 0 otherwise.
int Serialize::storeWholeNumber(char* buffer, int length, Object const& value) {
    int pad = padSingle(position);
    if (length < pad + 9)
        return 0;
    std::memset(buffer, kPad, static_cast<std::size_t>(pad));
    buffer[pad] = static_cast<char>(value.tag == realType ? kReal : kInteger);
    putItem(buffer + pad + 1, numberBits(value, value.tag == realType));
    position = advanced(position, pad + 9);
    return pad + 9;
}

// Writes the opening tag of an array or object that starts here, and moves
// to `inside` (the state between its items) when it starts or resumes.
// Returns the bytes written; the caller has room for one.
inline int Serialize::storeOpen(char* buffer, unsigned char tag, int inside) {
    if (state == sStart || state == sPushed) {
        buffer[0] = static_cast<char>(tag);
        position = advanced(position, 1);
        state = inside;
        return 1;
    }
    if (state == sResume)
        state = inside;
    return 0;
}

int Serialize::storeTaggedArray(char* buffer, int length, Marker& marker) {
    int n = storeOpen(buffer, kArrayOpen, sValue);
    Object::elements_t const& elements = *marker.object->payload.elements;
    const std::size_t count = elements.size();
    auto it = elements.begin() + static_cast<std::ptrdiff_t>(marker.index);
    while (n < length) {
        if (marker.index >= count) {
            buffer[n++] = static_cast<char>(kArrayClose);
            position = advanced(position, 1);
            state = sComplete;
            return n;
        }
        Object const& element = *it;
        if (state == sValue && offset == 0) {
            int whole = storeWholeScalar(buffer + n, length - n, element);
            if (whole > 0) {
                n += whole;
                ++marker.index;
                ++it;
                continue;
            }
        }
        int written;
        if (element.tag == integerType) {
            written = storeTaggedIntegerArray(buffer + n, length - n, marker);
        } else if (element.tag == realType) {
            written = storeTaggedRealArray(buffer + n, length - n, marker);
        } else if (element.tag == arrayType || element.tag == objectType) {
            ++marker.index;
            stack.emplace_back(element);  // deque: `marker` stays valid
            state = sPushed;
            return n;
        } else {
            written = storeTaggedScalar(buffer + n, length - n, element);
        }
        if (written <= 0)
            return -1;
        n += written;
        if (state == sComplete) {
            ++marker.index;
            ++it;
            state = sValue;
        } else if (element.tag == integerType || element.tag == realType) {
            it = elements.begin() + static_cast<std::ptrdiff_t>(marker.index);  // runs move on by several
        }
    }
    return n;
}

int Serialize::storeTaggedObject(char* buffer, int length, Marker& marker) {
    int n = storeOpen(buffer, kObjectOpen, sName);
    Object::members_t const& members = *marker.object->payload.members;
    while (n < length) {
        if (marker.member == members.cend()) {
            buffer[n++] = static_cast<char>(kObjectClose);
            position = advanced(position, 1);
            state = sComplete;
            return n;
        }
        std::string const& name = marker.member->first;
        Object const& value = marker.member->second;
        int written;
        if (state == sName && offset == 0 && !name.empty() && name.size() <= static_cast<std::size_t>(kChunk) &&
            static_cast<std::size_t>(length - n) >= name.size() + 2) {
            // A one-chunk name that fits: in one step.
            written = putOneChunk(buffer + n, kLastName, name);
            position = advanced(position, written);
            n += written;
            state = sValue;
            if (n == length)
                break;
        } else {
            written = storeTaggedName(buffer + n, length - n, name);
            if (written > 0) {
                n += written;
                continue;
            }
        }
        if (state == sValue && offset == 0) {
            written = value.tag == integerType || value.tag == realType
                          ? storeWholeNumber(buffer + n, length - n, value)
                          : storeWholeScalar(buffer + n, length - n, value);
            if (written > 0) {
                n += written;
                ++marker.member;
                state = sName;
                continue;
            }
        }
        if (value.tag == arrayType || value.tag == objectType) {
            ++marker.member;
            stack.emplace_back(value);
            state = sPushed;
            return n;
        }
        written = storeTaggedScalar(buffer + n, length - n, value);
        if (written <= 0)
            return -1;
        n += written;
        if (state == sComplete) {
            ++marker.member;
            state = sName;
        }
    }
    return n;
}

int Serialize::storeTaggedIntegerArray(char* buffer, int length, Marker& marker) {
    return storeNumberRun(buffer, length, marker, false);
}

int Serialize::storeTaggedRealArray(char* buffer, int length, Marker& marker) {
    return storeNumberRun(buffer, length, marker, true);
}

int Serialize::storeNumberRun(char* buffer, int length, Marker& marker, bool real) {
    const objectType_t kind = real ? realType : integerType;
    const int measured = real ? sRealMeasured : sIntegerMeasured;
    const int counting = real ? sRealCount : sIntegerCount;
    const int items = real ? sRealItems : sIntegerItems;
    Object::elements_t const& elements = *marker.object->payload.elements;
    int n = 0;

    if (state == sValue) {
        std::size_t end = marker.index;
        std::size_t stop = std::min(elements.size(), static_cast<std::size_t>(marker.index) + kChunk);
        auto it = elements.begin() + static_cast<std::ptrdiff_t>(end);
        for (; end < stop && it->tag == kind; ++it)
            ++end;
        limit = static_cast<int>(end);
        state = measured;
    }
    if (state == measured) {
        int count = limit - static_cast<int>(marker.index);
        int pad = count == 1 ? padSingle(position) : real ? padRealRun(position) : padIntegerRun(position);
        int whole = pad + (count == 1 ? 1 : 2) + 8 * count;
        if (offset == 0 && length >= whole) {
            // The whole run fits: pad, tag, count and items in one go.
            std::memset(buffer, kPad, static_cast<std::size_t>(pad));
            n = pad;
            if (count == 1) {
                buffer[n++] = static_cast<char>(real ? kReal : kInteger);
            } else {
                buffer[n++] = static_cast<char>(real ? kRealRun : kIntegerRun);
                buffer[n++] = static_cast<char>(count - 1);
            }
            auto it = elements.begin() + static_cast<std::ptrdiff_t>(marker.index);
            for (int k = 0; k < count; ++k, ++it, n += 8)
                putItem(buffer + n, numberBits(*it, real));
            position = advanced(position, n);
            marker.index = static_cast<unsigned>(limit);
            limit = 0;
            state = sValue;
            return n;
        }
        for (; pad > 0 && n < length; --pad) {
            buffer[n++] = static_cast<char>(kPad);
            position = advanced(position, 1);
        }
        if (n == length)
            return n;
        if (count == 1) {
            buffer[n++] = static_cast<char>(real ? kReal : kInteger);
            state = items;
        } else {
            buffer[n++] = static_cast<char>(real ? kRealRun : kIntegerRun);
            state = counting;
        }
        position = advanced(position, 1);
    }
    if (state == counting && n < length) {
        buffer[n++] = static_cast<char>(limit - static_cast<int>(marker.index) - 1);
        position = advanced(position, 1);
        state = items;
    }
    if (state == items) {
        auto it = elements.begin() + static_cast<std::ptrdiff_t>(marker.index);
        while (static_cast<int>(marker.index) < limit && n < length) {
            if (offset == 0 && length - n >= 8) {
                // Whole items: one 8-byte big-endian store each.
                int whole = std::min(limit - static_cast<int>(marker.index), (length - n) / 8);
                char* out = buffer + n;
                for (int k = 0; k < whole; ++k, ++it, out += 8)
                    putItem(out, numberBits(*it, real));
                n += whole * 8;
                position = advanced(position, whole * 8);
                marker.index += static_cast<unsigned>(whole);
            } else {
                n += storeWord(buffer + n, length - n, numberBits(*it, real));
                if (offset == 8) {
                    offset = 0;
                    ++marker.index;
                    ++it;
                }
            }
        }
        if (static_cast<int>(marker.index) == limit) {
            limit = 0;
            state = sValue;
        }
    }
    return n;
}

// ===========================================================================
// Deserialize

Deserialize::Marker::Marker(Object& target, objectType_t t)
    : type(t), object(&target), member(), index(0) {}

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
            names->member = insertMember(*names->object, data, size);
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

// Members arrive in name order from a well-behaved writer, so the end of the
// map is the usual place; an existing member of that name is reused.
Object::iterator Deserialize::insertMember(Object& target, char const* name, std::size_t size) {
    ++items;
    if (target.tag != objectType) {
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
                    Object::iterator member = insertMember(*marker.object, bytes + n + 2, size);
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
        std::string* s = holders::makeString(bytes + 2, static_cast<std::size_t>(size));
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

// As loadWholeScalar, and also a single integer or real whose 8 bytes are
// all here (its pad bytes are already skipped).
int Deserialize::loadWholeMember(char const* bytes, int length, Object& target) {
    unsigned char c = static_cast<unsigned char>(bytes[0]);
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
        std::string* s = holders::makeString(at + 2, size);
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
            if (c == kLastChunk && marker.index == elements.size() && wholeChunkAt(bytes + n, length - n)) {
                char const* at = appendStrings(elements, bytes + n, bytes + length);
                items += elements.size() - marker.index;
                marker.index = static_cast<unsigned>(elements.size());
                n = static_cast<int>(at - bytes);
                continue;  // still between elements
            }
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
