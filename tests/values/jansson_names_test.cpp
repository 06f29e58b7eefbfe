// Member names that hold a zero byte: a card's answer may carry any bytes in
// its names, and the set-or-insert helpers name a new member by the whole
// path text.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "values/jansson_utils.h"

namespace {

using namespace jansson;
using namespace std::string_literals;

// A new member named by a text with a zero byte is that whole name: it
// neither takes the place of the member named by the bytes before the zero
// nor loses what follows it.
TEST(JsonMemberNames, ZeroByteInANewMembersNameIsKept) {
    struct Row {
        char const* what;
        std::function<json_t*(json_t*, std::string const&)> insert;
        char const* inserted;
    } rows[] = {
        {"int", [](json_t* o, std::string const& p) { return set_or_insert_int(o, p, 7); }, "7"},
        {"double", [](json_t* o, std::string const& p) { return set_or_insert_double(o, p, 0.5); },
         "0.5"},
        {"string",
         [](json_t* o, std::string const& p) { return set_or_insert_string(o, p, "new"); },
         "\"new\""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        Owned object(json_object());
        json_object_set_new(object.get(), "a", json_string("keep"));
        const std::string name = "a\0b"s;
        json_t* inserted = row.insert(object.get(), name);
        ASSERT_NE(inserted, nullptr);
        EXPECT_EQ(json_to_string(object.get()),
                  std::string(R"({"a": "keep", "a\u0000b": )") + row.inserted + "}");
        EXPECT_EQ(get_child_by_key(name, object.get()), inserted);
        EXPECT_EQ(get_string("a", object.get()), "keep");
    }
}

TEST(JsonMemberNames, ObjectsFromMapsKeepEveryKey) {
    Owned strings(create_obj_from_str_map({{"rev"s, "A"}, {"rev\0x"s, "B"}}));
    EXPECT_EQ(json_to_string(strings.get()), R"({"rev": "A", "rev\u0000x": "B"})");
    Owned ints(create_obj_from_int_map({{"\0"s, 1}, {""s, 2}}));
    EXPECT_EQ(json_to_string(ints.get()), R"({"": 2, "\u0000": 1})");
}

}  // namespace
