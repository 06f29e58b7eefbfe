#pragma once

// Stream clients: the consumer end of card data streaming. The library
// pushes complete records into a client (one data packet per stream the
// client listens to, on a card reader thread); the host waits for records
// and reads them out as samples (doubles), time stamps (integer and
// fractional seconds, two parallel arrays), channel names joined with ","
// and a JSON text of the packets' metadata.
//
// Clients are reference-counted: hold them with boost::intrusive_ptr. A
// client the host lets go of stops receiving records and is freed.
//
// Pointer forms of the reads: every size the caller passes is the capacity
// of its buffer (texts count the terminating zero) and, unless the form
// takes it by value, receives what was written. A record is read only when
// all of it fits; one that does not stays queued for the next read. Texts
// are cut to capacity - 1 characters; a text capacity of 0 writes nothing.
//
// Vector forms size their outputs themselves.
//
// Failures: LUMOStreamException (streaming/streamExceptions.h) for a
// decoding error; decoding and allocation warnings go to the driver's
// warning queue.

#include "streaming/streamExceptions.h"
#include "streaming/streamId.h"
#include "values/api.h"

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ErrorManagerKR;
class PacketAssembler;
class AssemblerManager;
class StreamManager;
class ClientRecordQueue;
class record;
struct json_t;
class BaseClient;

TAMBER_API void intrusive_ptr_add_ref(BaseClient* client);
TAMBER_API void intrusive_ptr_release(BaseClient* client);

class TAMBER_API BaseClient
{
public:
    // Running, no record queued, no assembler. The stream manager creates
    // clients with its error manager and itself.
    BaseClient(ErrorManagerKR* error_manager, StreamManager* stream_manager);
    BaseClient(const BaseClient&) = delete;
    BaseClient& operator=(const BaseClient&) = delete;

    // Queues the record (taking its packets) and wakes the waiting readers.
    virtual void push(record& r);
    // Blocks until a record is queued, then takes the oldest. Once the
    // client is stopped a pop that finds no record returns at once with r
    // empty.
    virtual void pop(record& r);
    // Drops every queued record without blocking.
    virtual void clear();
    // What the client counts: records, or samples for the tachometer.
    virtual std::uint64_t count() = 0;
    virtual ~BaseClient();

    // For good: reads return nothing and waits return false from now on,
    // while records still queue. Ends a blocking pop that has no record to
    // take; timed waits keep their deadlines.
    void stop();

    // The streams this client wants in its records, of those the stream
    // manager enables (StreamManager::set_enabled_streamids); without a
    // filter the client receives nothing. Changing it discards the packets
    // waiting.
    void set_packet_filter(const std::set<stream_id_t>& ids);
    void set_packet_filter(const std::vector<int>& ids);
    // Streams a record may lack when they have no packet waiting.
    void set_optional_stream_ids(const std::set<stream_id_t>& ids);
    void set_optional_stream_ids(const std::vector<int>& ids);
    // Append the set's 32-bit ids in stream id order (the vector is not
    // emptied first); nothing without an assembler.
    void get_packet_filter(std::vector<int>& ids);
    void get_optional_stream_ids(std::vector<int>& ids);
    // Packets waiting per stream; empty without an assembler.
    std::map<stream_id_t, int> packets_per_streamid();

protected:
    bool is_running() const;
    // Queues a warning with the driver (nothing without an error manager).
    void warn(int code, const std::string& message = std::string());
    // The stream manager's raw-data flag.
    bool raw_data() const;

    std::mutex mutex;
    std::atomic<int> reference_count{0};
    ErrorManagerKR* error_manager;
    StreamManager* stream_manager;
    std::atomic<bool> running{true};
    std::unique_ptr<ClientRecordQueue> records;
    std::shared_ptr<PacketAssembler> assembler;

private:
    friend class AssemblerManager;
    friend class PacketAssembler;
    friend class ClientReader;
    friend void intrusive_ptr_add_ref(BaseClient* client);
    friend void intrusive_ptr_release(BaseClient* client);
    std::shared_ptr<PacketAssembler> current_assembler();
    // The host let go: take the assembler away before destruction begins.
    void detach();
};

// What the digitizer and DIO clients share: records counted one by one,
// and the vector form of the read.
class TAMBER_API RecordClient : public BaseClient
{
public:
    ~RecordClient() override;

    // Records queued.
    std::uint64_t record_count();
    std::uint64_t count() override;

    // True once `records` records are queued; false at the time-out or when
    // the client is stopped.
    bool wait_for_records(unsigned int records, unsigned int timeout_ms);

    // At most max_records records; returns the number read. The outputs are
    // replaced by what was read: samples of the data packets in order (0 at
    // the places of a packet whose samples are not decoded: frequency,
    // octave, a class a warning names), one time stamp element per data
    // packet (an element the packet has no stamp for keeps what the vector
    // held there, or 0).
    int read_records(unsigned int max_records, std::string& names, std::vector<double>& samples,
                     std::vector<double>& seconds, std::vector<double>& fractions,
                     std::string& metadata);

protected:
    RecordClient(ErrorManagerKR* error_manager, StreamManager* stream_manager);
};

// Records of digitizer streams: samples, time stamps and cold-junction
// values.
class TAMBER_API DigitizerClient : public RecordClient
{
public:
    DigitizerClient(ErrorManagerKR* error_manager, StreamManager* stream_manager);
    ~DigitizerClient() override;

    using RecordClient::read_records;
    // At most max_records records; returns the number read. Counts are in
    // doubles: samples_count receives the payload words of the data packets
    // read, seconds_count and fractions_count their number. A packet
    // without an integer (or real-time fractional) time stamp leaves its
    // element unwritten.
    int read_records(unsigned int max_records, char* names, unsigned int& names_size,
                     double* samples, unsigned int& samples_count, double* seconds,
                     unsigned int& seconds_count, double* fractions,
                     unsigned int& fractions_count, char* metadata,
                     unsigned int& metadata_size);

    // The same, with the cold-junction values of the data packets read apart
    // (each named after its data stream); the metadata leaves them out.
    int read_records_with_cjc(unsigned int max_records, char* names, unsigned int& names_size,
                              double* samples, unsigned int& samples_count, double* seconds,
                              unsigned int& seconds_count, double* fractions,
                              unsigned int& fractions_count, char* metadata,
                              unsigned int& metadata_size, char* cjc_names,
                              unsigned int& cjc_names_size, double* cjc_values,
                              unsigned int& cjc_count, double* cjc_seconds,
                              unsigned int& cjc_seconds_count, double* cjc_fractions,
                              unsigned int& cjc_fractions_count);
    int read_records_with_cjc(unsigned int max_records, std::string& names,
                              std::vector<double>& samples, std::vector<double>& seconds,
                              std::vector<double>& fractions, std::string& metadata,
                              std::string& cjc_names, std::vector<double>& cjc_values,
                              std::vector<double>& cjc_seconds, std::vector<double>& cjc_fractions);
};

// Records of digital IO streams.
class TAMBER_API DioClient : public RecordClient
{
public:
    DioClient(ErrorManagerKR* error_manager, StreamManager* stream_manager);
    ~DioClient() override;

    using RecordClient::read_records;
    // Every size is a capacity passed by value; nothing is written back.
    int read_records(unsigned int max_records, char* names, unsigned int names_size,
                     double* samples, unsigned int samples_capacity, double* seconds,
                     unsigned int seconds_capacity, double* fractions,
                     unsigned int fractions_capacity, char* metadata, unsigned int metadata_size);
};

// Tachometer streams: (value, time) pairs, counted by samples. clear()
// keeps a pending FIFO overflow report. Several host threads may read one
// client: each record goes to one of them, and each overflow report to
// the first that asks once it is due.
class TAMBER_API TachClient : public BaseClient
{
public:
    TachClient(ErrorManagerKR* error_manager, StreamManager* stream_manager);
    ~TachClient() override;

    // Queues the record weighted by its pairs.
    void push(record& r) override;

    // Pairs queued.
    std::uint64_t sample_count();
    std::uint64_t count() override;
    bool wait_for_counts(unsigned int samples, unsigned int timeout_ms);

    // Appends at most max_samples (value, seconds) pairs, whole records
    // only, to both vectors and returns the number appended. A record that
    // would pass max_samples stays queued.
    int read_tach(unsigned int max_samples, std::vector<double>& values,
                  std::vector<double>& times);

    // Once every record read before a FIFO overflow marker is out of the
    // queue, raises 0x8004400d with the metadata of the context packets
    // read since the last report; afterwards nothing until the next marker.
    void check_fifo_overflow();

private:
    // Several host threads may read one client: the overflow report they
    // collect together is guarded by its own lock, never held while a
    // packet is decoded.
    std::mutex overflow_mutex;
    json_t* pending_overflow_metadata = nullptr;
    bool fifo_overflow = false;
};
