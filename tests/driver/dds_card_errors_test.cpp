// Two pilk cards of one chassis under DDS control, both asked in one group
// request, each answering with an error value of its own: the host hears
// of a card's error even when the card before it only warned.

#include "driverRig.h"

#include "sim/httpCardInfo.h"

using namespace drvtest;

namespace {

constexpr int kNewerRevisionWarning = 0x00044001;
constexpr int kRelaysSettling = code(0x80018023U);
constexpr int kOperationInProgress = code(0x80047057U);

class DdsCardErrors : public ::testing::Test
{
protected:
    DdsCardErrors() : rig({{"slot1_1", 1}, {"slot1_2", 1}}, {}, Transport::Dds)
    {
        for (std::size_t i = 0; i < 2; ++i)
            sim::addPilkCardInfo(rig.params(), rig.httpDir(i));
        rig.initialize();
    }

    Rig rig;
};

TEST_F(DdsCardErrors, AnErrorOfALaterCardIsNotHiddenByTheWarningOfAnEarlierOne)
{
    struct Case
    {
        const char* name;
        int first; // the error value of slot1_1's answer; 0: it answers its value
        int second; // the same for slot1_2
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {"warning then error", kNewerRevisionWarning, kRelaysSettling, kRelaysSettling,
         "Other commands not allowed while relays are still settling."},
        {"error then warning", kRelaysSettling, kNewerRevisionWarning, kRelaysSettling,
         "Other commands not allowed while relays are still settling."},
        {"two errors: the first", kOperationInProgress, kRelaysSettling, kOperationInProgress,
         "Operation in progress."},
        {"a warning alone", kNewerRevisionWarning, 0, kNewerRevisionWarning,
         "A newer revision of the status 278529 has been detected - it is advisable to upgrade "
         "this product"},
    };
    // The group write of Reset and the group read of the cards' models.
    struct Operation
    {
        const char* key;
        std::function<void()> call;
    };
    const Operation operations[] = {
        {"common/reset", [this] { rig.driver->Utility->Reset(); }},
        {"common/model",
         [this] {
             std::string models;
             rig.driver->Identity->get_InstrumentModel(models);
         }},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.key) + ": " + c.name);
            rig.pilk().clearFaults();
            if (c.first != 0)
                rig.pilk().setFault(rig.httpDir(0), op.key, c.first);
            if (c.second != 0)
                rig.pilk().setFault(rig.httpDir(1), op.key, c.second);
            const Outcome out = outcomeOf(op.call);
            EXPECT_TRUE(out.threw);
            EXPECT_EQ(out.code, c.expected);
            EXPECT_EQ(out.message, c.message);
        }
    }
    rig.pilk().clearFaults();
    EXPECT_EQ(rig.driver->Utility->Reset(), 0);
}

} // namespace
