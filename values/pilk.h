// pilk: the dynamic value of the library and its binary encoding.
//
// A pilk::Object holds one of: nothing (undefined), a 64-bit signed integer,
// a boolean, a double, a byte string, an array of values or an object (a
// name-ordered map of values). Values own their payload and copy deeply.
// Conversions never coerce between kinds.
//
// pilk::Serialize and pilk::Deserialize are resumable writer and reader of
// the pilk encoding: they accept buffers cut anywhere and pick up exactly
// where the previous call stopped. Neither throws for bad input; they return
// -1 instead.
#ifndef TAMBER_VALUES_PILK_H
#define TAMBER_VALUES_PILK_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <iosfwd>
#include <map>
#include <string>

#include "values/api.h"

namespace pilk {

// Stored as a 32-bit int; numbers outside 0..6 are named "undefined".
enum objectType_t : std::int32_t {
    undefinedType = 0,
    integerType = 1,
    booleanType = 2,
    realType = 3,
    stringType = 4,
    arrayType = 5,
    objectType = 6,
};

// A failed access: wrong kind, index past the end, missing member.
class TAMBER_API BadAccess : public std::exception {
public:
    explicit BadAccess(unsigned index);
    explicit BadAccess(std::string const& name);
    BadAccess(unsigned index, unsigned length);
    BadAccess(objectType_t actual, objectType_t wanted);
    ~BadAccess() override;
    const char* what() const noexcept override;

    // "cannot use '<actual>' type as a '<wanted>'"
    static std::string wrong_type_message(objectType_t actual, objectType_t wanted);

    std::string message;
};

// A failed conversion of a value to a plain C++ type.
class TAMBER_API BadConversion : public BadAccess {
public:
    BadConversion(objectType_t actual, objectType_t wanted);
    ~BadConversion() override;
};

class Serialize;
class Deserialize;

class TAMBER_API Object {
public:
    typedef std::deque<Object> elements_t;
    typedef std::map<std::string, Object> members_t;
    typedef members_t::iterator iterator;
    typedef members_t::const_iterator const_iterator;

    Object() noexcept : tag(undefinedType) { payload.integer = 0; }
    Object(int value) noexcept : tag(integerType) { payload.integer = value; }
    Object(long long value) noexcept : tag(integerType) { payload.integer = value; }
    Object(bool value) noexcept : tag(booleanType) {
        payload.integer = 0;
        payload.boolean = value;
    }
    Object(double value) noexcept : tag(realType) { payload.real = value; }
    Object(std::string const& value);
    Object(char const* value);
    Object(Object const& other);
    Object& operator=(Object const& other);
    virtual ~Object() {
        if (tag == stringType || tag == arrayType || tag == objectType)
            release();
    }

    void clear() noexcept;
    objectType_t type() const noexcept { return tag; }
    std::string typeName() const;
    static std::string typeName(objectType_t type);

    // Access.
    unsigned length() const;
    void length(unsigned n);
    Object const& get(unsigned index) const;
    Object const& get(std::string const& name) const;
    Object const& get(char const* name) const;
    Object& operator[](unsigned index);
    Object& operator[](std::string const& name);
    Object& operator[](char const* name);
    iterator insert(std::string const& name, Object const& value);
    void erase(std::string const& name);
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    // Conversions; none converts between kinds.
    operator int() const;
    operator long long() const;
    operator bool() const;
    operator double() const;
    std::string& str();
    std::string const& str() const;
    operator std::string() const;

    bool operator==(Object const& other) const;
    bool operator!=(Object const& other) const;

    // Plain text of a scalar ("" for undefined, arrays and objects).
    std::string value_str() const;

    friend TAMBER_API std::ostream& operator<<(std::ostream& stream, Object const& value);

private:
    friend class Serialize;
    friend class Deserialize;
    friend class Array;

    // Retags the value, releasing what the old payload owned. Callers that
    // retag to string, array or object install a fresh payload at once.
    bool changeType(objectType_t t) noexcept;
    void release() noexcept;
    void swapWith(Object& other) noexcept;

    // A string payload holding a copy of size bytes. Decoding builds and
    // drops many small strings, so their holders come from a per-thread
    // cache of freed blocks rather than the general allocator.
    static std::string* newString(char const* data, std::size_t size);

    objectType_t tag;
    union Payload {
        long long integer;
        bool boolean;
        double real;
        std::string* string;
        elements_t* elements;
        members_t* members;
    } payload;
};

TAMBER_API std::ostream& operator<<(std::ostream& stream, Object const& value);

// An independent copy of the elements of an array value.
class Array {
public:
    typedef std::deque<Object>::iterator iterator;
    typedef std::deque<Object>::const_iterator const_iterator;

    Array(Object value);
    virtual ~Array();

    iterator begin() { return elements.begin(); }
    iterator end() { return elements.end(); }
    const_iterator begin() const { return elements.begin(); }
    const_iterator end() const { return elements.end(); }

    bool contains(Object value);
    bool contains(Object const& value) const;
    iterator find(Object value);
    void clear();

    std::deque<Object> elements;
};

// Resumable writer of the pilk encoding. The value given to init must stay
// alive and unchanged until the last byte has been written.
class Serialize {
public:
    struct Marker {
        explicit Marker(Object const& value);
        Object const* object;
        Object::const_iterator member;
        unsigned index;
    };

    Serialize();
    explicit Serialize(Object const& value);

    void init(Object const& value);
    void clear();
    // Writes up to length bytes; returns the count written, 0 when nothing
    // is left (or length <= 0), -1 on failure.
    int store(char* buffer, int length);
    bool done() const { return stack.empty(); }

private:
    // Members marked inline are defined and used only in the codec source;
    // inline lets the per-item paths take them without a call.
    inline int storeTaggedScalar(char* buffer, int length, Object const& value);
    int storeTaggedNone(char* buffer, int length);
    int storeTaggedBoolean(char* buffer, int length, bool value);
    inline int storeTaggedByte(char* buffer, int length, unsigned char tag);
    int storeTaggedInteger(char* buffer, int length, long long value);
    int storeTaggedReal(char* buffer, int length, double value);
    int storeTaggedWord(char* buffer, int length, unsigned char tag, int bodyState,
                        std::uint64_t bits);
    int storeTaggedString(char* buffer, int length, std::string const& value);
    int storeTaggedName(char* buffer, int length, std::string const& name);
    inline int storeOpen(char* buffer, unsigned char tag, int inside);
    int storeTaggedArray(char* buffer, int length, Marker& marker);
    int storeTaggedObject(char* buffer, int length, Marker& marker);
    int storeTaggedIntegerArray(char* buffer, int length, Marker& marker);
    int storeTaggedRealArray(char* buffer, int length, Marker& marker);
    int storeWord(char* buffer, int length, std::uint64_t bits);
    int storeNumberRun(char* buffer, int length, Marker& marker, bool real);
    int storeChunked(char* buffer, int length, std::string const& text, bool name);
    int storeWholeScalar(char* buffer, int length, Object const& value);
    int storeWholeNumber(char* buffer, int length, Object const& value);
    static inline std::uint64_t numberBits(Object const& value, bool real);

    std::deque<Marker> stack;
    int state;
    int position;
    int offset;
    int limit;
};

// Resumable reader of the pilk encoding. It writes straight into the target
// given to init, which must stay alive (and untouched by others) until the
// stream is complete or abandoned.
class Deserialize {
public:
    struct Marker {
        Marker(Object& target, objectType_t type);
        int type;
        Object* object;
        Object::iterator member;
        unsigned index;
    };

    // Deepest nesting of arrays and objects that load accepts (the root
    // counts as one level); deeper input is refused with -1.
    static constexpr int maxDepth = 256;

    Deserialize();
    explicit Deserialize(Object& target);

    void init(Object& target);
    void clear();
    // Consumes bytes of the stream; returns the count consumed (less than
    // length when the root value ends inside the piece), 0 when idle or
    // length <= 0, -1 when the bytes are no valid continuation.
    int load(char const* bytes, int length);
    bool done() const { return stack.empty(); }
    // Most array elements and object members, counted over the whole value,
    // that load accepts before it fails with -1; 0 (the default) for no
    // limit. Survives init and clear. A peer's reply of one-byte elements
    // would otherwise cost some 30 bytes of memory per byte received.
    void setItemLimit(std::size_t limit) { itemLimit = limit; }

private:
    // Members marked inline are defined and used only in the codec source;
    // inline lets the per-item paths take them without a call.
    inline int loadTaggedScalar(char const* bytes, int length, int type, Object& target);
    int loadTaggedNone(char const* bytes, int length, Object& target);
    int loadTaggedBoolean(char const* bytes, int length, Object& target);
    int loadTaggedInteger(char const* bytes, int length, Object& target);
    int loadTaggedReal(char const* bytes, int length, Object& target);
    int loadTaggedString(char const* bytes, int length, Object& target);
    int loadTaggedName(char const* bytes, int length, Marker& marker);
    int loadChunked(char const* bytes, int length, Object& target, Marker* names);
    int loadTaggedArray(char const* bytes, int length, Marker& marker);
    int loadTaggedObject(char const* bytes, int length, Marker& marker);
    int loadTaggedIntegerArray(char const* bytes, int length, Marker& marker);
    int loadTaggedRealArray(char const* bytes, int length, Marker& marker);
    int loadWord(char const* bytes, int length, int size);
    int loadNumberRun(char const* bytes, int length, Marker& marker, bool real);
    int loadSingleNumber(char const* bytes, int length, Object& target, bool real);
    int pushNested(Object& target);
    Object::iterator insertMember(Object& target, char const* name, std::size_t size);
    int loadWholeScalar(char const* bytes, int length, Object& target);
    int loadWholeMember(char const* bytes, int length, Object& target);
    static inline void setNumber(Object& target, std::uint64_t bits, bool real);
    static char const* appendStrings(Object::elements_t& elements, char const* at, char const* end);

    std::deque<Marker> stack;
    std::string text;
    std::size_t items = 0;      // elements and members made since init
    std::size_t itemLimit = 0;  // 0: no limit
    std::uint32_t word[2];
    int lastType;
    int state;
    int offset;
    int limit;
};

}  // namespace pilk

#endif  // TAMBER_VALUES_PILK_H
