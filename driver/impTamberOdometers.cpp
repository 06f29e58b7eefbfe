// The card operations of the driver object itself: relay odometers and the
// status flags of the ZKP cards.

#include "driver/impTamber.h"

#include "connections/impInherentClient.h"
#include "driver/impTamberInherentIdentity.h"
#include "driver/impTamberState.h"
#include "framework/errorCodes.h"
#include "framework/interfaceWrapper.h"
#include "values/jansson_utils.h"

#include <cstdint>
#include <limits>
#include <locale>
#include <map>
#include <memory>

namespace {

namespace op = zkwire::op;


using JsonDocument = jansson::Owned;

std::string trim(const std::string& text)
{
    const std::locale locale;
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(text[begin], locale))
        ++begin;
    while (end > begin && std::isspace(text[end - 1], locale))
        --end;
    return text.substr(begin, end - begin);
}

// Relay names separated by ','; every comma separates, so empty names stay
// in the list (and are skipped by the callers).
std::vector<std::string> relayNames(const std::string& text)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        names.push_back(trim(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos)
            return names;
        start = comma + 1;
    }
}

// A ZKP card's odometers: its k-th relay name with its k-th count. A name
// listed twice keeps its first count.
std::map<std::string, int> zkpOdometerTable(const std::string& namesText,
                                            const std::int32_t* counts, int countCount)
{
    std::map<std::string, int> table;
    std::vector<std::string> names = relayNames(namesText);
    for (std::size_t k = 0; k < names.size() && k < static_cast<std::size_t>(countCount); ++k)
        table.emplace(names[k], counts[k]);
    return table;
}

} // namespace

int ImpTamber::GetOdometers(const std::string& relays, std::vector<int>& counts)
{
    return CallFrame::plain(self, "GetOdometers").run([&] {
        const std::vector<std::string> requested = relayNames(relays);
        std::vector<int> result;
        for (const clientData& card : tamberState->cards) {
            int failure = 0;
            if (card.type == clientData::kZkpCard) {
                // A warning on one exchange never hides an error on the
                // other: the card has not answered in full, and the warning
                // alone would pass.
                ZkpReplyArray<char> names;
                ZkpReplyArray<std::int32_t> values;
                cardOp::ZkpExchange namesExchange(clientManager, card.handle);
                namesExchange.send(op::kOdometerNames);
                namesExchange.receive(&names.count, &names.data);
                failure = cardOp::laterFailure(failure, namesExchange.verdict());
                cardOp::ZkpExchange countsExchange(clientManager, card.handle);
                countsExchange.send(op::kOdometerCounts);
                countsExchange.receive(&values.count, &values.data);
                failure = cardOp::laterFailure(failure, countsExchange.verdict());

                std::map<std::string, int> table;
                if (failure >= 0 && names.present() && values.present())
                    table = zkpOdometerTable(names.text(), values.data, values.count);
                if (failure < 0)
                    cardOp::raiseCard(self, failure);
                // A card's warning status does not stand in the way of a
                // complete answer.
                failure = 0;
                std::vector<int> found = result;
                for (const std::string& name : requested) {
                    if (name.empty())
                        continue;
                    auto entry = table.find(name);
                    if (entry == table.end()) {
                        failure = tamberCodes::kUnknownName;
                        break;
                    }
                    found.push_back(entry->second);
                }
                if (failure != 0)
                    cardOp::raiseCard(self, failure);
                result = found;
                counts = result;
                continue;
            }

            pilk::Object dcf;
            clientManager->get(card.path + "dcf", dcf);
            const std::string description = static_cast<std::string>(dcf);
            json_error_t error;
            JsonDocument document(json_loads(description.c_str(), 0, &error));
            std::map<std::string, json_t*> mapping;
            if (document)
                mapping =
                    jansson::get_key_value_map(jansson::get_by_path("Mapping", document.get()));
            for (const std::string& name : requested) {
                if (name.empty())
                    continue;
                auto entry = mapping.find(name);
                if (entry == mapping.end()) {
                    failure = tamberCodes::kUnknownName;
                    continue;
                }
                // The index as the description states it: cut to an int, a
                // wider one would name another relay's odometer.
                const long long index = json_is_integer(entry->second)
                                            ? static_cast<long long>(json_integer_value(entry->second))
                                            : -1;
                pilk::Object count;
                clientManager->get(card.path + "odometers/" + std::to_string(index), count);
                // Read whole: a count past what an int holds, cut to its low
                // 32 bits, would pass for another count.
                const long long whole = static_cast<long long>(count);
                if (whole < std::numeric_limits<int>::min() ||
                    whole > std::numeric_limits<int>::max())
                    self->errorManager.raise(tamberCodes::kInternalError,
                                             "card " + card.path + " reports the count " +
                                                 std::to_string(whole) + " for relay " + name +
                                                 "; a count must fit in an int");
                result.push_back(static_cast<int>(whole));
            }
            counts = result;
            if (failure != 0)
                cardOp::raiseCard(self, failure);
        }
    });
}

int ImpTamber::get_OverTemperature(int& value)
{
    return CallFrame::plain(self, "get_OverTemperature").run([&] {
        value = 0;
        cardOp::walk(
            self, tamberState->cards, cardOp::Loop::FirstFailure, cardOp::Serves::ZkpOnly,
            "OverTemperature",
            [&](const clientData& card) {
                cardOp::ZkpExchange exchange(clientManager, card.handle);
                exchange.send(op::kOverTemperature);
                std::int32_t cardValue = 0;
                exchange.receive(&cardValue);
                // Any card in trouble raises the flag.
                value |= cardValue;
                return exchange.verdict();
            },
            [](const clientData&) {});
    });
}

int ImpTamber::get_BackplaneFailsafe(bool& value)
{
    return CallFrame::plain(self, "get_BackplaneFailsafe").run([&] {
        value = false;
        cardOp::walk(
            self, tamberState->cards, cardOp::Loop::FirstFailure, cardOp::Serves::ZkpOnly,
            "BackplaneFailsafe",
            [&](const clientData& card) {
                cardOp::ZkpExchange exchange(clientManager, card.handle);
                exchange.send(op::kBackplaneFailsafe);
                std::uint8_t flag = 0;
                int received = exchange.receive(&flag);
                if (received >= 0 && flag != 0)
                    value = true;
                return exchange.verdict();
            },
            [](const clientData&) {});
    });
}
