#pragma once

#include <deque>
#include <exception>
#include <string>
#include <utility>

// Helpers that take the Initialize resource string apart: a list of
// resources separated by '|' (or ',' when no "::slot" part needs the
// commas), each an optional VISA LAN prefix ("TCPIP0::"), a host, an
// optional slot part ("::inst3" or "::slot3,4") and an optional "::INSTR".
// They keep no state and may run on any thread at once.

class ResourceStringError : public std::exception
{
public:
    explicit ResourceStringError(std::string message_) : message(std::move(message_)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

// Splits the list; white space anywhere is dropped and empty pieces kept.
std::deque<std::string> splitResourceStrings(std::string resources);

// Lower-cases one resource and removes the VISA prefix, the "::INSTR"
// suffix and a LAN device name inst0. Throws ResourceStringError when
// "::inst" is not followed by a number that fits in an int.
void cleanVisaResource(std::string& resource);

// Cuts the slot part off ("3" of "::inst3", "slot3" of "::slot3") and
// returns it; empty when there is none.
std::string extractResourceSlots(std::string& resource);

// True when the slot part begins with "slot" in any letter case.
bool isNewStyleSlot(std::string slots);

// Encodes an IPv6 zone id for use in a URL: every '%' becomes "%25".
void escapeIPv6ScopeID(std::string& host);

// The host of "host[:port][/card path]"; a bracketed IPv6 host keeps its
// brackets.
std::string getHostFromCardResource(std::string cardResource);

// A card's directory name as it may stand in a request path: letters,
// digits, '_', '-' and '.', and not "." or "..". Names from resource
// strings and from controllers' listings go into URLs and DDS paths, where
// a '/', '?', '#' or '%' would make them name something else.
bool isPlainCardName(const std::string& name);

// The text of the error (0x80044000) for a slot of a resource string that
// names no card: "Invalid slot '<slot>'".
std::string invalidSlotText(const std::string& slot);
