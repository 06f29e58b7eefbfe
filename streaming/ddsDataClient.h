#pragma once

// The reader of card data that arrives over DDS (chassis data samples)
// instead of over card streams. It owns a data topic (dds/libDDSDataTopic.h)
// whose chassis each queue the samples they receive, and reads them with
// the same outputs as the stream clients (streaming/clientQueue.h): samples
// as doubles, integer and fractional time stamps, channel names joined with
// "," and a JSON text of the metadata.
//
// A record is one pass over the chassis, in the order they were added: at
// most one sample of each. The records available are the fewest samples
// queued on any one chassis, so a chassis that has received less limits
// every read; a client without chassis has none.
//
// Reference-counted: hold it with boost::intrusive_ptr; the last reference
// frees it with its topic.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dds/libDDSDataTopic.h"
#include "values/api.h"

#include <boost/intrusive_ptr.hpp>

class DDSDataClient;
class ErrorManagerKR;

TAMBER_API void intrusive_ptr_add_ref(DDSDataClient* client);
TAMBER_API void intrusive_ptr_release(DDSDataClient* client);

class TAMBER_API DDSDataClient
{
public:
    // Takes the topic over; add its chassis before reading. With an error
    // manager, samples dropped because the host did not read are reported
    // once per chassis as a warning.
    explicit DDSDataClient(std::unique_ptr<DDSDataTopic> topic,
                           ErrorManagerKR* error_manager = nullptr);
    ~DDSDataClient();
    DDSDataClient(const DDSDataClient&) = delete;
    DDSDataClient& operator=(const DDSDataClient&) = delete;

    // True as soon as `records` records are available, false when the
    // time-out passes first. A time-out of 0 is false at once, without
    // looking.
    bool wait_for_records(unsigned int records, unsigned int timeout_ms);

    // Reads every available record (max_records -1) or at most max_records
    // (below -1: none) and returns the passes done. The outputs are
    // replaced: samples, seconds and fractions hold exactly what was read,
    // names and metadata the texts.
    int read_records(int max_records, std::string& names, std::vector<double>& samples,
                     std::vector<double>& seconds, std::vector<double>& fractions,
                     std::string& metadata);

    // Reads at most max_records records into the caller's buffers and
    // returns the passes that yielded samples. Every size is a capacity
    // (texts count their terminating zero): a record that would not fit
    // whole stays queued and ends the read. Texts are cut to capacity - 1
    // characters; names_size receives the length of the names text, the
    // other sizes are left as they were.
    int read_records(unsigned int max_records, char* names, unsigned int& names_size,
                     double* samples, unsigned int& samples_size, double* seconds,
                     unsigned int& seconds_size, double* fractions, unsigned int& fractions_size,
                     char* metadata, unsigned int& metadata_size);

    // The records a read could take now.
    std::uint64_t available_records() const;
    // Samples dropped, over every chassis, because more than the topic's
    // queue capacity were waiting unread.
    std::uint64_t dropped_count() const;

private:
    friend TAMBER_API void intrusive_ptr_add_ref(DDSDataClient* client);
    friend TAMBER_API void intrusive_ptr_release(DDSDataClient* client);

    // Queues the warning of each chassis that has dropped samples since
    // the client was made, once.
    void report_drops();

    std::atomic<int> reference_count{0};
    // Integer samples unscaled.
    bool raw = false;
    std::unique_ptr<DDSDataTopic> data_topic;
    ErrorManagerKR* error_manager;
    std::mutex warned_mutex;
    std::vector<bool> warned;
};
