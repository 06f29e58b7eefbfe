#pragma once

#include "streaming/impHDFStreaming.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ImpHDFStreamingChannel;

// One card group of a stream file and its stream groups.
class ImpHDFStreamingInstrument : public ImpHDFStreamingAttribute<H5::Group>
{
public:
    // With a file: creates the group `group_name` at the file's root. With
    // none the object has no group.
    ImpHDFStreamingInstrument(ImpHDFStreaming* owner, const H5::H5File* file, int card_id,
                              std::string group_name);
    // Closes the card group, deletes the stream objects (ascending stream
    // id), then closes the stream group handles in creation order, stopping
    // at the first that fails.
    ~ImpHDFStreamingInstrument() override;

    // The stream object of the stream id, created under "CH<channel>" -- or
    // under the given name -- when absent; an existing one is returned
    // whatever the name. A name that already exists in the card group fails
    // in the HDF5 library and leaves no stream object.
    ImpHDFStreamingChannel* AddChannel(stream_id_t stream_id);
    ImpHDFStreamingChannel* AddChannel(stream_id_t stream_id, std::string group_name);

    // Appends one packet to its stream's table.
    int AppendData(const void* packet, const vrt_packet_header_t& header,
                   const vrt_packet_metadata_t& metadata);

    ImpHDFStreaming* file_object() const { return owner; }
    int get_card_id() const { return card_id; }

private:
    ImpHDFStreaming* owner;
    int card_id;
    H5::Group group;
    std::map<std::uint32_t, std::unique_ptr<ImpHDFStreamingChannel>> channels;
    std::vector<H5::Group> stream_groups;
};
