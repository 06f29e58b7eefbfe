#pragma once

// The settings of a stream manager's HDF5 disk writer that a host sets
// before it switches disk streaming on (StreamManager::disk_manager), and
// what the host may ask the writer:
//
//     streams.disk_manager.filename("/data/run_%#.h5");   // file 0, 1, ...
//     streams.disk_manager.max_records(1000);             // passes per file
//     streams.enable_disk_streaming();
//     ...
//     streams.disk_manager.num_streamed_records();        // data packets per stream
//     streams.disk_manager.generate_file_name();          // "/data/run_0.h5"
//
// Each setting may be set at any time and acts from the next time the
// writer reads it. A reset of the stream manager forgets the file name
// pattern.

#include "streaming/streamId.h"
#include "values/api.h"

#include <cstdint>
#include <string>

class TAMBER_API HDFDiskSettings
{
public:
    // The file name pattern: its first "%#" becomes the file's number. A
    // pattern without it names file 0 itself and file n with "_<n>" before
    // its extension. An empty pattern accepts no packet. A relative pattern
    // names files in the working folder of the moment disk streaming is
    // switched on, for the whole run.
    virtual void filename(std::string pattern) = 0;
    // Writer passes after which the writer moves on to the next file; 0 or
    // less: never.
    virtual void max_records(int passes) = 0;
    // The writer moves on only from a file whose number is below this; 0:
    // without limit; negative: never (the limit is reported instead).
    virtual void file_count(int files) = 0;
    // Stored only; no rule reads it.
    virtual void rotate(bool on) = 0;

    // Data packets accepted in this run (since disk streaming was last
    // switched on) divided by the number of streams seen; 0 before any
    // stream.
    virtual std::uint64_t num_streamed_records() const = 0;
    // The name of the current file: the pattern with the file's number.
    virtual std::string generate_file_name() const = 0;
    // stream id | packet class << 32: the writer keeps one queue, one
    // stream object and one packet table per key.
    static std::uint64_t get_packet_uniqueid(const vrt_packet_metadata_t& metadata);

protected:
    ~HDFDiskSettings() = default;
};
