#pragma once

// Conversions between the driver's pilk::Object values and the values of
// the DDS configuration exchange, the request builder, and the text, JSON
// and compressed forms those values arrive in.

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "dds/libDDSTypes.h"
#include "dds/pilkText.h"
#include "values/jansson_utils.h"
#include "values/pilk.h"

// undefined -> String "", integer -> Int, boolean -> Bool, real -> Float,
// string -> String, array -> Sequence and object -> Json (both as
// strFromPilk writes them).
ConfigurationValue create_value(const pilk::Object& value);

// The value a configuration value carries. A Sequence becomes an array of
// its comma-separated pieces as strings; Json is parsed (pilk_from_json); a
// compressed value is decompressed and read as the text kind it names. An
// Error with a nonzero code throws DDSRemoteException with its message and
// code, one with code 0 DDSException "Fatal Error in extract"; a Get value
// or an unknown kind throws DDSTypeException. Malformed JSON or a compressed
// frame that does not decode throws DDSException.
pilk::Object extract_value(const ConfigurationValue& value);

// A configuration request: `hosts` the targets joined with ',', the path or
// paths, one value per given value (a String of each text, or create_value
// of each object) or a single Get value (false) when none are given,
// `sequenceNum` the number of targets (the responses to expect), `type`
// QXVConfigurationRequest; `targets` stays empty.
QXVConfiguration create_msg(const std::deque<std::string>& targets, const std::string& path,
                            const std::vector<std::string>& values);
QXVConfiguration create_msg(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths,
                            const std::vector<std::string>& values);
QXVConfiguration create_msg(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths,
                            const std::vector<pilk::Object>& values);

// A string value as it is; any other value in pilk's text form with fixed
// notation and 15 decimals for every real, nested ones included.
std::string strFromPilk(const pilk::Object& value);

// The value of a JSON tree: objects (an empty one gives an undefined
// value), arrays, strings, reals, booleans and null as themselves; an
// integer keeps its low 32 bits, as peers expect of these texts. A null
// tree gives an undefined value.
pilk::Object pilk_from_json(jansson::json_t* node);
// The same for a JSON text, whose top level must be an object or an array;
// a text that does not parse throws DDSException.
pilk::Object pilk_from_json(const char* text);

// Decompresses one zstd frame. The frame must record its content size, at
// most kMaxUncompressedSize; DDSException when it does not, or when the
// frame does not decode to exactly that size.
constexpr std::size_t kMaxUncompressedSize = 64u << 20;
std::string uncompress(const void* data, std::size_t length);

// The order of slot directory names: names of the form <prefix>_<number>
// by prefix, then by number (slot1_9 before slot1_10); any name without
// '_' compared as a whole byte string.
bool slot_sort(const std::string& a, const std::string& b);
