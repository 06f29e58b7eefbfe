// A card that answers its hardware revision with an object names the parts
// itself. Those names are the card's words, not paths into the answer being
// built: each one becomes a member of its own, whatever characters it holds.

#include "driverRig.h"

#include "sim/httpCardInfo.h"

using namespace drvtest;

namespace {

TEST(CapHardwareRevisionNames, EveryPartTheCardNamesKeepsItsOwnMember)
{
    // Each case: a part name that reads like a path step, which the card
    // lists after "fpga" and "pcb" (names come in byte order, '{' after the
    // letters), and the answer it must give.
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        // "{n" would pick the n-th member already added and overwrite it.
        {"{0}", R"({"101": {"fpga": "2", "pcb": "C", "{0}": "9"}})"},
        {"{1", R"({"101": {"fpga": "2", "pcb": "C", "{1": "9"}})"},
        {"{0}/x", R"({"101": {"fpga": "2", "pcb": "C", "{0}/x": "9"}})"},
        {"pcb/x", R"({"101": {"fpga": "2", "pcb": "C", "pcb/x": "9"}})"},
        {"[0]", R"({"101": {"[0]": "9", "fpga": "2", "pcb": "C"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig({{"slot1_1", 1}}, {});
        sim::PilkCardInfo info;
        info.hardwareRevision = pilk::Object();
        info.hardwareRevision["fpga"] = pilk::Object("2");
        info.hardwareRevision["pcb"] = pilk::Object("C");
        info.hardwareRevision[c.name] = pilk::Object("9");
        sim::addPilkCardInfo(rig.params(), rig.httpDir(0), info);
        rig.initialize();

        std::string text;
        EXPECT_EQ(rig.driver->Platform->get_InstrumentHardwareRevision(text), 0);
        EXPECT_EQ(text, c.expected);
    }
}

} // namespace
