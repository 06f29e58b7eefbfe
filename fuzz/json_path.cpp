// A path (first line of the input) queried, read and written in a JSON
// document (the rest of the input, or a fixed one when it does not parse).
#include <cstddef>
#include <cstdint>
#include <string>

#include "values/jansson_utils.h"

namespace {

char const* const fallback =
    "{\"cards\": [{\"id\": 1}, {\"id\": 2, \"tags\": [\"x\", 3]}], \"a\": {\"\": {\"b\": 2.5}}, \"s\": \"t\"}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string input(reinterpret_cast<char const*>(data), size);
    std::size_t newline = input.find('\n');
    // Without a newline, substr gets npos as its length, so the whole input is the path and the
    // document text is empty.
    std::string path = input.substr(0, newline);
    std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    jansson::json_error_t error;
    jansson::json_t* root = jansson::read_json_string(jansson::strip_json_comments(text), &error);
    // A text that does not parse is replaced, so the path still meets arrays, nested objects, an
    // empty key and several value types.
    if (!root)
        root = jansson::read_json_string(fallback, &error);

    // Found and read before the writes below, which change the tree it was looked up in.
    jansson::json_t* found = jansson::get_by_path(path, root);
    (void)jansson::json_to_string(found);
    (void)jansson::get_int(path, root, 0);
    (void)jansson::get_double(path, root, 0.0);
    (void)jansson::get_string(path, root);
    (void)jansson::get_bool(path, root, false);
    (void)jansson::int_vector_from_json_array(path, root);
    (void)jansson::dbl_vector_from_json_array(path, root);
    (void)jansson::str_vector_from_json_array(path, root);
    (void)jansson::get_key_value_map(found);
    jansson::set_int(root, path, 1);
    jansson::set_double(root, path, 1.5);
    jansson::set_string(root, path, "v");
    // The same path is written again by the inserting variants, after the plain setters have had
    // their turn.
    jansson::set_or_insert_int(root, path, 2);
    // The path doubles as the value, so arbitrary input bytes also reach the string writer and the
    // final printing.
    jansson::set_or_insert_string(root, path, path);
    (void)jansson::json_to_string(root);
    // The tree is built anew for each input, so its reference is dropped here to keep memory from
    // growing over a long run.
    json_decref(root);
    return 0;
}
