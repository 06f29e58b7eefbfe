#pragma once

// The settings of a stream manager's HDF5 disk writer that a host sets
// before it switches disk streaming on (StreamManager::disk_manager):
//
//     streams.disk_manager.filename("/data/run_%#.h5");   // file 0, 1, ...
//     streams.disk_manager.max_records(1000);             // passes per file
//     streams.enable_disk_streaming();
//
// Each may be set at any time and acts from the next time the writer reads
// it. A reset of the stream manager forgets the file name pattern.

#include "values/api.h"

#include <string>

class TAMBER_API HDFDiskSettings
{
public:
    // The file name pattern: its first "%#" becomes the file's number. A
    // pattern without it names file 0 itself and file n with "_<n>" before
    // its extension. An empty pattern accepts no packet.
    virtual void filename(std::string pattern) = 0;
    // Writer passes after which the writer moves on to the next file; 0 or
    // less: never.
    virtual void max_records(int passes) = 0;
    // The writer moves on only from a file whose number is below this; 0:
    // without limit; negative: never (the limit is reported instead).
    virtual void file_count(int files) = 0;
    // Stored only; no rule reads it.
    virtual void rotate(bool on) = 0;

protected:
    ~HDFDiskSettings() = default;
};
