// The JSON helpers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "values/jansson_utils.h"

namespace {

using namespace jansson;

// Owns one reference and drops it at scope end. The raw pointers the tests take from it, such as r
// or o, are borrowed and must not outlive it.
typedef jansson::Owned Json;

// A failed parse is recorded but does not stop the test: the caller then gets an empty handle, and
// the failure message carries the input and the parser's own text.
Json parse(char const* text) {
    json_error_t error;
    Json value(read_json_string(text, &error));
    EXPECT_TRUE(value) << text << ": " << error.text;
    return value;
}

// A document the path and read examples share.
char const* const document = R"({
  "cards": [ {"id": 1}, {"id": 2, "tags": ["x", 3, "y"]}, 3, 4, 5, 6, 7, 8, {"id": 9},
             10, 11, 12, 13, 14, 15, 16, {"id": 17} ],
  "a": {"": {"b": "empty-named"}},
  "nums": [1, 2.5, "s", 3, true, -7],
  "big": 4294967297,
  "three": 3.0,
  "int3": 3,
  "flag": false,
  "name": "tamber",
  "obj": {"first": 1, "second": 2}
})";

// Characteristic behaviours of the helpers, one row each: every row
// computes a text that shows the outcome.
TEST(JsonHelpers, Examples) {
    Json doc = parse(document);
    // The row lambdas capture r by reference and run only in the loop at the end, so doc and r
    // must stay alive and unchanged until then.
    json_t* r = doc.get();
    auto text = [](json_t* value) { return json_to_string(value); };
    struct Row {
        char const* name;
        // Computed in the loop rather than while the table is built, so a wrong result is reported
        // under its own row's name.
        std::function<std::string()> compute;
        char const* expected;
    } rows[] = {
        {"a//b names the empty member between the slashes", [&] { return text(get_by_path("a//b", r)); },
         "\"empty-named\""},
        {"[1 and [1] reach one element",
         [&] { return get_by_path("cards/[1", r) == get_by_path("cards/[1]", r) ? "same" : "different"; }, "same"},
        {"[0x10 is hexadecimal", [&] { return text(get_by_path("cards/[0x10/id", r)); }, "17"},
        {"[010 is octal", [&] { return text(get_by_path("cards/[010/id", r)); }, "9"},
        {"get_int of the real 3.0 is the default", [&] { return std::to_string(get_int("three", r, -1)); }, "-1"},
        {"get_double of the integer 3", [&] { return std::to_string(get_double("int3", r, -1)); }, "3.000000"},
        {"get_int keeps the low 32 bits of 2^32+1", [&] { return std::to_string(get_int("big", r, -1)); }, "1"},
        {"set_double leaves an integer alone",
         [&] {
             // Rows that write build an object of their own; writing to the shared document would
             // change what other rows read.
             Json o = parse(R"({"i": 1})");
             set_double(o.get(), "i", 2.5);
             return text(o.get());
         },
         R"({"i": 1})"},
        {"set_or_insert_int a/b makes one member named a/b",
         [&] {
             Json o(json_object());
             set_or_insert_int(o.get(), "a/b", 5);
             return text(o.get());
         },
         R"({"a/b": 5})"},
        {"a map key that resolves as a path sets that member",
         [&] {
             // The map hands over its keys in sorted order, so "a" is inserted first. "{0" then
             // resolves as a path to the object's member at position 0, which is "a", and
             // overwrites its 1 with 7 instead of adding a member.
             Json o(create_obj_from_int_map({{"a", 1}, {"{0", 7}}));
             return text(o.get());
         },
         R"({"a": 7})"},
        {"int vectors skip reals and strings",
         [&] {
             // Of 1, 2.5, "s", 3, true and -7 only the integers come through. The real is skipped,
             // not rounded, and true does not count as 1.
             std::string out;
             for (int i : int_vector_from_json_array("nums", r))
                 out += std::to_string(i) + ",";
             return out;
         },
         "1,3,-7,"},
        {"a stray */ before a comment stays", [&] { return strip_json_comments("x */ y /* z */w"); }, "x */ y w"},
        {"an unterminated /* keeps the text", [&] { return strip_json_comments("keep /* open"); }, "keep /* open"},
        {"a missing file fails like empty input",
         [&] {
             json_error_t error;
             json_error_t empty;
             json_t* value = read_json_file("/nonexistent/tamber.json", &error);
             // Parsing empty text directly gives the error to compare with, so the row does not
             // depend on the library's exact wording.
             json_t* none = json_loads("", 0, &empty);
             return std::string(value || none ? "parsed" : "null") +
                    (std::string(error.text) == empty.text ? ", same error" : ", other error");
         },
         "null, same error"},
        {"members are written in insertion order",
         [&] {
             // "b" goes in before "a", so sorted output would fail this row.
             Json o(json_object());
             json_object_set_new(o.get(), "b", json_integer(1));
             json_object_set_new(o.get(), "a", json_integer(2));
             return text(o.get());
         },
         R"({"b": 1, "a": 2})"},
    };
    for (auto const& row : rows)
        EXPECT_EQ(row.compute(), row.expected) << row.name;
}

TEST(JsonHelpers, PathQueries) {
    // The "cards" array has 17 elements: "[17" is one past the end and gives null, while "[0x10"
    // in the examples above reaches the last one.
    Json root = parse(document);
    struct Row {
        // An index may have a leading blank and a plus sign: "[ +1" is element 1, whose tags hold
        // "y" at index 2. A bracket without digits counts as 0, so "cards/[/id" is 1. Brackets
        // index arrays and braces index object members by position, so "nums/{0" finds nothing.
        char const* path;
        char const* expected;  // JSON text of the result, "" for null
    } rows[] = {
        {"cards/[ +1/tags/[2", "\"y\""},
        {"cards/[/id", "1"},
        {"cards/[-1", ""},
        {"cards/[17", ""},
        {"cards/id", ""},
        {"obj/{1", "2"},
        {"obj/{0}", "1"},
        {"obj/{2", ""},
        {"obj/{-1", ""},
        {"nums/{0", ""},
        {"name/x", ""},
        {"missing", ""},
        {"", ""},
        {"obj/", ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(json_to_string(get_by_path(row.path, root.get())), row.expected);
    }
    EXPECT_EQ(get_by_path("a", nullptr), nullptr);
    EXPECT_EQ(get_child_by_key("name", nullptr), nullptr);
    EXPECT_EQ(get_child_by_key("x", get_by_path("nums", root.get())), nullptr);
}

TEST(JsonHelpers, TypedReadsNeverCoerce) {
    Json root = parse(document);
    json_t* r = root.get();
    EXPECT_EQ(get_int("name", r, -1), -1);
    EXPECT_EQ(get_int("nope", r, -5), -5);
    // A real read as a double is an exact match. The one conversion expected of these reads is
    // integer to double, as the "int3" example shows; a boolean still yields the default.
    EXPECT_EQ(get_double("three", r, -1.0), 3.0);
    EXPECT_EQ(get_double("flag", r, -1.0), -1.0);
    EXPECT_EQ(get_string("name", r), "tamber");
    EXPECT_EQ(get_string("int3", r), "");
    // The default is the opposite of the stored value, so a read that fell back to it would be
    // noticed.
    EXPECT_FALSE(get_bool("flag", r, true));
    EXPECT_TRUE(get_bool("int3", r, true));
    // Without a path the helper reads the given value itself, and null yields the default.
    EXPECT_EQ(get_int(nullptr, 4), 4);

    EXPECT_EQ(int_vector_from_json_array("nums", r), (std::vector<int>{1, 3, -7}));
    EXPECT_EQ(dbl_vector_from_json_array("nums", r), (std::vector<double>{1, 2.5, 3, -7}));
    EXPECT_EQ(str_vector_from_json_array("nums", r), (std::vector<std::string>{"s"}));
    EXPECT_TRUE(int_vector_from_json_array("obj", r).empty());
    EXPECT_TRUE(str_vector_from_json_array(nullptr).empty());
}

TEST(JsonHelpers, WritesChangeOnlyMatchingTypes) {
    Json root = parse(R"({"i": 1, "d": 1.5, "s": "x", "o": {"n": 2}})");
    json_t* r = root.get();
    EXPECT_EQ(set_int(r, "i", 5), 0);
    // Writing an integer to a real is refused with -1, the same result as for a path that finds
    // nothing.
    EXPECT_EQ(set_int(r, "d", 5), -1);
    EXPECT_EQ(set_double(r, "d", 2.5), 0);
    EXPECT_EQ(set_int(r, "o/n", 7), 0);
    EXPECT_EQ(set_int(r, "nowhere", 7), -1);
    EXPECT_EQ(set_string(r, "s", "y"), get_by_path("s", r));
    // set_string returns the node the path found even when its type kept it from being written, so
    // a non-null result does not prove a write. Only the dump below shows that "i" is still 5.
    EXPECT_EQ(set_string(r, "i", "y"), get_by_path("i", r));
    EXPECT_EQ(set_string(r, "none", "y"), nullptr);
    EXPECT_EQ(json_to_string(r), R"({"i": 5, "d": 2.5, "s": "y", "o": {"n": 7}})");
}

TEST(JsonHelpers, SetOrInsertAddsWholePathMembers) {
    Json object(json_object());
    json_t* o = object.get();
    json_t* inserted = set_or_insert_int(o, "a/b", 5);
    ASSERT_NE(inserted, nullptr);
    EXPECT_EQ(json_to_string(o), R"({"a/b": 5})");
    // "a/b" as a path looks for member b of member a: not found, so the
    // member named "a/b" is set anew.
    json_t* again = set_or_insert_int(o, "a/b", 6);
    // Compared with a fresh lookup and not with inserted: the member was set anew, so the earlier
    // pointer may no longer be valid.
    EXPECT_EQ(again, get_child_by_key("a/b", o));
    EXPECT_EQ(json_to_string(o), R"({"a/b": 6})");

    set_or_insert_double(o, "d", 1.5);
    EXPECT_EQ(set_or_insert_int(o, "d", 3), get_child_by_key("d", o));  // a real stays a real
    set_or_insert_string(o, "s", "text");
    // These bytes are not valid UTF-8, so no JSON string can be made of them: the result is null,
    // and no member "bad" appears in the dump below.
    EXPECT_EQ(set_or_insert_string(o, "bad", "\xff\xfe"), nullptr);
    EXPECT_EQ(json_to_string(o), R"({"a/b": 6, "d": 1.5, "s": "text"})");

    Json notObject(json_array());
    // Only an object can take a new member; an array root gives null and stays empty.
    EXPECT_EQ(set_or_insert_int(notObject.get(), "x", 1), nullptr);
    EXPECT_EQ(json_array_size(notObject.get()), 0u);
}

TEST(JsonHelpers, ObjectsFromMaps) {
    // Members come out in the map's key order, not in the order listed here.
    Json ints(create_obj_from_int_map({{"b", 2}, {"a", 1}}));
    EXPECT_EQ(json_to_string(ints.get()), R"({"a": 1, "b": 2})");
    Json dbls(create_obj_from_dbl_map({{"x", 0.25}}));
    EXPECT_EQ(json_to_string(dbls.get()), R"({"x": 0.25})");
    Json strs(create_obj_from_str_map({{"k", "v"}, {"j", "w"}}));
    EXPECT_EQ(json_to_string(strs.get()), R"({"j": "w", "k": "v"})");
}

TEST(JsonHelpers, MapsOfMembers) {
    Json root = parse(R"({"x": 1, "inner": {"x": 2, "y": [ {"z": 3} ]}, "w": 4})");
    // Walks nested objects too, but not arrays: "z", inside the array "y", is missing from the
    // names. All names share one flat map, so the inner "x" replaces the outer one.
    auto all = get_key_value_map(root.get());
    std::vector<std::string> names;
    for (auto const& entry : all)
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"inner", "w", "x", "y"}));
    EXPECT_EQ(json_to_string(all["x"]), "2");  // the nested one came later
    auto top = get_top_level_map(root.get());
    EXPECT_EQ(top.size(), 3u);
    EXPECT_EQ(json_to_string(top["x"]), "1");
    EXPECT_TRUE(get_key_value_map(get_by_path("x", root.get())).empty());
}

TEST(JsonHelpers, TextInAndOut) {
    Json ordered(json_object());
    json_object_set_new(ordered.get(), "b", json_integer(1));
    json_object_set_new(ordered.get(), "a", json_pack("[i, s, b, n]", 2, "t", 1));
    EXPECT_EQ(json_to_string(ordered.get()), R"({"b": 1, "a": [2, "t", true, null]})");
    // Starts non-empty to prove that the text is replaced, not appended to, even for a null value.
    std::string out = "stale";
    json_to_string(nullptr, out);
    EXPECT_EQ(out, "");

    json_error_t error;
    // Text after the document is an error, and so is a bare number at the top level. A repeated
    // name is accepted, and its last value wins.
    EXPECT_EQ(read_json_string("[1] x", &error), nullptr);
    EXPECT_EQ(read_json_string("3", &error), nullptr);
    Json repeated(read_json_string(R"({"a": 1, "a": 2})", &error));
    EXPECT_EQ(json_to_string(repeated.get()), R"({"a": 2})");

    Json t(json_bool(5));
    Json f(json_bool(0));
    EXPECT_TRUE(json_is_true(t.get()));
    EXPECT_TRUE(json_is_false(f.get()));
    EXPECT_TRUE(json_equals(parse(R"({"a": [1]})").get(), parse(R"({ "a" : [ 1 ] })").get()));
    EXPECT_FALSE(json_equals(t.get(), nullptr));
}

TEST(JsonHelpers, BlockCommentsAreStripped) {
    struct Row {
        char const* in;
        char const* out;
    } rows[] = {
        {"a/* c */b", "ab"},
        {"a/*/b", "ab"},
        {"a/*/b*/c", "ab*/c"},
        {"1/**/2/* x */3", "123"},
        {"// not a comment", "// not a comment"},
        {"\"s/*in string*/\"", "\"s\""},
    };
    for (auto const& row : rows)
        EXPECT_EQ(strip_json_comments(row.in), row.out) << row.in;
}

TEST(JsonHelpers, ReadsFilesWithComments) {
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/tamber_json_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        // The inner scope closes the stream, which flushes the text to disk before the file is
        // read back.
        std::ofstream file(path);
        file << "/* header */ {\"a\": /* inline */ 1}\n";
    }
    json_error_t error;
    Json value(read_json_file(path, &error));
    // Removed before the assertion below, which would return early on failure and leave the file
    // behind.
    std::remove(path);
    ::close(fd);
    ASSERT_TRUE(value) << error.text;
    EXPECT_EQ(json_to_string(value.get()), R"({"a": 1})");
}

// Counts allocations and releases through the JSON library's hooks, the
// way a host application might install its own allocator.
int liveBlocks = 0;
void* countingMalloc(size_t size) {
    ++liveBlocks;
    return std::malloc(size);
}
void countingFree(void* block) {
    // Releasing null is allowed and matches no allocation, so it must not lower the count.
    if (block)
        --liveBlocks;
    std::free(block);
}

TEST(JsonHelpers, DumpedTextGoesBackToTheLibrarysAllocator) {
    // A process with no driver: the library's own allocator (or the host's)
    // is in place, and the helpers must release with it.
    json_set_alloc_funcs(countingMalloc, countingFree);
    {
        // Created after the hooks are in place and released inside this block, before they are
        // swapped back, so each block is freed by the counterpart of what allocated it.
        Json value = parse(R"({"k": [1, 2, 3], "s": "text"})");
        // Taken after parsing, so the tree's own blocks are in the baseline. If each dump kept one
        // block, the count would be ten higher after the loop.
        int before = liveBlocks;
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(json_to_string(value.get()), R"({"k": [1, 2, 3], "s": "text"})");
        EXPECT_EQ(liveBlocks, before);
    }
    EXPECT_EQ(liveBlocks, 0);
    // The hooks are global to the process; left in place, they would go on counting for whatever
    // test runs next.
    json_set_alloc_funcs(std::malloc, std::free);
}

}  // namespace
