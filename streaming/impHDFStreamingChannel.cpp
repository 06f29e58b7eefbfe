/*
 * Stores one stream's raw packets in HDF5 packet tables, a separate table for each packet class.
 * An append looks up the table of the packet's class. When there is none, the packet's header
 * fixes the record size, a compound type naming the record's words is built, and the table is
 * created below the stream group. Later appends of that class reuse the table and its record size.
 * The file handle is fetched through the owning card object, which must therefore still exist
 * whenever a table is created.
 */
#include "streaming/impHDFStreamingChannel.h"

#include "streaming/impHDFStreamingInstrument.h"
#include "streaming/streamExceptions.h"

namespace {

constexpr unsigned kContextRecordFloor = 136;
constexpr hsize_t kChunkRecords = 10;

// A rank-1 array member of `elements` elements; the array type is released
// once inserted.
void insertArray(H5::CompType& record, const char* name, std::size_t offset,
                 const H5::PredType& base, unsigned elements)
{
    const hsize_t dims[1] = {elements};
    H5::ArrayType array(base, 1, dims);
    record.insertMember(name, offset, array);
    array.close();
}

// The record's compound type: the words of a packet of class c in a record
// of a words, named by their VITA-49 meaning. The members overlay fixed word
// positions whatever the packet's own layout; these names and types are the
// file format.
H5::CompType recordType(unsigned c, unsigned a)
{
    H5::CompType record(static_cast<std::size_t>(4) * a);
    const H5::PredType& u16 = H5::PredType::STD_U16BE;
    const H5::PredType& u32 = H5::PredType::STD_U32BE;
    record.insertMember("PacketInfo", 0, u16);
    record.insertMember("PacketSize", 2, u16);
    record.insertMember("StreamID", 4, u32);
    record.insertMember("OUI", 8, u32);
    record.insertMember("InformationClassCode", 12, u16);
    record.insertMember("PacketClassCode", 14, u16);
    if (c == VRT_CLASS_TIMESTAMP_DATA) {
        record.insertMember("ContextIndicatorField", 16, u32);
        // The array starts at word 5 and stops one word short of the end: with a = 136, its 130
        // elements cover words 5 to 134 and word 135 has no member.
        insertArray(record, "TimestampArray", 20, u32, a - 6);
        return record;
    }
    record.insertMember("TimeSeconds", 16, u32);
    record.insertMember("TimePicosecondsUpper", 20, u32);
    record.insertMember("TimePicosecondsLower", 24, u32);
    switch (c) {
    case VRT_CLASS_IF_MEAS_DATA:
    case VRT_CLASS_IF_MEAS_FLOAT_DATA:
        // Seven words precede the samples and the trailer follows them, hence a - 8: a 9-word
        // record has one sample at byte 28 and its trailer at byte 32.
        insertArray(record, "Samples", 28,
                    c == VRT_CLASS_IF_MEAS_DATA ? u32 : H5::PredType::IEEE_F32BE, a - 8);
        record.insertMember("Trailer", static_cast<std::size_t>(4) * a - 4, u32);
        break;
    case VRT_CLASS_IF_MEAS_INFO:
    case VRT_CLASS_EXT_MEAS_INFO:
        record.insertMember("ContextIndicatorField", 28, u32);
        // An HDF5 array needs at least one element, so a record of exactly 8 words ends with the
        // indicator field.
        if (a > 8)
            insertArray(record, "ContextFields", 32, u32, a - 8);
        break;
    case VRT_CLASS_MFUNC_INFO:
        record.insertMember("ContextIndicatorField", 28, u32);
        insertArray(record, "ContextFields", 32, u32, a - 9);
        break;
    default:
        break;
    }
    return record;
}

} // namespace

// The base is initialised first and copies the handle before the member takes it; both then refer
// to the same group, the base for attributes and the member for table paths.
ImpHDFStreamingChannel::ImpHDFStreamingChannel(ImpHDFStreamingInstrument* owner_, H5::Group group_)
    : ImpHDFStreamingAttribute<H5::Group>(group_), owner(owner_), group(std::move(group_))
{
}

ImpHDFStreamingChannel::~ImpHDFStreamingChannel()
{
    // Erasing from the front fixes the closing order, which the map's own destruction does not
    // promise.
    while (!tables.empty())
        tables.erase(tables.begin());
}

H5::Group ImpHDFStreamingChannel::get_streamgroup() const
{
    return group;
}

unsigned ImpHDFStreamingChannel::estimate_packet_size(const vrt_packet_header_t& header,
                                                      const vrt_packet_metadata_t& metadata)
{
    const unsigned s = header.packet_size();
    const unsigned c = metadata.packet_class;
    if (c == VRT_CLASS_IF_MEAS_DATA || c == VRT_CLASS_IF_MEAS_FLOAT_DATA)
        return s;
    // A 40-word packet gives 136 and a 200-word packet gives 200.
    return s >= kContextRecordFloor ? s : kContextRecordFloor;
}

const char* ImpHDFStreamingChannel::table_name(unsigned packet_class)
{
    switch (packet_class) {
    case VRT_CLASS_IF_MEAS_DATA:
        return "IF_MEAS_INT32";
    case VRT_CLASS_IF_MEAS_INFO:
        return "IF_MEAS_INFO";
    case VRT_CLASS_EXT_MEAS_INFO:
        return "EX_MEAS_INFO";
    case VRT_CLASS_TIMESTAMP_DATA:
        return "TIMESTAMP_INT32";
    case VRT_CLASS_MFUNC_INFO:
        return "MULTIFUNCTION_INFO";
    case VRT_CLASS_IF_MEAS_FLOAT_DATA:
        return "IF_MEAS_FLOAT32";
    default:
        return nullptr;
    }
}

unsigned ImpHDFStreamingChannel::minimum_record_size(unsigned packet_class)
{
    switch (packet_class) {
    case VRT_CLASS_IF_MEAS_DATA:
    case VRT_CLASS_IF_MEAS_FLOAT_DATA:
        return 9;  // seven prologue words, one sample, the trailer
    case VRT_CLASS_TIMESTAMP_DATA:
        // Four header words, the indicator, one array word and the unnamed last word, so that a -
        // 6 is 1.
        return 7;
    case VRT_CLASS_MFUNC_INFO:
        return 10;  // the last word has no member
    default:
        return 8;
    }
}

FL_PacketTable* ImpHDFStreamingChannel::CreatePacketTable(VrtPacketClass packet_class,
                                                          unsigned record_words)
{
    const char* name = table_name(packet_class);
    if (!name)
        throw LUMODiskStreamException(streamCodes::kFileWrite, streamCodes::kUnsupportedPacket);
    // A record smaller than the class's members would give an empty or
    // wrapped array member.
    if (record_words < minimum_record_size(packet_class))
        throw LUMODiskStreamException(streamCodes::kInvalidFrame, streamCodes::kSizeCorrupt);
    H5::CompType record = recordType(packet_class, record_words);
    // The table is created from the file's id rather than the group's, so its name has to be the
    // full path, such as "/Slot 3/CH0/IF_MEAS_INT32".
    const std::string path = group.getObjName() + "/" + name;
    auto table = std::make_unique<FL_PacketTable>(owner->file_object()->getfile().getId(),
                                                  path.c_str(), record.getId(), kChunkRecords,
                                                  H5P_DEFAULT);
    if (!table->IsValid())
        throw LUMODiskStreamException(streamCodes::kFileWrite, streamCodes::kNoPacketTable);
    // The entry is made only once the library has created the table, so a refusal leaves none
    // behind and the next append of the class tries again.
    Table& entry = tables[packet_class];
    entry.table = std::move(table);
    entry.record_words = record_words;
    return entry.table.get();
}

int ImpHDFStreamingChannel::AppendData(const void* records, const vrt_packet_header_t& header,
                                       const vrt_packet_metadata_t& metadata, unsigned count)
{
    if (count == 0)
        return -1;
    const auto c = static_cast<VrtPacketClass>(metadata.packet_class);
    // The header matters only while the class has no table. After that, count × record_words words
    // are read whatever this packet's own size, so the caller pads each record to record_size
    // first: two records of 136 words take 1088 bytes.
    auto found = tables.find(c);
    FL_PacketTable* table = found != tables.end()
                                ? found->second.table.get()
                                : CreatePacketTable(c, estimate_packet_size(header, metadata));
    // The table only reads the records.
    return table->AppendPackets(count, const_cast<void*>(records));
}

unsigned ImpHDFStreamingChannel::record_size(unsigned packet_class) const
{
    auto found = tables.find(static_cast<VrtPacketClass>(packet_class));
    return found != tables.end() ? found->second.record_words : 0;
}
