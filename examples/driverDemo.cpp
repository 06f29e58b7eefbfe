// A host program driving variable-resistance cards through libTamber.
//
//   tamber_demo [resource [options]]
//
// Without arguments it starts a simulated chassis set on loopback (an HTTP
// chassis with two tamber cards beside a card of another kind, and a ZKP
// chassis with one tamber card); given a resource string (and an option
// string) it drives those chassis instead, simulated (tamber_sim prints a
// resource string) or real. It connects the driver to all of them, lists
// the channels, sets and reads back resistance, enable state and switch mode
// on every channel, shows what a failure looks like, closes, and then opens
// each chassis on its own for what one transport alone offers. Then it
// streams: on the first chassis it switches the cards' data streams on,
// starts a digitizer stream on every card that has one (the simulated set's
// first card does) with disk streaming on, reads a few records, prints their
// samples, time stamps and metadata, stops, and summarises the HDF5 stream
// file the writer left. The file stays in the folder demo-stream beside the
// program (build/examples/demo-stream/demo_0.h5), replaced by the next run,
// for any HDF5 tool to open.
//
// Without arguments it then does the same set and read-back over DDS: a
// simulated DDS chassis controller (a process of its own) serves two tamber
// cards, and the driver reaches it with the option ddscontrol, on loopback
// and on a DDS domain of its own; and it reads the chassis data samples the
// controller publishes for a chassis.

#include "connections/impInherentClient.h"
#include "driver/libTamber.h"
#include "framework/impInherent.h"
#include "sim/chassisSet.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "dds/libDDSClient.h"
#include "dds/libDDSDataTopic.h"
#include "streaming/clientQueue.h"
#include "streaming/ddsDataClient.h"
#include "streaming/streamExceptions.h"
#include "streaming/streamManager.h"

#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

void printFailure(const Wardline::LUMOException& e)
{
    std::printf("  -> 0x%08X  %s\n", static_cast<unsigned>(e.code), e.message.c_str());
}

// One labelled line: the text a query gives, or its failure.
template <typename Query>
void printText(const char* label, Query query)
{
    std::string text;
    try {
        query(text);
        std::printf("  %-10s %s\n", label, text.c_str());
    } catch (const Wardline::LUMOException& e) {
        std::printf("  %-10s failed: 0x%08X  %s\n", label, static_cast<unsigned>(e.code),
                    e.message.c_str());
    }
}

// The card a channel sits on: CH1.. on card 1, CH101.. on card 2, ...
int cardOf(const std::string& name)
{
    return (std::stoi(name.substr(2)) - 1) / 100 + 1;
}

// The first channel of the first card the driver reaches over ZKP; "" when
// it has none. Card k of the connection manager's list (from 0) names its
// channels CH<100k+1>...
std::string firstZkpChannel(LibTamber& driver, const std::vector<std::string>& names)
{
    const ClientManager& cards = *dynamic_cast<ImpLumoInherent&>(driver).clientManager;
    const std::deque<std::string>& paths = cards.cardPaths();
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (!cards.isZkpCard(paths[k]))
            continue;
        for (const std::string& name : names)
            if (cardOf(name) == static_cast<int>(k) + 1)
                return name;
    }
    return "";
}

// The resources of a resource string, each alone.
std::vector<std::string> resourcesOf(const std::string& resource)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type bar = resource.find('|', start);
        parts.push_back(resource.substr(start, bar - start));
        if (bar == std::string::npos)
            return parts;
        start = bar + 1;
    }
}

// Sets resistance, enable state and switch mode on every channel and reads
// each back.
void setAndReadBack(LibTamberChannels* channels, const std::vector<std::string>& names)
{
    std::printf("\nSet, then read back\n");
    std::printf("  %-7s %12s %12s   %-6s %-6s   %-4s %s\n", "channel", "set (ohm)", "read (ohm)",
                "enable", "read", "mode", "read");
    for (std::size_t i = 0; i < names.size(); ++i) {
        LibTamberChannel* ch = channels->Item[names[i]];
        double resistance = 100.0 * static_cast<double>(i + 1) + 0.25;
        bool enable = i % 2 == 0;
        auto mode = static_cast<LUMOTamberSwitchModeEnum>(static_cast<int>(i % 3));

        ch->put_Output(resistance);
        ch->put_Enabled(enable);
        ch->put_SwitchMode(mode);

        double readResistance = 0;
        bool readEnable = false;
        LUMOTamberSwitchModeEnum readMode{};
        ch->get_Output(readResistance);
        ch->get_Enabled(readEnable);
        ch->get_SwitchMode(readMode);
        std::printf("  %-7s %12.2f %12.2f   %-6s %-6s   %-4d %d\n", names[i].c_str(),
                    resistance, readResistance, enable ? "on" : "off", readEnable ? "on" : "off",
                    static_cast<int>(mode), static_cast<int>(readMode));
    }
}

// The models and serial numbers of the cards, then their channels card by
// card; returns the channel names.
std::vector<std::string> listCards(LibTamber& driver)
{
    // Per card, keyed by card number (chassis * 100 + slot).
    printText("models", [&](std::string& text) { driver.Identity->get_InstrumentModel(text); });
    printText("serials", [&](std::string& text) { driver.Platform->get_SerialNumber(text); });
    std::printf("\n");

    LibTamberChannels* channels = driver.Channels;
    int count = channels->Count;
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i)
        names.push_back(channels->Name[i]);

    std::printf("Channels (%d)\n", count);
    int lastCard = 0;
    for (const std::string& name : names) {
        int card = cardOf(name);
        if (card != lastCard) {
            std::printf("  card %d:", card);
            lastCard = card;
            for (const std::string& other : names)
                if (cardOf(other) == card)
                    std::printf(" %s", other.c_str());
            std::printf("\n");
        }
    }
    return names;
}

// A digitizer stream from every card of the resource that has one: the
// driver base's stream manager reads the cards' streams, a client forms
// records of the first two channels of each card.
// Every packet table of a stream file: "Slot N/stream/table: records".
void summariseStreamFile(const std::string& name)
{
    const hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) {
        std::printf("  no stream file %s\n", name.c_str());
        return;
    }
    std::printf("  stream file %s\n", name.c_str());
    struct Walk
    {
        static herr_t visit(hid_t root, const char* path, const H5O_info_t* info, void*)
        {
            if (info->type != H5O_TYPE_DATASET)
                return 0;
            const hid_t set = H5Dopen2(root, path, H5P_DEFAULT);
            const hid_t space = H5Dget_space(set);
            const hid_t type = H5Dget_type(set);
            hsize_t records = 0;
            H5Sget_simple_extent_dims(space, &records, nullptr);
            std::printf("    /%-28s %5llu records of %zu bytes\n", path,
                        static_cast<unsigned long long>(records), H5Tget_size(type));
            H5Tclose(type);
            H5Sclose(space);
            H5Dclose(set);
            return 0;
        }
    };
    H5Ovisit(file, H5_INDEX_NAME, H5_ITER_INC, &Walk::visit, nullptr);
    H5Fclose(file);
}

// The folder the stream files go to: demo-stream beside the program, so
// that they stay where the build is; emptied first, so that what it holds
// is this run's. "" when it cannot be made.
std::string streamFolder()
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    const fs::path folder =
        (error ? fs::temp_directory_path() / "tamber-demo" : program.parent_path()) / "demo-stream";
    fs::remove_all(folder, error);
    if (!fs::create_directories(folder, error) && !fs::is_directory(folder))
        return "";
    return folder.string();
}

void streamDemo(const std::string& resource, const std::string& options)
{
    std::printf("\nStreaming (%s)\n", resource.c_str());
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    driver->Initialize(resource, false, false, options);
    ImpLumoInherent& base = dynamic_cast<ImpLumoInherent&>(*driver);
    StreamManager& streams = *base.streamManager;
    ClientManager& cards = *base.clientManager;

    std::map<int, std::string> streaming;
    std::map<std::string, int> factors;
    std::vector<int> ids;
    for (const std::string& path : cards.cardPaths()) {
        pilk::Object port;
        try {
            cards.get(path + "common/stream/port", port);
        } catch (const std::exception&) {
            continue;  // no data stream
        }
        const ClientResource& card = cards.resourceFor(path);
        std::printf("  card %d streams at port %d\n", card.id, static_cast<int>(port));
        streaming[card.id] = path;
        factors[path] = 1;
        for (unsigned channel = 0; channel < 2; ++channel)
            ids.push_back(stream_id_t::make(card.chassis, card.slot, channel).as_int());
    }
    if (streaming.empty()) {
        std::printf("  no card with a data stream\n");
        driver->Close();
        return;
    }

    // Every packet also goes to a stream file while the records are read.
    const std::string folder = streamFolder();
    const bool toDisk = !folder.empty();
    const std::string file = folder + "/demo_0.h5";
    if (toDisk) {
        streams.disk_manager.filename(folder + "/demo_%#.h5");
        streams.enable_disk_streaming();
    } else {
        std::printf("  no stream file: no folder for it beside the program\n");
    }

    base.global_stream_enable();
    streams.set_enabled_streamids(ids);
    boost::intrusive_ptr<DigitizerClient> client = streams.get_digitizer_client();
    client->set_packet_filter(ids);
    streams.init_card_engines(cards, streaming, ids, factors);
    if (client->wait_for_records(3, 5000)) {
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        const int read = client->read_records(3, names, samples, seconds, fractions, metadata);
        std::printf("  %d records: %s\n", read, names.c_str());
        const std::size_t packets = seconds.size();
        const std::size_t perPacket = packets == 0 ? 0 : samples.size() / packets;
        for (std::size_t p = 0; p < packets; ++p) {
            std::printf("  packet %zu at %.0f s + %.6f s:", p, seconds[p], fractions[p]);
            for (std::size_t i = 0; i < std::min<std::size_t>(perPacket, 4); ++i)
                std::printf(" %.6f", samples[p * perPacket + i]);
            std::printf("%s\n", perPacket > 4 ? " ..." : "");
        }
        std::printf("  metadata %s\n", metadata.c_str());
    } else {
        std::printf("  no records within 5 s\n");
    }
    streams.stop();
    base.global_stream_disable();
    int code = 0;
    std::string message;
    driver->Utility->ErrorQuery(code, message);
    std::printf("  stopped; error queue: 0x%08X  %s\n", static_cast<unsigned>(code),
                message.c_str());
    driver->Close();
    if (toDisk) {
        summariseStreamFile(file);
        std::printf("  (kept for any HDF5 tool; the next run replaces it)\n");
    }
}

int run(const std::string& resource, const std::string& options)
{
    std::printf("  %-10s %s\n", "resource", resource.c_str());
    if (!options.empty())
        std::printf("  %-10s %s\n", "options", options.c_str());

    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    std::string identifier, revision, vendor;
    driver->Identity->get_Identifier(identifier);
    driver->Identity->get_Revision(revision);
    driver->Identity->get_Vendor(vendor);
    std::printf("  %-10s %s %s (%s)\n", "driver", identifier.c_str(), revision.c_str(),
                vendor.c_str());

    driver->Initialize(resource, false, false, options);
    LibTamberChannels* channels = driver->Channels;
    const std::vector<std::string> names = listCards(*driver);
    setAndReadBack(channels, names);

    // Bus connections are switched on pilk cards (HTTP or DDS) alone; a ZKP
    // card's channel reports the property as not supported.
    std::printf("\nA property the card's transport lacks\n");
    const std::string zkpChannel = firstZkpChannel(*driver, names);
    if (zkpChannel.empty()) {
        std::printf("  no ZKP card here: every card has get_BusConnection\n");
    } else {
        std::printf("  %s (a ZKP card) get_BusConnection\n", zkpChannel.c_str());
        try {
            bool connected = false;
            channels->get_Item(zkpChannel)->get_BusConnection(connected);
            std::printf("  -> %s\n", connected ? "connected" : "not connected");
        } catch (const Wardline::LUMOException& e) {
            printFailure(e);
        }
    }
    std::printf("  a channel that does not exist: get_Item(\"CH999\")\n");
    try {
        channels->get_Item("CH999");
    } catch (const Wardline::LUMOException& e) {
        printFailure(e);
    }

    driver->Close();
    std::printf("\nClosed.\n");

    // Some capabilities belong to one transport: board temperature on pilk
    // cards, status flags on ZKP cards. Each chassis on its own shows what
    // it offers; what it lacks is reported as the driver reports it.
    for (const std::string& alone : resourcesOf(resource)) {
        std::printf("\nChassis alone (%s)\n", alone.c_str());
        driver->Initialize(alone, false, false, options);
        printText("firmware", [&](std::string& text) {
            driver->Identity->get_InstrumentFirmwareRevision(text);
        });
        printText("board", [&](std::string& text) {
            const struct {
                const char* unit;
                LUMOTamberTemperatureUnitsEnum units;
            } scales[] = {{"C", LUMOTamberTemperatureUnitsCelsius},
                          {"F", LUMOTamberTemperatureUnitsFahrenheit},
                          {"K", LUMOTamberTemperatureUnitsKelvin}};
            for (const auto& scale : scales) {
                double temperature = 0;
                driver->BoardTemperature->put_Units(scale.units);
                driver->BoardTemperature->get_BoardTemperature(temperature);
                char number[48];
                std::snprintf(number, sizeof number, "%s%.2f %s", text.empty() ? "" : ", ",
                              temperature, scale.unit);
                text += number;
            }
        });
        driver->BoardTemperature->put_Units(LUMOTamberTemperatureUnitsCelsius);
        printText("status", [&](std::string& text) {
            int overTemperature = 0;
            bool failsafe = false;
            driver->get_OverTemperature(overTemperature);
            driver->get_BackplaneFailsafe(failsafe);
            text = "over-temperature " + std::to_string(overTemperature) +
                   ", backplane failsafe " + (failsafe ? "on" : "off");
        });
        printText("odometers", [&](std::string& text) {
            std::vector<int> counts;
            driver->GetOdometers("K2, K1", counts);
            text = "K2, K1 ->";
            for (int count : counts)
                text += " " + std::to_string(count);
        });
        printText("self-test", [&](std::string& text) {
            int result = -1;
            std::string message;
            driver->Utility->SelfTest(result, message);
            text = "result " + std::to_string(result) + ", \"" + message + "\"";
        });
        driver->Close();
    }
    std::printf("\nClosed.\n");

    // The whole rack: its cards with a data stream stream, a ZKP card
    // (which has none) stays as it is.
    try {
        streamDemo(resource, options);
    } catch (const LUMOStreamException& e) {
        std::printf("  -> 0x%08X  %s\n", static_cast<unsigned>(e.code), e.message.c_str());
    }
    return 0;
}

// The driver over DDS: a simulated DDS chassis controller serving host
// 127.0.0.31 with two tamber cards, reached on loopback and on a DDS domain
// no other program of this machine uses.
int runDds()
{
    sim::DomainLease domain;
    sim::DdsControllerProcess controller(domain.id());
    const std::string host = "127.0.0.31";
    controller.addTamberCard(host, "slot1_1", 0, 2);
    controller.addTamberCard(host, "slot1_2", 1, 2);
    const std::string options = "DriverSetup=ddscontrol=true, ddsnetworkinterface=127.0.0.1, "
                                "ddsdomainid=" +
                                std::to_string(domain.id());

    std::printf("\nOver DDS: a simulated DDS chassis controller (pid %d)\n",
                static_cast<int>(controller.pid()));
    std::printf("  %-10s %s\n", "resource", host.c_str());
    std::printf("  %-10s %s\n", "options", options.c_str());
    std::unique_ptr<LibTamber> driver(LibTamber::Create());
    driver->Initialize(host, false, false, options);
    const std::vector<std::string> names = listCards(*driver);
    setAndReadBack(driver->Channels, names);
    printText("firmware",
              [&](std::string& text) { driver->Identity->get_InstrumentFirmwareRevision(text); });
    driver->Close();
    std::printf("\nClosed.\n");

    // Chassis data: samples the controller publishes for a chassis, read by
    // a data client of the host's own participant.
    const std::string chassis = "127.0.0.52";
    std::printf("\nChassis data over DDS (chassis %s)\n", chassis.c_str());
    DDSClient participant(domain.id(), "127.0.0.1");
    std::unique_ptr<DDSDataTopic> topic(new DDSDataTopic(participant));
    topic->add_chassis_topic(chassis);
    boost::intrusive_ptr<DDSDataClient> data(new DDSDataClient(std::move(topic)));
    controller.publishChassisData({chassis}, 100, 3);
    if (data->wait_for_records(3, 10000)) {
        std::string names, metadata;
        std::vector<double> samples, seconds, fractions;
        const int read = data->read_records(3, names, samples, seconds, fractions, metadata);
        std::printf("  %d records, %zu samples, at %.0f s, %.0f s, %.0f s\n", read,
                    samples.size(), seconds.front(), seconds[seconds.size() / 3],
                    seconds[2 * seconds.size() / 3]);
        std::printf("  streams %s\n", names.substr(0, names.size() / 3).c_str());
    } else {
        std::printf("  no chassis data within 10 s\n");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        if (argc > 1)
            return run(argv[1], argc > 2 ? argv[2] : "");
        sim::ChassisSetLayout layout;
        layout.httpCards = 2;
        layout.foreignCards = 1;
        layout.zkpSlots = {5};
        layout.channelsPerCard = 2;
        layout.streamingCards = 1;
        layout.stream.channels = {0, 1};
        layout.stream.samples_per_packet = 16;
        sim::ChassisSet chassis(layout);
        std::printf("libTamber demo: simulated chassis on loopback\n\n");
        const int result = run(chassis.resource(), "");
        return result != 0 ? result : runDds();
    } catch (const Wardline::LUMOException& e) {
        std::fprintf(stderr, "driver error 0x%08X: %s\n", static_cast<unsigned>(e.code),
                     e.message.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    return 1;
}
