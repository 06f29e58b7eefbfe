// A pilk card that answers a read in full, but with a value of another kind
// than the parameter holds (a number for a text, a text for a number, a list
// for a single value, no value at all): every read fails, and none hands the
// host a value the card never sent.

#include "driverRig.h"

#include "sim/httpCardInfo.h"
#include "sim/httpTamberCard.h"

#include <functional>
#include <memory>
#include <optional>

using namespace drvtest;

namespace {

class PilkReplyShape : public OverEachTransport
{
};
TAMBER_OVER_EACH_TRANSPORT(PilkReplyShape);

struct ShapeCase {
    const char* name;
    std::string path;   // below the card directory
    pilk::Object value; // what the card holds and answers
    int code;           // what the read fails with
    std::function<void(Rig&)> read;
};

pilk::Object listOf(const pilk::Object& value)
{
    pilk::Object list;
    list.length(1);
    list[0u] = value;
    return list;
}

std::vector<ShapeCase> shapeCases()
{
    const auto channel = [](const char* key) { return sim::tamberChannelPath("CH1", key); };
    const auto output = [](Rig& r) { double v = 0; r.channel("CH1")->get_Output(v); };
    const auto enabled = [](Rig& r) { bool v = false; r.channel("CH1")->get_Enabled(v); };
    const auto mode = [](Rig& r) {
        LUMOTamberSwitchModeEnum v{};
        r.channel("CH1")->get_SwitchMode(v);
    };
    const auto temperature = [](Rig& r) {
        double v = 0;
        r.driver->BoardTemperature->get_BoardTemperature(v);
    };
    const auto serial = [](Rig& r) { std::string v; r.driver->Platform->get_SerialNumber(v); };
    const auto odometers = [](Rig& r) { std::vector<int> v; r.driver->GetOdometers("K1", v); };
    return {
        {"Output integer", channel("resistance"), pilk::Object(3), kInternalError, output},
        {"Output text", channel("resistance"), pilk::Object("3.5"), kInternalError, output},
        {"Output list", channel("resistance"), listOf(pilk::Object(3.5)), kInternalError, output},
        {"Output undefined", channel("resistance"), pilk::Object(), kInternalError, output},
        {"Enabled list", channel("enabled"), listOf(pilk::Object(true)), kInternalError, enabled},
        {"SwitchMode real", channel("switch_mode"), pilk::Object(2.0), kInternalError, mode},
        {"SwitchMode boolean", channel("switch_mode"), pilk::Object(true), kInternalError, mode},
        {"SenseConnection text", channel("sense_connected"), pilk::Object("true"), kInternalError,
         [](Rig& r) { bool v = false; r.channel("CH1")->get_SenseConnection(v); }},
        {"temperature list", "common/temperature", listOf(pilk::Object(25.0)), kInternalError,
         temperature},
        {"temperature undefined", "common/temperature", pilk::Object(), kInternalError,
         temperature},
        {"serial integer", "common/serial", pilk::Object(7), kInternalError, serial},
        {"serial list", "common/serial", listOf(pilk::Object("SN")), kInternalError, serial},
        {"hardware revision list", "common/hardware_revision", listOf(pilk::Object("A")),
         kInconsistentSlots,
         [](Rig& r) { std::string v; r.driver->Platform->get_InstrumentHardwareRevision(v); }},
        {"model list", "common/model", listOf(pilk::Object("M")), kInconsistentSlots,
         [](Rig& r) { std::string v; r.driver->Identity->get_InstrumentModel(v); }},
        {"firmware integer", "common/version", pilk::Object(1), kInconsistentSlots,
         [](Rig& r) { std::string v; r.driver->Identity->get_InstrumentFirmwareRevision(v); }},
        {"self-test report list", "common/self_test/report", listOf(pilk::Object("ok")),
         kInconsistentSlots, [](Rig& r) { std::string v; r.driver->SelfTest->get_Report(v); }},
        {"dcf integer", "tamber/dcf", pilk::Object(1), kInternalError, odometers},
        {"odometer real", "tamber/odometers/0", pilk::Object(1.0), kInternalError, odometers},
        {"error count real", "common/error_queue/count", pilk::Object(1.0), kInternalError,
         [](Rig& r) { int c = 0; std::string m; r.driver->Utility->ErrorQuery(c, m); }},
    };
}

// One pilk card, slot1_2 (id 102), with two channels and its info keys.
std::unique_ptr<Rig> oneCard(Transport transport)
{
    auto rig = std::make_unique<Rig>(std::vector<HttpCard>{{"slot1_2", 2}}, std::vector<int>{},
                                     transport);
    sim::addPilkCardInfo(rig->params(), rig->httpDir(0), sim::PilkCardInfo());
    return rig;
}

TEST_P(PilkReplyShape, AValueOfAnotherKindFailsTheRead)
{
    for (const ShapeCase& row : shapeCases()) {
        SCOPED_TRACE(row.name);
        if (GetParam() == Transport::Dds && row.value.type() == pilk::undefinedType)
            continue; // an undefined value travels over DDS as an empty text
        std::unique_ptr<Rig> rig = oneCard(GetParam());
        rig->params().setParam(rig->httpDir(0), row.path, row.value);
        rig->initialize();
        const Outcome out = outcomeOf([&] { row.read(*rig); });
        EXPECT_TRUE(out.threw) << "the card's " << row.value << " passed";
        EXPECT_EQ(out.code, row.code) << out.message;
    }
}

// Over HTTP a reply can also bring no value at all (an empty body, with or
// without the pilk media type) or two values where one was asked for.
TEST(PilkReplyBody, AnEmptyOrDoubledBodyFailsTheRead)
{
    struct Body {
        const char* name;
        std::optional<std::string> contentType;
        bool doubled;
        bool transferFails; // else the empty value fails the conversion
    };
    const std::vector<Body> bodies = {
        {"empty pilk body", std::string("application/pilk"), false, false},
        {"empty body without a type", std::string(), false, false},
        {"two values", std::string("application/pilk"), true, true},
    };
    for (const ShapeCase& row : shapeCases()) {
        for (const Body& body : bodies) {
            SCOPED_TRACE(std::string(row.name) + ", " + body.name);
            std::unique_ptr<Rig> rig = oneCard(Transport::Http);
            pilk::Object held;
            ASSERT_TRUE(rig->params().getParam(rig->httpDir(0), row.path, held));
            sim::HttpFault fault;
            fault.contentType = body.contentType;
            fault.body = body.doubled ? sim::encodePilk(held) + sim::encodePilk(held) : "";
            rig->http().setFault(rig->httpDir(0), row.path, fault);
            rig->initialize();
            const Outcome out = outcomeOf([&] { row.read(*rig); });
            EXPECT_TRUE(out.threw);
            EXPECT_EQ(out.code, body.transferFails ? kNetworkError : row.code) << out.message;
        }
    }
}

} // namespace
