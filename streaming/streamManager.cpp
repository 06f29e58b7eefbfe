#include "streaming/streamManager.h"

#include "connections/impInherentClient.h"
#include "framework/errorManager.h"
#include "framework/resourceStrings.h"
#include "streaming/cardPCIeEngine.h"
#include "streaming/cardSocketEngine.h"
#include "streaming/clientQueueInternals.h"
#include "streaming/packetizer.h"
#include "streaming/streamManagerInternals.h"
#include "values/client.h"
#include "values/pilk.h"

#include <H5Cpp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <set>

namespace {

// Block geometry of a card's pool per unit of its buffer factor: 196,608
// words (768 KiB) either way.
constexpr unsigned kSocketBlockWords = 512;
constexpr unsigned kSocketBlocksPerUnit = 384;
constexpr unsigned kDeviceBlockWords = 65536;
constexpr unsigned kDeviceBlocksPerUnit = 3;
// The smallest share of a buffer limit one card gets.
constexpr unsigned kMinimumCardWords = 1536;

int card_of(int stream_id)
{
    return stream_id_t(stream_id).card_id();
}

std::set<stream_id_t> id_set(const std::vector<int>& ids)
{
    std::set<stream_id_t> out;
    return from_int32_vector(ids, out);
}

void append_ids(const std::set<stream_id_t>& ids, std::vector<int>& out)
{
    for (stream_id_t id : ids)
        out.push_back(id.as_int());
}

// Blocks for a buffer factor; a factor that asks for more blocks than a
// pool can count is cut to what it can, and the allocation then fails as
// out of memory.
unsigned block_count(unsigned per_unit, int factor)
{
    if (factor <= 0)
        return 0;
    const std::uint64_t blocks = static_cast<std::uint64_t>(per_unit) *
                                 static_cast<std::uint64_t>(factor);
    return static_cast<unsigned>(std::min<std::uint64_t>(blocks, 0xFFFFFFFFu));
}

// Waits for a reader thread; one asked to stop from its own thread is left
// to end by itself (it holds its card).
void finish(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace

namespace {

// Interrupts a disk writer thread and waits for it. A writer that asks
// for its own end (it never does) is left to finish alone.
void finish(boost::thread* writer)
{
    if (writer == nullptr)
        return;
    writer->interrupt();
    if (writer->get_id() != boost::this_thread::get_id())
        writer->join();
    else
        writer->detach();
    delete writer;
}

} // namespace

StreamManager::Impl::~Impl()
{
    // A writer still running (a stop that failed before ending it) must
    // leave before the disk manager it works on.
    finish(disk_thread.exchange(nullptr));
    for (auto& reader : card_threads) {
        reader.card->request_stop();
        finish(reader.thread);
    }
}

StreamManager::StreamManager(ErrorManagerKR& error_manager_, ClientManager* /*client_manager*/)
    : error_manager(error_manager_), impl(new Impl(error_manager_)),
      disk_manager(impl->disk_manager)
{
    init();
}

StreamManager::~StreamManager()
{
    try {
        stop();
        free_card_buffers();
        shutdown();
    } catch (...) {
    }
}

void StreamManager::init()
{
    // HDF5 failures are turned into stream exceptions; the library's own
    // printing on stderr would only repeat them.
    H5::Exception::dontPrint();
    // jansson keeps its own allocator: swapping the process-wide allocation
    // functions would make values created earlier (by the host or another
    // library) be freed with the wrong allocator.
}

void StreamManager::set_pcie_preferred(bool preferred)
{
    impl->pcie_preferred = preferred;
}

void StreamManager::set_raw_data_flag(bool raw)
{
    raw_data_flag.store(raw, std::memory_order_seq_cst);
}

void StreamManager::set_buffer_size_limit(unsigned words)
{
    const auto cards = impl->card_list();
    if (cards.empty())
        return;
    unsigned per_card = 0;
    if (words != 0)
        per_card = std::max(kMinimumCardWords, words / static_cast<unsigned>(cards.size()));
    for (const auto& card : cards)
        card->set_buffer_size_limit(per_card);
}

// ---- cards and reader threads ------------------------------------------------------

void StreamManager::init_card_engines(ClientManager& client_manager,
                                      std::map<int, std::string> cards,
                                      std::vector<int> stream_ids,
                                      std::map<std::string, int> buffer_factors)
{
    for (const auto& card : cards) {
        auto factor = buffer_factors.find(card.second);
        if (factor == buffer_factors.end())
            throw LUMOStreamException(streamCodes::kInternalError,
                                      "StreamManager failed to init card engine.");
        init_card_engine(client_manager, card.first, card.second, stream_ids, factor->second);
    }
    start_card_threads();
    impl->running = true;
}

void StreamManager::init_card_engine(ClientManager& client_manager, int card_id,
                                     std::string card_path, std::vector<int> stream_ids,
                                     int buffer_factor)
{
    // A card set up again replaces its earlier set-up: two engines on one
    // card would deliver every packet twice.
    std::shared_ptr<CardIOManager> earlier;
    {
        std::lock_guard<std::mutex> lock(impl->cards_mutex);
        auto it = std::find_if(impl->cards.begin(), impl->cards.end(),
                               [card_id](const auto& c) { return c->card_id() == card_id; });
        if (it != impl->cards.end()) {
            earlier = *it;
            impl->cards.erase(it);
        }
    }
    if (earlier) {
        Impl::ReaderThread reader;
        {
            std::lock_guard<std::mutex> lock(impl->threads_mutex);
            auto it = std::find_if(impl->card_threads.begin(), impl->card_threads.end(),
                                   [&](const Impl::ReaderThread& t) { return t.card == earlier; });
            if (it != impl->card_threads.end()) {
                reader = std::move(*it);
                impl->card_threads.erase(it);
            }
        }
        earlier->request_stop();
        finish(reader.thread);
        earlier->close_connection();
        // The records its old connection completed stay for the clients;
        // only the packets left waiting for theirs go.
        for (stream_id_t id : impl->card_streams(card_id))
            impl->assembler_manager.clear_waiting_packets(id);
    }

    const auto socket_engine = [&]() -> std::unique_ptr<CardEngine> {
        pilk::Object port;
        client_manager.get(card_path + "common/stream/port", port);
        // Read whole: 2^32 + 8080 cut to int would be port 8080. A number
        // outside int is no port, and the engine refuses port 0.
        const long long number = static_cast<long long>(port);
        const int checked = number < INT_MIN || number > INT_MAX ? 0 : static_cast<int>(number);
        return std::unique_ptr<CardEngine>(
            new CardSocketEngine(getHostFromCardResource(card_path), checked));
    };

    std::unique_ptr<CardEngine> engine;
    bool device_path_read = false;
    if (impl->pcie_preferred) {
        bool fall_back = false;
        try {
            pilk::Object device;
            client_manager.get(card_path + "common/stream/pxifile", device);
            const std::string path = device.str();
            device_path_read = true;
            engine.reset(new CardPCIeEngine(path));
        } catch (const pilk::BadTransfer& e) {
            if (!pilk::reportsNotFound(e))
                throw;
            fall_back = true;
        } catch (const LUMOCardIOException& e) {
            if (e.code != streamCodes::kNetworkError)
                throw;
            fall_back = true;
        }
        if (fall_back) {
            engine = socket_engine();
            report_pcie_warning(card_id);
        }
    } else {
        engine = socket_engine();
    }

    auto packetizer = std::make_shared<Packetizer>(card_id, raw_data_flag,
                                                   impl->assembler_manager, error_manager);
    packetizer->init_packet_handlers(stream_ids);
    // The geometry follows the device path, not the engine: a card whose
    // device did not open keeps the device geometry on its socket.
    const unsigned block_words = device_path_read ? kDeviceBlockWords : kSocketBlockWords;
    const unsigned blocks = block_count(
        device_path_read ? kDeviceBlocksPerUnit : kSocketBlocksPerUnit, buffer_factor);
    auto card = std::make_shared<CardIOManager>(std::move(engine), block_words, blocks,
                                                std::move(packetizer), &error_manager);
    std::lock_guard<std::mutex> lock(impl->cards_mutex);
    impl->cards.push_back(std::move(card));
}

void StreamManager::start_card_threads()
{
    const auto cards = impl->card_list();
    std::lock_guard<std::mutex> lock(impl->threads_mutex);
    auto& threads = impl->card_threads;
    // Readers that a failure ended make room for new ones. Such a reader
    // may have ended inside a packet: its engine is closed, as by a stop,
    // so that the new reader does not take the words that follow for a
    // packet start; the card's reset reads a new connection.
    for (auto it = threads.begin(); it != threads.end();) {
        if (it->finished->load()) {
            finish(it->thread);
            it->card->close_connection();
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& card : cards) {
        const bool running =
            std::any_of(threads.begin(), threads.end(),
                        [&](const Impl::ReaderThread& t) { return t.card == card; });
        if (running)
            continue;
        card->clear_stop();
        Impl::ReaderThread reader;
        reader.card = card;
        reader.finished = std::make_shared<std::atomic<bool>>(false);
        reader.thread = std::thread([card, finished = reader.finished] {
            (*card)();
            finished->store(true);
        });
        threads.push_back(std::move(reader));
    }
}

void StreamManager::stop_card_threads()
{
    std::deque<Impl::ReaderThread> threads;
    {
        std::lock_guard<std::mutex> lock(impl->threads_mutex);
        threads.swap(impl->card_threads);
    }
    for (auto& reader : threads)
        reader.card->request_stop();
    for (auto& reader : threads)
        finish(reader.thread);
}

void StreamManager::close_connections()
{
    stop_card_threads();
    for (const auto& card : impl->card_list())
        card->close_connection();
    impl->running = false;
}

std::set<stream_id_t> StreamManager::Impl::card_streams(int card_id)
{
    std::set<stream_id_t> streams = assembler_manager.get_enabled_stream_ids();
    const std::set<stream_id_t> optional = assembler_manager.get_optional_stream_ids();
    streams.insert(optional.begin(), optional.end());
    for (auto it = streams.begin(); it != streams.end();)
        it = it->card_id() == card_id ? std::next(it) : streams.erase(it);
    return streams;
}

void StreamManager::restart()
{
    start_card_threads();
    impl->running = true;
}

void StreamManager::reset(int stream_id)
{
    const int card_id = card_of(stream_id);
    std::shared_ptr<CardIOManager> card;
    for (const auto& c : impl->card_list())
        if (c->card_id() == card_id) {
            card = c;
            break;
        }
    if (!card)
        return;
    // A card without a reader (streaming stopped) is left alone.
    Impl::ReaderThread reader;
    {
        std::lock_guard<std::mutex> lock(impl->threads_mutex);
        auto it = std::find_if(impl->card_threads.begin(), impl->card_threads.end(),
                               [&](const Impl::ReaderThread& t) { return t.card == card; });
        if (it == impl->card_threads.end())
            return;
        reader = std::move(*it);
        impl->card_threads.erase(it);
    }
    card->request_stop();
    finish(reader.thread);
    card->close_connection();

    // Its buffered data go, as with a discard.
    for (stream_id_t id : impl->card_streams(card_id))
        impl->assembler_manager.clear_queue(id);
    card->clear_packet_handlers();

    try {
        card->reset();
    } catch (...) {
        // A card that does not come back keeps a reader, idle on its closed
        // engine as after a restart without reconnecting: the host's next
        // reset of the card tries again instead of finding it stopped.
        start_card_threads();
        throw;
    }
    start_card_threads();
}

void StreamManager::reset()
{
    stop();
    std::exception_ptr failure;
    for (const auto& card : impl->card_list()) {
        try {
            card->reset();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    impl->disk_manager.reset();
    restart();
    if (failure)
        std::rethrow_exception(failure);
}

void StreamManager::stop()
{
    close_connections();
    discard_buffered_data();
    disable_disk_streaming();
}

void StreamManager::enable_disk_streaming()
{
    impl->disk_manager.enable();
    // The new writer runs before the old one is stopped; the disk manager
    // lets one writer body work at a time.
    boost::thread* writer = nullptr;
    try {
        writer = new boost::thread(boost::ref(impl->disk_manager));
    } catch (...) {
        // No writer for the run just begun (no thread could be started):
        // nothing may be taken in that none will write, so disk streaming
        // goes off, the earlier writer too (its run has ended), and what
        // came in meanwhile counts as dropped.
        finish(impl->disk_thread.exchange(nullptr));
        impl->disk_manager.disable(true);
        throw;
    }
    finish(impl->disk_thread.exchange(writer));
}

void StreamManager::disable_disk_streaming()
{
    finish(impl->disk_thread.exchange(nullptr));
    // The stopped writer wrote out what was queued when the host asked;
    // packets that came in while it ended are not the file's.
    impl->disk_manager.disable(false);
}

void StreamManager::shutdown() {}

bool StreamManager::is_connected()
{
    if (!impl->running)
        return false;
    const auto cards = impl->card_list();
    // No card streams when none is left (the only card set up again did
    // not connect: its earlier set-up is gone).
    if (cards.empty())
        return false;
    for (const auto& card : cards)
        if (!card->get_engine().is_connected())
            return false;
    // A card set up again by a set-up that then failed at a later card has
    // an open engine but no reader: nothing of its stream is read.
    std::lock_guard<std::mutex> lock(impl->threads_mutex);
    const auto& readers = impl->card_threads;
    for (const auto& card : cards)
        if (std::none_of(readers.begin(), readers.end(),
                         [&](const Impl::ReaderThread& reader) { return reader.card == card; }))
            return false;
    return true;
}

void StreamManager::free_card_buffers()
{
    for (const auto& card : impl->card_list())
        card->get_buffer().free_blocks();
}

void StreamManager::report_pcie_warning(int card_id)
{
    error_manager.queueWarning(streamCodes::kNoPCIeConnection, std::to_string(card_id), "", "",
                               "", "");
}

// ---- clients and stream ids ------------------------------------------------------------

boost::intrusive_ptr<DigitizerClient> StreamManager::get_digitizer_client()
{
    boost::intrusive_ptr<DigitizerClient> client(new DigitizerClient(&error_manager, this));
    impl->assembler_manager.create_assembler(client.get());
    return client;
}

boost::intrusive_ptr<DioClient> StreamManager::get_dio_client()
{
    boost::intrusive_ptr<DioClient> client(new DioClient(&error_manager, this));
    impl->assembler_manager.create_assembler(client.get());
    return client;
}

boost::intrusive_ptr<TachClient> StreamManager::get_tach_client()
{
    boost::intrusive_ptr<TachClient> client(new TachClient(&error_manager, this));
    impl->assembler_manager.create_assembler(client.get());
    return client;
}

void StreamManager::set_enabled_streamids(std::vector<int> const& stream_ids)
{
    impl->assembler_manager.set_enabled_stream_ids(id_set(stream_ids));
}

void StreamManager::set_optional_streamids(std::vector<int> const& stream_ids)
{
    impl->assembler_manager.set_optional_stream_ids(id_set(stream_ids));
}

void StreamManager::get_enabled_streamids(std::vector<int>& stream_ids)
{
    append_ids(impl->assembler_manager.get_enabled_stream_ids(), stream_ids);
}

void StreamManager::get_optional_streamids(std::vector<int>& stream_ids)
{
    append_ids(impl->assembler_manager.get_optional_stream_ids(), stream_ids);
}

void StreamManager::update_packet_filters(std::vector<int> stream_ids)
{
    std::map<int, std::set<stream_id_t>> by_card;
    for (int id : stream_ids)
        by_card[card_of(id)].insert(stream_id_t(id));
    for (const auto& card : impl->card_list()) {
        auto own = by_card.find(card->card_id());
        card->get_packetizer().set_filter(own == by_card.end() ? std::set<stream_id_t>()
                                                               : own->second);
    }
}

void StreamManager::wait_for_routing()
{
    // Packets a card reader has cut and is handing on go to the clients in
    // runs: the run in progress reaches the queues before they are
    // emptied, or it could bring packets cut before the discard after it.
    for (const auto& card : impl->card_list())
        card->get_packetizer().wait_for_routing();
}

void StreamManager::disable_packet_filters()
{
    for (const auto& card : impl->card_list())
        card->get_packetizer().set_filter_enabled(false);
}

void StreamManager::discard_buffered_data()
{
    wait_for_routing();
    impl->assembler_manager.clear_queues();
    for (const auto& card : impl->card_list())
        card->clear_packet_handlers();
}

void StreamManager::discard_buffered_data(int stream_id)
{
    wait_for_routing();
    impl->assembler_manager.clear_queue(stream_id_t(stream_id));
    for (const auto& card : impl->card_list())
        card->clear_packet_handler(stream_id_t(stream_id));
}

void StreamManager::discard_buffered_data(std::vector<int> stream_ids)
{
    for (int id : stream_ids)
        discard_buffered_data(id);
}

// ---- writes to cards ----------------------------------------------------------------------

void StreamManager::write_data(int card_id, int stream_id, std::vector<double>& samples)
{
    for (const auto& card : impl->card_list())
        if (card->card_id() == card_id) {
            card->write(stream_id, samples);
            return;
        }
}

int StreamManager::stream_write(int card_id, int stream_id, std::vector<double> samples,
                                std::chrono::nanoseconds timeout)
{
    for (const auto& card : impl->card_list())
        if (card->card_id() == card_id)
            return card->stream_write(stream_id, std::move(samples), timeout);
    return 0;
}
