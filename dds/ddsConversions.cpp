/*
 * Converts values between the pilk form used in the program, the tagged ConfigurationValue form
 * carried in messages, and plain text, and builds configuration requests from them. create_value
 * and extract_value are the two directions: arrays and objects travel as text, which extract_value
 * splits at commas or parses as JSON. Compressed content is unpacked, rebuilt as a plain value and
 * passed through extract_value again. The create_msg overloads all end in one template. The
 * functions keep no state between calls, and content that cannot be read is reported by a thrown
 * DDS exception.
 */
#include "dds/ddsConversions.h"

#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "dds/libDDSException.h"
#include "framework/textSplit.h"

namespace {

template <class Texts>
std::string join(const Texts& texts)
{
    std::string joined;
    // A flag, not a test for empty output, decides on the comma, so an empty first text keeps its
    // place: "" and "a" give ",a".
    bool first = true;
    for (const std::string& text : texts) {
        if (!first)
            joined += ',';
        joined += text;
        first = false;
    }
    return joined;
}

// An array value of the comma-separated pieces of a text, as strings.
pilk::Object pieces_of(const std::string& text)
{
    const auto pieces = splitText<std::vector<std::string>>(text, ',');
    pilk::Object array;
    array.length(static_cast<unsigned>(pieces.size()));
    for (std::size_t i = 0; i < pieces.size(); ++i)
        array[static_cast<unsigned>(i)] = pilk::Object(pieces[i]);
    return array;
}

// Both value_of overloads must stand before the request template, whose lookup would not find them
// later for a std::string. Text is sent as the string kind without being interpreted: "5" stays
// text.
ConfigurationValue value_of(const std::string& text)
{
    ConfigurationValue v;
    v.stringValue(text);
    return v;
}

ConfigurationValue value_of(const pilk::Object& value) { return create_value(value); }

// The request of every create_msg form. A read sends one Get value (false),
// whatever the number of paths.
template <class Targets, class Paths, class Value>
QXVConfiguration request(const Targets& targets, const Paths& paths,
                         const std::vector<Value>& values)
{
    QXVConfiguration msg;
    msg.hosts = join(targets);
    msg.path.assign(paths.begin(), paths.end());
    if (values.empty()) {
        msg.values.emplace_back();
        msg.values.back().getValue(false);
    }
    for (const Value& value : values)
        msg.values.push_back(value_of(value));
    // The number of targets, not a running counter: three targets give 3, however many paths or
    // values there are.
    msg.sequenceNum = static_cast<ReferenceNumber>(targets.size());
    msg.type = QXVConfigurationRequest;
    return msg;
}

pilk::Object extract_compressed(const CompressedData& compressed)
{
    // A compressed value carries one of the text kinds; the others have no
    // reading of decompressed bytes.
    const ConfigurationType kind = compressed.uncompressedType;
    // Checked before decompressing, so a kind that cannot be read costs no unpacking.
    if (kind != ConfigurationTypeSequence && kind != ConfigurationTypeString &&
        kind != ConfigurationTypeJson)
        throw DDSTypeException(ConfigurationTypeString, kind);

    std::string text = uncompress(compressed.data.data(), compressed.data.size());
    // The text ends at the end of the content or at a zero byte within it.
    const std::string::size_type zero = text.find('\0');
    if (zero != std::string::npos)
        text.resize(zero);

    // The kind is one of the three accepted above, never the compressed one, so the call back into
    // extract_value goes only one level deep.
    ConfigurationValue plain;
    if (kind == ConfigurationTypeSequence)
        plain.sequenceValue(std::move(text));
    else if (kind == ConfigurationTypeString)
        plain.stringValue(std::move(text));
    else
        plain.jsonValue(std::move(text));
    return extract_value(plain);
}

} // namespace

// The round trip through extract_value is not exact: an undefined value goes out as an empty
// string and comes back as a string, and the elements of an array come back as strings.
ConfigurationValue create_value(const pilk::Object& value)
{
    ConfigurationValue v;
    switch (value.type()) {
    case pilk::undefinedType:
        v.stringValue("");
        break;
    case pilk::integerType:
        v.intValue(static_cast<long long>(value));
        break;
    case pilk::booleanType:
        v.boolValue(static_cast<bool>(value));
        break;
    case pilk::realType:
        v.floatValue(static_cast<double>(value));
        break;
    case pilk::stringType:
        v.stringValue(value.str());
        break;
    case pilk::arrayType:
        v.sequenceValue(strFromPilk(value));
        break;
    case pilk::objectType:
        v.jsonValue(strFromPilk(value));
        break;
    // A type without a kind of its own is still sent, as text, after a notice on standard output.
    default:
        std::printf("Unknown pilk type %s\n", value.typeName().c_str());
        v.stringValue(strFromPilk(value));
        break;
    }
    return v;
}

pilk::Object extract_value(const ConfigurationValue& value)
{
    switch (value._d()) {
    case ConfigurationTypeBool:
        return pilk::Object(value.boolValue());
    case ConfigurationTypeInt:
        return pilk::Object(value.intValue());
    case ConfigurationTypeFloat:
        return pilk::Object(value.floatValue());
    case ConfigurationTypeSequence:
        return pieces_of(value.sequenceValue());
    case ConfigurationTypeString:
        return pilk::Object(value.stringValue());
    case ConfigurationTypeJson:
        return pilk_from_json(value.jsonValue().c_str());
    case ConfigurationTypeZstd:
        return extract_compressed(value.compressedValue());
    // An error value never returns: a nonzero code is thrown with the sender's message and code, a
    // zero code as a general failure.
    case ConfigurationTypeError:
        if (value.errorValue().errorCode != 0)
            throw DDSRemoteException(value.errorValue().errorMessage,
                                     value.errorValue().errorCode);
        throw DDSException("Fatal Error in extract");
    default:
        throw DDSTypeException(ConfigurationTypeString, value._d());
    }
}

QXVConfiguration create_msg(const std::deque<std::string>& targets, const std::string& path,
                            const std::vector<std::string>& values)
{
    return request(targets, std::vector<std::string>{path}, values);
}

QXVConfiguration create_msg(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths,
                            const std::vector<std::string>& values)
{
    return request(targets, paths, values);
}

QXVConfiguration create_msg(const std::vector<std::string>& targets,
                            const std::deque<std::string>& paths,
                            const std::vector<pilk::Object>& values)
{
    return request(targets, paths, values);
}

std::string strFromPilk(const pilk::Object& value)
{
    if (value.type() == pilk::stringType)
        return value.str();
    std::ostringstream text;
    // Wire text: the same whatever locale the host program chose.
    text.imbue(std::locale::classic());
    text.setf(std::ios::fixed, std::ios::floatfield);
    // With fixed notation this means 15 digits after the point: a double 0.5 is written as
    // 0.500000000000000, and 1e-20 comes out as zero.
    text.precision(15);
    text << value;
    return text.str();
}

pilk::Object pilkFromStr(std::string text, pilk::objectType_t type)
{
    switch (type) {
    case pilk::integerType: {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        // Starts at 0 because an empty text leaves it untouched. Reading stops at the first
        // character that does not fit: "12abc" gives 12 and "abc" gives 0, without an error.
        int number = 0;
        in >> number;
        return pilk::Object(number);
    }
    case pilk::booleanType:
        // A lone digit is read as a number, so "0" is false and "7" is true.
        if (text.size() == 1 && text[0] >= '0' && text[0] <= '9')
            return pilk::Object(text[0] != '0');
        // Otherwise only the first letter counts: "false" and "F" are false, while "no", "00" and
        // an empty text are true.
        return pilk::Object(text.empty() || (text[0] != 'f' && text[0] != 'F'));
    case pilk::realType: {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        double number = 0.0;
        in >> number;
        return pilk::Object(number);
    }
    case pilk::arrayType:
        return pieces_of(text);
    // Object text also lands here and stays a string; it is not parsed as JSON.
    default:
        return pilk::Object(text);
    }
}

// Walks the tree recursively and copies it into pilk values. The nodes are only read, not
// released, so the tree stays the caller's. A null node gives an undefined value, as a JSON null
// does.
pilk::Object pilk_from_json(jansson::json_t* node)
{
    if (node == nullptr)
        return pilk::Object();
    switch (json_typeof(node)) {
    case JSON_OBJECT: {
        pilk::Object object;
        const char* name = nullptr;
        jansson::json_t* member = nullptr;
        json_object_foreach(node, name, member) object[std::string(name)] = pilk_from_json(member);
        return object;
    }
    case JSON_ARRAY: {
        pilk::Object array;
        const auto size = static_cast<unsigned>(json_array_size(node));
        array.length(size);
        for (unsigned i = 0; i < size; ++i)
            array[i] = pilk_from_json(json_array_get(node, i));
        return array;
    }
    case JSON_STRING:
        // The explicit length keeps a string with a zero byte inside from being cut there.
        return pilk::Object(std::string(json_string_value(node), json_string_length(node)));
    case JSON_INTEGER:
        return pilk::Object(jansson::get_int(node, 0));
    case JSON_REAL:
        return pilk::Object(json_real_value(node));
    case JSON_TRUE:
        return pilk::Object(true);
    case JSON_FALSE:
        return pilk::Object(false);
    case JSON_NULL:
        return pilk::Object();
    default:
        return pilk::Object(jansson::json_to_string(node));
    }
}

pilk::Object pilk_from_json(const char* text)
{
    jansson::json_error_t error;
    // The tree has to live until the conversion below has finished, since that reads its nodes in
    // place.
    jansson::Owned tree(jansson::read_json_string(text != nullptr ? text : "", &error));
    if (!tree)
        throw DDSException(std::string("JSON value does not parse: ") + error.text);
    return pilk_from_json(tree.get());
}

std::string uncompress(const void* data, std::size_t length)
{
    const unsigned long long size = ZSTD_getFrameContentSize(data, length);
    if (size == ZSTD_CONTENTSIZE_ERROR)
        throw DDSException("Compressed value is no zstd frame");
    if (size == ZSTD_CONTENTSIZE_UNKNOWN)
        throw DDSException("Compressed value does not record its size");
    // The announced size comes from the data itself, so it is held to the limit before any memory
    // is reserved for it.
    if (size > kMaxUncompressedSize)
        throw DDSException("Compressed value announces " + std::to_string(size) +
                           " bytes, more than " + std::to_string(kMaxUncompressedSize));
    std::string text(static_cast<std::size_t>(size), '\0');
    // The buffer size passed here bounds the output: content longer than announced ends in a zstd
    // error, and shorter content is caught by the comparison below.
    const std::size_t made = ZSTD_decompress(&text[0], text.size(), data, length);
    if (ZSTD_isError(made))
        throw DDSException(std::string("Compressed value does not decode: ") +
                           ZSTD_getErrorName(made));
    if (made != text.size())
        throw DDSException("Compressed value decodes to " + std::to_string(made) +
                           " bytes instead of the " + std::to_string(size) + " it announces");
    return text;
}

// Orders names by the text before the first underscore, then by the number after it: "slot_2"
// comes before "slot_10", which plain text order would reverse.
bool slot_sort(const std::string& a, const std::string& b)
{
    const std::string::size_type ua = a.find('_');
    const std::string::size_type ub = b.find('_');
    // If either name has no underscore, both are compared as whole texts.
    if (ua == std::string::npos || ub == std::string::npos)
        return a < b;
    const std::string prefixA = a.substr(0, ua);
    const std::string prefixB = b.substr(0, ub);
    if (prefixA != prefixB)
        return prefixA < prefixB;
    // A suffix without leading digits counts as 0, and equal numbers such as "slot_1" and
    // "slot_01" rank as equivalent, neither before the other.
    return std::strtol(a.c_str() + ua + 1, nullptr, 10) < std::strtol(b.c_str() + ub + 1, nullptr, 10);
}
