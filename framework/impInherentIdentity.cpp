/*
 * Answers identity questions about a driver, partly from values fixed in code and partly by asking
 * its card. Each getter opens a CallFrame, which logs the call and maps escaping exceptions to
 * error codes, and inside it calls a producer or queryInstrument. The three instrument getters
 * keep the frame's initialized check because their answer comes through owner->clientManager. The
 * perCardText helpers serve answers that cover several cards, pairing values with cards by
 * position.
 */
#include "framework/impInherentIdentity.h"

#include "connections/impInherentClient.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"
#include "values/jansson_utils.h"

namespace {

using Iface = lumoInherentCapabilityIdentity;

} // namespace

ImpLumoInherentCapabilityIdentity::ImpLumoInherentCapabilityIdentity(ImpLumoInherent* owner_)
    : owner(owner_)
{
    // These pointers name the interface's methods, but a call through a pointer to a virtual
    // member dispatches on the object, so it still ends in the override below or in a driver's
    // own.
    Description.bind(this, &Iface::get_Description);
    Revision.bind(this, &Iface::get_Revision);
    Vendor.bind(this, &Iface::get_Vendor);
    GroupCapabilities.bind(this, &Iface::get_GroupCapabilities);
    Identifier.bind(this, &Iface::get_Identifier);
    InstrumentFirmwareRevision.bind(this, &Iface::get_InstrumentFirmwareRevision);
    InstrumentManufacturer.bind(this, &Iface::get_InstrumentManufacturer);
    InstrumentModel.bind(this, &Iface::get_InstrumentModel);
    SpecificationMajorVersion.bind(this, &Iface::get_SpecificationMajorVersion);
    SpecificationMinorVersion.bind(this, &Iface::get_SpecificationMinorVersion);
    SupportedInstrumentModels.bind(this, &Iface::get_SupportedInstrumentModels);
}

ImpLumoInherentCapabilityIdentity::~ImpLumoInherentCapabilityIdentity() = default;

int ImpLumoInherentCapabilityIdentity::get_Description(std::string& value)
{
    return CallFrame::plain(owner, "get_Description").withoutInitializedCheck().run([&] {
        // Assigned only once the producer has returned, so a throwing producer leaves the caller's
        // string as it was.
        value = getDescription();
    });
}

int ImpLumoInherentCapabilityIdentity::get_Revision(std::string& value)
{
    return CallFrame::plain(owner, "get_Revision").withoutInitializedCheck().run([&] {
        value = getRevision();
    });
}

int ImpLumoInherentCapabilityIdentity::get_Vendor(std::string& value)
{
    return CallFrame::plain(owner, "get_Vendor").withoutInitializedCheck().run([&] {
        value = getVendor();
    });
}

int ImpLumoInherentCapabilityIdentity::get_GroupCapabilities(std::string& value)
{
    // Keeps the initialized check although the default producer touches no instrument: before
    // Initialize this call raises kNotInitialized, while get_Vendor answers.
    return CallFrame::plain(owner, "get_GroupCapabilities").run([&] {
        value = getGroupCapabilities();
    });
}

int ImpLumoInherentCapabilityIdentity::get_Identifier(std::string& value)
{
    return CallFrame::plain(owner, "get_Identifier").withoutInitializedCheck().run([&] {
        value = getIdentifier();
    });
}

int ImpLumoInherentCapabilityIdentity::get_InstrumentFirmwareRevision(std::string& value)
{
    return CallFrame::plain(owner, "get_InstrumentFirmwareRevision").run([&] {
        // A plain frame has the 404 rule off, so a pilk::BadTransfer escaping from here is raised
        // as kNetworkError even when its only code is 404.
        value = queryInstrument("version");
    });
}

int ImpLumoInherentCapabilityIdentity::get_InstrumentManufacturer(std::string& value)
{
    return CallFrame::plain(owner, "get_InstrumentManufacturer").run([&] {
        value = queryInstrument("vendor");
    });
}

int ImpLumoInherentCapabilityIdentity::get_InstrumentModel(std::string& value)
{
    return CallFrame::plain(owner, "get_InstrumentModel").run([&] {
        value = queryInstrument("model");
    });
}

int ImpLumoInherentCapabilityIdentity::get_SpecificationMajorVersion(int& value)
{
    return CallFrame::plain(owner, "get_SpecificationMajorVersion")
        .withoutInitializedCheck()
        .run([&] { value = getSpecMajorVersion(); });
}

int ImpLumoInherentCapabilityIdentity::get_SpecificationMinorVersion(int& value)
{
    return CallFrame::plain(owner, "get_SpecificationMinorVersion")
        .withoutInitializedCheck()
        .run([&] { value = getSpecMinorVersion(); });
}

int ImpLumoInherentCapabilityIdentity::get_SupportedInstrumentModels(std::string& value)
{
    return CallFrame::plain(owner, "get_SupportedInstrumentModels")
        .withoutInitializedCheck()
        .run([&] { value = getSupportedInstruments(); });
}

std::string ImpLumoInherentCapabilityIdentity::getRevision()
{
    return "1.15.6";
}

std::string ImpLumoInherentCapabilityIdentity::getVendor()
{
    return "QXV Instruments Corporation";
}

std::string ImpLumoInherentCapabilityIdentity::getGroupCapabilities()
{
    return std::string();
}

int ImpLumoInherentCapabilityIdentity::getSpecMajorVersion()
{
    return 0;
}

int ImpLumoInherentCapabilityIdentity::getSpecMinorVersion()
{
    return 0;
}

// With no card, or with two or more, the result is the fixed text and not an error, so callers
// cannot tell it from an answer by the return code. owner->clientManager must be non-null.
std::string ImpLumoInherentCapabilityIdentity::queryInstrument(const std::string& path)
{
    ClientManager* manager = owner->clientManager;
    // Which card an answer came from is not told, so only a driver with a
    // single card can answer.
    if (manager->cardPaths().size() != 1)
        return kCannotQueryText;
    // A group read delivers a list even for one card. Values "a" and "b" would come out as "a, b",
    // and an empty list gives an empty text.
    std::deque<pilk::Object> values;
    manager->get(manager->commonGroup(), path, values);
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += values[i].str();
    }
    return text;
}

namespace perCardText {

std::string memberName(ImpLumoInherent* owner, const std::string& cardPath)
{
    // For chassis 1, slot 4 the id is 104, so the member is named "104".
    return std::to_string(owner->clientManager->resourceFor(cardPath).id);
}

void addGroupValues(ImpLumoInherent* owner, json_t* object, const std::deque<pilk::Object>& values)
{
    // The values carry no card name, so they must be in cardPaths() order, or an answer lands
    // under the wrong card.
    const std::deque<std::string>& paths = owner->clientManager->cardPaths();
    auto inconsistent = [&] {
        owner->errorManager.raise(tamberCodes::kInconsistentSlots);
    };
    std::size_t k = 0;
    for (const pilk::Object& value : values) {
        // Tested before paths[k] is read: with two cards, a third value arrives at k = 2 and
        // raises. Fewer values than cards pass, and the remaining cards get no member.
        if (k >= paths.size())
            inconsistent();
        try {
            if (!jansson::set_or_insert_string(object, memberName(owner, paths[k]), value.str()))
                inconsistent();
        } catch (const InternalException&) {
            // Lets the error raised by inconsistent() inside the try, or any other
            // InternalException, through with its own code; the catch-all below would replace it.
            throw;
        } catch (...) {
            inconsistent();
        }
        ++k;
    }
}

} // namespace perCardText
