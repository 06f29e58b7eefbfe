// The pilk encoding: the writer (Serialize).
//
// Writer and reader are resumable state machines: every routine handles as
// much of the buffer as it can and leaves `state`, `offset`, `limit` and the
// stack markers saying where the next call picks up.
#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "values/pilkWire.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace pilk {

using namespace wire;

namespace {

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

// Writes a string or name of 1 to kChunk bytes as one chunk: tag, length
// byte, bytes. Returns the bytes written; the caller checked the room.
inline int putOneChunk(char* out, unsigned char tag, std::string const& text) {
    out[0] = static_cast<char>(tag);
    out[1] = static_cast<char>(text.size() - 1);
    std::memcpy(out + 2, text.data(), text.size());
    return static_cast<int>(text.size()) + 2;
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
    // Counts within a text are ints: a longer text cannot be written, and
    // must fail rather than be cut short or make the writer spin.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return -1;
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
            if (written < 0)
                return -1;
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

}  // namespace pilk
