#pragma once

#include "streaming/impHDFStreaming.h"

#include <H5PacketTable.h>

#include <map>
#include <memory>

class ImpHDFStreamingInstrument;

// One stream group of a stream file and its packet tables, one per packet
// class:
//   1 "IF_MEAS_INT32", 2 "IF_MEAS_INFO", 3 "EX_MEAS_INFO",
//   10 "TIMESTAMP_INT32", 12 "MULTIFUNCTION_INFO", 13 "IF_MEAS_FLOAT32".
// A table's record size is fixed when it is created and never changes.
class ImpHDFStreamingChannel : public ImpHDFStreamingAttribute<H5::Group>
{
public:
    ImpHDFStreamingChannel(ImpHDFStreamingInstrument* owner, H5::Group group);
    // Deletes (and so closes) every packet table, ascending packet class.
    ~ImpHDFStreamingChannel() override;

    H5::Group get_streamgroup() const;

    // Record size in words: the packet size for the data classes 1 and 13;
    // for the others the packet size, but at least 136 words, so that
    // context packets of differing sizes share one record size.
    static unsigned estimate_packet_size(const vrt_packet_header_t& header,
                                         const vrt_packet_metadata_t& metadata);
    // The table name of a packet class; null for a class that has none.
    static const char* table_name(unsigned packet_class);
    // The smallest record that holds every member of the class: one sample
    // or context word at least.
    static unsigned minimum_record_size(unsigned packet_class);

    // Creates the table of the class with records of `record_words` words
    // (chunks of 10 records, no filter) and records it. Refused with
    // LUMODiskStreamException: 0x8004401a "Unsupported packet type" for a
    // class without a table, 0x8004400e "Packet size is corrupted or
    // invalid" for a record too small for the class's members, 0x8004401a
    // "Unable to create packet table" when the library does not create it.
    FL_PacketTable* CreatePacketTable(VrtPacketClass packet_class, unsigned record_words);

    // Appends `count` records laid out back to back at `records` to the
    // table of the metadata's packet class, creating the table first (record
    // size from this header) when absent. -1 for a count of 0 (nothing
    // written, no table made); otherwise the packet table's result, 0 on
    // success and negative on failure.
    int AppendData(const void* records, const vrt_packet_header_t& header,
                   const vrt_packet_metadata_t& metadata, unsigned count);

    // The record size in words of the class's table; 0 when it has none yet.
    unsigned record_size(unsigned packet_class) const;

private:
    struct Table
    {
        std::unique_ptr<FL_PacketTable> table;
        unsigned record_words = 0;
    };

    ImpHDFStreamingInstrument* owner;
    H5::Group group;
    std::map<VrtPacketClass, Table> tables;
};
