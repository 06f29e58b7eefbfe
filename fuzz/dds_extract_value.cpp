// Builds a configuration value of any kind from arbitrary bytes and reads
// it back as a pilk value: JSON texts, zstd frames (corrupt, cut short,
// announcing any size), error values and kinds that are no label. Whatever
// extract_value accepts must print and convert back without failing.
//
// Input layout: byte 0 the kind (taken modulo 11, minus 1: -1 to 9),
// byte 1 the kind a compressed value names (likewise), the rest the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dds/ddsConversions.h"
#include "dds/libDDSException.h"

namespace {

ConfigurationType kindOf(std::uint8_t b) { return static_cast<ConfigurationType>(b % 11) - 1; }

template <class T>
T number(const std::uint8_t* data, std::size_t size)
{
    T value{};
    std::memcpy(&value, data, size < sizeof value ? size : sizeof value);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const ConfigurationType kind = kindOf(data[0]);
    const ConfigurationType inner = kindOf(data[1]);
    const std::uint8_t* payload = data + 2;
    const std::size_t length = size - 2;
    const std::string text(reinterpret_cast<const char*>(payload), length);

    ConfigurationValue value;
    switch (kind) {
    case ConfigurationTypeBool:
        value.boolValue(length > 0 && (payload[0] & 1) != 0);
        break;
    case ConfigurationTypeInt:
        value.intValue(number<long long>(payload, length));
        break;
    case ConfigurationTypeFloat:
        value.floatValue(number<double>(payload, length));
        break;
    case ConfigurationTypeSequence:
        value.sequenceValue(text);
        break;
    case ConfigurationTypeString:
        value.stringValue(text);
        break;
    case ConfigurationTypeJson:
        value.jsonValue(text);
        break;
    case ConfigurationTypeZstd:
        value.compressedValue(CompressedData{inner, std::vector<std::uint8_t>(payload, payload + length)});
        break;
    case ConfigurationTypeGet:
        value.getValue(false);
        break;
    case ConfigurationTypeError:
        value.errorValue(Error{number<std::int32_t>(payload, length), text});
        break;
    default:
        value._d(kind);
        break;
    }

    try {
        const pilk::Object got = extract_value(value);
        strFromPilk(got);
        create_value(got);
    } catch (const DDSException&) {
        // Refused values are the point of half of the inputs.
    }
    return 0;
}
