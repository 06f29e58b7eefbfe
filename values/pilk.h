// pilk: the dynamic value of the library and its binary encoding.
//
// A pilk::Object holds one of: nothing (undefined), a 64-bit signed integer,
// a boolean, a double, a byte string, an array of values or an object (a
// name-ordered map of values). Values own their payload and copy deeply.
// Conversions never coerce between kinds.
//
// The pilk encoding's writer and reader are in values/pilkCodec.h.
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

}  // namespace pilk

#endif  // TAMBER_VALUES_PILK_H
