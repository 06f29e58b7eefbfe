#pragma once

// The per-driver owner of card data streaming. A host that initialized its
// driver reaches it as the driver base's `streamManager` (framework/
// impInherent.h) and streams with it:
//
//     ImpLumoInherent* base = dynamic_cast<ImpLumoInherent*>(driver.get());
//     StreamManager& streams = *base->streamManager;
//     base->global_stream_enable();                 // the cards start sending
//     streams.set_enabled_streamids(sent);
//     boost::intrusive_ptr<DigitizerClient> client = streams.get_digitizer_client();
//     client->set_packet_filter(wanted);            // what this client reads
//     streams.init_card_engines(*base->clientManager, cards, sent, factors);
//     client->wait_for_records(10, 1000);           // then read them
//     streams.stop();
//
// init_card_engines takes every stream the cards send (`sent`): a packet of
// a stream it was not given is dropped, and the first packet of each such
// stream queues the error 0x8004400E "Received packet from unknown stream
// ID ..." -- one per stream, for at most 16 streams of a card, then one
// error saying that more came, until the card is reset. A client picks its
// streams out of them with its packet filter.
//
// Disk streaming writes every data packet of every card, with its context
// packets, to HDF5 stream files:
//
//     streams.disk_manager.filename("/data/run_%#.h5");
//     streams.enable_disk_streaming();              // ... disable_disk_streaming()
//
// The stream manager lives as long as the driver object, across Close and
// a later Initialize: Close does not stop streaming. stop() does, and so
// does deleting the driver.
//
// Each streaming card gets one card engine (its PCIe device file when that
// is preferred and available, else its TCP stream socket), one card reader
// thread and one block pool; packets go to the clients the host created.
// Failures on reader threads never reach the caller: they are queued with
// the driver's error manager, where ErrorQuery finds them.
//
// Start, stop, reset and the stream-id, filter and limit settings are to be
// called from one host thread at a time; writes to cards may come from
// other threads. A stop or reset called from a reader thread itself does
// not wait for that thread.
//
// Threads, and where each one's lock order is written:
//   - card reader threads, one per streaming card: receive into the card's
//     blocks, cut packets, route them to the clients' assemblers and hand
//     them to the disk writer (order in packetAssembler.h, then the disk
//     writer's queueing side in HDFDiskManager.h);
//   - the disk writer thread, while disk streaming is on: drains the disk
//     writer's queues into the stream files (order in HDFDiskManager.h; its
//     hand-over from one run to the next in diskHandOver.h);
//   - DDS listener threads (Cyclone DDS's own): queue chassis data samples
//     for DDS data clients, under each chassis queue's own lock
//     (dds/libDDSChassis.h);
//   - host threads: this object's calls, the clients' reads, card writes.

#include "framework/internalException.h"
#include "streaming/HDFDiskSettings.h"
#include "streaming/clientQueue.h"
#include "streaming/streamExceptions.h"
#include "values/api.h"
#include "values/pilk.h"
#include "values/transferExceptions.h"

#include <boost/intrusive_ptr.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ClientManager;
class ErrorManagerKR;

class TAMBER_API StreamManager
{
public:
    // Idle: no card engine, no thread. The connection manager is not kept.
    StreamManager(ErrorManagerKR& error_manager, ClientManager* client_manager);
    // Stops any streaming and frees the card buffers, ignoring failures.
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // Process-wide settings of the libraries streaming uses.
    void init();

    // Later card set-ups try a card's PCIe device before its socket.
    void set_pcie_preferred(bool preferred);

    // Samples are read unscaled from now on (stored with a full fence).
    void set_raw_data_flag(bool raw);

    // A limit on the block pools of all cards together, shared out evenly
    // (at least 1536 words per card); 0 removes every limit. It acts on the
    // cards set up at the time of the call: with no card set up yet it does
    // nothing, and a card set up later (or set up again) has no limit until
    // the next call. Call it once init_card_engines has returned. A pool that
    // would grow past its limit ends its card's reader with 0x80047056.
    // Each card's share becomes whole blocks of its pool: 512 words on a
    // socket, 65536 words on a device file (a card that names a device file
    // which does not open keeps those on its socket). A share below one
    // block is no limit at all: that card's pool grows without bound.
    void set_buffer_size_limit(unsigned words);

    // ---- cards and reader threads ------------------------------------------------

    // Sets up every card (card id = chassis * 100 + slot -> card path, which
    // ends in '/'), in ascending card id, then starts one reader thread per
    // card. buffer_factors holds each card path's buffer factor: one unit is
    // 768 KiB of stream blocks. A card path without a factor raises
    // 0x80044000 "StreamManager failed to init card engine."; that and any
    // failure of a card's set-up leave at once, the cards set up before it
    // staying and no thread started. A card id that is set up again
    // replaces the earlier set-up. stream_ids are every stream the cards
    // send; each card handles those of its own card id.
    // Raises LUMOStreamException (the missing factor), LUMOCardIOException
    // (a card's stream socket does not connect or greet), pilk::BadTransfer
    // (a card parameter read fails: a path that is no card answers 404),
    // pilk::BadAccess (a parameter of the wrong type) and, under DDS
    // control, InternalException.
    void init_card_engines(ClientManager& client_manager, std::map<int, std::string> cards,
                           std::vector<int> stream_ids, std::map<std::string, int> buffer_factors);
    // One card. With the PCIe preference the card's "common/stream/pxifile"
    // names its device; a card without it (404) or a device that does not
    // open falls back to the socket at "common/stream/port", with warning
    // 0x44002. Transfer failures other than 404, value errors and failures
    // of the socket engine leave to the caller.
    void init_card_engine(ClientManager& client_manager, int card_id, std::string card_path,
                          std::vector<int> stream_ids, int buffer_factor);

    // A reader thread for every card that has none running. A card whose
    // reader a failure ended has its engine closed first (its stream may
    // stand inside a packet): it stays idle until reset.
    void start_card_threads();
    // Ends every reader thread and waits for it (a device reader at once, a
    // socket reader within one read slice).
    void stop_card_threads();
    // Stops the readers and closes every engine.
    void close_connections();
    // Starts the readers again without reconnecting: a card whose engine
    // was closed by stop() stays idle (its reader waits, nothing arrives)
    // until reset().
    void restart();
    // One card, found by the card id of the stream id: its reader stops,
    // its engine reconnects, the packets of all its streams are discarded,
    // and a new reader starts. Nothing happens for a card id without card
    // or for a card whose streaming is stopped. A card that does not
    // reconnect raises its failure and keeps an idle reader, so that it can
    // be reset again.
    void reset(int stream_id);
    // Every card: stop, reconnect, discard, restart. When a card cannot
    // reconnect, the others still restart and the first failure is raised.
    // Disk streaming is off afterwards and its file name pattern is
    // forgotten: set it again before switching disk streaming back on (with
    // no pattern the writer records nothing).
    void reset();
    // Readers stopped, engines closed, buffered packets discarded, disk
    // streaming off.
    void stop();
    void shutdown();

    // Streaming is started on at least one card and every card has a reader
    // and a connected engine.
    bool is_connected();
    // Shrinks every card's pool back to its first allocation.
    void free_card_buffers();
    // Queues warning 0x44002 for the card: its PCIe device is not used.
    void report_pcie_warning(int card_id);

    // ---- clients and stream ids -----------------------------------------------------

    // New clients, registered for the packets of every card.
    boost::intrusive_ptr<DigitizerClient> get_digitizer_client();
    boost::intrusive_ptr<DioClient> get_dio_client();
    boost::intrusive_ptr<TachClient> get_tach_client();

    // The streams records are made of, for every client (those made later
    // too): a client receives only the streams that are both enabled here
    // and in its own packet filter, so without this call no client receives
    // anything. Replacing the set discards the packets waiting for records.
    void set_enabled_streamids(std::vector<int> const& stream_ids);
    // Streams a record may lack when they have no packet waiting.
    void set_optional_streamids(std::vector<int> const& stream_ids);
    // Append the set, in stream id order (the vector is not emptied first).
    void get_enabled_streamids(std::vector<int>& stream_ids);
    void get_optional_streamids(std::vector<int>& stream_ids);

    // Each card's packet filter becomes the ids of its own card (an empty
    // set for a card without any); whether filtering is on is not changed.
    void update_packet_filters(std::vector<int> stream_ids);
    void disable_packet_filters();

    // Drops packets waiting in the clients' queues and the cards' pending
    // context packets: all, of one stream, or of each stream listed.
    void discard_buffered_data();
    void discard_buffered_data(int stream_id);
    void discard_buffered_data(std::vector<int> stream_ids);

    // ---- disk streaming --------------------------------------------------------------

    // Starts a new run of the disk writer: its own thread opens the first
    // file of the pattern set in `disk_manager` and writes every data packet
    // from now on. Enabling again starts a new run whose writer replaces the
    // earlier one: one writer runs. Failures of the writer are queued with
    // the driver's error manager.
    void enable_disk_streaming();
    // Ends the writer (it first writes out what was queued, then closes its
    // file); later packets are not written.
    void disable_disk_streaming();

    // ---- writes to cards ----------------------------------------------------------------

    // The samples to the card in packets of at most 65531 samples, each
    // with a 1 s time-out; nothing when no card has the id. A packet not
    // written whole within its time-out (or cut short by a stop, reset or
    // close) raises 0x80044003 "Timeout exceeded."; other engine failures
    // leave to the caller too.
    void write_data(int card_id, int stream_id, std::vector<double>& samples);
    // The samples to the card in one packet within the time-out; the sample
    // words written, 0 when no card has the id or nothing was written. More
    // than 65531 samples are refused with 0x80044006.
    int stream_write(int card_id, int stream_id, std::vector<double> samples,
                     std::chrono::nanoseconds timeout);

    // Set by the host or by a packet handler that meets a context packet
    // whose samples have no engineering units; read by the clients.
    std::atomic<bool> raw_data_flag{false};

private:
    struct Impl;
    friend struct StreamManagerAccess;

    // Every card's routing in progress through (a discard's first step).
    void wait_for_routing();

    ErrorManagerKR& error_manager;
    std::unique_ptr<Impl> impl;

public:
    // The disk writer's file settings (name pattern, passes per file, file
    // count).
    HDFDiskSettings& disk_manager;
};
