#pragma once

// HDF5 stream files: one file holds a group per card ("Slot <card id>"),
// below it a group per stream, and in each stream group one packet table per
// VITA-49 packet class. Every record is one whole packet as it arrived from
// the card (big-endian words), zero-padded to the table's record size; the
// record's compound type names the words by their VITA-49 meaning with
// big-endian member types, so that a reader decodes the raw words without any
// conversion by the writer.
//
// The classes hold no locks and start no threads: calls on the objects of one
// file must not overlap (the disk writer makes every call on its own thread).
// Failures of the HDF5 class library propagate as H5::Exception.

#include "streaming/packetDecoderInternals.h"
#include "values/pilk.h"

#include <H5Cpp.h>

#include <map>
#include <memory>
#include <string>

// Attributes on a file's root group (Target H5::H5File) or on a card or
// stream group (Target H5::Group). Each operation creates one new attribute
// with a scalar data space, writes it once and closes it; a name that already
// exists on the target fails in the HDF5 library.
template <typename Target>
class ImpHDFStreamingAttribute
{
public:
    ImpHDFStreamingAttribute() = default;
    explicit ImpHDFStreamingAttribute(const Target& target_) : target(target_) {}
    virtual ~ImpHDFStreamingAttribute();
    ImpHDFStreamingAttribute(const ImpHDFStreamingAttribute&) = delete;
    ImpHDFStreamingAttribute& operator=(const ImpHDFStreamingAttribute&) = delete;

    virtual void AddAttribute(const std::string& name, int value);
    virtual void AddAttribute(const std::string& name, float value);
    virtual void AddAttribute(const std::string& name, double value);
    // A fixed-length string of the text's length (no terminating zero); an
    // empty text is stored as one zero character.
    virtual void AddAttribute(const std::string& name, std::string& value);
    // By type: integer -> int (the low 32 bits), boolean -> the string "True"
    // or "False", real -> double, string -> string, array -> the text of
    // AddArrayAttribute; undefined and object values write nothing.
    virtual void AddAttribute(const std::string& name, pilk::Object value);
    // "[" the elements joined by "," "]" as a string attribute: integers in
    // decimal (low 32 bits), booleans True/False, reals with 10 significant
    // digits, strings as they are; other elements leave an empty place.
    virtual void AddArrayAttribute(const std::string& name, pilk::Object value);

protected:
    Target target;
};

extern template class ImpHDFStreamingAttribute<H5::H5File>;
extern template class ImpHDFStreamingAttribute<H5::Group>;

class ImpHDFStreamingInstrument;

// One HDF5 stream file and its card groups.
class ImpHDFStreaming : public ImpHDFStreamingAttribute<H5::H5File>
{
public:
    // No file: card objects made through it have no group, and whatever
    // needs one fails in the HDF5 library.
    ImpHDFStreaming();
    // Creates the file with truncation (an existing file of that name is
    // emptied) and the default property lists.
    explicit ImpHDFStreaming(std::string& file_name);
    // Deletes the card objects (ascending card id), then closes the file. A
    // file whose data cannot be written out yet (the disk is full) stays
    // open until it can be: it is closed once its flush succeeds, looked at
    // whenever a stream file is made or closed. Nothing is thrown.
    ~ImpHDFStreaming() override;

    // As the process ends: every file kept open because it could not be
    // written out is tried once more, and one that still cannot be is let go
    // with what it could not write discarded. Left open, the HDF5 library's
    // own end would close it and crash on its failed writes. The file keeps
    // what reached the disk before.
    static void release_unwritten_files();

    // A handle to the open file.
    H5::H5File getfile() const;

    // Writes out everything of the file that the library still holds in
    // memory (the tables' cached chunks, the file's own metadata); false when
    // the file system refuses it, and then the records appended so far are
    // not all in the file. The library's error stack tells why. Nothing is
    // printed or thrown.
    bool write_out();

    // The card object of the stream's card (card id = slot + 100 × chassis),
    // created under "Slot <card id>" -- or under the given name -- when the
    // card has none yet; an existing one is returned whatever the name.
    ImpHDFStreamingInstrument* AddInstrument(stream_id_t stream_id);
    ImpHDFStreamingInstrument* AddInstrument(stream_id_t stream_id, std::string group_name);

    // Appends one packet to its stream's table (card and stream objects made
    // when absent). A whole record of the table's record size is read from
    // `packet`.
    int AppendData(const void* packet, const vrt_packet_header_t& header,
                   const vrt_packet_metadata_t& metadata);

private:
    std::unique_ptr<H5::H5File> file;
    std::map<int, std::unique_ptr<ImpHDFStreamingInstrument>> instruments;
};
