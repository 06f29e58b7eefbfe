// The controller platform path of a card is found below its host's card
// directory, "<host>/card/": a host whose name itself ends in the word
// "card" keeps its whole name.

#include "base_testDriver.h"

using namespace basetest;

TEST(ControllerPath, AHostNameEndingInCardKeepsItsCardDirectory)
{
    Chassis chassis;
    TestDriver driver;
    ASSERT_EQ(driver.Initialize(chassis.host(), false, false, ""), 0);

    struct Case
    {
        const char* cardPath;
        const char* controllerPath;
    };
    const Case cases[] = {
        {"pxicard/card/slot1_2/", "pxicard/card/slot0_1/platform/"},
        {"card/card/slot1_2/", "card/card/slot0_1/platform/"},
        {"rack7card/card/inst0/", "rack7card/card/inst0/platform/"},
        {"cards.lab/card/slot1_2/", "cards.lab/card/slot0_1/platform/"},
        {"127.0.0.9/card/slot1_2/", "127.0.0.9/card/slot0_1/platform/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(driver.getControllerPath(c.cardPath), c.controllerPath) << c.cardPath;

    // The connected host still finds its own controller in the group.
    EXPECT_EQ(driver.getControllerPath(chassis.cardPath(2)), chassis.controllerPath());
}
