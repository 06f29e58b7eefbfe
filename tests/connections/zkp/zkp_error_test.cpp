// Message texts of library, framework and card codes.

#include <gtest/gtest.h>

#include <string>

#include "connections/zkp/zkErrorCodesMapping.h"
#include "connections/zkp/zkErrorTables.h"

namespace {

struct TextCase {
    unsigned code;
    const char* text;
};

TEST(ZkpErrorText, KnownCodesGiveTheirStoredTextExactly)
{
    const TextCase cases[] = {
        {0xBAAD001A, "Network timeout."},
        {0x00000000, "Success."},                  // only in the client-visible table
        {0x80047012, "Attribute not supported."},  // first of its two rows
        {0x80044000, "(undefined error)"},         // a code only the driver's own tables know
        {0xFFFFFFFF, "(undefined error)"},         // the terminator is never matched
        {0x8009800C, "Required initate to be enabled. "},
        {0xFFFF4005, "Unknown module type.  Must specify module name when simulating."},
        {0xBAADF00D, "Operation is not supported on this resource."},
        {0x80008003, "Invalid arguments."},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(std::string(zkErrorToString(static_cast<int>(tc.code))), tc.text) << std::hex << tc.code;
    }
}

TEST(ZkpErrorText, ClientVisibleLookups)
{
    EXPECT_EQ(isClientVisibleError(static_cast<int>(0x8004701Du)), 1);
    EXPECT_EQ(isClientVisibleError(static_cast<int>(0xBAAD0002u)), 0);
    EXPECT_EQ(isClientVisibleError(static_cast<int>(0xFFFFFFFFu)), 0);
    EXPECT_STREQ(clientVisibleOnlyErrorToString(static_cast<int>(0xBAAD001Au)), "(undefined error)");
}

TEST(ZkpErrorText, TablesHoldEveryRowAndEndWithTheTerminator)
{
    EXPECT_EQ(errorMessageTable[519].code, -1);
    EXPECT_STREQ(errorMessageTable[519].text, "(undefined error)");
    EXPECT_EQ(clientVisibleErrorMessageTable[81].code, -1);
    // First and last rows of both tables, so a lost or shifted row shows.
    EXPECT_EQ(static_cast<unsigned>(errorMessageTable[0].code), 0xFFFF401Eu);
    EXPECT_STREQ(errorMessageTable[0].text, "IO error: %s.");
    EXPECT_EQ(std::string(errorMessageTable[518].text).empty(), false);
    EXPECT_EQ(clientVisibleErrorMessageTable[0].code, 0);
    for (int i = 0; i < 519; ++i) {
        ASSERT_NE(errorMessageTable[i].text, nullptr) << i;
        ASSERT_NE(errorMessageTable[i].code, -1) << i;
    }
    for (int i = 0; i < 81; ++i) {
        ASSERT_NE(clientVisibleErrorMessageTable[i].code, -1) << i;
    }
}

} // namespace
