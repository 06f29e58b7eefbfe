/*
 * Takes resource strings apart by plain text searches that edit the caller's string in place. A
 * list is split first; each piece is then cleaned, its slot part cut off, and the host read from
 * what remains. Cleaning has to come before the slot cut, because the cut searches for lower-case
 * "::inst" and "::slot" and cleaning does the lower-casing.
 */
#include "framework/resourceStrings.h"

#include "framework/textSplit.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr std::size_t npos = std::string::npos;

bool isBlank(char c)
{
    // isspace is undefined for negative values other than EOF, which a plain char above 127 can
    // be, hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}


} // namespace

std::deque<std::string> splitResourceStrings(std::string resources)
{
    std::string text;
    text.reserve(resources.size());
    for (char c : resources)
        if (!isBlank(c))
            text.push_back(c);

    // A '|' takes precedence over commas: "a|b,c" gives "a" and "b,c".
    if (text.find('|') != npos)
        return splitText(text, '|');
    // Commas in "h::slot3,4" belong to the slot list, so that text stays one piece, while "a,b"
    // gives two.
    if (text.find(',') != npos && !boost::algorithm::icontains(text, "::slot"))
        return splitText(text, ',');
    return std::deque<std::string>{text};
}

void cleanVisaResource(std::string& resource)
{
    boost::algorithm::to_lower(resource);

    // The prefix goes with everything up to the first "::"; text that only
    // contains the letters (a host name) and no "::" is left as it is.
    const std::size_t prefix = resource.find("tcpip");
    if (prefix != npos) {
        // The prefix is erased in a copy, so the original survives when no "::" follows.
        // "tcpip0::h::inst3" becomes "0::h::inst3" and then "h::inst3".
        std::string rest = resource;
        rest.erase(prefix, 5);
        const std::size_t separator = rest.find("::");
        if (separator != npos)
            resource = rest.substr(separator + 2);
    }

    // This must precede the search below, which would otherwise find "::inst" inside "::instr" and
    // throw because no number follows.
    boost::algorithm::ierase_last(resource, "::INSTR");

    const std::size_t inst = resource.find("::inst");
    if (inst == npos)
        return;
    // Read as the standard string-to-int conversion does: leading blanks and
    // a sign accepted, the rest after the digits ignored.
    const char* digits = resource.c_str() + inst + 6;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older ERANGE would be mistaken for
    // a failure here.
    errno = 0;
    const long number = std::strtol(digits, &end, 10);
    if (end == digits || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        throw ResourceStringError("Invalid resource string (LAN device name)");
    if (number == 0)
        resource.erase(inst);
}

std::string extractResourceSlots(std::string& resource)
{
    const std::size_t inst = resource.find("::inst");
    if (inst != npos) {
        std::string slots = resource.substr(inst + 6);
        resource.erase(inst);
        return slots;
    }
    // The offset of 2 skips only the colons, so "h::slot3,4" returns "slot3,4" and leaves "h"; the
    // word "slot" is what isNewStyleSlot looks for.
    const std::size_t slot = resource.rfind("::slot");
    if (slot != npos) {
        std::string slots = resource.substr(slot + 2);
        resource.erase(slot);
        return slots;
    }
    return std::string();
}

bool isNewStyleSlot(std::string slots)
{
    return boost::algorithm::istarts_with(slots, "slot");
}

void escapeIPv6ScopeID(std::string& host)
{
    // Apply it once per host: a second pass would turn "%25" into "%2525".
    boost::algorithm::replace_all(host, "%", "%25");
}

std::string getHostFromCardResource(std::string cardResource)
{
    std::string host = cardResource.substr(0, cardResource.find('/'));
    // The bracket is tested before the port colon because an IPv6 host has colons of its own:
    // "[::1]:80" gives "[::1]".
    const std::size_t bracket = host.find(']');
    if (bracket != npos)
        return host.substr(0, bracket + 1);
    const std::size_t colon = host.rfind(':');
    if (colon != npos)
        host.erase(colon);
    return host;
}

bool isPlainCardName(const std::string& name)
{
    // Both dot names pass the character test below, so they need a check of their own.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

std::string invalidSlotText(const std::string& slot)
{
    return "Invalid slot '" + slot + "'";
}
