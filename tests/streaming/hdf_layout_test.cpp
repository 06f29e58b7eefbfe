// Stream files as a reader finds them: packets of every supported class go
// through the disk writer and come back, with the HDF5 C API, byte for byte
// (padding included) from the card and stream groups and tables the file
// format names, with the record types it gives; h5dump shows those types.
// Then the file classes' own rules: table creation, record sizes, group
// names, attributes.
#include "streaming/impHDFStreaming.h"
#include "streaming/impHDFStreamingChannel.h"
#include "streaming/impHDFStreamingInstrument.h"

#include "hostLocale.h"
#include "streaming/hdfTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace hdfTest;

// Stream ids are built from chassis, slot and channel. The card group is named after chassis * 100
// + slot, so this id belongs to "Slot 102" and its stream group is "CH1".
const std::uint32_t kCh1 = sim::stream_id(1, 2, 1);

// One packet to write and the table it must end up in. record_words counts 32-bit words. Each
// entry of members reads name@byte offset:type[count], so "Samples@28:U32BE[992]" is an array of
// 992 big-endian words that starts after the 7 prologue words (7 * 4 = 28).
struct ClassCase
{
    const char* name;
    sim::VrtPacketFields fields;
    std::string table;  // path in the file
    unsigned record_words;
    std::vector<std::string> members;
};

std::vector<ClassCase> class_cases()
{
    // EveryClass::write() picks cases by index, and the read-back test expects every one of them
    // in the file. Keep the order, and push any added case in write() as well. The first case's
    // trailer lies at 28 + 992 * 4 = 3996.
    std::vector<ClassCase> cases;
    {
        // 7 prologue words, 992 samples, the trailer: 1000 words.
        cases.push_back({"IF data, integer samples", int_data(kCh1, 992, -500),
                         "/Slot 102/CH1/IF_MEAS_INT32", 1000,
                         members_plus(header_members(true),
                                      {"Samples@28:U32BE[992]", "Trailer@3996:U32BE"})});
    }
    {
        // Sub-channel 3 of channel 2 gives the group name "CH2.3". The record has no padding: 7
        // prologue words, 10 samples and the trailer make 18 words, with the trailer at byte 28 +
        // 10 * 4 = 68.
        sim::VrtPacketFields f = with_time(
            streamTest::dataOf(1, sim::stream_id(1, 2, 2, 3), 9, 13,
                               sim::float_samples({1.5f, -2.0f, 0.25f, 3e9f, -1e-3f, 0.0f, 7.0f,
                                                   8.5f, -9.0f, 10.0f})),
            42, 999);
        f.trailer = 0x40000000u;
        cases.push_back({"IF data, float samples, sub-channel stream", f,
                         "/Slot 102/CH2.3/IF_MEAS_FLOAT32", 18,
                         members_plus(header_members(true),
                                      {"Samples@28:F32BE[10]", "Trailer@68:U32BE"})});
    }
    {
        // The 136-word record consists of 7 prologue words, the indicator field and 128 context
        // words, ending at byte 32 + 128 * 4 = 544. The table's type therefore does not depend on
        // how many context fields this packet really has.
        sim::VrtIfContext ctx;
        ctx.bandwidth = 1000ULL << 20;
        ctx.temperature = 800;
        ctx.trailing_words = {1, 2, 3, 4, 5, 6, 7, 8};
        sim::VrtPacketFields f = with_time(streamTest::makeContext(4, kCh1, ctx.words()), 77, 5);
        f.class_id = sim::VrtClassId{0x00ABCDEF, 1, 2};
        // 20 words, stored in a 136-word record: 116 zero words follow.
        cases.push_back({"IF context", f, "/Slot 102/CH1/IF_MEAS_INFO", 136,
                         members_plus(header_members(true), {"ContextIndicatorField@28:U32BE",
                                                             "ContextFields@32:U32BE[128]"})});
    }
    {
        // Same stream as the first and third cases, so its group ends up with three tables, one
        // per packet class.
        cases.push_back({"extension measurement info", meas_info(kCh1, 20, 0x12345678),
                         "/Slot 102/CH1/EX_MEAS_INFO", 136,
                         members_plus(header_members(true), {"ContextIndicatorField@28:U32BE",
                                                             "ContextFields@32:U32BE[128]"})});
    }
    {
        // Chassis 0 adds nothing to the card number, hence "Slot 5" without leading zeros. This
        // packet does not go through with_time(), and its common members end at byte 16 instead of
        // 28, which moves the members after them forward by three words.
        sim::VrtPacketFields f = streamTest::dataOf(
            3, sim::stream_id(0, 5, 7), 7, 10,
            sim::timestamp_pairs({{1, 10}, {2, 20}, {3, 30}, {-4, 40}, {5, 50}, {6, 60}, {7, 70},
                                  {8, 80}, {9, 90}}));
        f.tsi = 1;
        f.integer_timestamp = 31;
        cases.push_back({"timestamp data, chassis 0", f, "/Slot 5/CH7/TIMESTAMP_INT32", 136,
                         members_plus(header_members(false), {"ContextIndicatorField@16:U32BE",
                                                              "TimestampArray@20:U32BE[130]"})});
    }
    {
        sim::VrtMfuncInfo info;
        info.trigger_source = sim::stream_id(1, 2, 0);
        info.rpm = std::vector<std::pair<std::uint32_t, float>>{{sim::stream_id(1, 2, 10), 60.0f}};
        sim::VrtPacketFields f = with_time(
            streamTest::extContext(8, 12, sim::stream_id(1, 2, 10), info.words()), 9, 9);
        // Lengthens the packet until it encodes to 140 words, the record size expected for this
        // class, so the record is filled by the packet itself without padding. Each filler word
        // carries its own index in the body, so a shifted or lost word shows up in the comparison.
        while (sim::encode(f).size() < 140)
            f.body.push_back(0xC0DE0000u + static_cast<std::uint32_t>(f.body.size()));
        cases.push_back({"multifunction info", f, "/Slot 102/TACH0/MULTIFUNCTION_INFO", 140,
                         members_plus(header_members(true), {"ContextIndicatorField@28:U32BE",
                                                             "ContextFields@32:U32BE[131]"})});
    }
    {
        // The last argument marks the stream as digital IO. The group is then named "DIO" and
        // channel number 4 does not appear in the path. 7 + 16 + 1 words make 24, with the trailer
        // at 28 + 16 * 4 = 92.
        cases.push_back({"digital IO data", int_data(sim::stream_id(1, 2, 4, 0, true), 16),
                         "/Slot 102/DIO/IF_MEAS_INT32", 24,
                         members_plus(header_members(true),
                                      {"Samples@28:U32BE[16]", "Trailer@92:U32BE"})});
    }
    return cases;
}

// One run of the writer over every case: the class-1 packet carries the IF
// context and measurement info as its context packets; the multifunction
// info arrives as a context-only event whose record count made the packet
// handler push it three times.
struct EveryClass : DiskFixture
{
    std::vector<ClassCase> cases = class_cases();

    // Writes all cases in one run and returns the path of the finished file. Cases 2 and 3 are not
    // pushed by themselves: they travel as context of case 0, whose stream they share.
    std::string write()
    {
        start("every_%#.h5");
        {
            // The inner block matters: the writer object is destroyed at its end, before the error
            // queue is drained and before a test opens the file.
            WriterThread writer(*disk);
            disk->push(packets.data(cases[0].fields, {cases[2].fields, cases[3].fields}));
            disk->push(packets.data(cases[1].fields));
            disk->push(packets.data(cases[4].fields));
            DataPtr event = packets.event({cases[5].fields});
            // The same event pointer is pushed each time, not three equal events. The read-back
            // test expects a single record in the multifunction table, so the writer has to
            // recognise the repeats.
            for (int i = 0; i < 3; ++i)
                disk->push(event);
            disk->push(packets.data(cases[6].fields));
        }
        EXPECT_TRUE(drain_queues(errors).empty());
        return dir.file("every_0.h5");
    }
};

TEST_F(EveryClass, ReadBackByteForByteFromTheNamedGroups)
{
    // Expected child names are in text order, which is why "Slot 102" comes before "Slot 5".
    File file(write());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.children("/"), (std::vector<std::string>{"Slot 102", "Slot 5"}));
    EXPECT_EQ(file.children("/Slot 102"),
              (std::vector<std::string>{"CH1", "CH2.3", "DIO", "TACH0"}));
    EXPECT_EQ(file.children("/Slot 102/CH1"),
              (std::vector<std::string>{"EX_MEAS_INFO", "IF_MEAS_INFO", "IF_MEAS_INT32"}));
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = file.table(c.table);
        // The fatal assertions on the table and its record size stop the test before a record is
        // fetched from a table that is absent or laid out differently.
        ASSERT_TRUE(t.found) << c.table;
        EXPECT_EQ(t.records, 1u);
        ASSERT_EQ(t.record_bytes, 4u * c.record_words);
        // record_of() gives the packet's words followed by zeros up to record_words, so the
        // padding is compared too.
        EXPECT_EQ(t.record(0), record_of(c.fields, c.record_words));
        EXPECT_EQ(file.members(c.table), c.members);
    }
}

TEST_F(EveryClass, H5dumpShowsTheRecordTypes)
{
    const std::string name = write();
    std::string out;
    // -H prints the types without the data. Standard error is merged into the output so that the
    // shell's "not found" message can be recognised below. If popen() fails, out stays empty and
    // the expectations fail.
    if (FILE* p = popen(("h5dump -H '" + name + "' 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        // fread() does not terminate the buffer, so exactly the n bytes read are appended.
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        // Skips only when the command failed and the output says it was not found. Any other
        // h5dump failure goes on to the comparisons, which print the whole output.
        if (pclose(p) != 0 && out.find("not found") != std::string::npos)
            GTEST_SKIP() << "h5dump is not installed (hdf5-tools)";
    }
    for (const char* expected :
         {"GROUP \"Slot 102\"", "GROUP \"TACH0\"", "DATASET \"IF_MEAS_INT32\"",
          "H5T_COMPOUND {", "H5T_STD_U16BE \"PacketInfo\";", "H5T_STD_U16BE \"PacketSize\";",
          "H5T_STD_U32BE \"StreamID\";", "H5T_STD_U32BE \"OUI\";",
          "H5T_STD_U16BE \"InformationClassCode\";", "H5T_STD_U16BE \"PacketClassCode\";",
          "H5T_STD_U32BE \"TimePicosecondsLower\";",
          "H5T_ARRAY { [992] H5T_STD_U32BE } \"Samples\";",
          "H5T_ARRAY { [10] H5T_IEEE_F32BE } \"Samples\";", "H5T_STD_U32BE \"Trailer\";",
          "H5T_ARRAY { [128] H5T_STD_U32BE } \"ContextFields\";",
          "H5T_ARRAY { [130] H5T_STD_U32BE } \"TimestampArray\";"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

// ---- the file classes ----------------------------------------------------------------------

struct FileClasses : ::testing::Test
{
    // Several tests provoke library errors on purpose. This turns off HDF5's automatic printing of
    // its error stack; the exceptions are still thrown.
    FileClasses() { H5::Exception::dontPrint(); }
    // The order of these three members is needed: name is made from dir, and file from name.
    // Destruction runs the other way, so the file object goes before its directory.
    TempDir dir;
    std::string name = dir.file("layout.h5");
    std::unique_ptr<ImpHDFStreaming> file = std::make_unique<ImpHDFStreaming>(name);

    // Adds the card and the stream, or finds them if they are already there. Tests use the
    // returned pointer only before reopen(), which destroys the file object.
    ImpHDFStreamingChannel* channel(std::uint32_t id = kCh1)
    {
        return file->AddInstrument(stream_id_t(id))->AddChannel(stream_id_t(id));
    }
    // Closes the writer's file and opens it for reading.
    std::unique_ptr<File> reopen()
    {
        // file is null from here on, so everything a test wants to write has to come before
        // reopen().
        file.reset();
        return std::make_unique<File>(name);
    }
};

TEST_F(FileClasses, RecordSizeOfEachClass)
{
    struct Row
    {
        unsigned packet_class, size, record;
    };
    // Data classes 1 and 13 keep the packet's size. The other classes listed get at least 136
    // words: 20 and 135 are raised to 136, while 136, 140 and 400 stay as they are.
    for (Row r : {Row{1, 1000, 1000}, Row{13, 12, 12}, Row{1, 300, 300}, Row{2, 20, 136},
                  Row{3, 135, 136}, Row{10, 136, 136}, Row{12, 140, 140}, Row{2, 400, 400}}) {
        vrt_packet_header_t h{r.size};
        vrt_packet_metadata_t m;
        m.packet_class = static_cast<std::uint16_t>(r.packet_class);
        EXPECT_EQ(ImpHDFStreamingChannel::estimate_packet_size(h, m), r.record)
            << "class " << r.packet_class << " size " << r.size;
    }
}

TEST_F(FileClasses, ClassesWithoutTableAndTooSmallRecordsCreateNothing)
{
    ImpHDFStreamingChannel* ch = channel();
    for (unsigned c : {0u, 4u, 5u, 11u, 14u}) {
        streamTest::Failure f = streamTest::failure_of(
            [&] { ch->CreatePacketTable(static_cast<VrtPacketClass>(c), 136); });
        EXPECT_EQ(f, (streamTest::Failure{kFileWrite, "Unsupported packet type"})) << c;
    }
    // No sample member would be left: refused rather than made a zero or
    // wrapped array.
    for (unsigned words : {8u, 7u, 2u}) {
        // The prologue and trailer take 7 + 1 = 8 words of a data record, so 8 words leave no
        // sample and 7 or 2 would give a negative count. Nine is the first size with room for a
        // sample.
        streamTest::Failure f = streamTest::failure_of(
            [&] { ch->CreatePacketTable(VRT_CLASS_IF_MEAS_DATA, words); });
        EXPECT_EQ(f, streamTest::kSizeCorrupt);
    }
    // Nothing to append: -1 and no table.
    vrt_packet_header_t h{0x18000000u | 100};
    vrt_packet_metadata_t m;
    m.stream_id = stream_id_t(kCh1);
    m.packet_class = 1;
    // The header announces 100 words, but the packet count is 0. The record size of 0 checked next
    // shows that the call did not create a table from that header.
    EXPECT_EQ(ch->AppendData(nullptr, h, m, 0), -1);
    EXPECT_EQ(ch->record_size(1), 0u);
    EXPECT_EQ(reopen()->children("/Slot 102/CH1"), std::vector<std::string>{});
}

TEST_F(FileClasses, TheFirstAppendFixesTheRecordSize)
{
    PacketSource source;
    const sim::VrtPacketFields big = int_data(kCh1, 20, 1);     // 28 words
    const sim::VrtPacketFields small = int_data(kCh1, 10, 100);  // 18 words
    std::vector<unsigned char> records = record_of(big, 28);
    // The shorter packet is padded to the first one's 28 words, because AppendData() takes its
    // records back to back at one common size.
    std::vector<unsigned char> second = record_of(small, 28);
    records.insert(records.end(), second.begin(), second.end());
    DescriptorPtr d = source.descriptor(big);
    ImpHDFStreamingChannel* ch = channel();
    ASSERT_EQ(ch->AppendData(records.data(), d->header, d->metadata(), 2), 0);
    // A later append whose header gives another size goes to the same table.
    DescriptorPtr other = source.descriptor(int_data(kCh1, 40, 7));
    std::vector<unsigned char> third = record_of(small, 28);
    // This header announces 40 + 8 = 48 words, but the buffer holds only 28. The table's own
    // record size has to decide how much is read; going by the header would run past the end of
    // the buffer.
    ASSERT_EQ(ch->AppendData(third.data(), other->header, other->metadata(), 1), 0);
    EXPECT_EQ(ch->record_size(1), 28u);

    std::unique_ptr<File> f = reopen();
    Table t = f->table("/Slot 102/CH1/IF_MEAS_INT32");
    ASSERT_EQ(t.records, 3u);
    ASSERT_EQ(t.record_bytes, 112u);
    EXPECT_EQ(t.record(0), record_of(big, 28));
    EXPECT_EQ(t.record(1), record_of(small, 28));
    EXPECT_EQ(t.record(2), record_of(small, 28));
}

TEST_F(FileClasses, StreamsOfOneCardShareItsGroupAndNamesMustDiffer)
{
    const stream_id_t a(sim::stream_id(1, 2, 1)), b(sim::stream_id(1, 2, 2)),
        c(sim::stream_id(0, 5, 1));
    ImpHDFStreamingInstrument* card = file->AddInstrument(a);
    // Cards are told apart by chassis and slot alone, so stream b finds the existing object and
    // the name passed with it has no effect.
    EXPECT_EQ(file->AddInstrument(b, "ignored"), card);
    EXPECT_EQ(card->get_card_id(), 102);
    ImpHDFStreamingChannel* ch1 = card->AddChannel(a);
    EXPECT_EQ(card->AddChannel(a, "other name"), ch1);
    // A second stream under a name the card group already holds fails in
    // the library and leaves no stream object behind.
    EXPECT_THROW(card->AddChannel(b, "CH1"), H5::Exception);
    // Had the failed call left an object for stream b, this one would return it and the group
    // "CH1_2" would never appear in the file.
    ImpHDFStreamingChannel* ch2 = card->AddChannel(b, "CH1_2");
    EXPECT_NE(ch2, ch1);
    EXPECT_EQ(card->AddChannel(b), ch2);
    // The name "CH1" is free here, since stream names only have to differ within one card group.
    file->AddInstrument(c)->AddChannel(c);

    std::unique_ptr<File> f = reopen();
    EXPECT_EQ(f->children("/"), (std::vector<std::string>{"Slot 102", "Slot 5"}));
    EXPECT_EQ(f->children("/Slot 102"), (std::vector<std::string>{"CH1", "CH1_2"}));
    EXPECT_EQ(f->children("/Slot 5"), std::vector<std::string>{"CH1"});
}

TEST_F(FileClasses, SinglePacketAppendThroughTheFileObject)
{
    PacketSource source;
    const sim::VrtPacketFields f = meas_info(sim::stream_id(2, 7, 3), 30, 1);
    DescriptorPtr d = source.descriptor(f);
    // The caller supplies a whole record: 136 words for this class.
    std::vector<unsigned char> record = record_of(f, 136);
    // No group was added beforehand: the file object makes "Slot 207" and "CH3" from the stream id
    // in the metadata. The record count is left to its default, and one record is expected.
    ASSERT_EQ(file->AppendData(record.data(), d->header, d->metadata()), 0);
    Table t = reopen()->table("/Slot 207/CH3/EX_MEAS_INFO");
    ASSERT_EQ(t.records, 1u);
    EXPECT_EQ(t.record(0), record);
}

TEST_F(FileClasses, AFileObjectWithoutFileHasNoGroups)
{
    ImpHDFStreaming none;
    // Adding a card succeeds even without an open file. The error appears only when a stream is
    // added to it.
    ImpHDFStreamingInstrument* card = none.AddInstrument(stream_id_t(kCh1));
    ASSERT_NE(card, nullptr);
    EXPECT_THROW(card->AddChannel(stream_id_t(kCh1)), H5::Exception);
}

TEST_F(FileClasses, Attributes)
{
    ImpHDFStreamingInstrument* card = file->AddInstrument(stream_id_t(kCh1));
    ImpHDFStreamingChannel* ch = card->AddChannel(stream_id_t(kCh1));

    file->AddAttribute("int", 7);
    file->AddAttribute("float", 1.5f);
    file->AddAttribute("double", 0.25);
    std::string text = "card data";
    file->AddAttribute("text", text);
    std::string empty;
    file->AddAttribute("empty", empty);

    // Integers are stored as 32-bit values, so only the low half of this one remains and it reads
    // back as 5.
    card->AddAttribute("wide", pilk::Object((1LL << 32) + 5));
    card->AddAttribute("flag", pilk::Object(true));
    card->AddAttribute("off", pilk::Object(false));
    card->AddAttribute("real", pilk::Object(1.0 / 3.0));
    // Neither an unset value nor an object with named members produces an attribute; both read
    // back as "none".
    card->AddAttribute("nothing", pilk::Object());
    pilk::Object members;
    members["a"] = pilk::Object(1);
    card->AddAttribute("object", members);

    pilk::Object list;
    // Entry 4 is never set. It keeps its place as empty text between two commas, so the list reads
    // back as [1,2.5,True,x,,7], 17 characters.
    list.length(6);
    list[0u] = pilk::Object(1);
    list[1u] = pilk::Object(2.5);
    list[2u] = pilk::Object(true);
    list[3u] = pilk::Object("x");
    list[5u] = pilk::Object(7);
    ch->AddAttribute("list", list);
    // Inside an array a number becomes text with ten significant digits, 0.3333333333, unlike the
    // attribute "real" above, which is stored as a double.
    pilk::Object third;
    third.length(1);
    third[0u] = pilk::Object(1.0 / 3.0);
    ch->AddArrayAttribute("third", third);
    ch->AddAttribute("label", pilk::Object("stream"));
    // A name already on the target fails in the library.
    EXPECT_THROW(ch->AddAttribute("label", 1), H5::Exception);

    std::unique_ptr<File> f = reopen();
    struct Row
    {
        const char* object;
        const char* name;
        std::string value;
    };
    // Each value is the attribute's type followed by its content, with the stored length in
    // brackets for strings. Doubles are shown here with six decimals, which says nothing about the
    // stored precision. The empty string takes one zero byte, appended separately because a
    // literal would end at it.
    for (const Row& r : {Row{"/", "int", "int 7"}, Row{"/", "float", "float 1.500000"},
                         Row{"/", "double", "double 0.250000"},
                         Row{"/", "text", "string[9] card data"},
                         Row{"/", "empty", std::string("string[1] ") + '\0'},
                         Row{"/Slot 102", "wide", "int 5"},
                         Row{"/Slot 102", "flag", "string[4] True"},
                         Row{"/Slot 102", "off", "string[5] False"},
                         Row{"/Slot 102", "real", "double 0.333333"},
                         Row{"/Slot 102", "nothing", "none"}, Row{"/Slot 102", "object", "none"},
                         Row{"/Slot 102/CH1", "list", "string[17] [1,2.5,True,x,,7]"},
                         Row{"/Slot 102/CH1", "third", "string[14] [0.3333333333]"},
                         Row{"/Slot 102/CH1", "label", "string[6] stream"}})
        EXPECT_EQ(f->attribute(r.object, r.name), r.value) << r.object << " " << r.name;
}

// The text of an array attribute does not follow a locale the host program
// chose (a decimal comma would read as a separator of the list).
TEST_F(FileClasses, ArrayAttributeTextIsTheSameWhateverLocaleTheHostChose)
{
    ImpHDFStreamingInstrument* card = file->AddInstrument(stream_id_t(kCh1));
    pilk::Object list;
    list.length(2);
    list[0u] = pilk::Object(1234567);
    list[1u] = pilk::Object(1234.5);
    // The callback runs once per locale and uses the locale's description as the attribute name,
    // so both texts end up side by side on the card group. The names looked up below must match
    // those descriptions exactly.
    hostLocale::bothLocales([&](const char* locale) {
        card->AddArrayAttribute(locale, list);
    });
    std::unique_ptr<File> f = reopen();
    for (const char* locale : {"the classic locale", "a comma locale chosen by the host"})
        EXPECT_EQ(f->attribute("/Slot 102", locale), "string[16] [1234567,1234.5]") << locale;
}

} // namespace
