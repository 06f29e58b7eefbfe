/*
 * Adds a card's slot prefix to channel names, takes it off again, and reads one common value from
 * a group of cards. The prefix is the card's id and a '!', and the id comes from the client
 * manager, so only a connected card can supply it. A group read fetches one value per path into a
 * queue, and the queue is then checked for agreement before its first element is converted. Host
 * extraction and splitting are handed on to the shared text helpers.
 */
#include "framework/impInherent.h"

#include "connections/impInherentClient.h"
#include "framework/interfaceWrapper.h"
#include "framework/resourceStrings.h"
#include "framework/textSplit.h"
#include "values/client.h"

#include <algorithm>

namespace {
const char* const kWhiteSpace = " \t\n\v\f\r";
}

std::string ImpLumoInherent::slotPrefix(int n)
{
    return std::to_string(n) + "!";
}

std::string ImpLumoInherent::fixRepCapName(std::string name)
{
    const std::size_t first = name.find_first_not_of(kWhiteSpace);
    // An empty name, or one of white space alone, ends here as an empty string and never gets a
    // prefix.
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = name.find_last_not_of(kWhiteSpace);
    std::string trimmed = name.substr(first, last - first + 1);
    // A '!' anywhere counts as a prefix already given, so running the result through again changes
    // nothing: with card id 2, "CH1" becomes "2!CH1" and then stays so.
    if (trimmed.find('!') != std::string::npos)
        return trimmed;
    // A bare name is unambiguous only while one card is connected.
    if (clientManager != nullptr && clientManager->cardPaths().size() == 1)
        return slotPrefix(clientManager->resourceFor(clientManager->cardPaths().front()).id) +
               trimmed;
    return trimmed;
}

std::string ImpLumoInherent::stripSlotFromName(std::string name)
{
    // The cut is at the first '!', so "2!CH1" gives "CH1" while "a!b!c" gives "b!c".
    const std::size_t bang = name.find('!');
    return bang == std::string::npos ? name : name.substr(bang + 1);
}

std::deque<std::string> ImpLumoInherent::split(std::string text, char separator)
{
    return splitText(text, separator);
}

std::string ImpLumoInherent::getHostFromResource(std::string resource)
{
    return getHostFromCardResource(resource);
}

std::string ImpLumoInherent::getHostFromClientResource(std::string resource)
{
    const std::size_t at = resource.find(std::string("/") + pilk::kCardDirectory);
    return getHostFromResource(at == std::string::npos ? resource : resource.substr(0, at));
}

template <typename T>
void ImpLumoInherent::checkMatch(std::deque<pilk::Object> values, T& out)
{
    // No card, no common value: refused like cards that disagree, since the
    // callers expect a value whenever the call returns.
    if (values.empty() || std::count(values.begin(), values.end(), values.front()) !=
                              static_cast<std::ptrdiff_t>(values.size()))
        errorManager.raise(tamberCodes::kInconsistentSlots);
    out = static_cast<T>(values.front());
}

template <typename T>
void ImpLumoInherent::getProperty(int group, std::string path, T& out)
{
    std::deque<pilk::Object> values;
    clientManager->get(group, path, values);
    checkMatch<T>(values, out);
}

// The template bodies are visible in this source file alone, so other files can link only against
// the types instantiated here; a further type needs its own pair of lines.
template void ImpLumoInherent::checkMatch<double>(std::deque<pilk::Object>, double&);
template void ImpLumoInherent::getProperty<double>(int, std::string, double&);
