#pragma once

// One received chassis data sample ("MultiSampleParameterDataArray"): its
// stream elements, extension-context and IF-context packets, decoded into
// what the stream clients give from card streams -- samples as doubles,
// integer and fractional time stamps, channel names and the JSON metadata
// of the context packets and trailers the sample carries.

#include <boost/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dds/libDDSTypes.h"
#include "streaming/streamId.h"
#include "values/jansson_utils.h"

// The largest context packet a chassis sample carries: 128 octets.
constexpr unsigned kContextPayloadOctets = 128;

// Made by the chassis listener, handed to the one reading thread that pops
// it; the count is atomic, so the last reference may go on any thread.
class DDSOctetHandle
    : public boost::sp_adl_block::intrusive_ref_counter<DDSOctetHandle,
                                                        boost::thread_safe_counter>
{
public:
    DDSOctetHandle() = default;
    // Takes the sample's three arrays over by exchanging them with its own
    // empty ones: no element is copied, the sample is left with empty
    // arrays. Its parameterID, quality and valueInstance are not kept.
    explicit DDSOctetHandle(wire::MultiSampleParameterDataArray& sample);
    DDSOctetHandle(const DDSOctetHandle&) = delete;
    DDSOctetHandle& operator=(const DDSOctetHandle&) = delete;

    // An upper bound of the doubles unpack_data writes: the lengths of the
    // elements' payload sequences (in their own elements; a single value
    // counts 0) added up, then divided by 4.
    unsigned sample_count() const;
    // An upper bound of the time stamps unpack_data writes: the number of
    // stream elements.
    unsigned timestamp_count() const;
    // The stream ids of the elements, filled on the first call; safe from
    // any number of threads.
    const std::set<stream_id_t>& stream_ids();

    // The octets of the element that carry its samples: the payload
    // sequence of the kinds 19 (octet sequence), 28, 29 and 30 (octet data),
    // the four-octet sequence of kind 6, 0 for every other kind (single
    // values hold no octets to read).
    static unsigned get_payload_size(const wire::MultiSampleParameterDataQXV& element);

    // Decodes the handle, one element per stream id in stream id order (the
    // first element of a stream id; the others are passed over):
    //  - the whole big-endian words of the payload from samples + position:
    //    streams with the DIO flag and kind 30 as integers, kinds 19 and 28
    //    as integers times 2^-24 (times 1 when `raw`), kind 29 as single
    //    precision values; any other kind leaves its words' positions
    //    unwritten. position advances by the words;
    //  - for an element with words: its channel name appended to `names`,
    //    its time into seconds and fractions at time_index, which advances;
    //  - for every element: an array of the JSON of its IF, then
    //    extension context packets and of its trailer, appended to
    //    data_metadata;
    //  - a context packet of a stream without element: an array holding its
    //    JSON, appended to context_metadata (IF context streams first).
    // The arrays appended are built once per content and shared: the same
    // context packets (their packet counts aside) and the same trailer give
    // the very array an earlier call appended, on any handle and thread.
    // They are read-only; the caller's arrays hold references to them.
    // The caller sizes samples for sample_count() and seconds and fractions
    // for timestamp_count() past the indices. Returns the doubles counted
    // (written or passed over). A context packet that is no well-formed
    // VITA-49 context packet raises LUMOStreamException; what was written
    // before stays.
    int unpack_data(double* samples, unsigned int& position, std::vector<std::string>& names,
                    double* seconds, double* fractions, unsigned int& time_index,
                    jansson::json_t* data_metadata, jansson::json_t* context_metadata, bool raw);

    // The metadata of unpack_data as text, without the JSON arrays: what
    // serialize_json (streaming/clientQueueInternals.h) writes for them,
    // from the texts kept with the shared arrays. `data` gathers the
    // element arrays, `context` the context-only ones, ", " between them;
    // calls for several handles add to them in turn.
    struct MetadataText
    {
        std::string data;
        std::string context;

        // serialize_json's text of every array gathered: "" for none.
        std::string joined() const;
    };
    int unpack_data(double* samples, unsigned int& position, std::vector<std::string>& names,
                    double* seconds, double* fractions, unsigned int& time_index,
                    MetadataText& metadata, bool raw);

    // The metadata arrays kept for reuse: at most kKeptMetadata, besides
    // those let go while a caller still held them, which are kept aside
    // until the caller has released them.
    static constexpr std::size_t kKeptMetadata = 2048;
    static std::size_t kept_metadata_count();

    // The three arrays; their other fields stay in their default state.
    Sample<wire::MultiSampleParameterDataArray> arrays;

private:
    template <class Metadata>
    int unpack(double* samples, unsigned int& position, std::vector<std::string>& names,
               double* seconds, double* fractions, unsigned int& time_index, Metadata& metadata,
               bool raw);

    std::mutex ids_mutex;
    std::set<stream_id_t> ids;
};

using DDSOctetHandlePtr = boost::intrusive_ptr<DDSOctetHandle>;
