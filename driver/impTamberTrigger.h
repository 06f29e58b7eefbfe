#pragma once

// Backplane trigger output and output source of the ZKP cards. Every ZKP
// card gets the same setting; a read gives the last ZKP card's. The driver
// keeps no copy: every read asks the cards.

#include "connections/zkp/wire.h"
#include "driver/libTamber.h"

class ImpLumoInherent;

class ImpTamberTrigger : public LibTamberTrigger
{
public:
    explicit ImpTamberTrigger(ImpLumoInherent* owner);
    ~ImpTamberTrigger() override;

    int put_BackplaneOutput(LUMOTamberBackplaneTriggerEnum value) override;
    int get_BackplaneOutput(LUMOTamberBackplaneTriggerEnum& value) override;
    int put_OutputSource(LUMOTamberOutputSourceEnum value) override;
    int get_OutputSource(LUMOTamberOutputSourceEnum& value) override;

    ImpLumoInherent* owner;

private:
    // The call frame of one operation, then exchange(ZKP exchange) with
    // every card in turn; a pilk card stops it as not supported.
    template <typename Exchange>
    int onEveryCard(const char* operation, const char* property, Exchange&& exchange);
    int putSetting(const char* operation, const char* property, const zkwire::Operation& put,
                   int value);
    template <typename Setting>
    int getSetting(const char* operation, const char* property, const zkwire::Operation& get,
                   Setting& value);
};
