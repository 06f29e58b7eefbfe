#include "framework/impInherentUtility.h"

#include "connections/impInherentClient.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"

#include <array>
#include <cstdint>
#include <limits>

namespace {

// The error code of a card's queue entry; false when the entry does not
// carry one as an integer.
bool entryCode(const pilk::Object& entry, int& code)
{
    if (entry.type() != pilk::objectType)
        return false;
    for (const auto& member : entry) {
        if (member.first == "error_code") {
            if (member.second.type() != pilk::integerType)
                return false;
            // Cards state a code as a signed or as an unsigned 32-bit
            // number (0x80047010 either way); anything wider is no code, and
            // cut to its low 32 bits it could read as 0, success.
            const long long whole = static_cast<long long>(member.second);
            if (whole < std::numeric_limits<std::int32_t>::min() ||
                whole > std::numeric_limits<std::uint32_t>::max())
                return false;
            code = static_cast<int>(member.second);
            return true;
        }
    }
    return false;
}

// The first five elements of the entry's "args"; all empty unless "args" is
// an array whose first five elements (as far as present) are texts.
std::array<std::string, 5> entryArguments(const pilk::Object& entry)
{
    std::array<std::string, 5> args;
    auto member = entry.begin();
    for (; member != entry.end(); ++member)
        if (member->first == "args")
            break;
    if (member == entry.end() || member->second.type() != pilk::arrayType)
        return args;
    const pilk::Object& list = member->second;
    unsigned n = list.length() < 5 ? list.length() : 5;
    for (unsigned i = 0; i < n; ++i) {
        if (list.get(i).type() != pilk::stringType)
            return std::array<std::string, 5>();
        args[i] = list.get(i).str();
    }
    return args;
}

} // namespace

ImpLumoInherentCapabilityUtility::ImpLumoInherentCapabilityUtility(ImpLumoInherent* owner_)
    : owner(owner_)
{
}

ImpLumoInherentCapabilityUtility::~ImpLumoInherentCapabilityUtility() = default;

int ImpLumoInherentCapabilityUtility::Disable()
{
    return logOnlyCall(owner, "Disable", [] {});
}

int ImpLumoInherentCapabilityUtility::ErrorQuery(int& code, std::string& message)
{
    // A waiting asynchronous error is the answer here, not a failure: no flush.
    CallFrame frame = CallFrame::method(owner, "ErrorQuery", "ErrorQuery");
    frame.without404Rule();
    // Close reports the errors that wait (0x80044011, "Check your error
    // queue") and the queues survive it: they are handed out then too, or
    // the next Initialize would empty them unread.
    if (owner->errorManager.hasQueued())
        frame.withoutInitializedCheck();
    return frame.runEndingInZero([&] { ErrorQueryInternal(code, message); });
}

int ImpLumoInherentCapabilityUtility::LockObject()
{
    return CallFrame::plain(owner, "LockObject").run([&] {
        owner->errorManager.raise(tamberCodes::kMethodNotSupported, "LockObject");
    });
}

int ImpLumoInherentCapabilityUtility::UnlockObject()
{
    return CallFrame::plain(owner, "UnlockObject").run([&] {
        owner->errorManager.raise(tamberCodes::kMethodNotSupported, "UnlockObject");
    });
}

int ImpLumoInherentCapabilityUtility::Reset()
{
    return CallFrame::plain(owner, "Reset").run([&] {
        resetInternal();
        owner->errorManager.clearErrors();
    });
}

int ImpLumoInherentCapabilityUtility::ResetWithDefaults()
{
    return CallFrame::plain(owner, "ResetWithDefaults").run([&] {
        owner->options.restoreDefaults();
        // A simulating driver stays simulating: the cards it talks to (none)
        // do not change with the options.
        owner->options.simulate = owner->clientManager && owner->clientManager->simulate();
        resetInternal();
        resetIVIInternal();
    });
}

int ImpLumoInherentCapabilityUtility::SelfTest(int& code, std::string& message)
{
    return CallFrame::plain(owner, "SelfTest").run([&] {
        code = 0;
        message = "Self Test Passed.";
    });
}

void ImpLumoInherentCapabilityUtility::resetIVIInternal() {}

void ImpLumoInherentCapabilityUtility::ErrorQueryInternal(int& code, std::string& message)
{
    code = 0;
    message = owner->errorManager.populateErrorString(0);
    owner->errorManager.deQueue(code, message);
    if (code != 0)
        return;

    std::lock_guard<std::mutex> lock(mutex);
    ClientManager* manager = owner->clientManager;
    if (!manager)
        return;
    const std::deque<std::string>& paths = manager->cardPaths();
    if (paths.empty())
        return;
    // A later Initialize may have found fewer cards than the one that left
    // the position: start again at the first card then.
    if (currentInstrument < 0 || static_cast<std::size_t>(currentInstrument) >= paths.size())
        currentInstrument = 0;

    const int start = currentInstrument;
    do {
        const std::string path = paths.at(currentInstrument);
        if (manager->isZkpCard(path)) {
            advanceCurrentInstrument();
            continue;
        }
        pilk::Object count;
        manager->get(path + "common/error_queue/count", count);
        // Read whole: a count of 2^32 cut to an int would read as empty.
        if (static_cast<long long>(count) <= 0) {
            advanceCurrentInstrument();
            continue;
        }
        pilk::Object entry;
        manager->get(path + "common/error_queue/next_entry", entry);
        int entryCodeValue = 0;
        if (!entryCode(entry, entryCodeValue)) {
            code = tamberCodes::kUnexpectedResponse;
            message = owner->errorManager.populateErrorString(tamberCodes::kUnexpectedResponse);
        } else {
            std::array<std::string, 5> a = entryArguments(entry);
            code = entryCodeValue;
            message = owner->errorManager.populateErrorString(code, a[0], a[1], a[2], a[3], a[4]);
        }
        advanceCurrentInstrument();
        return;
    } while (currentInstrument != start);
}

void ImpLumoInherentCapabilityUtility::advanceCurrentInstrument()
{
    int n = owner->clientManager ? static_cast<int>(owner->clientManager->cardPaths().size()) : 0;
    if (n < 2)
        return;
    currentInstrument = (currentInstrument + 1) % n;
}
