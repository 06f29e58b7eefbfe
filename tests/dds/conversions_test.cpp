// pilk values to configuration values and back, the request builder, the
// text, JSON and zstd forms, the slot order, and the DDS exceptions.

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dds/ddsConversions.h"
#include "hostLocale.h"
#include "dds/libDDSException.h"

namespace {

// Stores the elements from index 0 upwards. The length is set to 0 before the first one is stored,
// so an empty list also goes through that call instead of being left as a default-constructed
// value.
pilk::Object array(std::initializer_list<pilk::Object> elements)
{
    pilk::Object a;
    a.length(0);
    unsigned i = 0;
    for (const pilk::Object& e : elements)
        a[i++] = e;
    return a;
}

// Calling a member's setter also selects the kind of the value, so one call fixes both. Any kind
// other than Sequence or Json ends up as a String value, so this helper can't produce, say, an
// Int.
ConfigurationValue text(ConfigurationType kind, const std::string& t)
{
    ConfigurationValue v;
    if (kind == ConfigurationTypeSequence)
        v.sequenceValue(t);
    else if (kind == ConfigurationTypeJson)
        v.jsonValue(t);
    else
        v.stringValue(t);
    return v;
}

// Returns one complete frame, or an empty vector when compression fails. A failure therefore
// surfaces in the calling test as a value that is no zstd frame. Clearing recordSize makes a frame
// whose header doesn't tell how large the content is, for the case where the reader must refuse
// it.
std::vector<std::uint8_t> zstdFrame(const std::string& content, bool recordSize = true,
                                    bool checksum = false)
{
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    // Zero keeps the content size out of the frame header even where the library knows it, which
    // it can when a single call hands over the whole input.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, recordSize ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    // The bound is the worst case for this input size, so a single call has room to finish the
    // frame in either branch.
    std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
    std::size_t n;
    if (recordSize) {
        n = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
    } else {
        // Streamed without a pledged size, so the header records none.
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        ZSTD_inBuffer in{content.data(), content.size(), 0};
        n = ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end);
        // The streaming call returns how many bytes are still to be flushed, not how many were
        // written. The length therefore comes from out.pos, while an error code is kept for the
        // check below.
        n = ZSTD_isError(n) ? n : out.pos;
    }
    ZSTD_freeCCtx(cctx);
    // Cuts the buffer from the worst-case bound down to the bytes really written. Leftover bytes
    // after the frame would otherwise become part of the value.
    frame.resize(ZSTD_isError(n) ? 0 : n);
    return frame;
}

// The kind given here says what the content is once decompressed; it is stored beside the frame,
// apart from the kind of the outer value. Nothing compares it with the content, which lets the
// failure cases pair Get or Error with a good frame.
ConfigurationValue compressed(ConfigurationType kind, std::vector<std::uint8_t> frame)
{
    ConfigurationValue v;
    v.compressedValue(CompressedData{kind, std::move(frame)});
    return v;
}

// A frame header announcing 2^40 bytes, with one empty raw block.
std::vector<std::uint8_t> hugeFrame()
{
    std::vector<std::uint8_t> f = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    // The eight size bytes are little-endian, so a 1 at index 5 stands for 256^5 = 2^40 =
    // 1099511627776, the number the failure table expects in the message.
    for (int i = 0; i < 8; ++i)
        f.push_back(i == 5 ? 0x01 : 0x00);
    f.insert(f.end(), {0x01, 0x00, 0x00});
    return f;
}

// Gives the type beside the text because the text alone can be ambiguous: the integer 7 and the
// string "7" both print as 7.
std::string describe(const pilk::Object& o)
{
    return strFromPilk(o) + " (" + o.typeName() + ")";
}

} // namespace

// ---- pilk -> configuration value ------------------------------------------------

TEST(DDSConversions, CreateValue)
{
    struct Case
    {
        // Each row carries its own check because every kind is read through a different accessor.
        pilk::Object in;
        ConfigurationType kind;
        std::function<void(const ConfigurationValue&)> check;
    };
    // Key b is stored before a, while the expected JSON text lists a first, so the text doesn't
    // follow the order of insertion.
    pilk::Object object;
    object["b"] = pilk::Object(0.1);
    object["a"] = pilk::Object("x");
    // 1LL << 40 doesn't fit in 32 bits, so that row fails if the integer is narrowed on the way. A
    // string with a comma stays a String, while an array becomes a Sequence holding its printed
    // text, brackets included.
    const Case cases[] = {
        {pilk::Object(), ConfigurationTypeString,
         [](const ConfigurationValue& v) { EXPECT_EQ(v.stringValue(), ""); }},
        {pilk::Object(-5), ConfigurationTypeInt,
         [](const ConfigurationValue& v) { EXPECT_EQ(v.intValue(), -5); }},
        {pilk::Object(1LL << 40), ConfigurationTypeInt,
         [](const ConfigurationValue& v) { EXPECT_EQ(v.intValue(), 1LL << 40); }},
        {pilk::Object(true), ConfigurationTypeBool,
         [](const ConfigurationValue& v) { EXPECT_TRUE(v.boolValue()); }},
        {pilk::Object(0.1), ConfigurationTypeFloat,
         [](const ConfigurationValue& v) { EXPECT_EQ(v.floatValue(), 0.1); }},
        {pilk::Object("a,b"), ConfigurationTypeString,
         [](const ConfigurationValue& v) { EXPECT_EQ(v.stringValue(), "a,b"); }},
        {array({pilk::Object(1), pilk::Object(2)}), ConfigurationTypeSequence,
         [](const ConfigurationValue& v) { EXPECT_EQ(v.sequenceValue(), "[1, 2]"); }},
        {object, ConfigurationTypeJson,
         [](const ConfigurationValue& v) {
             EXPECT_EQ(v.jsonValue(), "{\"a\": \"x\", \"b\": 0.100000000000000}");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.in));
        const ConfigurationValue v = create_value(c.in);
        // Comparing the kind first gets a wrong choice reported as such, before the row's check
        // reads the value through the accessor of the expected kind.
        EXPECT_EQ(v._d(), c.kind);
        c.check(v);
    }
}

// ---- configuration value -> pilk ------------------------------------------------

TEST(DDSConversions, ExtractValue)
{
    struct Case
    {
        const char* name;
        ConfigurationValue in;
        pilk::Object out;
    };
    ConfigurationValue b, i, f, g;
    b.boolValue(true);
    // The low 32 bits of -(2^35) are all zero, so cutting the value to 32 bits would turn it into
    // 0 and the case would fail.
    i.intValue(-(1LL << 35));
    f.floatValue(2.5);
    // JSON null must come back as a key that is present with an undefined value. Both the plain
    // and the compressed JSON rows compare against this object.
    pilk::Object object;
    object["n"] = pilk::Object(1);
    object["z"] = pilk::Object();
    // Sequences are cut at every comma and no piece is dropped: "a,,b" gives three pieces and ""
    // gives one. The row with the zero byte passes length 5 explicitly, since a std::string built
    // from the bare literal would already stop after "ab" and never put the zero into the frame.
    const Case cases[] = {
        {"bool", b, pilk::Object(true)},
        {"int keeps 64 bits", i, pilk::Object(-(1LL << 35))},
        {"float", f, pilk::Object(2.5)},
        {"sequence stays strings", text(ConfigurationTypeSequence, "1,2"),
         array({pilk::Object("1"), pilk::Object("2")})},
        {"sequence keeps empty pieces", text(ConfigurationTypeSequence, "a,,b"),
         array({pilk::Object("a"), pilk::Object(""), pilk::Object("b")})},
        {"empty sequence is one empty piece", text(ConfigurationTypeSequence, ""),
         array({pilk::Object("")})},
        {"string", text(ConfigurationTypeString, "x y"), pilk::Object("x y")},
        {"json", text(ConfigurationTypeJson, "{\"n\": 1, \"z\": null}"), object},
        {"compressed string", compressed(ConfigurationTypeString, zstdFrame("abc")),
         pilk::Object("abc")},
        {"compressed string ends at a zero",
         compressed(ConfigurationTypeString, zstdFrame(std::string("ab\0cd", 5))),
         pilk::Object("ab")},
        {"compressed sequence", compressed(ConfigurationTypeSequence, zstdFrame("p,q")),
         array({pilk::Object("p"), pilk::Object("q")})},
        {"compressed json", compressed(ConfigurationTypeJson, zstdFrame("{\"n\":1,\"z\":null}")),
         object},
        {"compressed empty content", compressed(ConfigurationTypeString, zstdFrame("")),
         pilk::Object("")},
        {"compressed with checksum",
         compressed(ConfigurationTypeString, zstdFrame(std::string(1000, 'r'), true, true)),
         pilk::Object(std::string(1000, 'r'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pilk::Object got;
        // An exception here ends the whole test, so later rows don't run; a wrong value is only
        // recorded and the loop goes on.
        ASSERT_NO_THROW(got = extract_value(c.in));
        EXPECT_EQ(got, c.out) << describe(got);
    }
}

TEST(DDSConversions, ExtractValueFailures)
{
    // Names the catch clause a row must land in, so that an exception of the right text but the
    // wrong class still fails.
    enum Kind { Remote, Type, Plain };
    struct Case
    {
        const char* name;
        ConfigurationValue in;
        Kind kind;
        std::string message; // empty: only the kind and code are checked
        int code;
    };
    ConfigurationValue remote, fatal, get, unknown, compressedGet, compressedError;
    remote.errorValue(Error{404, "no such parameter"});
    // Code 0 is a case of its own: the value raises a plain exception with a fixed text, and the
    // text sent along with the error is not passed on.
    fatal.errorValue(Error{0, "ignored"});
    get.getValue(false);
    unknown._d(42);
    // The checksum matters here: damage that still happens to decode would otherwise give wrong
    // text without an error.
    std::vector<std::uint8_t> corrupt = zstdFrame(std::string(4000, 'x') + "tail", true, true);
    // XOR with a non-zero constant is sure to change the byte, whatever value the compressor put
    // there.
    corrupt[corrupt.size() / 2] ^= 0x5A;
    std::vector<std::uint8_t> truncated = zstdFrame("some text to compress");
    // Only the tail is cut off. The header stays whole, so the data still counts as a frame with a
    // recorded size and the failure comes from decompressing it.
    truncated.resize(truncated.size() - 3);
    // Compressed values can be refused at several points: data that is no frame, a header without
    // a size, a size above 67108864 (64 * 1024 * 1024), and a frame that fails to decompress. The
    // first three have fixed messages; rows with an empty message leave the wording open.
    const Case cases[] = {
        {"remote error", remote, Remote, "no such parameter", 404},
        {"error with code 0", fatal, Plain, "Fatal Error in extract", 0},
        {"get", get, Type, "Expected String but got Unknown", 0},
        {"unknown kind", unknown, Type, "Expected String but got Unknown", 0},
        {"json that does not parse", text(ConfigurationTypeJson, "{\"a\":"), Plain, "", 0},
        {"json top level is no container", text(ConfigurationTypeJson, "5"), Plain, "", 0},
        {"compressed get", compressed(ConfigurationTypeGet, zstdFrame("x")), Type,
         "Expected String but got Unknown", 0},
        {"compressed error", compressed(ConfigurationTypeError, zstdFrame("x")), Type,
         "Expected String but got Error", 0},
        {"corrupt frame", compressed(ConfigurationTypeString, corrupt), Plain, "", 0},
        {"truncated frame", compressed(ConfigurationTypeString, truncated), Plain, "", 0},
        {"no frame", compressed(ConfigurationTypeString, {1, 2, 3}), Plain,
         "Compressed value is no zstd frame", 0},
        {"empty data", compressed(ConfigurationTypeString, {}), Plain,
         "Compressed value is no zstd frame", 0},
        {"no recorded size", compressed(ConfigurationTypeString, zstdFrame("abc", false)), Plain,
         "Compressed value does not record its size", 0},
        {"huge announced size", compressed(ConfigurationTypeString, hugeFrame()), Plain,
         "Compressed value announces 1099511627776 bytes, more than 67108864", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            pilk::Object got = extract_value(c.in);
            ADD_FAILURE() << "no exception, got " << describe(got);
        } catch (const DDSRemoteException& e) {
            EXPECT_EQ(c.kind, Remote);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.code, c.code);
        } catch (const DDSTypeException& e) {
            EXPECT_EQ(c.kind, Type);
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.code, 0);
        } catch (const DDSException& e) {
            EXPECT_EQ(c.kind, Plain) << e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(e.message, c.message);
            }
            // Even where the wording is left open, the exception has to say something.
            EXPECT_FALSE(e.message.empty());
            EXPECT_EQ(e.code, c.code);
        }
    }
}

TEST(DDSConversions, EveryPilkKindThereAndBack)
{
    // What a value becomes after create_value and extract_value: scalars
    // come back as they were; undefined comes back as an empty string, an
    // array as the comma-separated pieces of its text, an object parsed
    // back from its JSON text.
    pilk::Object object;
    object["k"] = pilk::Object(0.5);
    pilk::Object objectBack;
    objectBack["k"] = pilk::Object(0.5);
    struct Case
    {
        pilk::Object in;
        pilk::Object back;
    };
    // The array row shows that the trip back is lossy. Its text is [1, "b"], and cutting that at
    // the comma leaves the pieces [1 and  "b"], with the bracket, the blank and the quotes still
    // in them.
    const Case cases[] = {
        {pilk::Object(), pilk::Object("")},
        {pilk::Object(7), pilk::Object(7)},
        {pilk::Object(false), pilk::Object(false)},
        {pilk::Object(-0.25), pilk::Object(-0.25)},
        {pilk::Object("s"), pilk::Object("s")},
        {array({pilk::Object(1), pilk::Object("b")}),
         array({pilk::Object("[1"), pilk::Object(" \"b\"]")})},
        {object, objectBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.in));
        EXPECT_EQ(extract_value(create_value(c.in)), c.back);
    }
}

// ---- request builder --------------------------------------------------------------

TEST(DDSConversions, CreateMsg)
{
    // Passing no values makes the request a read: it gets a single Get value. The path is taken
    // whole, although it contains slashes and starts with the name of a host.
    const QXVConfiguration read =
        create_msg(std::deque<std::string>{"a", "b"}, "a/card/slot1_2/x", {});
    EXPECT_EQ(read.hosts, "a,b");
    EXPECT_EQ(read.path, (std::vector<std::string>{"a/card/slot1_2/x"}));
    ASSERT_EQ(read.values.size(), 1u);
    EXPECT_EQ(read.values[0]._d(), ConfigurationTypeGet);
    EXPECT_FALSE(read.values[0].getValue());
    // A freshly built request holds the number of hosts here, two in this case. The topic takes
    // this as the number of responses to wait for and replaces it with the real sequence number
    // during the exchange.
    EXPECT_EQ(read.sequenceNum, 2u);
    EXPECT_EQ(read.type, QXVConfigurationRequest);
    EXPECT_TRUE(read.targets.empty());

    const std::deque<std::string> paths = {"p1", "p2", "p3"};
    const QXVConfiguration groupRead = create_msg(std::vector<std::string>{"h"}, paths,
                                                  std::vector<std::string>{});
    EXPECT_EQ(groupRead.path, (std::vector<std::string>{"p1", "p2", "p3"}));
    // One Get serves the whole group; it isn't repeated for each of the three paths.
    ASSERT_EQ(groupRead.values.size(), 1u);
    EXPECT_EQ(groupRead.values[0]._d(), ConfigurationTypeGet);

    const QXVConfiguration texts =
        create_msg(std::vector<std::string>{"h1", "h2", "h3"}, paths,
                   std::vector<std::string>{"1", "two"});
    EXPECT_EQ(texts.hosts, "h1,h2,h3");
    EXPECT_EQ(texts.sequenceNum, 3u);
    // Two values for three paths stay two: the builder neither pads the list nor refuses the
    // mismatch.
    ASSERT_EQ(texts.values.size(), 2u);
    EXPECT_EQ(texts.values[0].stringValue(), "1");
    EXPECT_EQ(texts.values[1].stringValue(), "two");

    // Values given as pilk objects keep their kinds, so 2.5 becomes a Float and 3 an Int, whereas
    // the texts above all became Strings. Without hosts the joined name is empty and the count is
    // 0.
    const QXVConfiguration write = create_msg(std::vector<std::string>{}, paths,
                                              std::vector<pilk::Object>{pilk::Object(2.5), pilk::Object(3)});
    EXPECT_EQ(write.hosts, "");
    EXPECT_EQ(write.sequenceNum, 0u);
    ASSERT_EQ(write.values.size(), 2u);
    EXPECT_EQ(write.values[0]._d(), ConfigurationTypeFloat);
    EXPECT_EQ(write.values[1]._d(), ConfigurationTypeInt);
    EXPECT_EQ(create_msg(std::vector<std::string>{"h"}, paths, std::vector<pilk::Object>{})
                  .values.at(0)
                  ._d(),
              ConfigurationTypeGet);
}

// ---- texts ----------------------------------------------------------------------

TEST(DDSConversions, StrFromPilk)
{
    pilk::Object object;
    object["r"] = pilk::Object(0.1);
    object["s"] = pilk::Object("q");
    // Reals are printed with fifteen decimals and no exponent, so -1e-20 shrinks to zero but keeps
    // its minus sign. A string is bare at the top level and quoted inside an array or object.
    const std::pair<pilk::Object, std::string> cases[] = {
        {pilk::Object(2.5), "2.500000000000000"},
        {pilk::Object(-1e-20), "-0.000000000000000"},
        {pilk::Object(12), "12"},
        {pilk::Object(1234567), "1234567"},
        {pilk::Object(1234.5), "1234.500000000000000"},
        {pilk::Object(true), "true"},
        {pilk::Object("as is, \"quoted\""), "as is, \"quoted\""},
        {pilk::Object(), "undefined"},
        {array({pilk::Object(1), pilk::Object("x"), pilk::Object(0.5)}),
         "[1, \"x\", 0.500000000000000]"},
        {object, "{\"r\": 0.100000000000000, \"s\": \"q\"}"},
    };
    // These texts must not depend on the locale: a decimal comma or grouped digits, as in 1234.5
    // or 1234567, would change them.
    hostLocale::bothLocales([&](const char* locale) {
        SCOPED_TRACE(locale);
        for (const auto& c : cases)
            EXPECT_EQ(strFromPilk(c.first), c.second);
    });
}

TEST(DDSConversions, PilkFromStr)
{
    struct Case
    {
        std::string text;
        pilk::objectType_t type;
        pilk::Object out;
    };
    // Number parsing reads the longest valid start and ignores the rest, giving 0 when there is
    // none; integers outside the int range stop at its limits. Among these booleans just "0",
    // "False" and "f" are false, so "00", "no" and the empty text are true. Types that aren't
    // scalars or arrays, even an unknown one such as 99, give back the text as a string.
    const Case cases[] = {
        {" 42abc", pilk::integerType, pilk::Object(42)},
        {"-7", pilk::integerType, pilk::Object(-7)},
        {"x", pilk::integerType, pilk::Object(0)},
        {"", pilk::integerType, pilk::Object(0)},
        {"99999999999", pilk::integerType, pilk::Object(std::numeric_limits<int>::max())},
        {"-99999999999", pilk::integerType, pilk::Object(std::numeric_limits<int>::min())},
        {"0", pilk::booleanType, pilk::Object(false)},
        {"7", pilk::booleanType, pilk::Object(true)},
        {"00", pilk::booleanType, pilk::Object(true)},
        {"False", pilk::booleanType, pilk::Object(false)},
        {"f", pilk::booleanType, pilk::Object(false)},
        {"no", pilk::booleanType, pilk::Object(true)},
        {"", pilk::booleanType, pilk::Object(true)},
        {" 2.5e1x", pilk::realType, pilk::Object(25.0)},
        {"1234.5", pilk::realType, pilk::Object(1234.5)},
        {"1234567", pilk::integerType, pilk::Object(1234567)},
        {"none", pilk::realType, pilk::Object(0.0)},
        {"x,y", pilk::arrayType, array({pilk::Object("x"), pilk::Object("y")})},
        {",", pilk::arrayType, array({pilk::Object(""), pilk::Object("")})},
        {"5", pilk::objectType, pilk::Object("5")},
        {"5", pilk::stringType, pilk::Object("5")},
        {"5", pilk::undefinedType, pilk::Object("5")},
        {"5", static_cast<pilk::objectType_t>(99), pilk::Object("5")},
    };
    hostLocale::bothLocales([&](const char* locale) {
        SCOPED_TRACE(locale);
        for (const Case& c : cases) {
            SCOPED_TRACE("'" + c.text + "' as " + pilk::Object::typeName(c.type));
            const pilk::Object got = pilkFromStr(c.text, c.type);
            EXPECT_EQ(got, c.out) << describe(got);
        }
    });
}

TEST(DDSConversions, PilkFromJson)
{
    // An object with an undefined member has to stay different from an empty one, which comes back
    // as a plain undefined value.
    pilk::Object nullMember;
    nullMember["a"] = pilk::Object();
    pilk::Object nested;
    nested["list"] = array({pilk::Object(1), pilk::Object(2.5), pilk::Object("t"),
                            pilk::Object(true), pilk::Object(false), pilk::Object()});
    nested["obj"] = pilk::Object();
    pilk::Object emptyList;
    emptyList.length(0);
    // Out-of-range integers wrap here, while pilkFromStr clamps them: 4294967301 is 2^32 + 5 and
    // becomes 5, and 2147483648 becomes the smallest int.
    const std::pair<const char*, pilk::Object> cases[] = {
        {"{}", pilk::Object()},
        {"[]", emptyList},
        {"{\"a\": null}", nullMember},
        {"{\"obj\": {}, \"list\": [1, 2.5, \"t\", true, false, null]}", nested},
        // Integers keep their low 32 bits, as peers expect of these texts.
        {"[4294967301]", array({pilk::Object(5)})},
        {"[-1]", array({pilk::Object(-1)})},
        {"[2147483648]", array({pilk::Object(std::numeric_limits<int>::min())})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const pilk::Object got = pilk_from_json(c.first);
        EXPECT_EQ(got, c.second) << describe(got);
    }
    // The cast picks the overload that takes a parsed node. A null node gives an undefined value
    // and no exception, unlike the empty text below.
    EXPECT_EQ(pilk_from_json(static_cast<jansson::json_t*>(nullptr)), pilk::Object());
    // Valid JSON is refused too when its top level is a number or a string, since an array or
    // object is required there.
    for (const char* bad : {"", "5", "\"text\"", "{\"a\":", "[1,]", "nul"}) {
        SCOPED_TRACE(bad);
        try {
            pilk_from_json(bad);
            ADD_FAILURE() << "no exception";
        } catch (const DDSException& e) {
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix. The size check after it makes sure that a reason follows.
            EXPECT_EQ(e.message.rfind("JSON value does not parse: ", 0), 0u) << e.message;
            EXPECT_GT(e.message.size(), std::string("JSON value does not parse: ").size());
        }
    }
}

TEST(DDSConversions, SlotSort)
{
    struct Case
    {
        std::string a, b;
        bool before;
    };
    // The part before the underscore decides first, then the number after it, so slot1_2 precedes
    // slot1_10 and slot1_12 precedes slot2_1. Names without an underscore compare as text, which
    // puts inst10 before inst2. Equal names give false in both directions, as std::sort requires
    // of its comparison.
    const Case cases[] = {
        {"slot1_2", "slot1_10", true},   {"slot1_10", "slot1_2", false},
        {"slot1_12", "slot2_1", true},   {"slot1_9", "slot1_9", false},
        {"slot1_x", "slot1_1", true},    {"slot10", "slot9_1", true},
        {"slot9_1", "slot10", false},    {"inst2", "inst10", false},
        {"a_5", "b_1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(slot_sort(c.a, c.b), c.before) << c.a << " before " << c.b;

    std::vector<std::string> names = {"slot1_10", "slot2_1", "slot1_9", "slot1_2"};
    std::sort(names.begin(), names.end(), slot_sort);
    EXPECT_EQ(names, (std::vector<std::string>{"slot1_2", "slot1_9", "slot1_10", "slot2_1"}));
}

// ---- exceptions -------------------------------------------------------------------

TEST(DDSExceptions, MessagesAndCodes)
{
    struct Case
    {
        const char* name;
        // Throwing inside a function keeps the exact class of each exception, which a table of
        // base-class objects would lose.
        std::function<void()> raise;
        std::string what;
        int code;
    };
    const Case cases[] = {
        {"plain", [] { throw DDSException("Expected 1 result but got 2"); },
         "Expected 1 result but got 2", 0},
        {"type: get", [] { throw DDSTypeException(ConfigurationTypeString, ConfigurationTypeGet); },
         "Expected String but got Unknown", 0},
        {"type: int", [] { throw DDSTypeException(ConfigurationTypeString, ConfigurationTypeInt); },
         "Expected String but got Unknown", 0},
        {"type: json", [] { throw DDSTypeException(ConfigurationTypeString, ConfigurationTypeJson); },
         "Expected String but got JSON", 0},
        {"type: error", [] { throw DDSTypeException(ConfigurationTypeError, 99); },
         "Expected Error but got Unknown", 0},
        {"remote", [] { throw DDSRemoteException("args(A, B)", -2147209203); }, "args(A, B)",
         -2147209203},
        {"remote with code 0", [] { throw DDSRemoteException("remote text", 0); }, "remote text", 0},
        {"timeout", [] { throw DDSTimeoutException(); }, "Timeout", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
            // The cast proves that each class derives from DDSException, and the assertion after
            // it stops the test before a null pointer could be read for the code.
            const auto* dds = dynamic_cast<const DDSException*>(&e);
            ASSERT_NE(dds, nullptr);
            EXPECT_EQ(dds->code, c.code);
        }
    }

    // Just String, JSON and Error have names of their own. Other kinds, along with numbers outside
    // the enumeration on either side, give "Unknown", which is why a Get shows up that way in the
    // type messages.
    const std::pair<ConfigurationType, const char*> names[] = {
        {ConfigurationTypeString, "String"}, {ConfigurationTypeJson, "JSON"},
        {ConfigurationTypeError, "Error"},   {ConfigurationTypeGet, "Unknown"},
        {ConfigurationTypeInt, "Unknown"},   {99, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& n : names)
        EXPECT_EQ(configuration_type_to_str(n.first), n.second) << n.first;
}
