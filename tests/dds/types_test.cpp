// The IDL types as they travel: byte layouts written by a real writer,
// bounds on writing and on reading, discriminators and enumeration values
// that are no label, default discriminators, and the keys.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ddsTestUtil.h"

using ddstest::body;
using ddstest::LocalTopic;
using ddstest::word;

namespace {

// Pins down how the IDL types look on the wire and which malformed or unusual samples they accept.
// The DDSTypes tests write through a real local writer and then inspect the taken bytes or the
// taken samples. The DDSDecode tests need no participant: they feed hand-built bytes, later
// assembled with the Cdr builder, straight to the decoder. The typed DDSKeys suite reuses this
// fixture and gets its sample type from the KeyedType traits. The fixture holds one client per
// test, and topics declared in a test body are gone before that client is destroyed.
class DDSTypes : public ::testing::Test
{
protected:
    DDSClient client{ddstest::testDomain(), "127.0.0.1"};

    // DDS reports a failed creation as a negative handle, so a positive one means the participant
    // exists. A fatal failure here makes GoogleTest skip the test body, which could only produce
    // misleading errors without a participant.
    void SetUp() override { ASSERT_GT(client.participant(), 0); }
};

ConfigurationValue intValue(long long v)
{
    ConfigurationValue value;
    value.intValue(v);
    return value;
}

// Sets the discriminator alone and chooses no member. Callers pass numbers that are no label, so
// that nothing but the four discriminator bytes has to travel.
ConfigurationValue noLabel(ConfigurationType d)
{
    ConfigurationValue value;
    value._d(d);
    return value;
}

} // namespace

// ---- byte layouts -------------------------------------------------------------

TEST_F(DDSTypes, EmptyConfigurationIs28BytesOfPlainCdr)
{
    LocalTopic<QXVConfiguration> topic(client.participant(), "QXVConfiguration");
    // Hosts, targets, path and values stay empty, so the sample shows the bare count of each one.
    QXVConfiguration msg;
    msg.sequenceNum = 7;
    msg.type = QXVConfigurationResponse;
    ASSERT_EQ(topic.writer.write(msg), DDS_RETCODE_OK);

    // The taken bytes start with the 4-byte encapsulation header. It is checked first, and body()
    // then leaves only the payload, so offsets in these tests count from the byte after the
    // header.
    const auto bytes = topic.takeBytes();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0x00); // plain CDR, little-endian: no type information
    EXPECT_EQ(bytes[1], 0x01);
    const std::vector<std::uint8_t> expected = {
        1, 0, 0, 0, 0, 0, 0, 0, // hosts "": count 1, the zero, 3 bytes of padding
        0, 0, 0, 0,             // targets
        0, 0, 0, 0,             // path
        0, 0, 0, 0,             // values
        7, 0, 0, 0,             // sequenceNum
        1, 0, 0, 0};            // type
    EXPECT_EQ(body(bytes), expected);
}

// CDR aligns an 8-byte integer to a multiple of 8 counted from the start of the payload, so the
// length of the hosts text moves the padding. With "ab", the count takes 0..3, the text with its
// zero 4..6 and a pad byte 7; targets, path and the values count follow at 8, 12 and 16, which
// puts the discriminator at 20. With "abcde" the text ends at 9 and is padded to 12, so the
// discriminator lands at 24.
TEST_F(DDSTypes, IntValueIsAlignedToEightFromTheStartOfTheSample)
{
    // Hosts "ab" puts the discriminator at 20..23, ending on a multiple of
    // 8: no padding. "abcde" puts it at 24..27: 4 bytes of padding.
    struct Case
    {
        std::string hosts;
        std::size_t discAt;
        std::size_t valueAt;
    };
    const Case cases[] = {{"ab", 20, 24}, {"abcde", 24, 32}};
    LocalTopic<QXVConfiguration> topic(client.participant(), "QXVConfiguration");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hosts);
        QXVConfiguration msg;
        msg.hosts = c.hosts;
        // Eight different bytes make a swapped half or a reversed order visible: the low word
        // 0x05060708 must come first.
        msg.values = {intValue(0x0102030405060708LL)};
        ASSERT_EQ(topic.writer.write(msg), DDS_RETCODE_OK);
        const auto b = body(topic.takeBytes());
        // After the value come its own 8 bytes plus sequenceNum and type at 4 each, so the totals
        // are 40 and 48. The check is fatal because the lines below index into the buffer.
        ASSERT_EQ(b.size(), c.valueAt + 8 + 8);
        EXPECT_EQ(word(b, c.discAt), static_cast<std::uint32_t>(ConfigurationTypeInt));
        // Runs zero times for "ab" and over bytes 28..31 for "abcde".
        for (std::size_t i = c.discAt + 4; i < c.valueAt; ++i)
            EXPECT_EQ(b[i], 0) << "padding at " << i;
        EXPECT_EQ(word(b, c.valueAt), 0x05060708u);
        EXPECT_EQ(word(b, c.valueAt + 4), 0x01020304u);
    }
}

// The offsets of time, quality and valueInstance depend on the value's kind, so one sample is
// written twice, first with an 8-byte and then with a 2-byte value. The double gives 32 bytes: id
// 4, discriminator 4, value 8, time 8, quality 4, instance 4. The short with its padding takes 4
// bytes instead of 8, giving 28.
TEST_F(DDSTypes, ParameterDataLayouts)
{
    LocalTopic<wire::ParameterData> topic(client.participant(), "ParameterData");

    Sample<wire::ParameterData> d;
    d->parameterID = 0x11;
    d->value._d = DataTypeDouble;
    d->value._u.doubleValue = 1.5;
    d->time.seconds = 0x22;
    d->time.nanoseconds = 0x33;
    d->quality = ValueQualitySuspect;
    d->valueInstance = 0x44;
    ASSERT_EQ(topic.writer.write(*d), DDS_RETCODE_OK);
    auto b = body(topic.takeBytes());
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(word(b, 0), 0x11u);
    EXPECT_EQ(word(b, 4), static_cast<std::uint32_t>(DataTypeDouble));
    // The double 1.5 has the bits 0x3FF8000000000000. In little-endian order its zero low word
    // sits at 8 and the high word at 12.
    EXPECT_EQ(word(b, 12), 0x3FF80000u); // 1.5 at 8..15
    EXPECT_EQ(word(b, 16), 0x22u);
    EXPECT_EQ(word(b, 20), 0x33u);
    EXPECT_EQ(word(b, 24), 2u);
    EXPECT_EQ(word(b, 28), 0x44u);

    // Only the discriminator and the union member change; id, time, quality and instance keep the
    // values set above, so the same numbers are expected at offsets 4 lower.
    d->value._d = DataTypeShort;
    d->value._u.shortValue = -2;
    ASSERT_EQ(topic.writer.write(*d), DDS_RETCODE_OK);
    b = body(topic.takeBytes());
    ASSERT_EQ(b.size(), 28u);
    // As a 16-bit number, -2 is 0xFFFE, and the upper half of this word is the padding, which must
    // be zero.
    EXPECT_EQ(word(b, 8), 0x0000FFFEu); // the short at 8..9, 2 bytes of padding
    EXPECT_EQ(word(b, 12), 0x22u);
    EXPECT_EQ(word(b, 20), 2u);
    EXPECT_EQ(word(b, 24), 0x44u);
}

TEST_F(DDSTypes, EmptyChassisDataSampleIs24Bytes)
{
    LocalTopic<wire::MultiSampleParameterDataArray> topic(client.participant(),
                                                          "MultiSampleParameterDataArray");
    Sample<wire::MultiSampleParameterDataArray> s;
    // The lowest and highest bytes differ, so the expected 1, 0, 0, 10 also proves the byte order.
    // Three zero words then separate the id from the quality.
    s->parameterID = 0x0A000001;
    s->quality = 3;
    s->valueInstance = 9;
    ASSERT_EQ(topic.writer.write(*s), DDS_RETCODE_OK);
    const auto b = body(topic.takeBytes());
    const std::vector<std::uint8_t> expected = {1, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0,  3, 0, 0, 0, 9, 0, 0, 0};
    EXPECT_EQ(b, expected);
}

// ---- discriminators and enumerations that are no label -----------------------

TEST_F(DDSTypes, NoLabelDiscriminatorIsWrittenAsFourBytesAlone)
{
    // The empty hosts, targets and path fill 0..15, the values count is at 16 and the
    // discriminator at 20. As no member follows, sequenceNum is at 24 and type at 28, 32 bytes in
    // all. A writer that added a member or padding would shift both.
    LocalTopic<QXVConfiguration> topic(client.participant(), "QXVConfiguration");
    for (ConfigurationType d : {9, -1, 1000}) {
        SCOPED_TRACE(d);
        QXVConfiguration msg;
        msg.values = {noLabel(d)};
        msg.sequenceNum = 5;
        ASSERT_EQ(topic.writer.write(msg), DDS_RETCODE_OK);
        const auto b = body(topic.takeBytes());
        ASSERT_EQ(b.size(), 32u);
        EXPECT_EQ(word(b, 16), 1u);
        // The cast turns -1 into 0xFFFFFFFF, the same four bytes as on the wire.
        EXPECT_EQ(word(b, 20), static_cast<std::uint32_t>(d));
        EXPECT_EQ(word(b, 24), 5u); // sequenceNum straight after
    }
}

// A discriminator left at zero could select a real member, so each union must start on a number
// that is no label. Most of these start at -1, while ParameterValue starts at DataTypeFloatSeq, a
// sequence kind that it has no member for.
TEST_F(DDSTypes, DefaultDiscriminatorsAreNoLabels)
{
    EXPECT_EQ(ConfigurationValue()._d(), -1);
    EXPECT_EQ(Sample<wire::ConfigurationValue>()->_d, -1);
    EXPECT_EQ(Sample<wire::ParameterValues>()->_d, -1);
    EXPECT_EQ(Sample<wire::Timestamps>()->_d, -1);
    EXPECT_EQ(Sample<wire::ParameterValue>()->_d, DataTypeFloatSeq);
    EXPECT_EQ(Sample<wire::ParameterData>()->value._d, DataTypeFloatSeq);
    EXPECT_EQ(Sample<wire::MultiSampleParameterData>()->values._d, -1);
    EXPECT_EQ(Sample<wire::MultiSampleParameterDataQXV>()->payload._d, -1);
    Sample<wire::ParameterDataSeriesQXV> series;
    EXPECT_EQ(series->data.samples._d, -1);
    EXPECT_EQ(series->data.times._d, -1);
    // Elements a sequence gains take their default too.
    Sample<wire::MultiSampleParameterDataArray> array;
    // Looks at the last of the three new elements, so a default applied only to the first one
    // would be caught.
    auto* elements = wire_sequence<wire::MultiSampleParameterDataQXV>(array->dataArray, 3);
    EXPECT_EQ(elements[2].payload._d, -1);

    // A default ParameterValue travels as its discriminator 14 alone.
    LocalTopic<wire::ParameterData> topic(client.participant(), "ParameterData");
    // The temporary sample lives until the end of the full expression, so the dereferenced struct
    // is still valid while it is written. Its 24 bytes are id 4, discriminator 4, time 8, quality
    // 4 and instance 4.
    ASSERT_EQ(topic.writer.write(*Sample<wire::ParameterData>()), DDS_RETCODE_OK);
    const auto b = body(topic.takeBytes());
    ASSERT_EQ(b.size(), 24u);
    EXPECT_EQ(word(b, 4), 14u);
}

TEST_F(DDSTypes, UnknownKindsSurviveARoundTrip)
{
    LocalTopic<QXVConfiguration> config(client.participant(), "QXVConfiguration");
    QXVConfiguration msg;
    msg.hosts = "10.0.0.1";
    // The integer comes after the unlabelled value on purpose: the reader finds it only if it
    // steps over exactly the four discriminator bytes before it.
    msg.values = {noLabel(9), intValue(-3)};
    msg.type = 7;
    ASSERT_EQ(config.writer.write(msg), DDS_RETCODE_OK);
    std::vector<QXVConfiguration> got;
    ASSERT_EQ(config.reader.take(got), 1u);
    // Equality alone would not show which number arrived, so the unknown discriminator and type
    // are also checked by value below.
    EXPECT_EQ(got[0], msg);
    EXPECT_EQ(got[0].values[0]._d(), 9);
    EXPECT_EQ(got[0].type, 7);

    LocalTopic<wire::ParameterData> data(client.participant(), "ParameterData");
    Sample<wire::ParameterData> d;
    d->parameterID = 4;
    d->value._d = DataTypeFourOctetsSeq; // a sequence kind: no label of ParameterValue
    d->quality = 9;
    ASSERT_EQ(data.writer.write(*d), DDS_RETCODE_OK);
    std::vector<Sample<wire::ParameterData>> samples;
    ASSERT_EQ(data.reader.take(samples), 1u);
    EXPECT_EQ(samples[0]->value._d, DataTypeFourOctetsSeq);
    EXPECT_EQ(samples[0]->quality, 9);
}

// One sample carries a value of each kind side by side, so a wrong size or alignment in one would
// also disturb the ones behind it. The integer does not fit in 32 bits, 0.1 has no exact binary
// form and so must keep its bits, and the compressed octets contain a zero that must not end them
// as it would a text.
TEST_F(DDSTypes, EveryKindOfConfigurationValueRoundTrips)
{
    std::vector<ConfigurationValue> values(9);
    values[0].boolValue(true);
    values[1].intValue(-(1LL << 40));
    values[2].floatValue(0.1);
    values[3].sequenceValue("a,,b");
    values[4].stringValue("text");
    values[5].jsonValue("{\"a\": 1}");
    values[6].compressedValue(CompressedData{ConfigurationTypeJson, {0x28, 0xB5, 0, 0xFF}});
    values[7].getValue(false);
    values[8].errorValue(Error{-17, "remote failure"});

    LocalTopic<QXVConfiguration> topic(client.participant(), "QXVConfiguration");
    QXVConfiguration msg;
    msg.hosts = "h";
    msg.targets = {"t1", "t2"};
    msg.path = {"h/card/slot1_2/a", "h/card/slot1_2/b"};
    msg.values = values;
    ASSERT_EQ(topic.writer.write(msg), DDS_RETCODE_OK);
    std::vector<QXVConfiguration> got;
    ASSERT_EQ(topic.reader.take(got), 1u);
    EXPECT_EQ(got[0], msg);
}

// ---- bounds ---------------------------------------------------------------------

TEST_F(DDSTypes, BoundsOnWriting)
{
    // Over a bound, nothing is sent and no array is read past (under ASan
    // any read past an inline text fails the test).
    struct Case
    {
        const char* name;
        // Takes both topics so that configuration and message cases share one table; each helper
        // below uses the topic it needs and ignores the other.
        std::function<dds_return_t(LocalTopic<QXVConfiguration>&, LocalTopic<Message>&)> write;
        bool sent;
    };
    // Wraps a function that fills a message into one that also writes it. The filler is captured
    // by value, as the returned function is called long after the table entry was built.
    auto config = [](std::function<void(QXVConfiguration&)> fill) {
        return [fill](LocalTopic<QXVConfiguration>& t, LocalTopic<Message>&) {
            QXVConfiguration msg;
            fill(msg);
            return t.writer.write(msg);
        };
    };
    auto message = [](std::function<void(Message&)> fill) {
        return [fill](LocalTopic<QXVConfiguration>&, LocalTopic<Message>& t) {
            Message msg;
            fill(msg);
            return t.writer.write(msg);
        };
    };
    // Most limits appear as a pair, the largest accepted size and one more. Text lengths leave out
    // the terminating zero, so a target may hold 64 characters and not 65. The 1000 paths show
    // that the number of paths is not held to the bound of 64 that applies to targets.
    const Case cases[] = {
        {"64 targets", config([](QXVConfiguration& m) { m.targets.assign(64, "t"); }), true},
        {"65 targets", config([](QXVConfiguration& m) { m.targets.assign(65, "t"); }), false},
        {"target of 64", config([](QXVConfiguration& m) { m.targets = {std::string(64, 't')}; }), true},
        {"target of 65", config([](QXVConfiguration& m) { m.targets = {std::string(65, 't')}; }), false},
        {"hosts of 256", config([](QXVConfiguration& m) { m.hosts = std::string(256, 'h'); }), true},
        {"hosts of 257", config([](QXVConfiguration& m) { m.hosts = std::string(257, 'h'); }), false},
        {"path of 128", config([](QXVConfiguration& m) { m.path = {"a", std::string(128, 'p')}; }), true},
        {"path of 129", config([](QXVConfiguration& m) { m.path = {"a", std::string(129, 'p')}; }), false},
        {"1000 paths", config([](QXVConfiguration& m) { m.path.assign(1000, "p"); }), true},
        {"node id of 16", message([](Message& m) { m.targetLogicalNodeID = std::string(16, 'n'); }), true},
        {"node id of 17", message([](Message& m) { m.targetLogicalNodeID = std::string(17, 'n'); }), false},
        {"source id of 17", message([](Message& m) { m.sourceLogicalNodeID = std::string(17, 'n'); }), false},
        {"body of 2048", message([](Message& m) { m.messageBody = std::string(2048, 'b'); }), true},
        {"body of 2049", message([](Message& m) { m.messageBody = std::string(2049, 'b'); }), false},
    };
    LocalTopic<QXVConfiguration> configTopic(client.participant(), "QXVConfiguration");
    LocalTopic<Message> messageTopic(client.participant(), "Message");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const dds_return_t rc = c.write(configTopic, messageTopic);
        std::vector<QXVConfiguration> configs;
        std::vector<Message> messages;
        // Both topics are emptied after each case, since they are shared by the whole table: a
        // sample left behind would be counted in the next case. The sum also shows that nothing
        // arrived on the topic the case did not use.
        const std::size_t received = configTopic.reader.take(configs) + messageTopic.reader.take(messages);
        if (c.sent) {
            EXPECT_EQ(rc, DDS_RETCODE_OK);
            EXPECT_EQ(received, 1u);
        } else {
            // The return code and the empty readers are checked separately, because an error
            // returned after a partial send would still be wrong.
            EXPECT_EQ(rc, DDS_RETCODE_BAD_PARAMETER);
            EXPECT_EQ(received, 0u);
        }
    }
}

TEST_F(DDSTypes, BoundedSequencesOfTheParameterTypesAreRefused)
{
    // These types hold no texts and are written as their wire structs;
    // Cyclone itself refuses a sequence past its bound.
    LocalTopic<wire::MultiSampleParameterDataArray> topic(client.participant(),
                                                          "MultiSampleParameterDataArray");
    for (std::uint32_t octets : {128u, 129u}) {
        SCOPED_TRACE(octets);
        Sample<wire::MultiSampleParameterDataArray> s;
        // The returned pointer refers to the element inside the sample, so sizing its payload
        // changes the sample that is written below.
        auto* context = wire_sequence<wire::VrtExtContextData>(s->extContextArray, 1);
        wire_sequence<std::uint8_t>(context->payload, octets);
        const dds_return_t rc = topic.writer.write(*s);
        std::vector<Sample<wire::MultiSampleParameterDataArray>> got;
        topic.reader.take(got);
        if (octets == 128) {
            EXPECT_EQ(rc, DDS_RETCODE_OK);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]->extContextArray._buffer[0].payload._length, 128u);
        } else {
            // Any negative code will do here, as the refusal comes from Cyclone, whereas the test
            // above demands one exact code for the texts.
            EXPECT_LT(rc, 0);
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST(DDSDecode, BoundsOnReading)
{
    // A valid sample as a peer would send it, then the same with one field
    // past its bound, or cut short.
    auto header = std::vector<std::uint8_t>{0, 1, 0, 0};
    // Builds a whole configuration sample with hostsCount characters and the given number of
    // one-letter targets; everything else stays fixed, so a refusal can only come from the
    // argument that was pushed past its bound.
    auto sample = [&](std::uint32_t hostsCount, std::uint32_t targets) {
        std::vector<std::uint8_t> b = header;
        // Emits the lowest byte first, matching the little-endian mark in the header. It does not
        // align, so the code around it must keep the buffer on a multiple of 4.
        auto put = [&b](std::uint32_t w) {
            for (int i = 0; i < 4; ++i)
                b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        };
        // A CDR text count includes the terminating zero, so 256 characters are announced as 257.
        put(hostsCount + 1);
        for (std::uint32_t i = 0; i < hostsCount; ++i)
            b.push_back('h');
        b.push_back(0);
        // Counting the header in is harmless here: it is 4 bytes long, so it does not change a
        // remainder modulo 4.
        while (b.size() % 4 != 0)
            b.push_back(0);
        put(targets);
        for (std::uint32_t i = 0; i < targets; ++i) {
            // Each target takes 8 bytes: the count 2, the letter, its zero and two bytes of
            // padding.
            put(2);
            b.push_back('t');
            b.push_back(0);
            b.push_back(0);
            b.push_back(0);
        }
        put(0); // path
        put(1); // values
        put(9); // a discriminator that is no label
        put(3); // sequenceNum
        put(2); // type
        return b;
    };

    QXVConfiguration got;
    // Both fields sit exactly on their bounds, and the fields behind them are checked as well,
    // which shows that the decoder was still in step at the end.
    auto ok = sample(256, 64);
    ASSERT_TRUE(decode_sample(ok.data(), ok.size(), got));
    EXPECT_EQ(got.hosts, std::string(256, 'h'));
    EXPECT_EQ(got.targets.size(), 64u);
    EXPECT_EQ(got.values.at(0)._d(), 9);
    EXPECT_EQ(got.sequenceNum, 3u);
    EXPECT_EQ(got.type, 2);

    auto longHosts = sample(257, 0);
    EXPECT_FALSE(decode_sample(longHosts.data(), longHosts.size(), got));
    auto manyTargets = sample(1, 65);
    EXPECT_FALSE(decode_sample(manyTargets.data(), manyTargets.size(), got));
    auto cut = sample(1, 1);
    // The last 8 bytes are sequenceNum and type. Dropping 6 removes type and half of sequenceNum,
    // so the input ends in the middle of a field.
    cut.resize(cut.size() - 6);
    EXPECT_FALSE(decode_sample(cut.data(), cut.size(), got));
    // The second header byte is 7 instead of 1, which marks XCDR2, an encoding this decoder is
    // expected to refuse.
    const std::uint8_t xcdr2[] = {0, 7, 0, 0, 1, 0, 0, 0};
    EXPECT_FALSE(decode_sample(xcdr2, sizeof xcdr2, got));

    // Big-endian senders are read as well.
    std::vector<std::uint8_t> big = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The header's second byte 0 announces big-endian. The hosts count 0, 0, 0, 1 then reads as 1,
    // an empty text; taken as little-endian it would be 16777216 and run past the end.
    ASSERT_TRUE(decode_sample(big.data(), big.size(), got));
    EXPECT_EQ(got.hosts, "");
    EXPECT_EQ(got.type, 1);
}

// ---- keys -----------------------------------------------------------------------

// Keep-last depth 1 keeps one sample per instance: two samples with the
// same key leave the later one, another key is another instance.
template <class T>
struct KeyedType;

// Gives the typed test what it needs for each type: the topic name, a way to build a sample from a
// key, and a tag outside the key that tells two samples of one instance apart.
template <>
struct KeyedType<QXVConfiguration>
{
    static const char* topic() { return "QXVConfiguration"; }
    static QXVConfiguration make(const std::string& key, std::uint32_t tag)
    {
        QXVConfiguration m;
        m.hosts = key;
        m.sequenceNum = tag;
        return m;
    }
    static std::uint32_t tag(const QXVConfiguration& m) { return m.sequenceNum; }
};

template <>
struct KeyedType<Message>
{
    static const char* topic() { return "Message"; }
    static Message make(const std::string& key, std::uint32_t tag)
    {
        Message m;
        m.targetLogicalNodeID = key;
        // Held constant so that the target id alone decides whether two samples belong to the same
        // instance.
        m.sourceLogicalNodeID = "same";
        m.myReferenceNumber = tag;
        return m;
    }
    static std::uint32_t tag(const Message& m) { return m.myReferenceNumber; }
};

template <class T>
class DDSKeys : public DDSTypes
{
};
using KeyedTypes = ::testing::Types<QXVConfiguration, Message>;
TYPED_TEST_SUITE(DDSKeys, KeyedTypes);

// Tags 1 and 2 share key "a", so 2 replaces 1, while tag 3 under "b" is kept beside it. The base
// class depends on the type parameter, so the client has to be reached through this.
TYPED_TEST(DDSKeys, KeepLastOneKeepsOneSamplePerKey)
{
    using K = KeyedType<TypeParam>;
    cyclone::Qos keepLast;
    dds_qset_reliability(keepLast.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(keepLast.get(), DDS_HISTORY_KEEP_LAST, 1);
    LocalTopic<TypeParam> topic(this->client.participant(), K::topic(), keepLast.get());
    ASSERT_EQ(topic.writer.write(K::make("a", 1)), DDS_RETCODE_OK);
    ASSERT_EQ(topic.writer.write(K::make("a", 2)), DDS_RETCODE_OK);
    ASSERT_EQ(topic.writer.write(K::make("b", 3)), DDS_RETCODE_OK);
    std::vector<TypeParam> got;
    ASSERT_EQ(topic.reader.take(got), 2u);
    std::vector<std::uint32_t> tags = {K::tag(got[0]), K::tag(got[1])};
    // The order in which a take returns different instances is not what is being tested, so the
    // tags are sorted before comparing.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{2, 3}));
}

TEST_F(DDSTypes, ParameterSamplesAreKeyedByParameterID)
{
    cyclone::Qos keepLast;
    dds_qset_reliability(keepLast.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_history(keepLast.get(), DDS_HISTORY_KEEP_LAST, 1);
    LocalTopic<wire::ParameterData> topic(client.participant(), "ParameterData", keepLast.get());
    Sample<wire::ParameterData> d;
    // The first element spells out the pair type, from which the type of the list is deduced; the
    // others can then be plain braces. Ids 1, 1 and 2 carry instances 10, 11 and 12, so 11 must
    // replace 10.
    for (auto [id, instance] : {std::pair<std::uint32_t, std::uint32_t>{1, 10}, {1, 11}, {2, 12}}) {
        d->parameterID = id;
        d->valueInstance = instance;
        ASSERT_EQ(topic.writer.write(*d), DDS_RETCODE_OK);
    }
    std::vector<Sample<wire::ParameterData>> got;
    ASSERT_EQ(topic.reader.take(got), 2u);
    std::vector<std::uint32_t> instances = {got[0]->valueInstance, got[1]->valueInstance};
    std::sort(instances.begin(), instances.end());
    EXPECT_EQ(instances, (std::vector<std::uint32_t>{11, 12}));
}

// ---- received samples -----------------------------------------------------------

namespace {

// Plain CDR, little-endian, as a peer writes it (header included).
struct Cdr
{
    std::vector<std::uint8_t> bytes{0, 1, 0, 0};

    // Alignment counts from the end of the 4-byte header. After a one-letter text at the start the
    // payload is 6 bytes long, so the next u32 first adds two zeros.
    Cdr& align(std::size_t n)
    {
        while ((bytes.size() - 4) % n != 0)
            bytes.push_back(0);
        return *this;
    }
    Cdr& u32(std::uint32_t v)
    {
        align(4);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Appends raw bytes with neither count nor alignment; the caller writes the count with u32
    // first, and the next u32 adds whatever padding is needed.
    Cdr& octets(std::initializer_list<std::uint8_t> o)
    {
        bytes.insert(bytes.end(), o);
        return *this;
    }
    // Writes the count including the zero but no padding behind the text, since a following u32
    // aligns itself.
    Cdr& str(const std::string& s)
    {
        u32(static_cast<std::uint32_t>(s.size() + 1));
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return *this;
    }
};

// Decodes into a zeroed wire struct of any generated type; its contents
// are released afterwards.
template <class W, class Check>
bool decodeAs(const dds_topic_descriptor_t& type, const Cdr& cdr, Check check)
{
    W sample;
    // The release below also runs when decoding fails, so pointers the decoder never reached must
    // be null and not stack garbage.
    std::memset(static_cast<void*>(&sample), 0, sizeof sample);
    const bool ok = decode_wire(cdr.bytes.data(), cdr.bytes.size(), type, &sample);
    // The check runs only on success and before the contents are released. Callers must therefore
    // also test the returned flag, or a failed decode would skip their expectations unnoticed.
    if (ok)
        check(sample);
    // Releases only what the members point to; the struct itself is on the stack.
    dds_sample_free(&sample, &type, DDS_FREE_CONTENTS);
    return ok;
}

} // namespace

// Each sample puts a number that is no enumerator into an enumeration field and expects it back
// unchanged, neither refused nor replaced. The fields are appended in the order of the IDL type,
// so a change to a type must be repeated here.
TEST(DDSDecode, EnumerationFieldsKeepValuesThatAreNoEnumerator)
{
    Cdr about;
    for (int i = 0; i < 5; ++i)
        about.str("");
    about.u32(12).str("").str("").u32(3).str("").u32(1).u32(2);
    EXPECT_TRUE(decodeAs<wire::AboutNode>(wire::AboutNode_desc, about, [](const wire::AboutNode& s) {
        EXPECT_EQ(s.operationalStatus, 12);
    }));

    Cdr event;
    event.str("node").u32(5).u32(9).str("text").u32(1).u32(2).u32(3);
    EXPECT_TRUE(decodeAs<wire::Event>(wire::Event_desc, event, [](const wire::Event& s) {
        EXPECT_EQ(s.eventKind, 5);
        EXPECT_EQ(s.eventSeverity, 9);
    }));

    Cdr parameter;
    parameter.str("p").u32(7).str("V").u32(40).u32(0);
    EXPECT_TRUE(decodeAs<wire::ParameterConfiguration>(
        wire::ParameterConfiguration_desc, parameter,
        [](const wire::ParameterConfiguration& s) { EXPECT_EQ(s.streamingDataValueType, 40); }));

    Cdr samples; // no-label discriminator, no times
    // In order: the id, discriminator 31 with nothing behind it, a zero count of times, then
    // samplingType 7, quality 9 and valueInstance 4.
    samples.u32(1).u32(31).u32(0).u32(7).u32(9).u32(4);
    EXPECT_TRUE(decodeAs<wire::MultiSampleParameterData>(
        wire::MultiSampleParameterData_desc, samples, [](const wire::MultiSampleParameterData& s) {
            EXPECT_EQ(s.values._d, 31);
            EXPECT_EQ(s.samplingType, 7);
            EXPECT_EQ(s.quality, 9);
            EXPECT_EQ(s.valueInstance, 4u);
        }));

    Cdr compressed;
    compressed.str("h").u32(0).u32(0).u32(1).u32(ConfigurationTypeZstd).u32(12).u32(2).octets({1, 2});
    // The two octets leave the buffer off a multiple of 4, so this first word adds two bytes of
    // padding before sequenceNum; type follows.
    compressed.u32(1).u32(1);
    QXVConfiguration msg;
    ASSERT_TRUE(decode_sample(compressed.bytes.data(), compressed.bytes.size(), msg));
    EXPECT_EQ(msg.values.at(0).compressedValue().uncompressedType, 12);
    EXPECT_EQ(msg.values.at(0).compressedValue().data, (std::vector<std::uint8_t>{1, 2}));
}

TEST(DDSDecode, ParameterValueLabelsAndBounds)
{
    // ParameterData: parameterID, value, time, quality, valueInstance.
    struct Case
    {
        const char* name;
        // Appends only the discriminator and its member; the loop below writes the fields before
        // and after it.
        std::function<void(Cdr&)> value;
        bool ok;
        DataType d;
    };
    const Case cases[] = {
        {"EU real four octets keep label 29",
         [](Cdr& c) { c.u32(DataTypeEUReal32).u32(4).octets({0, 0, 0x80, 0x3F}); }, true,
         DataTypeEUReal32},
        {"big-endian four octets keep label 13",
         [](Cdr& c) { c.u32(DataTypeFourOctetsBigEndian).u32(0); }, true,
         DataTypeFourOctetsBigEndian},
        {"five octets are past the bound",
         [](Cdr& c) { c.u32(DataTypeFourOctets).u32(5).octets({1, 2, 3, 4, 5}); }, false, 0},
        {"a sequence kind is no label: 4 bytes", [](Cdr& c) { c.u32(DataTypeFourOctetsSeq); },
         true, DataTypeFourOctetsSeq},
        {"31 is no label", [](Cdr& c) { c.u32(31); }, true, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cdr cdr;
        cdr.u32(8);
        c.value(cdr);
        // Seconds 1, nanoseconds 2, quality 0 and instance 6 follow the value. If the decoder took
        // too many or too few bytes for the union, the checks on seconds and instance would read
        // the wrong words.
        cdr.u32(1).u32(2).u32(0).u32(6);
        Sample<wire::ParameterData> d;
        ASSERT_EQ(decode_sample(cdr.bytes.data(), cdr.bytes.size(), d), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(d->value._d, c.d);
        EXPECT_EQ(d->time.seconds, 1u);
        EXPECT_EQ(d->valueInstance, 6u);
        if (c.d == DataTypeEUReal32) {
            ASSERT_EQ(d->value._u.fourOctetValue.Octets._length, 4u);
            EXPECT_EQ(d->value._u.fourOctetValue.Octets._buffer[3], 0x3F);
        }
    }

    // ParameterDataSeries with two, then three uniform times.
    for (std::uint32_t count : {2u, 3u}) {
        SCOPED_TRACE(count);
        Cdr cdr;
        // The -1 becomes 0xFFFFFFFF, a discriminator without a member, so the times follow
        // directly.
        cdr.u32(1).u32(-1).u32(TimeTypeUniform).u32(count);
        // Each time is two words, so two times need four words and three need six. The data is
        // complete in both cases, which leaves the count of three as the only reason for a
        // refusal.
        for (std::uint32_t i = 0; i < 2 * count; ++i)
            cdr.u32(i);
        cdr.u32(0).u32(0);
        Sample<wire::ParameterDataSeries> s;
        EXPECT_EQ(decode_sample(cdr.bytes.data(), cdr.bytes.size(), s), count == 2);
    }
}

// Disposing an instance gives the reader an entry that carries a key but no data. take must drop
// such entries, while take_each passes them on with valid_data false. Each written sample is taken
// before the dispose, so the notice is the only thing left to find.
TEST_F(DDSTypes, NoticesWithoutDataAreSkippedByTake)
{
    LocalTopic<QXVConfiguration> config(client.participant(), "QXVConfiguration");
    QXVConfiguration msg;
    msg.hosts = "gone";
    // dds_dispose works on the wire struct, so the message is converted once and serves as the key
    // for both disposals.
    Sample<wire::QXVConfiguration> key;
    ASSERT_TRUE(to_wire(msg, *key));
    std::vector<QXVConfiguration> got;

    ASSERT_EQ(config.writer.write(msg), DDS_RETCODE_OK);
    ASSERT_EQ(config.reader.take(got), 1u);
    ASSERT_EQ(dds_dispose(config.writer.get(), key.get()), DDS_RETCODE_OK);
    ASSERT_EQ(config.reader.take(got), 0u);
    // Writing again after the dispose brings the instance back, so a second notice can be produced
    // for take_each.
    ASSERT_EQ(config.writer.write(msg), DDS_RETCODE_OK);
    ASSERT_EQ(config.reader.take(got), 1u);
    ASSERT_EQ(dds_dispose(config.writer.get(), key.get()), DDS_RETCODE_OK);
    std::vector<bool> valid;
    EXPECT_EQ(config.reader.take_each([&valid](const wire::QXVConfiguration& s,
                                               const dds_sample_info_t& info) {
        valid.push_back(info.valid_data);
        // The key field is filled in even though the sample has no valid data, so a caller can
        // tell which host has gone.
        EXPECT_STREQ(s.hosts, "gone");
    }),
              1u);
    EXPECT_EQ(valid, std::vector<bool>{false});

    LocalTopic<wire::ParameterData> data(client.participant(), "ParameterData");
    Sample<wire::ParameterData> d;
    d->parameterID = 3;
    std::vector<Sample<wire::ParameterData>> samples;
    ASSERT_EQ(data.writer.write(*d), DDS_RETCODE_OK);
    ASSERT_EQ(data.reader.take(samples), 1u);
    ASSERT_EQ(dds_dispose(data.writer.get(), d.get()), DDS_RETCODE_OK);
    EXPECT_EQ(data.reader.take(samples), 0u);
    // The one sample is from the earlier take: a take that finds only a notice adds nothing and
    // leaves the vector's contents in place.
    EXPECT_EQ(samples.size(), 1u);
}
