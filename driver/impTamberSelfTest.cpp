/*
 * Starts the pilk cards' self-test with a group write and follows it by reading status, message
 * and report back from the cards. No progress is kept here: each query asks the cards again, so
 * the usual order is Initiate, is_running until it returns false, then GetStatus. The driver must
 * have set the group first, since the transfers and the pairing of results with cards go through
 * it.
 */
#include "driver/impTamberSelfTest.h"

#include "connections/impInherentClient.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"
#include "values/client.h"
#include "values/jansson_utils.h"

#include <memory>

namespace {

using Iface = LibTamberSelfTest;

// combineStatus has the same state written out as 2 at the head of its list; the two must change
// together.
constexpr int kRunning = 2;

using JsonObject = jansson::Owned;

// Without pilk cards there is no self-test group: the operation reports the
// feature as missing.
void requirePilkCards(ImpLumoInherent* owner)
{
    if (owner->clientManager->pilkCardCount() == 0)
        throw pilk::EmptyTransfer("");
}

bool anyEquals(const std::deque<pilk::Object>& values, int wanted)
{
    const pilk::Object target(wanted);
    for (const pilk::Object& value : values)
        if (value == target)
            return true;
    return false;
}

} // namespace

ImpTamberSelfTest::ImpTamberSelfTest(ImpLumoInherent* owner_) : owner(owner_)
{
    Report.bind(this, &Iface::get_Report);
}

ImpTamberSelfTest::~ImpTamberSelfTest() = default;

int ImpTamberSelfTest::combineStatus(const std::deque<pilk::Object>& states)
{
    // The order of the list is the precedence, not the size of the number: states 0, 4, 1 give 1,
    // and 0, 4 give 4.
    for (int code : {2, 1, 4})
        if (anyEquals(states, code))
            return code;
    // Reached only when no card reports 2, 1 or 4. Any other state but 0 gives 3, so 0, 7 gives 3;
    // an empty list falls through to 0.
    const pilk::Object passed(0);
    for (const pilk::Object& state : states)
        if (state != passed)
            return 3;
    return 0;
}

int ImpTamberSelfTest::Initiate()
{
    return CallFrame::method(owner, "Initiate", "Initiate").run([&] {
        requirePilkCards(owner);
        owner->clientManager->put(group, "init", pilk::Object());
    });
}

int ImpTamberSelfTest::GetStatus(int& code, std::string& message)
{
    return CallFrame::method(owner, "GetStatus", "GetStatus").run([&] {
        requirePilkCards(owner);
        std::deque<pilk::Object> states;
        std::deque<pilk::Object> messages;
        // Status and messages are two separate transfers, so a card may move on between them. Call
        // this once is_running() is false to get a code and a text that belong together.
        owner->clientManager->get(group, "status", states);
        owner->clientManager->get(group, "message", messages);
        code = combineStatus(states);
        message = resultText(messages);
    });
}

int ImpTamberSelfTest::get_Report(std::string& value)
{
    return CallFrame::property(owner, "get_Report", "Report").run([&] {
        requirePilkCards(owner);
        std::deque<pilk::Object> reports;
        // Reading in the order of getGroup() matters, because resultText() pairs the i-th value
        // with the i-th path of the same group. A failed read ends the loop and leaves value
        // untouched.
        for (const std::string& path : owner->clientManager->getGroup(group)) {
            pilk::Object report;
            owner->clientManager->get(path + "report", report);
            reports.push_back(report);
        }
        value = resultText(reports);
    });
}

bool ImpTamberSelfTest::is_running()
{
    // Unlike the operations above, having no pilk cards is not an error here: nothing can be
    // running, so a polling loop simply ends.
    if (owner->clientManager->pilkCardCount() == 0)
        return false;
    std::deque<pilk::Object> states;
    try {
        // Handlers are tried in order, so a CheckTransfer is let through before the ones that turn
        // a failure into "not running".
        owner->clientManager->get(group, "status", states);
    } catch (const pilk::CheckTransfer&) {
        throw;
    } catch (const pilk::EmptyTransfer&) {
        return false;
    } catch (const pilk::BadTransfer& e) {
        // A card without the status parameter is not testing.
        if (pilk::reportsNotFound(e))
            return false;
        throw;
    }
    return anyEquals(states, kRunning);
}

std::string ImpTamberSelfTest::resultText(const std::deque<pilk::Object>& values)
{
    ClientManager* manager = owner->clientManager;
    const std::deque<std::string> paths = manager->getGroup(group);
    JsonObject object(json_object());
    auto inconsistent = [&] {
        // The lambda must leave by an exception, or the loop would go on to index past the end of
        // paths.
        owner->errorManager.raise(tamberCodes::kInconsistentSlots);
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        // One value per group path is all a card can give; more cannot be
        // paired with a card.
        if (i >= paths.size())
            inconsistent();
        try {
            std::string card = manager->getCardFromPath(paths[i]);
            // The member name is the card's resource id in decimal, so a card with id 3 appears
            // under "3". Fewer values than paths just leave the later cards out.
            std::string name = std::to_string(manager->resourceFor(card).id);
            if (!jansson::set_or_insert_string(object.get(), name, values[i].str()))
                inconsistent();
        } catch (const InternalException&) {
            throw;
        } catch (...) {
            inconsistent();
        }
    }
    return jansson::json_to_string(object.get());
}
