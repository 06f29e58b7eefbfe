/*
 * Writes and reads two card settings, one ZKP request per card. The property operations pick a
 * wire operation and pass it to putSetting or getSetting, which wrap one send and receive in a
 * callback. onEveryCard runs that callback for the cards in list order, inside a call frame. Card
 * list and ZKP client are looked up through the owner at each call.
 */
#include "driver/impTamberTrigger.h"

#include "driver/impTamberState.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"

#include <cstdint>

namespace {

using Iface = LibTamberTrigger;

namespace op = zkwire::op;

} // namespace

ImpTamberTrigger::ImpTamberTrigger(ImpLumoInherent* owner_) : owner(owner_)
{
    BackplaneOutput.bind(this, &Iface::get_BackplaneOutput, &Iface::put_BackplaneOutput);
    OutputSource.bind(this, &Iface::get_OutputSource, &Iface::put_OutputSource);
}

ImpTamberTrigger::~ImpTamberTrigger() = default;

// Cards served before a failure are not rolled back: if the second of three cards fails a put, the
// first keeps the new value and the third is never asked.
template <typename Exchange>
int ImpTamberTrigger::onEveryCard(const char* operation, const char* property,
                                  Exchange&& exchange)
{
    return CallFrame::property(owner, operation, property).run([&] {
        auto* state = static_cast<ImpTamberState*>(owner->state.get());
        cardOp::walk(
            owner, state->cards, cardOp::Loop::FirstFailure, cardOp::Serves::ZkpOnly, property,
            [&](const clientData& card) {
                cardOp::ZkpExchange zkp(owner->clientManager, card.handle);
                exchange(zkp);
                // The verdict is formed in receive(); an exchange that only sent would still
                // report 0 here.
                return zkp.verdict();
            },
            [](const clientData&) {});
    });
}

int ImpTamberTrigger::putSetting(const char* operation, const char* property,
                                 const zkwire::Operation& put, int value)
{
    return onEveryCard(operation, property, [&](cardOp::ZkpExchange& exchange) {
        int sent = value;
        exchange.send(put, &sent);
        // With no result arguments, only the card's status is taken from the reply.
        exchange.receive();
    });
}

template <typename Setting>
int ImpTamberTrigger::getSetting(const char* operation, const char* property,
                                 const zkwire::Operation& get, Setting& value)
{
    return onEveryCard(operation, property, [&](cardOp::ZkpExchange& exchange) {
        exchange.send(get);
        // Stays 0 when the card cannot be reached, since receive() then returns without filling
        // it. With an empty card list, value is left untouched.
        std::int32_t setting = 0;
        exchange.receive(&setting);
        // The last card's setting is the answer; a failing card's reply
        // reaches the host too.
        value = static_cast<Setting>(setting);
    });
}

int ImpTamberTrigger::put_BackplaneOutput(LUMOTamberBackplaneTriggerEnum value)
{
    return putSetting("put_BackplaneOutput", "BackplaneOutput", op::kPutBackplaneOutput,
                      static_cast<int>(value));
}

int ImpTamberTrigger::get_BackplaneOutput(LUMOTamberBackplaneTriggerEnum& value)
{
    return getSetting("get_BackplaneOutput", "BackplaneOutput", op::kGetBackplaneOutput, value);
}

int ImpTamberTrigger::put_OutputSource(LUMOTamberOutputSourceEnum value)
{
    return putSetting("put_OutputSource", "OutputSource", op::kPutOutputSource,
                      static_cast<int>(value));
}

int ImpTamberTrigger::get_OutputSource(LUMOTamberOutputSourceEnum& value)
{
    return getSetting("get_OutputSource", "OutputSource", op::kGetOutputSource, value);
}
