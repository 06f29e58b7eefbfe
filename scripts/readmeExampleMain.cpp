// Runs one C++ example of README.md (see readmeExample.h):
//   example <HTTP chassis> <DDS domain> [driver] [streams] [domain]
// `driver` is initialized on the HTTP chassis; `streams` is its stream
// manager with the first card streaming (every stream it sends handled, a
// client reading them all), as the README's streaming example sets it up.
// After the example: with `streams`, records must still arrive; the
// driver's streaming stops, its error queue must hold no error, and it is
// closed. Exits 0 when all holds.

#include "readmeExample.h"

#include <connections/impInherentClient.h>
#include <dds/libDDSException.h>
#include <driver/libTamber.h>
#include <framework/impInherent.h>
#include <streaming/streamManager.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const std::vector<std::string> names(argv + 3, argv + argc);
    const auto given_name = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const bool streaming = given_name("streams");
    const bool driver = streaming || given_name("driver");
    ReadmeGiven given;
    given.domain = std::atoi(argv[2]);
    try {
        boost::intrusive_ptr<DigitizerClient> client;
        if (driver) {
            given.driver.reset(LibTamber::Create());
            given.driver->Initialize(argv[1], false, false);
        }
        ImpLumoInherent* base = dynamic_cast<ImpLumoInherent*>(given.driver.get());
        if (streaming) {
            ClientManager& cards = *base->clientManager;
            StreamManager& streams = *base->streamManager;
            const std::string path = cards.cardPaths().front();
            const ClientResource& card = cards.resourceFor(path);
            std::vector<int> sent;
            for (unsigned channel = 0; channel < 2; ++channel)
                sent.push_back(stream_id_t::make(card.chassis, card.slot, channel).as_int());
            base->global_stream_enable();
            streams.set_enabled_streamids(sent);
            client = streams.get_digitizer_client();
            client->set_packet_filter(sent);
            streams.init_card_engines(cards, {{card.id, path}}, sent, {{path, 1}});
            given.streams = &streams;
        }

        readmeExample(given);

        if (streaming) {
            std::string names_read, metadata;
            std::vector<double> samples, seconds, fractions;
            client->read_records(1u << 20, names_read, samples, seconds, fractions, metadata);
            if (!client->wait_for_records(10, 20000)) {
                std::fprintf(stderr, "no records after the example\n");
                return 1;
            }
        }
        if (driver) {
            base->streamManager->stop();
            if (streaming)
                base->global_stream_disable();
            int code = 0;
            std::string message;
            given.driver->Utility->ErrorQuery(code, message);
            if (code < 0) {
                std::fprintf(stderr, "the driver's error queue holds 0x%08x %s\n",
                             static_cast<unsigned>(code), message.c_str());
                return 1;
            }
            given.driver->Close();
        }
    } catch (const Wardline::LUMOException& e) {
        std::fprintf(stderr, "Wardline::LUMOException 0x%08x %s\n", static_cast<unsigned>(e.code),
                     e.message.c_str());
        return 1;
    } catch (const LUMOStreamException& e) {
        std::fprintf(stderr, "LUMOStreamException 0x%08x %s\n", static_cast<unsigned>(e.code),
                     e.message.c_str());
        return 1;
    } catch (const InternalException& e) {
        std::fprintf(stderr, "InternalException 0x%08x %s\n", static_cast<unsigned>(e.code),
                     e.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        return 1;
    }
    return 0;
}
