// The pilk encoding of values/pilk.h and an array helper, used inside the
// library only (the HTTP client, the reply cache, the simulated cards).
//
// pilk::Serialize and pilk::Deserialize are resumable writer and reader of
// the pilk encoding: they accept buffers cut anywhere and pick up exactly
// where the previous call stopped. Neither throws for bad input; they return
// -1 instead.
#ifndef TAMBER_VALUES_PILK_CODEC_H
#define TAMBER_VALUES_PILK_CODEC_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "values/pilk.h"

namespace pilk {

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
        // An object being read into a member map kept from a released
        // object: the members from `reuse` on are not confirmed yet.
        bool reusing;
        Object::iterator reuse;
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
    inline Object::iterator insertMember(Marker& marker, char const* name, std::size_t size);
    Object::iterator insertNewMember(Marker& marker, char const* name, std::size_t size);
    static void stopReuse(Marker& marker) noexcept;
    void stopAllReuse() noexcept;
    int loadWholeScalar(char const* bytes, int length, Object& target);
    int loadWholeMember(char const* bytes, int length, Object& target);
    int loadWholeNumbers(char const* bytes, int length, Object& target);
    static inline void setNumber(Object& target, std::uint64_t bits, bool real);
    static char const* appendStrings(Object::elements_t& elements, char const* at, char const* end);
    static char const* refillStrings(Object::elements_t& elements, std::size_t& live, char const* at,
                                     char const* end);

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

#endif  // TAMBER_VALUES_PILK_CODEC_H
