#pragma once

// The data types of the DDS exchange.
//
// Cyclone's IDL compiler turns dds/idl/ptix-v2.idl and dds/idl/ParameterData.idl
// into C structs with their type descriptors; those structs are what Cyclone
// encodes and decodes. They live here in namespace `wire`, so that the C++
// value types of the configuration exchange and of the node messages can
// carry the IDL names themselves (`QXVConfiguration`, `ConfigurationValue`,
// `Message`, ...). The wire names registered with DDS are the IDL names in
// both cases.
//
// The C++ value types own their texts as std::string; they become wire
// structs only on the way to a writer, where every bounded text and
// sequence is measured first (to_wire), and come back from a reader through
// from_wire. The parameter data types hold no texts; they are used as their
// wire structs, owned by Sample<>.
//
// The named constants of the IDL (ConfigurationTypeInt, DataTypeDouble,
// QXVConfigurationResponse, ...) are preprocessor constants of the generated
// headers and usable everywhere.

#include <dds/dds.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dds/libDDSException.h"

namespace wire {
#include "ptix-v2.h"
#include "ParameterData.h"
} // namespace wire

// What the library and the chassis controllers must spell alike: the topic
// names and the handshake's message texts.
namespace ddsNames {
constexpr const char* kMessageTopic = "Message";
constexpr const char* kConfigurationTopic = "QXVConfiguration";
constexpr const char* kChassisDataTopic = "MultiSampleParameterDataArray";
constexpr const char* kResetCommand = "COMMAND_QXV_RESET";
constexpr const char* kReplySuccess = "REPLY_SUCCESS";
constexpr const char* kReplyFailure = "REPLY_FAILURE";
} // namespace ddsNames

// The QoS of the handshake's topic "Message" (volatile, reliable, the last
// sample of each node), which every participant that makes the topic must
// give alike.
inline void setHandshakeTopicQos(dds_qos_t* qos)
{
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
}

using ReferenceNumber = std::uint32_t;
using QXVConfigurationType = std::int32_t;
using DataType = std::int32_t;

// ---- bounds, as the IDL gives them -------------------------------------

namespace ddsBounds {
constexpr std::size_t hosts = sizeof(wire::HostsStr) - 1;
constexpr std::size_t target = sizeof(wire::TargetStr) - 1;
constexpr std::size_t targets = 64;
constexpr std::size_t path = sizeof(wire::PathStr) - 1;
constexpr std::size_t logicalNodeID = sizeof(wire::TypedLogicalNodeID) - 1;
constexpr std::size_t messageBody = sizeof(wire::TypedMessageStr) - 1;
} // namespace ddsBounds

// ---- C++ value types ------------------------------------------------------

struct Time
{
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    bool operator==(const Time& o) const
    {
        return seconds == o.seconds && nanoseconds == o.nanoseconds;
    }
};

struct Error
{
    std::int32_t errorCode = 0;
    std::string errorMessage;

    bool operator==(const Error& o) const
    {
        return errorCode == o.errorCode && errorMessage == o.errorMessage;
    }
};

struct CompressedData
{
    ConfigurationType uncompressedType = ConfigurationTypeString;
    std::vector<std::uint8_t> data;

    bool operator==(const CompressedData& o) const
    {
        return uncompressedType == o.uncompressedType && data == o.data;
    }
};

// One configuration value: a union of nine kinds selected by the
// discriminator. A default value has the discriminator -1, which is no
// label: it holds no branch and travels as its 4-byte discriminator alone.
// Branch setters select their label; `_d(value)` changes the discriminator
// alone. The three text branches share one text, the two boolean branches
// one flag, as the branches of a union share storage.
class ConfigurationValue
{
public:
    ConfigurationType _d() const { return disc; }
    void _d(ConfigurationType d) { disc = d; }
    // Drops the branch content; the discriminator stays.
    void _reset();

    bool boolValue() const { return flag; }
    void boolValue(bool v) { select(ConfigurationTypeBool); flag = v; }
    long long intValue() const { return integer; }
    void intValue(long long v) { select(ConfigurationTypeInt); integer = v; }
    double floatValue() const { return real; }
    void floatValue(double v) { select(ConfigurationTypeFloat); real = v; }
    const std::string& sequenceValue() const { return text; }
    void sequenceValue(std::string v) { select(ConfigurationTypeSequence); text = std::move(v); }
    const std::string& stringValue() const { return text; }
    void stringValue(std::string v) { select(ConfigurationTypeString); text = std::move(v); }
    const std::string& jsonValue() const { return text; }
    void jsonValue(std::string v) { select(ConfigurationTypeJson); text = std::move(v); }
    const CompressedData& compressedValue() const { return compressed; }
    void compressedValue(CompressedData v)
    {
        select(ConfigurationTypeZstd);
        compressed = std::move(v);
    }
    bool getValue() const { return flag; }
    void getValue(bool v) { select(ConfigurationTypeGet); flag = v; }
    const Error& errorValue() const { return error; }
    void errorValue(Error v) { select(ConfigurationTypeError); error = std::move(v); }

    // Same discriminator and, for a label, the same branch.
    bool operator==(const ConfigurationValue& o) const;
    bool operator!=(const ConfigurationValue& o) const { return !(*this == o); }

private:
    void select(ConfigurationType d)
    {
        _reset();
        disc = d;
    }

    ConfigurationType disc = -1;
    bool flag = false;
    long long integer = 0;
    double real = 0.0;
    std::string text;
    CompressedData compressed;
    Error error;
};

// The configuration request and response sample; the key is `hosts`.
struct QXVConfiguration
{
    std::string hosts;
    std::vector<std::string> targets;
    std::vector<std::string> path;
    std::vector<ConfigurationValue> values;
    ReferenceNumber sequenceNum = 0;
    QXVConfigurationType type = QXVConfigurationRequest;

    bool operator==(const QXVConfiguration& o) const
    {
        return hosts == o.hosts && targets == o.targets && path == o.path &&
               values == o.values && sequenceNum == o.sequenceNum && type == o.type;
    }
};

// A node message; the key is `targetLogicalNodeID`.
struct Message
{
    std::string targetLogicalNodeID;
    std::string sourceLogicalNodeID;
    std::string messageBody;
    ReferenceNumber myReferenceNumber = 0;
    ReferenceNumber yourReferenceNumber = 0;
    Time time;
    std::uint32_t fragmentNumber = 0;
    bool moreFragments = false;

    bool operator==(const Message& o) const
    {
        return targetLogicalNodeID == o.targetLogicalNodeID &&
               sourceLogicalNodeID == o.sourceLogicalNodeID && messageBody == o.messageBody &&
               myReferenceNumber == o.myReferenceNumber &&
               yourReferenceNumber == o.yourReferenceNumber && time == o.time &&
               fragmentNumber == o.fragmentNumber && moreFragments == o.moreFragments;
    }
};

// ---- wire structs ---------------------------------------------------------

// The default state of a wire struct beyond zero bytes: every union takes
// its default discriminator (-1, which is no label; 14 for ParameterValue,
// whose labels leave out the sequence kinds), so a zeroed struct never
// claims a branch it does not hold. Zero bytes suit every other type.
template <class W>
void wire_init(W&)
{
}
inline void wire_init(wire::ConfigurationValue& v) { v._d = -1; }
inline void wire_init(wire::ParameterValues& v) { v._d = -1; }
inline void wire_init(wire::Timestamps& v) { v._d = -1; }
inline void wire_init(wire::ParameterValue& v) { v._d = DataTypeFloatSeq; }
inline void wire_init(wire::ParameterData& v) { wire_init(v.value); }
inline void wire_init(wire::MultiSampleParameterData& v) { wire_init(v.values); }
inline void wire_init(wire::MultiSampleParameterDataQXV& v) { wire_init(v.payload); }
inline void wire_init(wire::ParameterDataSeries& v)
{
    wire_init(v.samples);
    wire_init(v.times);
}
inline void wire_init(wire::ParameterDataSeriesQXV& v) { wire_init(v.data); }

// The type descriptor of a wire struct; defined for the topic types and the
// types nested in them that the library handles.
template <class W>
const dds_topic_descriptor_t& wire_descriptor();

#define TAMBER_WIRE_DESCRIPTOR(Name)                                                      \
    template <>                                                                        \
    inline const dds_topic_descriptor_t& wire_descriptor<wire::Name>()                 \
    {                                                                                  \
        return wire::Name##_desc;                                                      \
    }
TAMBER_WIRE_DESCRIPTOR(QXVConfiguration)
TAMBER_WIRE_DESCRIPTOR(ConfigurationValue)
TAMBER_WIRE_DESCRIPTOR(Message)
TAMBER_WIRE_DESCRIPTOR(Time)
TAMBER_WIRE_DESCRIPTOR(FourOctets)
TAMBER_WIRE_DESCRIPTOR(ParameterValues)
TAMBER_WIRE_DESCRIPTOR(Timestamps)
TAMBER_WIRE_DESCRIPTOR(ParameterDataSeries)
TAMBER_WIRE_DESCRIPTOR(ParameterValue)
TAMBER_WIRE_DESCRIPTOR(ParameterData)
TAMBER_WIRE_DESCRIPTOR(MultiSampleParameterData)
TAMBER_WIRE_DESCRIPTOR(MultiSampleParameterDataQXV)
TAMBER_WIRE_DESCRIPTOR(VrtExtContextData)
TAMBER_WIRE_DESCRIPTOR(VrtIfContextData)
TAMBER_WIRE_DESCRIPTOR(MultiSampleParameterDataArray)
TAMBER_WIRE_DESCRIPTOR(ParameterDataSeriesQXV)
TAMBER_WIRE_DESCRIPTOR(ParameterDataSeriesQXVArray)
#undef TAMBER_WIRE_DESCRIPTOR

// Wire structs with inline bounded texts (char[N + 1]). Cyclone measures
// such a text by looking for its zero, so these are only ever filled by
// to_wire from a value type whose texts were measured first; the library
// never writes one handed in directly.
template <class W>
struct wire_has_texts : std::false_type
{
};
template <>
struct wire_has_texts<wire::QXVConfiguration> : std::true_type
{
};
template <>
struct wire_has_texts<wire::Message> : std::true_type
{
};

// Owns one wire struct and what it points to: zeroed and in its default
// state when made, released through its descriptor when destroyed.
// Sequences it holds own their buffers (_release set).
template <class W>
class Sample
{
public:
    Sample() { clear_to_default(); }
    ~Sample() { free_contents(); }
    Sample(Sample&& o) noexcept
    {
        std::memcpy(static_cast<void*>(&value), &o.value, sizeof value);
        o.clear_to_default();
    }
    Sample& operator=(Sample&& o) noexcept
    {
        if (this != &o) {
            free_contents();
            std::memcpy(static_cast<void*>(&value), &o.value, sizeof value);
            o.clear_to_default();
        }
        return *this;
    }
    Sample(const Sample&) = delete;
    Sample& operator=(const Sample&) = delete;

    W* get() { return &value; }
    const W* get() const { return &value; }
    W& operator*() { return value; }
    const W& operator*() const { return value; }
    W* operator->() { return &value; }
    const W* operator->() const { return &value; }

private:
    void clear_to_default()
    {
        std::memset(static_cast<void*>(&value), 0, sizeof value);
        wire_init(value);
    }
    void free_contents()
    {
        dds_sample_free(&value, &wire_descriptor<W>(), DDS_FREE_CONTENTS);
    }

    W value;
};

// Gives an empty wire sequence an owned buffer of n elements in their
// default state and returns it; null for n = 0.
template <class Elem, class Seq>
Elem* wire_sequence(Seq& seq, std::uint32_t n)
{
    static_assert(std::is_same<decltype(seq._buffer), Elem*>::value, "element type of the sequence");
    seq._buffer = nullptr;
    seq._length = seq._maximum = 0;
    seq._release = true;
    if (n == 0)
        return nullptr;
    seq._buffer = static_cast<Elem*>(dds_alloc(sizeof(Elem) * n));
    std::memset(static_cast<void*>(seq._buffer), 0, sizeof(Elem) * n);
    for (std::uint32_t i = 0; i < n; ++i)
        wire_init(seq._buffer[i]);
    seq._length = seq._maximum = n;
    return seq._buffer;
}

// Copies a text into an inline bounded text, terminated; false, with the
// target left empty, when the text is longer than the bound.
template <std::size_t N>
bool wire_text(char (&target)[N], const std::string& text)
{
    target[0] = '\0';
    if (text.size() > N - 1)
        return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

// An inline text as it came from a reader, read no further than its array.
template <std::size_t N>
std::string wire_text(const char (&source)[N])
{
    return std::string(source, strnlen(source, N));
}

// ---- value type <-> wire struct ------------------------------------------

// False when a text or a sequence is longer than its bound; the wire struct
// is then incomplete but still released safely by its Sample.
bool to_wire(const QXVConfiguration& value, wire::QXVConfiguration& out);
void from_wire(const wire::QXVConfiguration& in, QXVConfiguration& out);
bool to_wire(const ConfigurationValue& value, wire::ConfigurationValue& out);
void from_wire(const wire::ConfigurationValue& in, ConfigurationValue& out);
bool to_wire(const Message& value, wire::Message& out);
void from_wire(const wire::Message& in, Message& out);

// Which wire struct a sample type travels as: itself for the wire structs,
// the generated struct of the same name for the value types.
template <class T>
struct DDSType
{
    using wire_type = T;
};
template <>
struct DDSType<QXVConfiguration>
{
    using wire_type = wire::QXVConfiguration;
};
template <>
struct DDSType<ConfigurationValue>
{
    using wire_type = wire::ConfigurationValue;
};
template <>
struct DDSType<Message>
{
    using wire_type = wire::Message;
};

template <class T>
constexpr bool is_value_type = !std::is_same<typename DDSType<T>::wire_type, T>::value;

// ---- decoding received bytes ---------------------------------------------

// Decodes one serialized sample as a reader receives it: a 4-byte
// encapsulation header (plain CDR, either byte order) and the CDR body.
// The body is checked in full (counts, bounds, texts) before anything is
// read into `sample`, which must be a zeroed wire struct of the descriptor's
// type. False when the bytes are no valid sample of that type.
bool decode_wire(const void* data, std::size_t size, const dds_topic_descriptor_t& type,
                 void* sample);

template <class W>
bool decode_sample(const void* data, std::size_t size, Sample<W>& out)
{
    return decode_wire(data, size, wire_descriptor<W>(), out.get());
}

template <class T, typename std::enable_if<is_value_type<T>, int>::type = 0>
bool decode_sample(const void* data, std::size_t size, T& out)
{
    Sample<typename DDSType<T>::wire_type> sample;
    if (!decode_sample(data, size, sample))
        return false;
    from_wire(*sample, out);
    return true;
}
