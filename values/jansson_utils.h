// Helpers over the jansson JSON library: typed reads with a default, a path
// syntax for reaching into nested values, set-or-insert writes, and
// conversion to and from strings, vectors and maps.
//
// Paths are '/'-separated segments. A segment "[n" (or "[n]") selects array
// element n, "{n" (or "{n}") the n-th member of an object in iteration
// order, anything else the member of exactly that name (the empty name
// included). Numbers are read with automatic base (0x.. hex, 0.. octal).
//
// Readers take the path first and the root second; writers take the root
// first. No helper raises: failures show as null, a default, an empty
// result or an unchanged value.
#ifndef TAMBER_VALUES_JANSSON_UTILS_H
#define TAMBER_VALUES_JANSSON_UTILS_H

#include <jansson.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jansson {

using ::json_error_t;
using ::json_t;

// Owns one reference to a value and releases it (null is allowed).
struct Release {
    void operator()(json_t* value) const { json_decref(value); }
};
using Owned = std::unique_ptr<json_t, Release>;

// Parse with no decoding flag; null with *error filled on failure. The
// result is a new reference.
json_t* read_json_string(std::string text, json_error_t* error);
// Read the whole file, drop its block comments, parse as above. A file that
// cannot be read parses as empty text (and so fails).
json_t* read_json_file(std::string path, json_error_t* error);
// Removes every "/* ... */" block comment, markers found anywhere.
std::string strip_json_comments(std::string text);

// One-line JSON text with members in insertion order. A null value gives
// the empty text; scalars are written as their JSON text.
void json_to_string(json_t const* value, std::string& out);
std::string json_to_string(json_t const* value);

// Borrowed pointer to the value at the path, or null.
json_t* get_by_path(std::string path, json_t* root);
json_t* get_child_by_key(std::string key, json_t* object);

int get_int(json_t* value, int def);
int get_int(std::string path, json_t* root, int def);
double get_double(json_t* value, double def);
double get_double(std::string path, json_t* root, double def);
std::string get_string(json_t* value);
std::string get_string(std::string path, json_t* root);
bool get_bool(json_t* value, bool def);
bool get_bool(std::string path, json_t* root, bool def);

std::vector<int> int_vector_from_json_array(json_t const* array);
std::vector<int> int_vector_from_json_array(std::string path, json_t* root);
std::vector<double> dbl_vector_from_json_array(json_t const* array);
std::vector<double> dbl_vector_from_json_array(std::string path, json_t* root);
std::vector<std::string> str_vector_from_json_array(json_t const* array);
std::vector<std::string> str_vector_from_json_array(std::string path, json_t* root);

// Only a value of the same type changes; 0 when set, -1 otherwise.
int set_int(json_t* root, std::string path, int value);
int set_double(json_t* root, std::string path, double value);
// The value found (changed only when it is a string), or null.
json_t* set_string(json_t* root, std::string path, std::string text);

// Sets the member named exactly name (never read as a path) to fresh, taking
// fresh over; null when root refuses it (not an object, name not valid
// UTF-8 or holding a zero byte the library cannot take), fresh then released.
json_t* insertMember(json_t* root, std::string const& name, json_t* fresh);

// Set the value at the path (when its type matches) or insert a new member
// named by the whole path text into root. Null when nothing was set or
// inserted (root not an object, text not valid UTF-8).
json_t* set_or_insert_int(json_t* root, std::string path, int value);
json_t* set_or_insert_double(json_t* root, std::string path, double value);
json_t* set_or_insert_string(json_t* root, std::string path, std::string text);

// New objects built with the set-or-insert functions in key order.
json_t* create_obj_from_int_map(std::map<std::string, int> values);
json_t* create_obj_from_dbl_map(std::map<std::string, double> values);
json_t* create_obj_from_str_map(std::map<std::string, std::string> values);

// Every member, nested objects' members included (not prefixed), a later
// one replacing an earlier one of the same name. Arrays are not entered.
void fill_map_from_object(std::map<std::string, json_t*>& map, json_t* object);
std::map<std::string, json_t*> get_key_value_map(json_t* value);
std::map<std::string, json_t*> get_top_level_map(json_t* value);

bool json_equals(json_t* a, json_t* b);
// New reference to true for a nonzero flag, else to false.
json_t* json_bool(int flag);

}  // namespace jansson

#endif  // TAMBER_VALUES_JANSSON_UTILS_H
