// Relay odometers by name, from ZKP cards (names and counts handed over
// whole) and pilk cards (the "dcf" mapping of names to odometer indexes).

#include "driverRig.h"

#include "connections/zkp/wire.h"
#include "sim/httpCardInfo.h"

#include <gmock/gmock.h>

using namespace drvtest;
using ::testing::ElementsAre;

namespace {

// Checks how GetOdometers turns a comma-separated list of relay names into counts, first against
// ZKP cards and then against a pilk card. setOdometers gives a simulated ZKP card its names and
// counts, and each ZKP test then compares the returned vector or the error with the expected one.
// The pilk tests share a fixture with one card whose two odometers hold 7 and 8; they replace its
// mapping through setDcf and see from the HTTP log which indexes were read. Many tests start the
// vector at 99, a count no card holds, to tell a replaced result from an untouched one.
void setOdometers(sim::ZkpChassis& chassis, int slot, const std::string& names,
                  std::vector<std::int32_t> counts)
{
    chassis.updateCard(slot, [&](sim::ZkpCardState& card) {
        card.odometerNames = names;
        card.odometerCounts = counts;
    });
}

TEST(CapOdometers, ZkpCardsPairTheirNamesWithTheirCounts)
{
    // One ZKP card in slot 3 and no pilk card. The card's names change after initialize(), so the
    // rows pass only if the driver asks the card anew at each call.
    Rig rig({}, {3});
    rig.initialize();
    struct Row
    {
        const char* names;
        std::vector<std::int32_t> counts;
        const char* request;
        std::vector<int> expected;
    };
    // Counts come back in the order of the request, not of the card: "K2, K1" gives 20, 10. Blanks
    // around a name and empty items are dropped, so an empty request is a success with no counts,
    // not a request for all of them.
    const Row rows[] = {
        {"K1,K2,K3", {10, 20, 30}, "K2, K1", {20, 10}},
        {"K1,K2,K3", {10, 20, 30}, "K1,,K3", {10, 30}},
        {"K1,K2,K3", {10, 20, 30}, "", {}},
        {"K1,K2,K3", {10, 20, 30}, " , ,", {}},
        {" K1 , K2", {10, 20}, "K2", {20}},
        // A name listed twice keeps its first count.
        {"K1,K1", {5, 6}, "K1", {5}},
    };
    for (const Row& row : rows) {
        setOdometers(rig.zkp(), 3, row.names, row.counts);
        // The 99 has to vanish even where no counts are expected: a successful call replaces the
        // vector and does not append to it.
        std::vector<int> counts = {99};
        EXPECT_EQ(rig.driver->GetOdometers(row.request, counts), 0) << row.request;
        EXPECT_EQ(counts, row.expected) << row.names << " / " << row.request;
    }
}

TEST(CapOdometers, AnUnknownNameFailsAndLeavesTheResultAlone)
{
    Rig rig({}, {3});
    rig.initialize();
    struct Row
    {
        const char* names;
        std::vector<std::int32_t> counts;
        const char* request;
    };
    // The first row asks for a known name before the unknown one, so counts handed out while the
    // names are looked up would leave 10 in the vector. The last row shows that relay names are
    // matched with regard to case.
    const Row rows[] = {
        {"K1,K2,K3", {10, 20, 30}, "K1,K9"},
        // Names without a count are no names at all.
        {"K1,K2,K3", {10, 20}, "K3"},
        {"K1,K2,K3", {10, 20, 30}, "k1"},
    };
    for (const Row& row : rows) {
        setOdometers(rig.zkp(), 3, row.names, row.counts);
        std::vector<int> counts = {99};
        const Outcome out = outcomeOf([&] { rig.driver->GetOdometers(row.request, counts); });
        EXPECT_EQ(out.code, kUnknownName) << row.request;
        EXPECT_EQ(out.message, "Unknown name in selector.");
        EXPECT_EQ(counts, std::vector<int>{99}) << row.request;
    }
}

TEST(CapOdometers, ResultsFollowTheCardsThenTheRequest)
{
    Rig rig({}, {3, 5});
    // Both cards use the same names, so one name stands for one count per card: "K2,K1" gives 2, 1
    // from slot 3 and then 4, 3 from slot 5.
    setOdometers(rig.zkp(), 3, "K1,K2", {1, 2});
    setOdometers(rig.zkp(), 5, "K1,K2", {3, 4});
    rig.initialize();
    std::vector<int> counts;
    EXPECT_EQ(rig.driver->GetOdometers("K2,K1", counts), 0);
    EXPECT_THAT(counts, ElementsAre(2, 1, 4, 3));
}

TEST(CapOdometers, ACardWarningDoesNotFailACompleteAnswer)
{
    Rig rig({}, {3});
    setOdometers(rig.zkp(), 3, "K1", {10});
    rig.initialize();
    // Only the status of the names reply is changed; the names still arrive, so K1 can be paired
    // with its 10.
    sim::ZkpFault warning;
    warning.opcode = zkwire::op::kOdometerNames;
    warning.status = 0x00010001;
    rig.zkp().injectFault(warning);
    std::vector<int> counts;
    EXPECT_EQ(rig.driver->GetOdometers("K1", counts), 0);
    EXPECT_THAT(counts, ElementsAre(10));

    // The same reply with a status whose top bit is set. That makes it an error, and the call
    // throws the card's own code.
    sim::ZkpFault error = warning;
    error.status = code(0x80028013U);
    rig.zkp().injectFault(error);
    EXPECT_EQ(outcomeOf([&] { rig.driver->GetOdometers("K1", counts); }).code, code(0x80028013U));
}

// The two exchanges of a ZKP card each give a verdict. An error of either
// fails the call, whatever status the other exchange carries: a warning on
// the counts must not hide an error on the names.
TEST(CapOdometers, AnErrorOfEitherExchangeFailsWhateverTheOtherOneSays)
{
    const std::int32_t kWarning = 0x00010001;
    const std::int32_t kError = code(0x80028013U);
    const std::int32_t kOtherError = code(0x80040123U);
    struct Row
    {
        std::int32_t names; // status of the names reply (0: none injected)
        std::int32_t counts;
        int expected;
    };
    // The last row can give kError only if the counts are still asked for after the names reply
    // failed, so a failed first exchange does not end the dealings with the card.
    const Row rows[] = {
        {kError, kWarning, kError},
        {kWarning, kError, kError},
        {kError, 0, kError},
        // Two errors: the later exchange's is raised.
        {kOtherError, kError, kError},
    };
    for (const Row& row : rows) {
        // A new Rig for each row, so that no fault of one row is left to meet the exchanges of the
        // next.
        Rig rig({}, {3});
        setOdometers(rig.zkp(), 3, "K1", {10});
        rig.initialize();
        for (auto [opcode, status] : {std::pair{zkwire::op::kOdometerNames.code, row.names},
                                      std::pair{zkwire::op::kOdometerCounts.code, row.counts}}) {
            if (status == 0)
                continue;
            sim::ZkpFault fault;
            fault.opcode = opcode;
            fault.status = status;
            rig.zkp().injectFault(fault);
        }
        std::vector<int> counts = {99};
        const Outcome out = outcomeOf([&] { rig.driver->GetOdometers("K1", counts); });
        EXPECT_TRUE(out.threw) << std::hex << row.names << " / " << row.counts;
        EXPECT_EQ(out.code, row.expected) << std::hex << row.names << " / " << row.counts;
        EXPECT_THAT(counts, ElementsAre(99)) << std::hex << row.names << " / " << row.counts;
    }
}

class CapPilkOdometers : public ::testing::Test
{
protected:
    CapPilkOdometers() : rig({{"slot1_1", 1}}, {})
    {
        sim::PilkCardInfo info;
        // The position in this list is the odometer's index: K1 is read at index 0 and K2 at index
        // 1.
        info.odometers = {{"K1", 7}, {"K2", 8}};
        sim::addPilkCardInfo(rig.http(), "slot1_1", info);
        rig.initialize();
        rig.http().resetCounters();
    }

    // Gives the index part of each odometer request, in the order sent. The 11 is the length of
    // "/odometers/", so a target ending in "tamber/odometers/1" yields "1".
    std::vector<std::string> odometerReads()
    {
        std::vector<std::string> out;
        for (const sim::HttpRequest& request : rig.http().requests())
            if (request.target.find("/odometers/") != std::string::npos)
                out.push_back(request.target.substr(request.target.find("/odometers/") + 11));
        return out;
    }

    // The cache goes off first, and stays off for the rest of the test, because a mapping the
    // driver had kept from an earlier read could otherwise hide the new text.
    void setDcf(const std::string& text)
    {
        rig.driver->DriverOperation->put_Cache(false);
        rig.http().setParam("slot1_1", "tamber/dcf", pilk::Object(text));
    }

    Rig rig;
};

TEST_F(CapPilkOdometers, TheMappingNamesTheOdometersToRead)
{
    std::vector<int> counts;
    EXPECT_EQ(rig.driver->GetOdometers("K2,K1", counts), 0);
    EXPECT_THAT(counts, ElementsAre(8, 7));
    // One read per requested name, in request order, and no odometer read besides.
    EXPECT_THAT(odometerReads(), ElementsAre("1", "0"));
}

TEST_F(CapPilkOdometers, KnownNamesAreHandedOutBeforeAnUnknownOneFails)
{
    // Unlike ZKP cards, a pilk card leaves a partial result: K1's 7 has replaced the 99 by the
    // time K9 is refused. A caller cannot count on an untouched vector after this error.
    std::vector<int> counts = {99};
    EXPECT_EQ(outcomeOf([&] { rig.driver->GetOdometers("K1,K9", counts); }).code, kUnknownName);
    EXPECT_THAT(counts, ElementsAre(7));
}

TEST_F(CapPilkOdometers, ADescriptionWithoutAMappingKnowsNoRelay)
{
    // Text that is no JSON, an object without "Mapping" and a "Mapping" that is no object all act
    // as a mapping without names. The error is therefore the unknown name, and the vector is
    // already emptied.
    for (const char* dcf : {"not json", R"({"Other": {"K1": 0}})", R"({"Mapping": 3})"}) {
        setDcf(dcf);
        std::vector<int> counts = {99};
        EXPECT_EQ(outcomeOf([&] { rig.driver->GetOdometers("K1", counts); }).code, kUnknownName)
            << dcf;
        EXPECT_TRUE(counts.empty()) << dcf;
    }
}

TEST_F(CapPilkOdometers, AnIndexThatIsNoNumberReadsOdometerMinusOne)
{
    setDcf(R"({"Mapping": {"K1": "zero"}})");
    // Odometer -1 is made to exist so that the read succeeds. The 5 proves which index was used,
    // as odometer 0 would have given 7.
    rig.http().setParam("slot1_1", "tamber/odometers/-1", pilk::Object(5));
    std::vector<int> counts;
    EXPECT_EQ(rig.driver->GetOdometers("K1", counts), 0);
    EXPECT_THAT(counts, ElementsAre(5));
}

// A count is handed out only as the card stated it: one past what an int
// holds is refused rather than cut to its low 32 bits, which would pass for
// another count (2^32 + 5 for 5).
TEST_F(CapPilkOdometers, ACountPastWhatAnIntHoldsIsRefusedNotCut)
{
    const struct {
        long long count;
        bool refused;
    } rows[] = {
        {2147483647LL, false},
        {-2147483648LL, false},
        {2147483648LL, true},
        {4294967301LL, true},
        {-2147483649LL, true},
    };
    rig.driver->DriverOperation->put_Cache(false);
    for (const auto& row : rows) {
        rig.http().setParam("slot1_1", "tamber/odometers/1", pilk::Object(row.count));
        std::vector<int> counts = {99};
        // K1 is asked for first and its 7 is valid, yet a refused count for K2 leaves the 99 in
        // place, where an unknown name would have left the 7.
        const Outcome out = outcomeOf([&] { rig.driver->GetOdometers("K1,K2", counts); });
        if (row.refused) {
            EXPECT_EQ(out.code, kInternalError) << row.count;
            EXPECT_NE(out.message.find(std::to_string(row.count)), std::string::npos)
                << out.message;
            EXPECT_THAT(counts, ElementsAre(99)) << row.count;
        } else {
            EXPECT_FALSE(out.threw) << row.count;
            EXPECT_THAT(counts, ElementsAre(7, static_cast<int>(row.count)));
        }
    }
}

TEST_F(CapPilkOdometers, AMissingOdometerIsANetworkFailure)
{
    // An index wider than an int is asked for as stated, never as its low
    // 32 bits (which would read relay K2's odometer, 1).
    setDcf(R"({"Mapping": {"K1": 4294967297}})");
    std::vector<int> wide = {99};
    EXPECT_EQ(outcomeOf([&] { rig.driver->GetOdometers("K1", wide); }).code, kNetworkError);
    EXPECT_THAT(wide, ElementsAre(99));
    // Looked at before the second mapping is set, because the log keeps growing and would then
    // hold the read of index 9 too.
    EXPECT_THAT(odometerReads(), ElementsAre("4294967297"));

    // K1 is a known name here, but index 9 lies past the card's two odometers. The failure is thus
    // that of the read, not of the name.
    setDcf(R"({"Mapping": {"K1": 9}})");
    std::vector<int> counts = {99};
    EXPECT_EQ(outcomeOf([&] { rig.driver->GetOdometers("K1", counts); }).code, kNetworkError);
    EXPECT_THAT(counts, ElementsAre(99));
}

} // namespace
