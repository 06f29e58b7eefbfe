// A ZKP card whose odometer names or counts reply ends before its array
// does has not answered in full: GetOdometers fails and the host's vector
// keeps what it held, whether the cut reply's status is 0 or a warning (a
// warning alone lets a whole answer through). A names text cut inside its
// last name would otherwise pair another relay's count with the name left.

#include "driverRig.h"

#include "connections/zkp/wire.h"

#include <gmock/gmock.h>

using namespace drvtest;
using ::testing::ElementsAre;

namespace {

constexpr std::int32_t kWarning = 0x00010001;

TEST(CapOdometersShortReply, AnArrayCutShortFailsWhateverTheStatus)
{
    struct Row
    {
        const char* name;
        std::uint32_t opcode;
        std::int32_t status;
        // Bytes cut from the end of the reply.
        int cut;
        const char* request;
    };
    const Row rows[] = {
        // "K1,K22" loses its last digit and its end: "K1,K2".
        {"names, status 0", zkwire::op::kOdometerNames.code, 0, 2, "K2"},
        {"names, warning", zkwire::op::kOdometerNames.code, kWarning, 2, "K2"},
        // The second count is missing.
        {"counts, status 0", zkwire::op::kOdometerCounts.code, 0, 4, "K1"},
        {"counts, warning", zkwire::op::kOdometerCounts.code, kWarning, 4, "K1"},
    };
    Rig rig({}, {3});
    rig.zkp().updateCard(3, [](sim::ZkpCardState& card) {
        card.odometerNames = "K1,K22";
        card.odometerCounts = {5, 6};
    });
    rig.initialize();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.zkp().injectFault(cutReply(row.opcode, row.cut, row.status));

        std::vector<int> counts = {99};
        const Outcome out = outcomeOf([&] { rig.driver->GetOdometers(row.request, counts); });
        EXPECT_TRUE(out.threw) << "a cut reply passed as the card's whole answer";
        EXPECT_EQ(out.code, static_cast<int>(0xBAAD002CU));
        EXPECT_EQ(out.message, "Operation arguments do not match expected.");
        EXPECT_THAT(counts, ElementsAre(99));
        rig.zkp().clearFaults();
    }

    // Whole replies pair every name with its own count.
    std::vector<int> counts;
    EXPECT_EQ(rig.driver->GetOdometers("K22,K1", counts), 0);
    EXPECT_THAT(counts, ElementsAre(6, 5));
}

} // namespace
