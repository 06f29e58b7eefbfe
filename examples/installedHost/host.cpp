// A host of the installed library. It defines functions under the names the
// library uses inside itself -- and some under exported names -- each doing
// something else, as an unrelated part of a large host program might, and
// the message tables under the names the library gives its own. The
// library must keep using its own: Initialize, channel writes and reads,
// identity and the failure texts all come out as they do without them.
// It also holds stream clients across the library boundary: created, read,
// stopped and freed through the library's own reference counting; and it
// streams: through the driver base it switches its cards' streams on, sets
// up every card that has a stream (tamber_sim's first card does), reads
// digitizer records, writes samples to the card and stops. Every failure
// the stream switches and the card set-up raise is caught by its type.
//
//   tamber_host <resource>      (tamber_sim prints one)
//   tamber_host --dds <domain> <chassis address>
//                               chassis data over DDS on loopback, published
//                               by tamber_dds_controller for that chassis
//
// Exits 0 when every check holds, 1 otherwise.

#include <connections/impInherentClient.h>
#include <dds/libDDSClient.h>
#include <dds/libDDSDataTopic.h>
#include <dds/libDDSException.h>
#include <dds/pilkText.h>
#include <driver/libTamber.h>
#include <framework/impInherent.h>
#include <framework/internalException.h>
#include <streaming/clientQueue.h>
#include <streaming/ddsDataClient.h>
#include <streaming/streamExceptions.h>
#include <streaming/streamManager.h>
#include <values/transferExceptions.h>

#include <boost/intrusive_ptr.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The host's own helpers, under the names of the library's internal ones.
std::vector<std::string> split(std::string, char) { return {"host", "split"}; }
std::deque<std::string> splitResourceStrings(std::string) { return {}; }
void cleanVisaResource(std::string& resource) { resource = "host"; }
std::string extractResourceSlots(std::string& resource)
{
    resource.clear();
    return "host";
}
bool isNewStyleSlot(std::string) { return true; }
void escapeIPv6ScopeID(std::string& host) { host += "%host"; }
std::string getHostFromCardResource(std::string) { return "host"; }
void fixDuplicatePathSeparators(std::string& path) { path += "//"; }
// And under exported names: the host's calls get its own; the library's own
// calls must still get the library's (a ZKP card's Initialize opens its
// connection with zkClientInit; discovery tidies paths with
// fixDuplicatePathSeparators).
extern "C" const char* zkErrorToString(int) { return "host's text"; }
extern "C" int zkClientInit(void**, int, void*, void*, void*) { return -1; }

// Message tables of the host's own under the names of the library's: the
// library must go on reading its own ("Network timeout." for 0xBAAD001A,
// "The alarm time is invalid." for 0x80030001).
extern "C" {
struct HostMessage
{
    int code;
    const char* text;
};
extern const HostMessage errorMessageTable[];
extern const HostMessage clientVisibleErrorMessageTable[];
const HostMessage errorMessageTable[520] = {{static_cast<int>(0xBAAD001AU), "host's text"}};
const HostMessage clientVisibleErrorMessageTable[82] = {{static_cast<int>(0x80030001U), "host's text"}};
}

namespace {

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok)
        ++failures;
}

} // namespace

// Stream clients with no card behind them: a client that no assembler
// feeds finds its queue empty, and a stopped one answers nothing.
void streamClients()
{
    boost::intrusive_ptr<DigitizerClient> digitizer(new DigitizerClient(nullptr, nullptr));
    std::vector<char> names(16, 'x'), metadata(16, 'x');
    std::vector<double> samples(4, -1.0), seconds(4, -1.0), fractions(4, -1.0);
    unsigned namesSize = 16, samplesCount = 4, secondsCount = 4, fractionsCount = 4,
             metadataSize = 16;
    const int read = digitizer->read_records(8, names.data(), namesSize, samples.data(),
                                             samplesCount, seconds.data(), secondsCount,
                                             fractions.data(), fractionsCount, metadata.data(),
                                             metadataSize);
    check(read == 0 && namesSize == 16 && samplesCount == 4 && names[0] == 'x',
          "a digitizer client with nothing queued reads nothing and writes nothing");
    std::string text = "kept";
    std::vector<double> values{1.0}, times;
    check(digitizer->read_records(8, text, values, seconds, fractions, text) == 0 &&
              text == "kept" && values.size() == 1,
          "its vector form leaves the outputs as they were");
    std::vector<int> filter{42};
    digitizer->set_packet_filter(std::vector<int>{1, 2});
    digitizer->get_packet_filter(filter);
    check(filter == std::vector<int>{42} && digitizer->packets_per_streamid().empty() &&
              digitizer->record_count() == 0,
          "without an assembler a client has no streams");
    check(!digitizer->wait_for_records(1, 0), "waiting for a record times out at once");

    boost::intrusive_ptr<TachClient> tach(new TachClient(nullptr, nullptr));
    try {
        tach->check_fifo_overflow();
        check(tach->read_tach(10, values, times) == 0 && values.size() == 1 &&
                  tach->sample_count() == 0,
              "a tachometer client with nothing queued reads no pair");
    } catch (const LUMOStreamException& e) {
        check(false, "no overflow to report: " + e.message);
    }
    tach->stop();
    check(!tach->wait_for_counts(0, 0), "a stopped client waits for nothing");
    // The last reference deletes the client inside the library.
    boost::intrusive_ptr<BaseClient> base = tach;
    tach.reset();
    base.reset();
}

// Streams every card of the initialized driver that has a data stream:
// the cards are found through the driver base's connection manager, set up
// by its stream manager, and read by a digitizer client. The switch of the
// cards' streams leaves a ZKP card, which has no stream, alone.
void streamCards(LibTamber& driver)
{
    ImpLumoInherent* base = dynamic_cast<ImpLumoInherent*>(&driver);
    check(base != nullptr && base->streamManager != nullptr && base->clientManager != nullptr,
          "the driver base and its stream manager are the host's");
    if (base == nullptr)
        return;
    StreamManager& streams = *base->streamManager;
    ClientManager& cards = *base->clientManager;

    // A card streams when it names its stream port; its first two channels.
    std::map<int, std::string> streaming;
    std::map<std::string, int> factors;
    std::vector<int> ids;
    for (const std::string& path : cards.cardPaths()) {
        try {
            pilk::Object port;
            cards.get(path + "common/stream/port", port);
        } catch (const std::exception&) {
            continue;
        }
        const ClientResource& card = cards.resourceFor(path);
        streaming[card.id] = path;
        factors[path] = 1;
        for (unsigned channel = 0; channel < 2; ++channel)
            ids.push_back(stream_id_t::make(card.chassis, card.slot, channel).as_int());
    }
    check(!streaming.empty(), std::to_string(streaming.size()) + " card(s) with a data stream");
    if (streaming.empty())
        return;

    // Disk streaming into a folder of the host's own.
    char folder[] = "/tmp/tamber-host-XXXXXX";
    check(::mkdtemp(folder) != nullptr, "a folder for the stream file");
    const std::string file = std::string(folder) + "/run_0.h5";

    try {
        streams.disk_manager.filename(std::string(folder) + "/run_%#.h5");
        streams.enable_disk_streaming();
        base->global_stream_enable();
        streams.set_enabled_streamids(ids);
        boost::intrusive_ptr<DigitizerClient> client = streams.get_digitizer_client();
        client->set_packet_filter(ids);
        streams.init_card_engines(cards, streaming, ids, factors);
        check(streams.is_connected(), "every card's stream is connected");
        check(client->wait_for_records(4, 5000), "records arrive");
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        const int read = client->read_records(4, names, samples, seconds, fractions, metadata);
        const std::string channel = std::to_string(streaming.begin()->first) + "!CH";
        check(read == 4 && !samples.empty() && seconds.size() == 8 &&
                  names.compare(0, channel.size(), channel) == 0,
              "read " + std::to_string(read) + " records of " + names);
        std::vector<double> out{0.25, -0.25, 0.5};
        check(streams.stream_write(streaming.begin()->first, ids.front(), out,
                                   std::chrono::seconds(1)) == 3,
              "three samples written to the card");
        streams.stop();
        check(!streams.is_connected(), "stopped");
        // The writer closed its file as streaming stopped: an HDF5 file.
        char signature[8] = {0};
        if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
            check(std::fread(signature, 1, sizeof signature, f) == sizeof signature &&
                      std::memcmp(signature, "\x89HDF\r\n\x1a\n", 8) == 0,
                  "the stream file " + file + " is an HDF5 file");
            std::fclose(f);
        } else {
            check(false, "the stream file " + file + " was written");
        }
        // The disk writer's answers: records per stream, the file, a key.
        const HDFDiskSettings& writer = streams.disk_manager;
        check(writer.num_streamed_records() > 0 && writer.generate_file_name() == file,
              std::to_string(writer.num_streamed_records()) + " records per stream in " +
                  writer.generate_file_name());
        vrt_packet_metadata_t data;
        data.stream_id = stream_id_t(ids.front());
        data.packet_class = 1;
        check(HDFDiskSettings::get_packet_uniqueid(data) ==
                  (static_cast<std::uint32_t>(ids.front()) | std::uint64_t{1} << 32),
              "the writer's key of a stream's data table");
        base->global_stream_disable();
        int code = 0;
        std::string message;
        driver.Utility->ErrorQuery(code, message);
        check(code == 0, "no stream error queued: " + message);
    } catch (const LUMOStreamException& e) {
        check(false, "stream error " + std::to_string(e.code) + ": " + e.message);
    } catch (const Wardline::LUMOException& e) {
        check(false, "driver error " + std::to_string(e.code) + ": " + e.message);
    } catch (const std::exception& e) {
        check(false, std::string("transfer failure: ") + e.what());
    }
    std::remove(file.c_str());
    ::rmdir(folder);

    // Card set-ups that fail, each caught by its own type.
    const std::string path = streaming.begin()->second;
    const std::string missing = path.substr(0, path.find("/card/") + 6) + "slot9_9/";
    try {
        streams.init_card_engines(cards, {{909, missing}}, ids, {{missing, 1}});
        check(false, "a card path that names no card is refused");
    } catch (const pilk::BadTransfer& e) {
        check(e.codes.count(404) == 1,
              std::string("a card path that names no card: pilk::BadTransfer ") + e.what());
    }
    try {
        streams.init_card_engines(cards, streaming, ids, {});
        check(false, "a card without a buffer factor is refused");
    } catch (const LUMOStreamException& e) {
        check(e.code == static_cast<int>(0x80044000U),
              "a card without a buffer factor: LUMOStreamException " + e.message);
    }
    check(!streams.is_connected(), "no card streams after the failed set-ups");
}

// The stream switches of a driver that has no card: before its first
// Initialize a driver error, after Close the empty write of the connection
// manager.
void switchesWithoutCards(LibTamber& fresh, LibTamber& closed)
{
    try {
        dynamic_cast<ImpLumoInherent&>(fresh).global_stream_enable();
        check(false, "the stream switch of a driver never initialized is refused");
    } catch (const Wardline::LUMOException& e) {
        check(e.code == static_cast<int>(0x8004701DU),
              "the stream switch of a driver never initialized: " + e.message);
    }
    try {
        dynamic_cast<ImpLumoInherent&>(closed).global_stream_enable();
        check(false, "the stream switch of a closed driver is refused");
    } catch (const pilk::EmptyTransfer& e) {
        check(true, std::string("the stream switch of a closed driver: pilk::EmptyTransfer ") +
                        e.what());
    }
    try {
        dynamic_cast<ImpLumoInherent&>(closed).global_stream_disable();
        check(false, "the stream switch of a closed driver is refused");
    } catch (const pilk::BadTransfer& e) {
        check(true, std::string("caught as its base, pilk::BadTransfer: ") + e.what());
    }
}

// ---- chassis data over DDS ---------------------------------------------------------
// The host builds the path itself: a participant on loopback, a data topic
// with one chassis, a data client; tamber_dds_controller publishes the
// chassis's samples (sim/chassisData.h: six streams of 26 samples in all, of
// cards <c>01 and <c>02 where c is the address's last octet).
int ddsChassisData(int domain, const std::string& chassis)
{
    const std::string card = chassis.substr(chassis.rfind('.') + 1);
    DDSClient participant(domain, "127.0.0.1");
    check(participant.participant() != 0, "a DDS participant on loopback");
    try {
        DDSClient none(domain, "no address");
        DDSDataTopic topic(none);
        check(false, "a data topic needs a participant");
    } catch (const DDSException& e) {
        check(true, std::string("a data topic needs a participant: ") + e.what());
    }
    try {
        std::unique_ptr<DDSDataTopic> topic(new DDSDataTopic(participant, 8));
        topic->add_chassis_topic(chassis);
        topic->add_chassis_topic(chassis);
        check(topic->chassis().size() == 1, "a chassis added twice is received once");
        boost::intrusive_ptr<DDSDataClient> client(new DDSDataClient(std::move(topic)));
        check(client->wait_for_records(3, 20000), "chassis data samples arrive");

        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        const int read = client->read_records(2, names, samples, seconds, fractions, metadata);
        const std::string one = card + "01!CH1," + card + "01!CH2," + card + "01!CH3.1," + card +
                                "01!DIO," + card + "02!CH1," + card + "02!DIO";
        check(read == 2 && names == one + "," + one && samples.size() == 52 &&
                  seconds.size() == 12 && fractions.size() == 12,
              "two records read as vectors: " + names);
        check(seconds[6] == seconds[0] + 1 && metadata.compare(0, 25, "[[{\"Weighting\": \"A\"}, {}]") == 0,
              "one second apart, with their metadata");

        std::vector<double> buffer(26), stampSeconds(6), stampFractions(6);
        std::vector<char> nameText(16, 'x'), metadataText(8, 'x');
        unsigned namesSize = 16, samplesSize = 26, secondsSize = 6, fractionsSize = 6,
                 metadataSize = 8;
        const int passes = client->read_records(5, nameText.data(), namesSize, buffer.data(),
                                                samplesSize, stampSeconds.data(), secondsSize,
                                                stampFractions.data(), fractionsSize,
                                                metadataText.data(), metadataSize);
        check(passes == 1 && namesSize == 15 && std::string(nameText.data()) == one.substr(0, 15) &&
                  std::string(metadataText.data()) == "[[{\"Wei" && stampSeconds[0] > seconds[6],
              "one record into buffers of its size, the texts cut");

        // The host stops reading; the chassis keeps at most 8 samples.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        check(client->available_records() <= 8 && client->dropped_count() > 0,
              "a host that does not read keeps 8 samples, " + std::to_string(client->dropped_count()) +
                  " dropped");
    } catch (const DDSException& e) {
        check(false, std::string("DDS failure: ") + e.what());
    } catch (const LUMOStreamException& e) {
        check(false, "stream failure: " + e.message);
    }
    return failures == 0 ? 0 : 1;
}
// ---- end of chassis data over DDS -------------------------------------------------

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--dds")
        return ddsChassisData(std::atoi(argv[2]), argv[3]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: tamber_host <resource>\n");
        return 2;
    }
    // Keep the host's helpers in the program, as a real host's would be.
    check(split("a,b", ',').size() == 2 && zkErrorToString(0) == std::string("host's text") &&
              zkClientInit(nullptr, 0, nullptr, nullptr, nullptr) == -1 &&
              errorMessageTable[0].code == static_cast<int>(0xBAAD001AU) &&
              clientVisibleErrorMessageTable[0].code == static_cast<int>(0x80030001U),
          "the host's own helpers answer the host");
    // A value read from its text; a conversion to another kind is refused
    // with the library's own exception, caught here.
    pilk::Object value = pilkFromStr("1,2,3", pilk::arrayType);
    check(value.type() == pilk::arrayType && value.length() == 3 && value.get(2).str() == "3",
          "pilkFromStr reads an array");
    try {
        double number = value.get(0u);
        check(false, "a text is no number: " + std::to_string(number));
    } catch (const pilk::BadConversion& e) {
        check(true, std::string("a text is no number: ") + e.what());
    }
    try {
        std::unique_ptr<LibTamber> driver(LibTamber::Create());
        std::string vendor;
        driver->Identity->get_Vendor(vendor);
        check(vendor == "QXV Instruments Corporation", "vendor " + vendor);
        const ErrorManagerKR& errors = dynamic_cast<ImpLumoInherent&>(*driver).errorManager;
        const std::string timeout = errors.populateErrorString(static_cast<int>(0xBAAD001AU));
        const std::string alarm = errors.populateErrorString(static_cast<int>(0x80030001U));
        check(timeout == "Network timeout." && alarm == "The alarm time is invalid.",
              "the library's messages beside the host's tables: " + timeout + " / " + alarm);
        std::unique_ptr<LibTamber> fresh(LibTamber::Create());

        driver->Initialize(argv[1], false, false);
        int count = driver->Channels->Count;
        check(count > 0, "Initialize found " + std::to_string(count) + " channels");
        for (int i = 1; i <= count; ++i) {
            std::string name = driver->Channels->Name[i];
            LibTamberChannel* channel = driver->Channels->Item[name];
            const double set = 10.0 * i + 0.5;
            channel->Output = set;
            const double read = channel->Output;
            check(read == set, name + " reads back " + std::to_string(read));
        }
        try {
            driver->Channels->get_Item("CH999");
            check(false, "an unknown channel is refused");
        } catch (const Wardline::LUMOException& e) {
            check(e.code == static_cast<int>(0x80047065U) &&
                      e.message == "Unknown name in selector.",
                  "an unknown channel is refused: " + e.message);
        }
        driver->Close();

        // Streaming: a driver on the whole rack, ZKP chassis included.
        std::unique_ptr<LibTamber> streaming(LibTamber::Create());
        streaming->Initialize(argv[1], false, false);
        streamCards(*streaming);
        streaming->Close();
        switchesWithoutCards(*fresh, *streaming);
        try {
            driver->Channels->get_Count(count);
            check(false, "a closed driver refuses");
        } catch (const Wardline::LUMOException& e) {
            check(e.message == "A connection to the instrument has not been established.",
                  "a closed driver refuses: " + e.message);
        }
    } catch (const Wardline::LUMOException& e) {
        check(false, "driver error " + std::to_string(e.code) + ": " + e.message);
    }
    streamClients();
    return failures == 0 ? 0 : 1;
}
