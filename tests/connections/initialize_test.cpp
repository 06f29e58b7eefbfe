// Discovery as the driver base drives it: Initialize on the demo chassis set
// with a minimal driver, the groups it leaves behind, and Close.

#include "connTestUtil.h"

#include "framework/LUMOException.h"
#include "sim/chassisSet.h"

#include <gmock/gmock.h>

using namespace conntest;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

std::vector<std::string> targetsOf(const sim::HttpChassis& chassis)
{
    return targets(chassis);
}

TEST(Initialize, DemoChassisSetGivesCardsAndControllerGroup)
{
    // The set is declared before the driver, so it is destroyed after it and the simulated chassis
    // are still there while the driver goes away.
    sim::ChassisSet set;
    TestDriver driver;
    ASSERT_EQ(driver.Initialize(set.resource(), false, false, ""), 0);

    ClientManager* manager = driver.clientManager;
    ASSERT_NE(manager, nullptr);
    std::vector<std::string> expected = set.cardPaths();
    EXPECT_THAT(manager->cardPaths(), ::testing::ElementsAreArray(expected));
    EXPECT_THAT(manager->getGroup(driver.controllerGroup), ElementsAre(set.platformPath()));
    // The group holds exactly the first two discovered cards with common/ appended, because path
    // groups leave ZKP cards out.
    EXPECT_THAT(manager->getGroup(manager->commonGroup()),
                ElementsAre(expected[0] + "common/", expected[1] + "common/"));
    EXPECT_NE(manager->getZkpClient(), nullptr);
    // Only the HTTP host is asked whether it works under DDS.
    EXPECT_THAT(targetsOf(set.http()), Contains("GET /dds/enabled"));

    ASSERT_EQ(driver.Close(), 0);
    // The manager object outlives Close, so the pointer taken earlier can still show that the ZKP
    // client is gone and the card list is empty.
    EXPECT_EQ(manager->getZkpClient(), nullptr);
    EXPECT_TRUE(manager->cardPaths().empty());
}

TEST(Initialize, DiscoveryErrorsReachTheHost)
{
    sim::ChassisSet set;
    struct Case {
        std::string resource;
        std::string options;
        int code;
        std::string text;
    } cases[] = {
        {set.http().host() + "::slot1_3", "", kNotSupportedModel, "(slot1_3)"},
        {set.zkp()->address() + "::inst6", "", kModuleMissing, "does not exist"},
        {set.http().host() + "::slot1_1", "DriverSetup=slots=3", kInternalError, "Cannot mix"},
        {"[::1]x", "", kInternalError, "hostname unreachable"},
        {set.http().host() + "::instx", "", kUnknownResource, "Unknown resource."},
    };
    for (const auto& c : cases) {
        // Each case gets a new driver, so whatever one failed Initialize leaves behind cannot
        // influence the next.
        TestDriver driver;
        try {
            driver.Initialize(c.resource, false, false, c.options);
            ADD_FAILURE() << "Initialize succeeded for " << c.resource;
        } catch (const Wardline::LUMOException& e) {
            EXPECT_EQ(e.code, c.code) << c.resource << ": " << e.message;
            EXPECT_THAT(e.message, ::testing::HasSubstr(c.text)) << c.resource;
        }
        // Starting from true means that a false below must have been written by get_Initialized.
        bool initialized = true;
        driver.get_Initialized(initialized);
        EXPECT_FALSE(initialized) << c.resource;
        // A failed Initialize can leave a ZKP client, which the manager does not end for its
        // owner. The manager pointer may also still be null at this point.
        if (driver.clientManager)
            driver.clientManager->destroyZkpClient();
    }
}

TEST(Initialize, SimulationWithSlotsTouchesNoChassis)
{
    sim::ChassisSet set;
    TestDriver driver;
    // Hosts become SIM0 and SIM1 in order of appearance. slot1_1 turns into 1 * 100 + 1 = 101,
    // while inst5 names no chassis and stays 5.
    ASSERT_EQ(driver.Initialize(set.http().host() + "::slot1_1|" + set.zkp()->address() + "::inst5",
                                false, false, "Simulate=true"),
              0);
    EXPECT_THAT(driver.clientManager->cardPaths(), ElementsAre("SIM0/101/", "SIM1/5/"));
    EXPECT_EQ(set.http().requestCount(), 0U);
    EXPECT_EQ(set.zkp()->connectionCount(), 0);
    driver.Close();
}

} // namespace
