/*
 * Opens and closes the call log on request and answers the serial number and hardware revision
 * properties for both card families. The two getters read the pilk cards with one group transfer,
 * then deal with the ZKP cards: their serial numbers are queried, while their hardware revision is
 * a fixed text. Both build the full answer in a local and assign it to the caller's value last, so
 * a raised failure leaves that value as it was. The driver must have set the group before the
 * serial numbers are read.
 */
#include "driver/impTamberPlatform.h"

#include "connections/impInherentClient.h"
#include "driver/impTamberInherentIdentity.h"
#include "driver/impTamberState.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"
#include "values/jansson_utils.h"

#include <memory>

namespace {

using Iface = LibTamberPlatform;


using JsonObject = jansson::Owned;

// raise() must not return here: coming back from a [[noreturn]] function is undefined behaviour,
// and the callers rely on it to stop, for instance before indexing past the card paths.
[[noreturn]] void inconsistent(ImpLumoInherent* owner)
{
    owner->errorManager.raise(tamberCodes::kInconsistentSlots);
}

// A card's hardware revision as a member: a text, or an object of texts
// kept as a nested object in the value's (name) order.
void addRevision(ImpLumoInherent* owner, json_t* object, const std::string& name,
                 const pilk::Object& value)
{
    if (value.type() == pilk::stringType) {
        if (!jansson::set_or_insert_string(object, name, value.str()))
            inconsistent(owner);
        return;
    }
    // Only a text or an object can be shown; a number, a list or an empty value ends the whole
    // property with kInconsistentSlots.
    if (value.type() != pilk::objectType)
        inconsistent(owner);
    JsonObject nested(json_object());
    // A part's name is the card's word, set as it is: read as a path, "{0}"
    // would pick the first part already added and overwrite it.
    for (const auto& member : value) {
        if (member.second.type() != pilk::stringType)
            inconsistent(owner);
        const std::string& text = member.second.str();
        // The size is passed along, so a zero byte inside the text does not end it.
        if (!jansson::insertMember(nested.get(), member.first, json_stringn(text.data(), text.size())))
            inconsistent(owner);
    }
    // json_object_set_new takes over the reference even when it fails, so nested has to let go of
    // it here; keeping it would free the object twice.
    if (json_object_set_new(object, name.c_str(), nested.release()) != 0)
        inconsistent(owner);
}

} // namespace

ImpTamberPlatform::ImpTamberPlatform(ImpLumoInherent* owner_) : owner(owner_)
{
    // The member pointers name the interface's virtual getters, so a call through them lands in
    // the overrides of this class.
    SerialNumber.bind(this, &Iface::get_SerialNumber);
    InstrumentHardwareRevision.bind(this, &Iface::get_InstrumentHardwareRevision);
}

ImpTamberPlatform::~ImpTamberPlatform() = default;

int ImpTamberPlatform::CloseLogFile()
{
    // The call line goes into the file about to be closed.
    return CallFrame::plain(owner, "CloseLogFile").run([&] { owner->logger.closeFile(); });
}

int ImpTamberPlatform::OpenLogFile(std::string fileName, std::string accessMode)
{
    // The call line is the first line of the new file, so it is written only
    // once the file is open; a refused call leaves no call line.
    try {
        // No CallFrame runs this operation, so the initialized check, the error report and the
        // final flush() that gives the return code are written out by hand.
        if (!owner->state->initialized)
            owner->errorManager.raise(tamberCodes::kNotInitialized);
        owner->logger.openFile(fileName, accessMode);
    } catch (const InternalException& e) {
        owner->errorManager.logErrorAndThrow(e);
    }
    owner->logger.Parameter("fileName", fileName);
    owner->logger.Parameter("accessMode", accessMode);
    owner->logger.Log("OpenLogFile");
    return owner->errorManager.flush();
}

int ImpTamberPlatform::get_SerialNumber(std::string& value)
{
    return CallFrame::property(owner, "get_SerialNumber", "SerialNumber").run([&] {
        ClientManager* manager = owner->clientManager;
        std::string text;
        if (manager->pilkCardCount() != 0) {
            std::deque<pilk::Object> values;
            manager->get(group, "common/serial", values);
            // Serial numbers are joined by commas, pilk cards first: pilk serials "A1" and "B2"
            // followed by a ZKP serial "77" give "A1,B2,77".
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i > 0)
                    text += ",";
                text += values[i].str();
            }
        }
        if (manager->zkpCardCount() > 0) {
            // The reply carries the serial number first and the model second.
            int failure = queryZkpCardTexts(
                owner, zkwire::op::kModelSerial, true,
                [&](const std::string& path) { return manager->zkpNodeIndex(path); },
                [&](const std::string&, const ZkpReplyArray<char>& serial,
                    const ZkpReplyArray<char>&) {
                    // The comma depends on text already gathered, so without pilk cards the list
                    // does not start with one.
                    if (!text.empty())
                        text += ",";
                    if (serial.present())
                        text += serial.text();
                });
            // By now the query has asked every ZKP card; a failure still discards the gathered
            // text, because value is set only after this check.
            if (failure != 0)
                cardOp::raiseCard(owner, failure);
        }
        value = text;
    });
}

int ImpTamberPlatform::get_InstrumentHardwareRevision(std::string& value)
{
    return CallFrame::property(owner, "get_InstrumentHardwareRevision",
                               "InstrumentHardwareRevision")
        .run([&] {
            if (owner->options.simulate) {
                value = "Not available while simulating";
                return;
            }
            ClientManager* manager = owner->clientManager;
            const std::deque<std::string>& paths = manager->cardPaths();
            JsonObject object(json_object());
            if (manager->pilkCardCount() != 0) {
                std::deque<pilk::Object> values;
                manager->get(manager->commonGroup(), "hardware_revision", values);
                std::size_t k = 0;
                for (const pilk::Object& revision : values) {
                    // Values are paired with cards by position: the k-th value goes to the k-th
                    // card path. That holds only while the group answers in the order of the
                    // leading entries of cardPaths(). A value beyond the last path has no card to
                    // belong to and is refused.
                    if (k >= paths.size())
                        inconsistent(owner);
                    try {
                        addRevision(owner, object.get(), perCardText::memberName(owner, paths[k]),
                                    revision);
                    } catch (const InternalException&) {
                        // An InternalException already carries its own error and passes unchanged;
                        // anything else thrown while naming the card or converting its value
                        // becomes kInconsistentSlots.
                        throw;
                    } catch (...) {
                        inconsistent(owner);
                    }
                    ++k;
                }
            }
            for (const std::string& path : paths)
                if (manager->isZkpCard(path))
                    jansson::set_or_insert_string(
                        object.get(), perCardText::memberName(owner, path),
                        ImpLumoInherentCapabilityIdentity::kCannotQueryText);
            value = jansson::json_to_string(object.get());
        });
}
