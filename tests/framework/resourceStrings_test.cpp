/*
 * Checks the helpers that take resource strings apart: splitting a list, stripping the VISA parts,
 * separating slots from the host, escaping an IPv6 scope and finding the host in a card resource.
 * Each is tested alone with input and result pairs. Several edit their argument in place, so the
 * loops give them a copy and check it afterwards.
 */
#include "framework/resourceStrings.h"

#include <gtest/gtest.h>

namespace {

using Pieces = std::deque<std::string>;

// A '|' takes precedence as separator: "a,b|c" splits only there. Without one, commas split unless
// the string has a slot part, whose commas belong to the slot list. Whitespace is dropped
// everywhere, and even empty input yields one empty piece.
TEST(ResourceStrings, SplitKeepsEmptyPiecesAndSlotCommas)
{
    const std::pair<const char*, Pieces> cases[] = {
        {"192.0.2.10 | 192.0.2.11", {"192.0.2.10", "192.0.2.11"}},
        {"192.0.2.10,192.0.2.11", {"192.0.2.10", "192.0.2.11"}},
        {"192.0.2.10::slot3,4", {"192.0.2.10::slot3,4"}},
        {"192.0.2.10::SLOT3,4", {"192.0.2.10::SLOT3,4"}},
        {"192.0.2.10::slot3,4|192.0.2.11", {"192.0.2.10::slot3,4", "192.0.2.11"}},
        {"a,b|c", {"a,b", "c"}},
        {"192.0.2.10|", {"192.0.2.10", ""}},
        {",,x", {"", "", "x"}},
        {" \t\n", {""}},
        {"", {""}},
        {" TCPIP0::192.0.2.10 ::INSTR ", {"TCPIP0::192.0.2.10::INSTR"}},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(splitResourceStrings(input), expected) << input;
}

// A device name is dropped when its number is zero, even written as inst+0. Others stay with their
// digits untouched, so inst007 is not shortened to inst7.
TEST(ResourceStrings, CleanRemovesVisaPrefixSuffixAndDeviceNameZero)
{
    const std::pair<const char*, const char*> cases[] = {
        {"TCPIP0::192.0.2.10::INSTR", "192.0.2.10"},
        {"TCPIP::192.0.2.10::inst0::INSTR", "192.0.2.10"},
        {"TCPIP::192.0.2.10::INST3::INSTR", "192.0.2.10::inst3"},
        {"TCPIP::192.0.2.10::inst+0", "192.0.2.10"},
        {"192.0.2.10::inst007", "192.0.2.10::inst007"},
        {"TCPIP0::[2001:db8::5]::INSTR", "[2001:db8::5]"},
        {"192.0.2.10::SLOT3", "192.0.2.10::slot3"},
        {"192.0.2.10", "192.0.2.10"},
        {"192.0.2.10::INSTR::slot3", "192.0.2.10::slot3"},
        {"mytcpiphost", "mytcpiphost"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        std::string resource = input;
        cleanVisaResource(resource);
        EXPECT_EQ(resource, expected) << input;
    }

    // No number, no digits and a number too large are all refused. The string must be unchanged
    // after the throw, so a caller can still report it.
    for (const char* bad : {"192.0.2.10::instx", "192.0.2.10::inst", "192.0.2.10::inst99999999999"}) {
        std::string resource = bad;
        try {
            cleanVisaResource(resource);
            ADD_FAILURE() << bad;
        } catch (const ResourceStringError& e) {
            EXPECT_STREQ(e.what(), "Invalid resource string (LAN device name)");
            EXPECT_EQ(resource, bad);
        }
    }
}

TEST(ResourceStrings, SlotsHostsAndScopeIds)
{
    struct Extract
    {
        const char* input;
        const char* slots;
        const char* host;
    };
    // Only the last "::" part is taken, and the rest stays in the argument. An inst part returns
    // just its number, while a slot part keeps its word, which is how isNewStyleSlot() tells them
    // apart.
    const Extract extracts[] = {
        {"192.0.2.10::inst3", "3", "192.0.2.10"},
        {"192.0.2.10::inst007", "007", "192.0.2.10"},
        {"192.0.2.10::slot3", "slot3", "192.0.2.10"},
        {"192.0.2.10::slot3::slot4,5", "slot4,5", "192.0.2.10::slot3"},
        {"192.0.2.10::slot3::inst4", "4", "192.0.2.10::slot3"},
        {"192.0.2.10", "", "192.0.2.10"},
        {"", "", ""},
    };
    for (const Extract& e : extracts) {
        std::string resource = e.input;
        EXPECT_EQ(extractResourceSlots(resource), e.slots) << e.input;
        EXPECT_EQ(resource, e.host) << e.input;
    }

    EXPECT_TRUE(isNewStyleSlot("slot3"));
    EXPECT_TRUE(isNewStyleSlot("SLOT"));
    EXPECT_FALSE(isNewStyleSlot("3"));
    EXPECT_FALSE(isNewStyleSlot("slo"));
    EXPECT_FALSE(isNewStyleSlot(""));

    // Escaping is not idempotent: a second pass turns %25 into %2525, so it must be applied once
    // per host.
    const std::pair<const char*, const char*> scopes[] = {
        {"fe80::1%eth0", "fe80::1%25eth0"},
        {"fe80::1%25eth0", "fe80::1%2525eth0"},
        {"192.0.2.10", "192.0.2.10"},
    };
    for (const auto& [input, expected] : scopes) {
        std::string host = input;
        escapeIPv6ScopeID(host);
        EXPECT_EQ(host, expected);
    }

    // The text is cut at the first '/', then at the last colon outside brackets. An IPv6 address
    // therefore needs its brackets to stay whole: 2001:db8::5 without them becomes 2001:db8:.
    const std::pair<const char*, const char*> hosts[] = {
        {"192.0.2.10/card/slot3/", "192.0.2.10"},
        {"192.0.2.10:8080/card/slot3/", "192.0.2.10"},
        {"[2001:db8::5]:8080/card/slot3/", "[2001:db8::5]"},
        {"[fe80::1%25eth0]/card/", "[fe80::1%25eth0]"},
        {"2001:db8::5/card/", "2001:db8:"},
        {"host", "host"},
        {"", ""},
    };
    for (const auto& [input, expected] : hosts)
        EXPECT_EQ(getHostFromCardResource(input), expected) << input;
}

} // namespace
