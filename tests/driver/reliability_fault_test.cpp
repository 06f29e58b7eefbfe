// Faults of the peer, one table for both transports, seen through the host's
// interface: a channel read or write on a card whose chassis misbehaves
// ends within its time budget with the right code and message, the call log
// holds the call (and the error line where one is written), and once the
// peer behaves again the very next operation reads what the card holds and
// writes what it is given.

#include "reliability_bench.h"

#include "connections/zkp/wire.h"

#include <gmock/gmock.h>

#include <thread>

using namespace reltest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The two channels of the bench: CH1 on the pilk card, CH101 on the ZKP card.
const char* const kPilkChannel = "CH1";
const char* const kZkpChannel = "CH101";
const char* const kPilkDir = "slot1_1";
constexpr int kZkpSlot = 3;

const std::string kLost = "Network connection was lost.";
const std::string kTimeout = "Network timeout.";
const std::string kRefused = "Remote connection was refused.";
const std::string kNotSupported =
    "Does not support this class-compliant feature: property Output";
const std::string kInstrumentError =
    "Instrument error detected. Use ErrorQuery() to determine the error(s).";

std::string networkError(const std::string& detail)
{
    return "A network error has occurred: " + detail + ".";
}

sim::ZkpFault zkpFault(sim::ZkpFaultKind kind, std::uint32_t opcode, int amount = 0)
{
    sim::ZkpFault f;
    f.kind = kind;
    f.opcode = opcode;
    f.unit = kZkpSlot;
    f.amount = amount;
    return f;
}

void httpFault(Bench& b, sim::HttpFault fault)
{
    b.http().setFault(kPilkDir, sim::tamberChannelPath(kPilkChannel, "resistance"), fault);
}

sim::HttpFault status(int code)
{
    sim::HttpFault f;
    f.status = code;
    return f;
}

sim::HttpFault body(const std::string& contentType, const std::string& bytes)
{
    sim::HttpFault f;
    f.contentType = contentType;
    f.body = bytes;
    return f;
}

enum class Op { Read, Write };

struct FaultCase {
    const char* name;
    bool zkp;                          // the ZKP channel, else the pilk channel
    std::function<void(Bench&)> fault; // what goes wrong before the call
    Op op;
    int code;                          // 0: the call succeeds
    std::string message;
    bool errorLine;                    // the call log holds "Error:  " + message
    long long budgetMs;
    std::function<void(Bench&)> recover = [](Bench& b) {
        b.http().clearFaults();
        b.zkp().clearFaults();
    };
};

// Margin over a time budget for scheduling on a loaded machine.
constexpr long long kMarginMs = 700;
constexpr long long kZkpBudgetMs = kZkpTimeoutMs + kMarginMs;
constexpr long long kFastMs = kMarginMs;
// Whole HTTP transfer limit.
constexpr long long kHttpBudgetMs = 12000 + kMarginMs;

std::vector<FaultCase> faultCases()
{
    using K = sim::ZkpFaultKind;
    auto zkp = [](K kind, std::uint32_t opcode, int amount = 0) {
        return [=](Bench& b) { b.zkp().injectFault(zkpFault(kind, opcode, amount)); };
    };
    return {
        // ---- ZKP cards
        // The first call after the chassis went away finds the connection
        // closed and tries a new one.
        {"zkp chassis gone", true, [](Bench& b) { b.stopZkp(); }, Op::Read,
         code(0xBAAD000FU), kRefused, true, kZkpBudgetMs, [](Bench& b) { b.startZkp(); }},
        {"zkp reply after the time-out", true, zkp(K::Delay, kGetOutput, 3 * kZkpTimeoutMs),
         Op::Read, code(0xBAAD001AU), kTimeout, true, kZkpBudgetMs,
         // The late reply has arrived by now, on whatever connection it went.
         [](Bench&) { std::this_thread::sleep_for(std::chrono::milliseconds(3 * kZkpTimeoutMs)); }},
        {"zkp peer closes mid-reply", true, zkp(K::CloseMidFrame, kGetOutput), Op::Read,
         code(0xBAAD0011U), kLost, true, kZkpBudgetMs},
        // The chassis goes at other points of its reply: before a byte of
        // it, inside the first frame header, after the reply header frame,
        // inside the payload's frame header. Each is a lost connection, not
        // a wait for the time-out.
        {"zkp peer closes before replying", true, zkp(K::CloseMidFrame, kGetOutput, -1), Op::Read,
         code(0xBAAD0011U), kLost, true, kZkpBudgetMs},
        {"zkp peer closes inside the reply's first frame header", true,
         zkp(K::CloseMidFrame, kGetOutput, 2), Op::Read, code(0xBAAD0011U), kLost, true,
         kZkpBudgetMs},
        {"zkp peer closes after the reply header", true, zkp(K::CloseMidFrame, kPutOutput, 12),
         Op::Write, code(0xBAAD0011U), kLost, true, kZkpBudgetMs},
        {"zkp peer closes inside the payload's frame header", true,
         zkp(K::CloseMidFrame, kGetOutput, 14), Op::Read, code(0xBAAD0011U), kLost, true,
         kZkpBudgetMs},
        {"zkp wrong sequence", true, zkp(K::WrongSequence, kPutOutput), Op::Write,
         code(0xBAAD0025U), "Bad operation response message.", true, kZkpBudgetMs},
        // Replies to other operations are passed over; the awaited one never comes.
        {"zkp wrong opcode", true, zkp(K::WrongOpcode, kGetOutput), Op::Read,
         code(0xBAAD001AU), kTimeout, true, kZkpBudgetMs},
        {"zkp truncated body", true, zkp(K::ShortPayload, kGetOutput), Op::Read,
         code(0xBAAD002CU), "Operation arguments do not match expected.", true, kZkpBudgetMs},
        // Extra bytes after the reply's items are dropped with the frame.
        {"zkp over-long body", true, zkp(K::LongPayload, kGetOutput), Op::Read, 0, "", false,
         kZkpBudgetMs},
        {"zkp garbage frame", true, zkp(K::BadMarker, kGetOutput), Op::Read, code(0xBAAD0022U),
         "Failed to decode received network data.", true, kZkpBudgetMs},
        {"zkp frame length out of range", true, zkp(K::LengthBit15, kPutOutput), Op::Write,
         code(0xBAAD0022U), "Failed to decode received network data.", true, kZkpBudgetMs},
        {"zkp chassis restarts between two calls", true,
         [](Bench& b) {
             b.stopZkp();
             b.startZkp();
         },
         Op::Write, 0, "", false, kZkpBudgetMs},

        // ---- pilk cards
        {"pilk chassis gone", false, [](Bench& b) { b.stopHttp(); }, Op::Read,
         code(0x80044001U), networkError("error during transfer (7)"), true, kFastMs,
         [](Bench& b) { b.startHttp(); }},
        // The connection kept from the call before is dead; the call makes a new one.
        {"pilk chassis restarts between two calls", false,
         [](Bench& b) {
             b.stopHttp();
             b.startHttp();
         },
         Op::Write, 0, "", false, kFastMs},
        {"pilk peer closes mid-reply", false,
         [](Bench& b) {
             sim::HttpFault f;
             f.closeMidReply = true;
             httpFault(b, f);
         },
         Op::Read, code(0x80044001U), networkError("error during transfer (18)"), true, kFastMs},
        // The one case that waits out the whole transfer limit.
        {"pilk reply after the time-out", false,
         [](Bench& b) {
             sim::HttpFault f;
             f.delayMs = 13000;
             httpFault(b, f);
         },
         Op::Read, code(0x80044001U), networkError("error during transfer (28)"), true,
         kHttpBudgetMs},
        {"pilk 404", false, [](Bench& b) { httpFault(b, status(404)); }, Op::Write,
         code(0x80047012U), kNotSupported, true, kFastMs},
        {"pilk 405", false, [](Bench& b) { httpFault(b, status(405)); }, Op::Write,
         code(0x80047012U), kNotSupported, true, kFastMs},
        {"pilk 302", false, [](Bench& b) { httpFault(b, status(302)); }, Op::Read,
         code(0x80047001U), kInstrumentError, false, kFastMs},
        {"pilk 500", false, [](Bench& b) { httpFault(b, status(500)); }, Op::Write,
         code(0x80044001U), networkError("error during transfer (500)"), true, kFastMs},
        {"pilk wrong content type", false,
         [](Bench& b) { httpFault(b, body("application/json", "2.5")); }, Op::Read,
         code(0x80044001U), networkError("error during transfer (23)"), true, kFastMs},
        {"pilk garbage body", false,
         [](Bench& b) { httpFault(b, body("application/pilk", std::string(9, '\xEE'))); },
         Op::Read, code(0x80044001U), networkError("error during transfer (23)"), true, kFastMs},
        {"pilk over-long body", false,
         [](Bench& b) {
             httpFault(b, body("application/pilk", sim::encodePilk(pilk::Object(2.5)) + "x"));
         },
         Op::Read, code(0x80044001U), networkError("error during transfer (23)"), true, kFastMs},
        {"pilk truncated body", false,
         [](Bench& b) {
             std::string whole = sim::encodePilk(pilk::Object(2.5));
             httpFault(b, body("application/pilk", whole.substr(0, whole.size() / 2)));
         },
         Op::Read, code(0x80044001U), networkError("error during transfer (23)"), true, kFastMs},
    };
}

class FaultMatrix : public ::testing::TestWithParam<std::size_t>
{
};

// One write and one read after the peer recovered: the read sees a value the
// card took behind the driver's back (not a late reply), the write lands.
void expectRecovered(Bench& b, bool zkp, const std::string& name)
{
    const char* channel = zkp ? kZkpChannel : kPilkChannel;
    const double onCard = 41.5;
    if (zkp)
        b.zkp().updateCard(kZkpSlot, [&](sim::ZkpCardState& s) { s.resistance = onCard; });
    else
        setPilkResistance(b.http(), kPilkDir, kPilkChannel, onCard);
    double read = -1;
    Outcome r = timed([&] { b.channel(channel)->get_Output(read); });
    EXPECT_FALSE(r.threw) << name << ": read after recovery " << std::hex << r.code << " "
                          << r.message;
    EXPECT_EQ(read, onCard) << name;

    Outcome w = timed([&] { b.channel(channel)->put_Output(17.25); });
    EXPECT_FALSE(w.threw) << name << ": write after recovery " << std::hex << w.code << " "
                          << w.message;
    const double held = zkp ? b.zkp().card(kZkpSlot).resistance
                            : pilkResistance(b.http(), kPilkDir, kPilkChannel);
    EXPECT_EQ(held, 17.25) << name;
}

void runCase(const FaultCase& c)
{
    Bench b({{kPilkDir, 1}}, {kZkpSlot});
    ASSERT_NO_THROW(b.initialize());
    const char* channel = c.zkp ? kZkpChannel : kPilkChannel;
    // One good exchange first, so that the fault meets a connection in use.
    ASSERT_EQ(b.channel(channel)->put_Output(3.0), 0);

    c.fault(b);
    const std::string before = b.callLog();
    double value = 7.0;
    Outcome out = timed([&] {
        if (c.op == Op::Read)
            b.channel(channel)->get_Output(value);
        else
            b.channel(channel)->put_Output(9.5);
    });
    const std::string lines = b.callLog().substr(before.size());

    EXPECT_LE(out.ms, c.budgetMs) << c.name;
    if (c.code == 0) {
        EXPECT_FALSE(out.threw) << c.name << ": " << std::hex << out.code << " " << out.message;
    } else {
        EXPECT_TRUE(out.threw) << c.name;
        EXPECT_EQ(out.code, c.code) << c.name << std::hex << ": got 0x" << out.code;
        if (!c.message.empty()) {
            EXPECT_EQ(out.message, c.message) << c.name;
        }
        if (c.op == Op::Read) {
            EXPECT_EQ(value, 7.0) << c.name << ": a failed read keeps the caller's value";
        }
    }
    EXPECT_THAT(lines, HasSubstr(c.op == Op::Read ? "get_Output" : "put_Output")) << c.name;
    if (c.errorLine) {
        EXPECT_THAT(lines, HasSubstr("Error:  " + out.message)) << c.name;
    } else {
        EXPECT_THAT(lines, Not(HasSubstr("Error:  "))) << c.name;
    }

    c.recover(b);
    expectRecovered(b, c.zkp, c.name);
}

} // namespace

TEST_P(FaultMatrix, EndsInBudgetWithItsCodeAndTheNextCallWorks)
{
    const std::vector<FaultCase> cases = faultCases();
    const FaultCase& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    runCase(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultMatrix, ::testing::Range<std::size_t>(0, faultCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = faultCases()[info.param].name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A reply that comes after the time-out belongs to a request that has
// already failed. The next write of the same kind gets its own answer: here
// a failure, which the late success must not cover.
TEST(LateZkpReply, NeverAnswersTheNextRequestOfTheSameKind)
{
    Bench b({{kPilkDir, 1}}, {kZkpSlot});
    ASSERT_NO_THROW(b.initialize());
    LibTamberChannel* ch = b.channel(kZkpChannel);
    ASSERT_EQ(ch->put_Output(3.0), 0);

    b.zkp().injectFault(zkpFault(sim::ZkpFaultKind::Delay, kPutOutput, 2 * kZkpTimeoutMs));
    Outcome late = timed([&] { ch->put_Output(4.0); });
    EXPECT_EQ(late.code, code(0xBAAD001AU));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kZkpTimeoutMs));

    sim::ZkpFault refuse = zkpFault(sim::ZkpFaultKind::Status, kPutOutput);
    refuse.status = code(0x80040123U);
    b.zkp().injectFault(refuse);
    Outcome next = timed([&] { ch->put_Output(5.0); });
    EXPECT_TRUE(next.threw) << "the late success answered the next write";
    EXPECT_EQ(next.code, code(0x80040123U));
    EXPECT_EQ(ch->put_Output(6.0), 0);
    EXPECT_EQ(b.zkp().card(kZkpSlot).resistance, 6.0);
}

// A card's array (a text or the odometer counts) whose count word claims
// more elements than the reply carries has not been answered in full: the
// operation fails as a short reply instead of handing out what came as the
// whole answer. The next call, with the card behaving, gets the whole one.
TEST(ZkpArrayCountPastItsReply, FailsAsAShortReply)
{
    namespace op = zkwire::op;
    struct Row {
        const char* name;
        std::uint32_t opcode;
        int unit; // the chassis controller (0) answers the firmware revision
        std::function<void(LibTamber&)> call;
    };
    const Row rows[] = {
        {"odometer names", op::kOdometerNames, kZkpSlot,
         [](LibTamber& d) {
             std::vector<int> counts;
             d.GetOdometers("K1", counts);
         }},
        {"odometer counts", op::kOdometerCounts, kZkpSlot,
         [](LibTamber& d) {
             std::vector<int> counts;
             d.GetOdometers("K1", counts);
         }},
        {"self-test message", op::kSelfTest, kZkpSlot,
         [](LibTamber& d) {
             int result = 0;
             std::string message;
             d.Utility->SelfTest(result, message);
         }},
        {"firmware revision", op::kFirmwareRevision, 0,
         [](LibTamber& d) {
             std::string text;
             d.Identity->get_InstrumentFirmwareRevision(text);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b({}, {kZkpSlot});
        b.zkp().updateCard(kZkpSlot, [](sim::ZkpCardState& card) {
            card.odometerNames = "K1,K2";
            card.odometerCounts = {10, 20};
        });
        ASSERT_NO_THROW(b.initialize());
        sim::ZkpFault f = zkpFault(sim::ZkpFaultKind::ArrayCountTooLarge, row.opcode, 1000);
        f.unit = row.unit;
        b.zkp().injectFault(f);
        const Outcome out = timed([&] { row.call(*b.driver); });
        EXPECT_TRUE(out.threw) << "a cut array passed as the whole answer";
        EXPECT_EQ(out.code, code(0xBAAD002CU));
        EXPECT_EQ(out.message, "Operation arguments do not match expected.");
        b.zkp().clearFaults();
        EXPECT_NO_THROW(row.call(*b.driver));
    }
}
