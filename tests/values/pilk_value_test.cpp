// The value type: construction, access, conversion, comparison and text.
#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "hostLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

namespace {

using pilk::Object;

// Goes through the stream operator, so strings come out quoted and containers in full. The tests
// use it both as the value under check and to label failures.
std::string text(Object const& v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

// Runs f and returns the message of the pilk exception it throws; `kind`
// tells which one was caught.
template <typename F>
std::string thrownMessage(F f, std::string* kind = nullptr) {
    // BadConversion has to be caught first: it is also a BadAccess, so with the handlers swapped
    // every refused conversion would be reported as "BadAccess".
    try {
        f();
    } catch (pilk::BadConversion const& e) {
        if (kind)
            *kind = "BadConversion";
        return e.what();
    } catch (pilk::BadAccess const& e) {
        if (kind)
            *kind = "BadAccess";
        return e.what();
    }
    // No expected message equals this text, so an operation that wrongly succeeds fails the
    // comparison. `kind` is left as the caller set it.
    return "<nothing thrown>";
}

// Starts undefined and takes its shape from the accesses: a name makes it an object, an index
// makes member "b" an array. "b" is set before "a", so a printout that starts with "a" shows name
// order rather than insertion order.
Object sampleObject() {
    Object o;
    o["b"][0u] = Object(1);
    o["b"][1u] = Object(2.5);
    o["a"] = Object("x");
    return o;
}

TEST(PilkValue, ConstructorsGiveTagAndPayload) {
    EXPECT_EQ(Object().type(), pilk::undefinedType);
    EXPECT_EQ(Object(-1).type(), pilk::integerType);
    EXPECT_EQ(static_cast<long long>(Object(-1)), -1LL);  // sign-extended
    // 2^40 does not fit in 32 bits, so this fails if the payload is narrowed to an int on the way
    // in or out.
    EXPECT_EQ(static_cast<long long>(Object(1LL << 40)), 1LL << 40);
    EXPECT_EQ(Object(true).type(), pilk::booleanType);
    EXPECT_EQ(Object(0.25).type(), pilk::realType);
    // The explicit length carries the zero byte into the value; built from the bare literal, the
    // std::string would end after "a".
    EXPECT_EQ(Object(std::string("a\0b", 3)).str(), std::string("a\0b", 3));
    EXPECT_EQ(Object("abc").str(), "abc");
}

TEST(PilkValue, TypeNames) {
    const char* names[] = {"undefined", "integer", "boolean", "real", "string", "array", "object"};
    // Ties the numeric tag values 0 to 6 to their names, in this order. Inserting or reordering a
    // tag breaks this loop.
    for (int t = 0; t <= 6; ++t)
        EXPECT_EQ(Object::typeName(static_cast<pilk::objectType_t>(t)), names[t]);
    // Tags just above the range and below zero both fall back to "undefined", so a lookup must
    // check both ends before using the tag as an index.
    EXPECT_EQ(Object::typeName(static_cast<pilk::objectType_t>(7)), "undefined");
    EXPECT_EQ(Object::typeName(static_cast<pilk::objectType_t>(-3)), "undefined");
    EXPECT_EQ(sampleObject().typeName(), "object");
}

TEST(PilkValue, ConversionsNeverCoerce) {
    struct Case {
        const char* what;
        std::function<void()> f;
        const char* kind;
        const char* message;
    };
    // The values are chosen so that coercion would be easy: 1.0 is a whole number and "5" reads as
    // one, yet both must be refused as integers.
    Object i(5), r(1.0), s("5"), b(true), u, a;
    // Gives the array exactly one element, which is the length the "past end" message below
    // reports.
    a[0u] = Object(1);
    // Reading a scalar as the wrong type gives BadConversion; using a value as the wrong
    // container, or asking for something absent, gives BadAccess. The wording for a wrong type is
    // the same in both, so each case also names the exception kind. The lambdas hold references,
    // so they act on the variables above when the loop runs them.
    const Case cases[] = {
        {"double of integer", [&] { (void)static_cast<double>(i); }, "BadConversion",
         "cannot use 'integer' type as a 'real'"},
        {"int of real", [&] { (void)static_cast<int>(r); }, "BadConversion",
         "cannot use 'real' type as a 'integer'"},
        {"long long of string", [&] { (void)static_cast<long long>(s); }, "BadConversion",
         "cannot use 'string' type as a 'integer'"},
        {"bool of integer", [&] { (void)static_cast<bool>(i); }, "BadConversion",
         "cannot use 'integer' type as a 'boolean'"},
        {"str of boolean", [&] { (void)b.str(); }, "BadConversion",
         "cannot use 'boolean' type as a 'string'"},
        {"string of array", [&] { (void)static_cast<std::string>(a); }, "BadConversion",
         "cannot use 'array' type as a 'string'"},
        {"length of undefined", [&] { (void)u.length(); }, "BadAccess",
         "cannot use 'undefined' type as a 'array'"},
        {"get index of array past end", [&] { (void)a.get(3u); }, "BadAccess",
         "no element '3' in array of length 1"},
        {"get name missing", [&] { (void)sampleObject().get("gain"); }, "BadAccess",
         "no member 'gain' in object"},
        {"get name of array", [&] { (void)a.get("x"); }, "BadAccess",
         "cannot use 'array' type as a 'object'"},
        {"index operator of string", [&] { (void)s[0u]; }, "BadAccess",
         "cannot use 'string' type as a 'array'"},
        {"name operator of integer", [&] { (void)i["a"]; }, "BadAccess",
         "cannot use 'integer' type as a 'object'"},
        {"erase on integer", [&] { i.erase("a"); }, "BadAccess",
         "cannot use 'integer' type as a 'object'"},
        {"insert on real", [&] { r.insert("a", Object()); }, "BadAccess",
         "cannot use 'real' type as a 'object'"},
        {"begin of undefined", [&] { (void)u.begin(); }, "BadAccess",
         "cannot use 'undefined' type as a 'object'"},
        {"get index of undefined", [&] { (void)u.get(0u); }, "BadAccess",
         "cannot use 'undefined' type as a 'array'"},
        {"Array of undefined", [&] { pilk::Array x(u); }, "BadAccess",
         "cannot use 'undefined' type as a 'array'"},
    };
    for (auto const& c : cases) {
        std::string kind;
        // This call fills `kind`, so it must come before the check of `kind`. The string is new
        // for each case and stays empty if nothing is thrown.
        EXPECT_EQ(thrownMessage(c.f, &kind), c.message) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
    }
    // Refused operations leave the value as it was.
    EXPECT_EQ(static_cast<long long>(i), 5);
    EXPECT_EQ(r.type(), pilk::realType);
    // length(), begin(), get() and the Array constructor refuse an undefined value and leave it
    // undefined, whereas the index and name operators turn it into a container.
    EXPECT_EQ(u.type(), pilk::undefinedType);
}

TEST(PilkValue, ExceptionConstructorsFormatExactly) {
    EXPECT_STREQ(pilk::BadAccess(7u).what(), "invalid array index or size '7'");
    EXPECT_STREQ(pilk::BadAccess(std::string("gain")).what(), "no member 'gain' in object");
    EXPECT_STREQ(pilk::BadAccess(5u, 3u).what(), "no element '5' in array of length 3");
    // The largest 32-bit unsigned value must print as such; formatted through a signed int it
    // would read -1.
    EXPECT_STREQ(pilk::BadAccess(4294967295u, 0u).what(),
                 "no element '4294967295' in array of length 0");
    EXPECT_STREQ(pilk::BadConversion(pilk::objectType, pilk::realType).what(),
                 "cannot use 'object' type as a 'real'");
    // A tag outside the known range is named 'undefined' here too, so building a message for a
    // corrupt tag still gives readable text.
    EXPECT_EQ(pilk::BadAccess::wrong_type_message(static_cast<pilk::objectType_t>(99),
                                                  pilk::stringType),
              "cannot use 'undefined' type as a 'string'");
    // A handler for BadAccess receives conversions too.
    bool caught = false;
    try {
        throw pilk::BadConversion(pilk::integerType, pilk::realType);
    } catch (pilk::BadAccess const& e) {
        caught = true;
        // The text is read through the base reference, so it must be stored in the BadAccess part
        // for a general handler to see it.
        EXPECT_EQ(e.message, "cannot use 'integer' type as a 'real'");
    }
    EXPECT_TRUE(caught);
}

TEST(PilkValue, IntegerConversionsTakeLowBits) {
    // 2^32 + 1 has only bit 0 set in its low 32 bits, so the int conversion gives 1 without
    // throwing.
    Object big((1LL << 32) + 1);
    EXPECT_EQ(static_cast<int>(big), 1);
    // 4294967295 has all of its low 32 bits set, which reads as -1 in an int. The value is still
    // an integer to the type check, so no exception signals the loss.
    EXPECT_EQ(static_cast<int>(Object(0xFFFFFFFFLL)), -1);
    EXPECT_EQ(static_cast<long long>(Object(std::numeric_limits<long long>::min())),
              std::numeric_limits<long long>::min());
}

TEST(PilkValue, IndexAccessGrowsAndKeeps) {
    Object u;
    // Indexing an undefined value makes it an array just long enough: index 3 gives length 4, with
    // elements 0 to 2 left undefined.
    Object& last = u[3u];
    EXPECT_EQ(u.length(), 4u);
    // Comparing addresses shows that the operator and get() both hand out the stored element
    // itself, not a copy.
    EXPECT_EQ(&last, &u.get(3u));
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(u.get(i).type(), pilk::undefinedType);

    Object a;
    a.length(3);
    // Index 1 lies within the length of 3 already set, so this write must neither grow nor shorten
    // the array.
    a[1u] = Object(9);
    Object& one = a[1u];
    EXPECT_EQ(a.length(), 3u);
    EXPECT_EQ(static_cast<int>(one), 9);

    Object five;
    for (unsigned i = 0; i < 5; ++i)
        five[i] = Object(static_cast<int>(i));
    // Cutting to 2 drops the elements 2, 3 and 4. After growing back to 4, element 3 must be
    // undefined, not the old 3.
    five.length(2);
    EXPECT_EQ(five.length(), 2u);
    EXPECT_EQ(static_cast<int>(five.get(1u)), 1);
    five.length(4);
    EXPECT_EQ(five.get(3u).type(), pilk::undefinedType);

    Object obj = sampleObject();
    // Setting a length replaces whatever the value held, so both members are dropped and an empty
    // array remains. Unlike the index operator on a string, it does not refuse the wrong type.
    obj.length(0);
    EXPECT_EQ(obj.type(), pilk::arrayType);
    EXPECT_EQ(obj.length(), 0u);
}

// Released element queues are reused for later arrays: whatever a released
// array held, and however it was shrunk, a new array holds only what it is
// given.
TEST(PilkValue, ArraysMadeAfterOthersWereReleasedHoldOnlyTheirOwnElements) {
    struct Released {
        const char* what;
        std::function<Object()> make;
    };
    const Released released[] = {
        {"strings", [] {
             Object a;
             for (unsigned i = 0; i < 5; ++i)
                 a[i] = Object("element " + std::to_string(i));
             return a;
         }},
        {"numbers", [] {
             Object a;
             for (unsigned i = 0; i < 3; ++i)
                 a[i] = Object(static_cast<long long>(i));
             return a;
         }},
        {"nested", [] {
             Object a;
             a[0u][0u] = Object(1);
             a[1u]["m"] = Object("x");
             return a;
         }},
        {"long, shrunk", [] {
             // The string at index 4999 goes when the array is cut, so what is released at the end
             // is a two-element array that used to be much longer.
             Object a;
             a.length(5000);
             a[4999u] = Object("last");
             a.length(2);
             return a;
         }},
        {"emptied", [] {
             Object a;
             a[3u] = Object(true);
             a.length(0);
             return a;
         }},
    };
    // Decodes a complete stream in one call. load() returns the count of bytes it took, so
    // equality with the size means nothing was refused or left over.
    auto decoded = [](std::string const& bytes) {
        Object v;
        pilk::Deserialize reader(v);
        EXPECT_EQ(reader.load(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        return v;
    };
    for (Released const& r : released) {
        // Later rounds run after the arrays built by the checks below have been released too, so
        // leftovers of those would show as well.
        for (int round = 0; round < 3; ++round) {
            { Object gone = r.make(); }
            Object indexed;
            // Element 0 is never written here, so anything but undefined in the text would come
            // from an earlier array.
            indexed[1u] = Object(7);
            EXPECT_EQ(text(indexed), "[undefined, 7]") << r.what;
            Object sized;
            sized.length(0);
            EXPECT_EQ(sized.length(), 0u) << r.what;
            // Prints a copy, so the copying of an empty array is covered as well as its creation.
            EXPECT_EQ(text(Object(sized)), "[]") << r.what;
            EXPECT_EQ(text(decoded("\x5B\x5D")), "[]") << r.what;
            // The length is given because the stream contains a zero byte, at which a string built
            // from the bare literal would end.
            EXPECT_EQ(text(decoded(std::string("\x5B\x3F\x27\x00\x79\x5D", 6))), "[true, \"y\"]") << r.what;
            // Decoding into a target that is an array replaces its elements.
            Object target = r.make();
            // The target still holds the elements of the made array when decoding starts. One
            // decoded element must leave exactly `[false]`, with nothing appended to or left from
            // the old content.
            pilk::Deserialize reader(target);
            EXPECT_EQ(reader.load("\x5B\x21\x5D", 3), 3) << r.what;
            EXPECT_EQ(text(target), "[false]") << r.what;
        }
    }
}

TEST(PilkValue, MembersInsertEraseAndOrder) {
    Object u;
    // The access alone is enough to create the member; it turns the undefined value into an object
    // whose "a" is undefined.
    u["a"];
    EXPECT_EQ(u.type(), pilk::objectType);
    EXPECT_EQ(u.get("a").type(), pilk::undefinedType);

    Object o;
    o.insert("z", Object(1));
    // insert() returns the position of the member already there and ignores the new value, so `it`
    // still shows 1. Overwriting takes the name operator.
    auto it = o.insert("z", Object(2));  // exists: untouched
    EXPECT_EQ(it->first, "z");
    EXPECT_EQ(static_cast<int>(it->second), 1);
    o.insert("b", Object(3));
    // As a signed char this byte would be -1 and sort ahead of "b"; compared as unsigned it is 255
    // and comes last.
    o.insert(std::string("\xff", 1), Object(4));
    o.insert("ba", Object(5));
    std::string order;
    for (auto const& m : o)
        order += m.first + ",";
    EXPECT_EQ(order, "b,ba,z,\xff,");  // byte-wise, unsigned

    // Removing a name that is not there is no error and changes nothing.
    o.erase("absent");
    EXPECT_EQ(o.type(), pilk::objectType);
    for (auto name : {"b", "ba", "z"})
        o.erase(name);
    EXPECT_EQ(o.type(), pilk::objectType);
    o.erase(std::string("\xff", 1));
    EXPECT_EQ(o.type(), pilk::undefinedType);  // no empty objects

    Object none;
    // Erasing from an undefined value is accepted and does not create an object, whereas the same
    // call on an integer throws.
    none.erase("x");
    EXPECT_EQ(none.type(), pilk::undefinedType);
}

TEST(PilkValue, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Object x, y;
    x.insert("b", Object(1));
    x.insert("a", Object("s"));
    y.insert("a", Object("s"));
    y.insert("b", Object(1));
    struct Case {
        Object a, b;
        bool equal;
    } const cases[] = {
        {Object(1), Object(1.0), false},
        {Object(), Object(), true},
        {Object(), Object(0), false},
        {Object(nan), Object(-nan), true},
        {Object(nan), Object(1.0), false},
        {Object(0.0), Object(-0.0), true},
        {Object(true), Object(true), true},
        {Object(true), Object(false), false},
        {Object(std::string("a\0b", 3)), Object(std::string("a\0c", 3)), false},
        {Object("ab"), Object("ab"), true},
        {x, y, true},  // insertion order does not matter
        {x, sampleObject(), false},
        {sampleObject(), sampleObject(), true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << text(c.a) << " vs " << text(c.b);
        // The inequality operator is checked on its own, so the two operators cannot drift apart,
        // notably for NaN.
        EXPECT_EQ(c.a != c.b, !c.equal) << text(c.a) << " vs " << text(c.b);
    }
    Object a1, a2;
    a1[1u] = Object(2);
    a2[1u] = Object(2);
    EXPECT_EQ(a1, a2);
    // The bare access grows a2 from two elements to three, the new one undefined, so the arrays
    // now differ in length alone.
    a2[2u];
    EXPECT_NE(a1, a2);
    Object o1, o2;
    o1["a"] = Object(1);
    o2["b"] = Object(1);
    EXPECT_NE(o1, o2);  // same size, different names
}

TEST(PilkValue, CopyIsDeepAndAssignmentHandlesAliases) {
    Object original = sampleObject();
    Object copy(original);
    // Writes two levels down, so a copy that shared its inner array with the original would change
    // the 1 checked next.
    copy["b"][0u] = Object(42);
    EXPECT_EQ(static_cast<int>(original.get("b").get(0u)), 1);
    EXPECT_NE(copy, original);

    Object assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);
    Object& alias = assigned;
    // An assignment that released the old content before reading the source would lose the value
    // here.
    assigned = alias;  // self
    EXPECT_EQ(assigned, original);

    // A value assigned one of its own elements or members.
    Object arr;
    arr[0u]["x"] = Object(1);
    arr[1u] = Object(2);
    // A separate copy is taken first because the assignment below destroys the array that owns the
    // element, leaving nothing else to compare with.
    Object element0 = arr.get(0u);
    // The source lives inside the target: arr is [{"x": 1}, 2] and becomes {"x": 1}. The element
    // must be copied or detached before the old array is released.
    arr = arr.get(0u);
    EXPECT_EQ(arr, element0);

    Object obj;
    obj["x"][0u] = Object("deep");
    obj["y"] = Object(3);
    Object memberX = obj.get("x");
    obj = obj.get("x");
    EXPECT_EQ(obj, memberX);

    Object scalarHolder;
    scalarHolder[0u] = Object("s");
    // The same overlap with a plain string inside, where the target changes from container to
    // scalar.
    scalarHolder = scalarHolder.get(0u);
    EXPECT_EQ(scalarHolder, Object("s"));

    Object s("old");
    s = Object("new");
    EXPECT_EQ(s.str(), "new");
    s = Object();
    EXPECT_EQ(s.type(), pilk::undefinedType);
}

TEST(PilkValue, TextForm) {
    EXPECT_EQ(text(sampleObject()), "{\"a\": \"x\", \"b\": [1, 2.5]}");
    // An inner quote is printed as it stands, so this text is for reading and cannot be parsed
    // back reliably.
    EXPECT_EQ(text(Object("a\"b")), "\"a\"b\"");  // nothing escaped
    Object empty;
    empty.length(0);
    EXPECT_EQ(text(empty), "[]");
    EXPECT_EQ(text(Object()), "undefined");
    Object nested;
    nested[1u] = Object(false);
    EXPECT_EQ(text(nested), "[undefined, false]");

    // The stream's settings apply to numbers, not to booleans.
    std::ostringstream out;
    // 255 follows the hex setting and 0.5 the fixed two digits, so the operator must write numbers
    // to the caller's own stream rather than format them separately.
    out << std::hex << std::boolalpha << std::fixed << std::setprecision(2) << Object(255) << " "
        << Object(true) << " " << Object(0.5);
    EXPECT_EQ(out.str(), "ff true 0.50");
    std::ostringstream noalpha;
    // With this setting a plain stream would print 0 for false.
    noalpha << std::noboolalpha << Object(false);
    EXPECT_EQ(noalpha.str(), "false");
}

// value_str() differs from the stream form: strings have no quotes, and undefined values, arrays
// and objects give an empty string. Reals keep six significant digits, so 1234567.0 becomes
// 1.23457e+06 while the integer 1234567 prints in full.
TEST(PilkValue, PlainTextOfScalars) {
    struct Case {
        Object v;
        const char* expected;
    } const cases[] = {
        {Object(-12), "-12"},       {Object(0.5), "0.5"},     {Object(1234567.0), "1.23457e+06"},
        {Object(1234567), "1234567"}, {Object(1234.5), "1234.5"},
        {Object(1e-07), "1e-07"},   {Object(true), "true"},   {Object(false), "false"},
        {Object("abc"), "abc"},     {Object(), ""},           {sampleObject(), ""},
        {sampleObject().get("b"), ""},
    };
    // The expected strings are the same for each locale, so a real must be written with "."
    // whatever decimal sign the host program has set.
    hostLocale::bothLocales([&](const char* locale) {
        SCOPED_TRACE(locale);
        for (auto const& c : cases)
            EXPECT_EQ(c.v.value_str(), c.expected) << text(c.v);
    });
}

TEST(PilkValue, ArraySnapshot) {
    Object source;
    source[0u] = Object(1);
    source[1u] = Object("two");
    source[2u] = Object(1);
    pilk::Array snap(source);
    source[0u] = Object(99);  // independent copy
    ASSERT_EQ(snap.elements.size(), 3u);
    EXPECT_EQ(static_cast<int>(snap.elements[0]), 1);
    EXPECT_TRUE(snap.contains(Object("two")));
    EXPECT_FALSE(snap.contains(Object(99)));
    pilk::Array const& constSnap = snap;
    EXPECT_TRUE(constSnap.contains(Object(1)));
    // The value 1 sits at positions 0 and 2; the distance of 0 shows that the search stops at the
    // first match.
    EXPECT_EQ(snap.find(Object(1)) - snap.begin(), 0);
    // Matching follows the value's own equality, so the real 1.0 does not find the integer 1 and
    // the search returns end().
    EXPECT_EQ(snap.find(Object(1.0)), snap.end());
    int count = 0;
    for (Object const& e : snap) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(count, 3);
    snap.clear();
    EXPECT_EQ(snap.begin(), snap.end());
}

// Values far deeper than any decoder accepts: copy, compare, print and
// release must not recurse once per level.
TEST(PilkValue, VeryDeepValuesDoNotExhaustTheStack) {
    const int depth = 200000;
    Object root;
    Object* cursor = &root;
    // Even steps go into array element 0 and odd steps into member "k", so both kinds of container
    // alternate, with an array outermost. Each access creates the next level, and the cursor ends
    // on the innermost undefined value.
    for (int i = 0; i < depth; ++i)
        cursor = i % 2 ? &(*cursor)["k"] : &(*cursor)[0u];
    *cursor = Object(7);

    Object copy(root);
    // Walks both values to the bottom, since the only scalar lies at the deepest level.
    EXPECT_TRUE(copy == root);
    Object assigned;
    assigned = root;
    EXPECT_FALSE(assigned != root);

    std::ostringstream out;
    out << root;
    std::string s = out.str();
    // Each of the 100000 arrays adds 2 characters for its brackets, each of the 100000 objects 7
    // for `{"k": ` and `}`, and the innermost 7 adds one: 200000 + 700000 + 1 = 900001.
    EXPECT_EQ(s.size(), static_cast<std::size_t>(depth / 2) * 2 + static_cast<std::size_t>(depth / 2) * 7 + 1);
    EXPECT_EQ(s.substr(0, 8), "[{\"k\": [");

    // Releases one deep value explicitly; `root` and `assigned` are released by their destructors
    // at the end of the test, which must manage the same depth.
    copy.clear();
    EXPECT_EQ(copy.type(), pilk::undefinedType);
}

}  // namespace
