/*
 * Creates a card's group in the file and passes each packet to the object of its stream, made when
 * the stream's first packet arrives. Stream objects are keyed by the whole stream id, while the
 * default group name uses only its channel number. The card's handles close before the stream
 * objects, and the extra stream group handles go last.
 */
#include "streaming/impHDFStreamingInstrument.h"

#include "streaming/impHDFStreamingChannel.h"

ImpHDFStreamingInstrument::ImpHDFStreamingInstrument(ImpHDFStreaming* owner_,
                                                     const H5::H5File* file, int card_id_,
                                                     std::string group_name)
    : owner(owner_), card_id(card_id_)
{
    if (file) {
        group = file->createGroup(group_name);
        // Both handles refer to one group, so attributes added through the base land on the card
        // group.
        target = group;
    }
}

ImpHDFStreamingInstrument::~ImpHDFStreamingInstrument()
{
    try {
        group.close();
        target.close();
    } catch (const H5::Exception&) {
    }
    while (!channels.empty())
        channels.erase(channels.begin());
    for (H5::Group& handle : stream_groups) {
        try {
            handle.close();
        } catch (const H5::Exception&) {
            // The handles left over are released by their destructors in the clear below.
            break;
        }
    }
    stream_groups.clear();
}

ImpHDFStreamingChannel* ImpHDFStreamingInstrument::AddChannel(stream_id_t stream_id)
{
    return AddChannel(stream_id, "CH" + std::to_string(stream_id.channel()));
}

ImpHDFStreamingChannel* ImpHDFStreamingInstrument::AddChannel(stream_id_t stream_id,
                                                              std::string group_name)
{
    auto found = channels.find(stream_id.value);
    if (found != channels.end())
        return found->second.get();
    // Creating the group before the map entry keeps `channels` unchanged if this throws, as when a
    // second stream id also yields "CH3".
    H5::Group stream_group = group.createGroup(group_name);
    auto channel = std::make_unique<ImpHDFStreamingChannel>(this, stream_group);
    ImpHDFStreamingChannel* result =
        channels.emplace(stream_id.value, std::move(channel)).first->second.get();
    stream_groups.push_back(stream_group);
    return result;
}

int ImpHDFStreamingInstrument::AppendData(const void* packet, const vrt_packet_header_t& header,
                                          const vrt_packet_metadata_t& metadata)
{
    return AddChannel(metadata.stream_id)->AppendData(packet, header, metadata, 1);
}
