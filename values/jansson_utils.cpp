/*
 * Reads, searches, changes and prints jansson JSON trees through slash-separated paths. Text or a
 * file is parsed into a tree, get_by_path walks it one segment at a time through selectChild, and
 * the typed getters, setters and vector builders work on the node it finds. Lookups return
 * pointers borrowed from the tree, so those must not be released and last only as long as the tree
 * holds them; the read and create functions return a reference that the caller releases. A missing
 * node or a wrong type gives a default, an empty result, null or -1 rather than an exception.
 */
#include "values/jansson_utils.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace jansson {

namespace {

// Reads the number after the bracket of a "[n" or "{n" segment with
// automatic base; a segment with no number reads as 0.
long long bracketIndex(std::string const& segment) {
    // Base 0 lets the prefix choose the base, so "[0x10" gives 16 and "[010" gives 8. Parsing
    // stops at the first character that does not fit, so "[2]" and "[2" both give 2.
    return std::strtoll(segment.c_str() + 1, nullptr, 0);
}

// Takes one step down the tree. A leading '[' picks an array element and a leading '{' picks the
// n-th member in the object's iteration order; other segments, the empty one included, are member
// names.
json_t* selectChild(json_t* current, std::string const& segment) {
    if (!segment.empty() && segment[0] == '[') {
        if (!json_is_array(current))
            return nullptr;
        long long index = bracketIndex(segment);
        // The negative test must come first, because the cast would turn -1 into a huge unsigned
        // number.
        if (index < 0 || static_cast<unsigned long long>(index) >= json_array_size(current))
            return nullptr;
        return json_array_get(current, static_cast<size_t>(index));
    }
    if (!segment.empty() && segment[0] == '{') {
        if (!json_is_object(current))
            return nullptr;
        long long n = bracketIndex(segment);
        if (n < 0)
            return nullptr;
        void* iter = json_object_iter(current);
        for (; iter && n > 0; --n)
            iter = json_object_iter_next(current, iter);
        // The iterator runs out when n is not below the member count, and in an empty object it is
        // null from the start.
        return iter ? json_object_iter_value(iter) : nullptr;
    }
    return get_child_by_key(segment, current);
}

// The release function that belongs to whatever allocator the library uses
// right now. Texts the library dumps must go back to that same allocator,
// and a host (or another library in the process) may have installed its own.
void releaseText(char* text) {
    json_malloc_t mallocFn = nullptr;
    json_free_t freeFn = nullptr;
    json_get_alloc_funcs(&mallocFn, &freeFn);
    if (freeFn)
        freeFn(text);
    else
        std::free(text);
}

}  // namespace

json_t* read_json_string(std::string text, json_error_t* error) {
    // With flags 0 jansson accepts just an array or an object at the top level, and c_str() makes
    // the text end at its first zero byte.
    return json_loads(text.c_str(), 0, error);
}

json_t* read_json_file(std::string path, json_error_t* error) {
    std::string text;
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (file) {
        std::ostringstream content;
        content << file.rdbuf();
        if (file.good() || file.eof())
            text = content.str();
    }
    // A file that could not be read leaves the text empty, which the parser rejects, so the caller
    // gets null and a filled error either way. Error positions count in the stripped text, not in
    // the file.
    return read_json_string(strip_json_comments(text), error);
}

std::string strip_json_comments(std::string text) {
    for (;;) {
        std::string::size_type open = text.find("/*");
        if (open == std::string::npos)
            break;
        std::string::size_type close = text.find("*/", open + 1);
        if (close == std::string::npos)
            break;
        text.erase(open, close + 2 - open);
    }
    return text;
}

void json_to_string(json_t const* value, std::string& out) {
    out.clear();
    if (!value)
        return;
    size_t flags = JSON_PRESERVE_ORDER;
    // jansson refuses to dump a bare number, string, boolean or null unless this flag is set.
    if (!json_is_object(value) && !json_is_array(value))
        flags |= JSON_ENCODE_ANY;
    char* text = json_dumps(value, flags);
    if (!text)
        return;
    out = text;
    releaseText(text);
}

std::string json_to_string(json_t const* value) {
    std::string out;
    json_to_string(value, out);
    return out;
}

// The path "a/[2/b" takes member a, its third element, then that element's member b. An empty path
// does not return the root: it looks for a member with an empty name, as does the end of a path
// after a trailing slash.
json_t* get_by_path(std::string path, json_t* root) {
    json_t* current = root;
    std::string::size_type start = 0;
    while (current) {
        std::string::size_type slash = path.find('/', start);
        std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        current = selectChild(current, segment);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return current;
}

json_t* get_child_by_key(std::string key, json_t* object) {
    if (!json_is_object(object))
        return nullptr;
#if JANSSON_VERSION_HEX >= 0x020e00
    return json_object_getn(object, key.data(), key.size());
#else
    // This lookup takes a C string, so a name holding a zero byte would match the member named by
    // its shortened form.
    if (key.find('\0') != std::string::npos)
        return nullptr;
    return json_object_get(object, key.c_str());
#endif
}

// Null, reals and other types give def. An integer outside the int range wraps: 4294967295 reads
// as -1.
int get_int(json_t* value, int def) {
    if (!json_is_integer(value))
        return def;
    // The low 32 bits, as the card protocols carry them.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(json_integer_value(value)));
}

int get_int(std::string path, json_t* root, int def) {
    return get_int(get_by_path(std::move(path), root), def);
}

double get_double(json_t* value, double def) {
    // Integers pass this test too, so a stored 5 reads as 5.0.
    if (!json_is_number(value))
        return def;
    return json_number_value(value);
}

double get_double(std::string path, json_t* root, double def) {
    return get_double(get_by_path(std::move(path), root), def);
}

std::string get_string(json_t* value) {
    if (!json_is_string(value))
        return std::string();
    // Passing the length keeps zero bytes inside the string.
    return std::string(json_string_value(value), json_string_length(value));
}

std::string get_string(std::string path, json_t* root) {
    return get_string(get_by_path(std::move(path), root));
}

bool get_bool(json_t* value, bool def) {
    if (!json_is_boolean(value))
        return def;
    return json_is_true(value);
}

bool get_bool(std::string path, json_t* root, bool def) {
    return get_bool(get_by_path(std::move(path), root), def);
}

std::vector<int> int_vector_from_json_array(json_t const* array) {
    std::vector<int> out;
    if (!json_is_array(array))
        return out;
    for (size_t i = 0; i < json_array_size(array); ++i) {
        json_t* element = json_array_get(array, i);
        // Elements of another type are skipped, not replaced, so positions can shift: [1,"x",3]
        // gives 1, 3.
        if (json_is_integer(element))
            out.push_back(get_int(element, 0));
    }
    return out;
}

std::vector<int> int_vector_from_json_array(std::string path, json_t* root) {
    return int_vector_from_json_array(get_by_path(std::move(path), root));
}

std::vector<double> dbl_vector_from_json_array(json_t const* array) {
    std::vector<double> out;
    if (!json_is_array(array))
        return out;
    for (size_t i = 0; i < json_array_size(array); ++i) {
        json_t* element = json_array_get(array, i);
        if (json_is_number(element))
            out.push_back(json_number_value(element));
    }
    return out;
}

std::vector<double> dbl_vector_from_json_array(std::string path, json_t* root) {
    return dbl_vector_from_json_array(get_by_path(std::move(path), root));
}

std::vector<std::string> str_vector_from_json_array(json_t const* array) {
    std::vector<std::string> out;
    if (!json_is_array(array))
        return out;
    for (size_t i = 0; i < json_array_size(array); ++i) {
        json_t* element = json_array_get(array, i);
        if (json_is_string(element))
            out.push_back(get_string(element));
    }
    return out;
}

std::vector<std::string> str_vector_from_json_array(std::string path, json_t* root) {
    return str_vector_from_json_array(get_by_path(std::move(path), root));
}

int set_int(json_t* root, std::string path, int value) {
    json_t* target = get_by_path(std::move(path), root);
    if (!json_is_integer(target))
        return -1;
    return json_integer_set(target, value);
}

int set_double(json_t* root, std::string path, double value) {
    json_t* target = get_by_path(std::move(path), root);
    // Stricter than get_double: an integer node is refused with -1, since a node's type is never
    // changed here.
    if (!json_is_real(target))
        return -1;
    return json_real_set(target, value);
}

json_t* set_string(json_t* root, std::string path, std::string text) {
    json_t* target = get_by_path(std::move(path), root);
    if (json_is_string(target))
        json_string_setn(target, text.data(), text.size());
    // A node that is not a string is returned unchanged, so a non-null result shows that the path
    // exists, not that the text was stored.
    return target;
}

// The name is given with its length: a zero byte in it (a card's names may
// hold any bytes) would otherwise end it early, and the shortened name could
// take the place of another member.
json_t* insertMember(json_t* root, std::string const& path, json_t* fresh) {
    // jansson makes no value from a non-finite double or from invalid UTF-8 text, so the fresh
    // value can be null here.
    if (!fresh)
        return nullptr;
#if JANSSON_VERSION_HEX >= 0x020e00
    if (json_object_setn_new(root, path.data(), path.size(), fresh) != 0)
        return nullptr;
#else
    if (path.find('\0') != std::string::npos) {
        // The set call takes over the reference even when it fails; releasing it here keeps that
        // rule for callers.
        json_decref(fresh);
        return nullptr;
    }
    if (json_object_set_new(root, path.c_str(), fresh) != 0)
        return nullptr;
#endif
    return fresh;
}

json_t* set_or_insert_int(json_t* root, std::string path, int value) {
    // The path is copied, not moved, because the insertion below needs it again. If nothing is
    // found, the whole path becomes one member name in root: "a/b" adds a member called "a/b", not
    // a nested one.
    json_t* target = get_by_path(path, root);
    if (target) {
        if (json_is_integer(target))
            json_integer_set(target, value);
        return target;
    }
    return insertMember(root, path, json_integer(static_cast<json_int_t>(value)));
}

json_t* set_or_insert_double(json_t* root, std::string path, double value) {
    json_t* target = get_by_path(path, root);
    if (target) {
        if (json_is_real(target))
            json_real_set(target, value);
        return target;
    }
    return insertMember(root, path, json_real(value));
}

json_t* set_or_insert_string(json_t* root, std::string path, std::string text) {
    json_t* target = get_by_path(path, root);
    if (target) {
        if (json_is_string(target))
            json_string_setn(target, text.data(), text.size());
        return target;
    }
    return insertMember(root, path, json_stringn(text.data(), text.size()));
}

json_t* create_obj_from_int_map(std::map<std::string, int> values) {
    json_t* object = json_object();
    for (auto const& entry : values)
        set_or_insert_int(object, entry.first, entry.second);
    return object;
}

json_t* create_obj_from_dbl_map(std::map<std::string, double> values) {
    json_t* object = json_object();
    for (auto const& entry : values)
        set_or_insert_double(object, entry.first, entry.second);
    // Entries with a non-finite value are left out, as no JSON real can be made for them.
    return object;
}

json_t* create_obj_from_str_map(std::map<std::string, std::string> values) {
    json_t* object = json_object();
    for (auto const& entry : values)
        set_or_insert_string(object, entry.first, entry.second);
    return object;
}

void fill_map_from_object(std::map<std::string, json_t*>& map, json_t* object) {
    if (!json_is_object(object))
        return;
    const char* name;
    json_t* value;
    json_object_foreach(object, name, value) {
        // Names carry no path, so equal names at different depths share one entry and the last
        // visited wins: {"a":1,"b":{"a":2}}, visited in that order, maps a to 2. Objects inside
        // arrays are not entered.
        map[name] = value;
        if (json_is_object(value))
            fill_map_from_object(map, value);
    }
}

std::map<std::string, json_t*> get_key_value_map(json_t* value) {
    std::map<std::string, json_t*> map;
    fill_map_from_object(map, value);
    return map;
}

std::map<std::string, json_t*> get_top_level_map(json_t* value) {
    std::map<std::string, json_t*> map;
    if (!json_is_object(value))
        return map;
    const char* name;
    json_t* member;
    json_object_foreach(value, name, member) {
        map[name] = member;
    }
    return map;
}

bool json_equals(json_t* a, json_t* b) {
    // Null pointers compare unequal, even to each other, and so do integer 1 and real 1.0.
    return json_equal(a, b) != 0;
}

json_t* json_bool(int flag) {
    return flag ? json_true() : json_false();
}

}  // namespace jansson
