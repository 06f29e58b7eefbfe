/*
 * Converts configuration values, configurations and node messages between the C++ value types and
 * the structs Cyclone encodes, and decodes received bytes into those structs. Outgoing data passes
 * through to_wire, which checks bounds and counts and allocates the strings and sequences the
 * struct then owns. Incoming bytes pass through decode_wire into a zeroed struct, and from_wire
 * then copies them into a value that shares no memory with it. The to_wire functions overwrite
 * pointers without freeing them, so they need a struct in its default state, as a new Sample
 * provides. After a false result the struct may be partly filled, and its owner still has to
 * release it.
 */
#include "dds/libDDSTypes.h"

#include <dds/ddsi/ddsi_cdrstream.h>

#include <limits>

namespace {

// Plain CDR (XCDR version 1), the representation every sample here uses.
constexpr std::uint32_t kXcdr1 = 1;

// The copy comes from Cyclone's allocator, because dds_sample_free releases it later. Passing
// c_str() means the copy ends at the first zero byte: a six-character text "ab\0cde" travels as
// "ab".
char* duplicate(const std::string& text) { return dds_string_dup(text.c_str()); }

// Constructing a std::string from a null pointer is undefined, so a null wire text is read as the
// empty text.
std::string text_of(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Wire sequences count their elements in 32 bits. Without this check a size of 4294967296 would
// become 0 in the cast that follows.
bool fits(std::size_t count) { return count <= std::numeric_limits<std::uint32_t>::max(); }

} // namespace

// ---- ConfigurationValue ---------------------------------------------------

void ConfigurationValue::_reset()
{
    flag = false;
    integer = 0;
    real = 0.0;
    text.clear();
    compressed = CompressedData();
    error = Error();
}

bool ConfigurationValue::operator==(const ConfigurationValue& o) const
{
    // Differing labels settle the result even where the storage is shared: the same text held as
    // String and as Json compares unequal.
    if (disc != o.disc)
        return false;
    // Looks only at the member behind the current label. `_d(value)` can change the label without
    // clearing the others, so leftovers there must not count.
    switch (disc) {
    case ConfigurationTypeBool:
    case ConfigurationTypeGet:
        return flag == o.flag;
    case ConfigurationTypeInt:
        return integer == o.integer;
    case ConfigurationTypeFloat:
        // Plain floating-point comparison: a NaN is unequal even to itself, which also makes a
        // QXVConfiguration holding one unequal to its own copy.
        return real == o.real;
    case ConfigurationTypeSequence:
    case ConfigurationTypeString:
    case ConfigurationTypeJson:
        return text == o.text;
    case ConfigurationTypeZstd:
        return compressed == o.compressed;
    case ConfigurationTypeError:
        return error == o.error;
    default:
        return true;
    }
}

bool to_wire(const ConfigurationValue& value, wire::ConfigurationValue& out)
{
    // Set before any branch is filled, so that a struct abandoned at the size check below carries
    // the label of its still zeroed branch when it is released.
    out._d = value._d();
    switch (value._d()) {
    case ConfigurationTypeBool:
        out._u.boolValue = value.boolValue();
        break;
    case ConfigurationTypeInt:
        out._u.intValue = value.intValue();
        break;
    case ConfigurationTypeFloat:
        out._u.floatValue = value.floatValue();
        break;
    case ConfigurationTypeSequence:
        out._u.sequenceValue = duplicate(value.sequenceValue());
        break;
    case ConfigurationTypeString:
        out._u.stringValue = duplicate(value.stringValue());
        break;
    case ConfigurationTypeJson:
        out._u.jsonValue = duplicate(value.jsonValue());
        break;
    case ConfigurationTypeZstd: {
        const CompressedData& c = value.compressedValue();
        if (!fits(c.data.size()))
            return false;
        out._u.compressedValue.uncompressedType = c.uncompressedType;
        auto n = static_cast<std::uint32_t>(c.data.size());
        // An empty payload gets a null buffer from wire_sequence, and the copy is skipped.
        if (std::uint8_t* bytes = wire_sequence<std::uint8_t>(out._u.compressedValue.data, n))
            std::memcpy(bytes, c.data.data(), n);
        break;
    }
    case ConfigurationTypeGet:
        out._u.getValue = value.getValue();
        break;
    case ConfigurationTypeError:
        out._u.errorValue.errorCode = value.errorValue().errorCode;
        out._u.errorValue.errorMessage = duplicate(value.errorValue().errorMessage);
        break;
    default:
        // No label: the discriminator travels alone.
        break;
    }
    return true;
}

void from_wire(const wire::ConfigurationValue& in, ConfigurationValue& out)
{
    // Clears whatever a reused target held. The default case below relies on this, as it sets only
    // the discriminator: an incoming -1 gives a value equal to a new one.
    out = ConfigurationValue();
    switch (in._d) {
    case ConfigurationTypeBool:
        out.boolValue(in._u.boolValue);
        break;
    case ConfigurationTypeInt:
        out.intValue(in._u.intValue);
        break;
    case ConfigurationTypeFloat:
        out.floatValue(in._u.floatValue);
        break;
    case ConfigurationTypeSequence:
        out.sequenceValue(text_of(in._u.sequenceValue));
        break;
    case ConfigurationTypeString:
        out.stringValue(text_of(in._u.stringValue));
        break;
    case ConfigurationTypeJson:
        out.jsonValue(text_of(in._u.jsonValue));
        break;
    case ConfigurationTypeZstd: {
        CompressedData c;
        c.uncompressedType = in._u.compressedValue.uncompressedType;
        const auto& data = in._u.compressedValue.data;
        // A null buffer leaves the data empty, and no pointer arithmetic is done on it.
        if (data._buffer != nullptr)
            c.data.assign(data._buffer, data._buffer + data._length);
        out.compressedValue(std::move(c));
        break;
    }
    case ConfigurationTypeGet:
        out.getValue(in._u.getValue);
        break;
    case ConfigurationTypeError:
        out.errorValue(Error{in._u.errorValue.errorCode, text_of(in._u.errorValue.errorMessage)});
        break;
    default:
        out._d(in._d);
        break;
    }
}

// ---- QXVConfiguration -----------------------------------------------------

bool to_wire(const QXVConfiguration& value, wire::QXVConfiguration& out)
{
    if (!wire_text(out.hosts, value.hosts))
        return false;
    // Checked before anything is allocated for the targets: 64 pass, 65 are refused.
    if (value.targets.size() > ddsBounds::targets)
        return false;
    auto targets = static_cast<std::uint32_t>(value.targets.size());
    wire::TargetStr* target = wire_sequence<wire::TargetStr>(out.targets, targets);
    // With no targets the pointer is null, but the loop then never runs. One text over its bound
    // fails the whole conversion, and the buffer stays in `out` for its owner to release.
    for (std::uint32_t i = 0; i < targets; ++i)
        if (!wire_text(target[i], value.targets[i]))
            return false;

    // Unlike the targets, these two lists are limited in number only by the 32-bit length; each
    // path text still has its own bound.
    if (!fits(value.path.size()) || !fits(value.values.size()))
        return false;
    auto paths = static_cast<std::uint32_t>(value.path.size());
    wire::PathStr* path = wire_sequence<wire::PathStr>(out.path, paths);
    for (std::uint32_t i = 0; i < paths; ++i)
        if (!wire_text(path[i], value.path[i]))
            return false;

    auto values = static_cast<std::uint32_t>(value.values.size());
    // Every element starts with discriminator -1. If the second of three values fails to convert,
    // the third therefore claims no branch when the struct is released.
    wire::ConfigurationValue* v = wire_sequence<wire::ConfigurationValue>(out.values, values);
    for (std::uint32_t i = 0; i < values; ++i)
        if (!to_wire(value.values[i], v[i]))
            return false;

    out.sequenceNum = value.sequenceNum;
    out.type = value.type;
    return true;
}

void from_wire(const wire::QXVConfiguration& in, QXVConfiguration& out)
{
    out.hosts = wire_text(in.hosts);
    // The lists are filled by appending, so entries from an earlier sample have to go first.
    out.targets.clear();
    out.path.clear();
    out.values.clear();
    if (in.targets._buffer != nullptr)
        for (std::uint32_t i = 0; i < in.targets._length; ++i)
            out.targets.push_back(wire_text(in.targets._buffer[i]));
    if (in.path._buffer != nullptr)
        for (std::uint32_t i = 0; i < in.path._length; ++i)
            out.path.push_back(wire_text(in.path._buffer[i]));
    if (in.values._buffer != nullptr) {
        // Sized once from the wire length; each element is then converted in place by the overload
        // for single values.
        out.values.resize(in.values._length);
        for (std::uint32_t i = 0; i < in.values._length; ++i)
            from_wire(in.values._buffer[i], out.values[i]);
    }
    out.sequenceNum = in.sequenceNum;
    out.type = in.type;
}

// ---- Message ----------------------------------------------------------------

bool to_wire(const Message& value, wire::Message& out)
{
    // Stops at the first text that is too long, leaving the later texts and all the numbers below
    // as they were in `out`.
    if (!wire_text(out.targetLogicalNodeID, value.targetLogicalNodeID) ||
        !wire_text(out.sourceLogicalNodeID, value.sourceLogicalNodeID) ||
        !wire_text(out.messageBody, value.messageBody))
        return false;
    out.myReferenceNumber = value.myReferenceNumber;
    out.yourReferenceNumber = value.yourReferenceNumber;
    out.time.seconds = value.time.seconds;
    out.time.nanoseconds = value.time.nanoseconds;
    out.fragmentNumber = value.fragmentNumber;
    out.moreFragments = value.moreFragments;
    return true;
}

void from_wire(const wire::Message& in, Message& out)
{
    out.targetLogicalNodeID = wire_text(in.targetLogicalNodeID);
    out.sourceLogicalNodeID = wire_text(in.sourceLogicalNodeID);
    out.messageBody = wire_text(in.messageBody);
    out.myReferenceNumber = in.myReferenceNumber;
    out.yourReferenceNumber = in.yourReferenceNumber;
    out.time = Time{in.time.seconds, in.time.nanoseconds};
    out.fragmentNumber = in.fragmentNumber;
    out.moreFragments = in.moreFragments;
}

// ---- decoding ---------------------------------------------------------------

bool decode_wire(const void* data, std::size_t size, const dds_topic_descriptor_t& type,
                 void* sample)
{
    // Encapsulation header: 0x00 0x00 plain CDR big-endian, 0x00 0x01 plain
    // CDR little-endian, then two option bytes.
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The length test must come first: it keeps the header bytes from being read when they are not
    // there, and size - 4 from wrapping round. The two option bytes are not examined.
    if (size < 4 || size - 4 > std::numeric_limits<std::uint32_t>::max() || bytes[0] != 0 ||
        bytes[1] > 1)
        return false;
    const bool bigEndian = bytes[1] == 0;
    // True when sender and host differ in byte order. On a little-endian host, header 0x00 0x01
    // gives false != false, so no swap; 0x00 0x00 gives true != false, so the body is swapped.
    const bool bswap = bigEndian != (DDSRT_ENDIAN == DDSRT_BIG_ENDIAN);
    const auto body = static_cast<std::uint32_t>(size - 4);

    // The checks swap the body into host order in place, on a copy aligned
    // for its widest element.
    std::vector<std::uint64_t> aligned(body / 8 + 1);
    // The division rounds down and the extra word covers the remainder: a 12-byte body gets 2
    // words, 16 bytes. An empty body still gets one word, so the pointer is valid.
    std::memcpy(aligned.data(), bytes + 4, body);
    char* copy = reinterpret_cast<char*>(aligned.data());
    std::uint32_t used = 0;
    if (dds_stream_normalize_data(copy, &used, body, bswap, kXcdr1, type.m_ops) == nullptr)
        return false;

    dds_istream_t in;
    dds_istream_init(&in, body, copy, kXcdr1);
    // Reads the swapped copy, not the caller's bytes, and relies on the check above having
    // accepted it. Strings and sequences are allocated for the sample, whose owner frees them.
    dds_stream_read(&in, static_cast<char*>(sample), type.m_ops);
    dds_istream_fini(&in);
    return true;
}
