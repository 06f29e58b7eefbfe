#pragma once

// The channel collection and the channels of the driver.
//
// A channel is named "CH" + (100 * card position + channel position + 1);
// its channel number, sent to ZKP cards, is its position within its card.
// Every channel operation is served by the card that holds the channel only:
// a ZKP card gets the channel number, a pilk card the parameter path made of
// its own card path and the channel's full name.

#include "driver/impTamberState.h"
#include "driver/libTamber.h"
#include "values/pilk.h"

#include <string>
#include <vector>

class ImpLumoInherent;

class ImpTamberChannel : public LibTamberChannel
{
public:
    // position: 100 * card position + channel position within the card;
    // card: the position of the card that holds the channel.
    ImpTamberChannel(ImpLumoInherent* owner, int position, int card);
    ~ImpTamberChannel() override;

    int put_Enabled(bool value) override;
    int get_Enabled(bool& value) override;
    int put_Output(double value) override;
    int get_Output(double& value) override;
    int get_OverCurrent(bool& value) override;
    int get_OverVoltage(bool& value) override;
    int put_SwitchMode(LUMOTamberSwitchModeEnum value) override;
    int get_SwitchMode(LUMOTamberSwitchModeEnum& value) override;
    int put_BusConnection(bool value) override;
    int get_BusConnection(bool& value) override;
    int put_SenseConnection(bool value) override;
    int get_SenseConnection(bool& value) override;

    std::string get_Name() const { return name; }

    // The pilk parameter path of this channel's key on a card: the record's
    // path, "/channels/", the name, "/", the key. The record's path already
    // ends in '/', so the path holds "//" after "tamber"; cards take it so.
    std::string parameterPath(const clientData& record, const char* key) const;

    ImpLumoInherent* owner;
    std::string name;
    int channelNumber;

private:
    // The record of the card that holds the channel, as a range of one (or
    // none once the card list is gone) for the card walk.
    struct Holder {
        const clientData* card;
        const clientData* begin() const { return card; }
        const clientData* end() const { return card ? card + 1 : card; }
    };
    Holder holder() const;
    // The call frame of one channel operation, then the walk over the card
    // that holds the channel.
    template <typename Zkp, typename Pilk>
    int onHolder(const char* operation, const char* property, cardOp::Loop loop,
                 cardOp::Serves serves, Zkp&& zkp, Pilk&& pilk);
    // Reads or writes the channel's parameter key on a pilk card.
    pilk::Object readParameter(const clientData& record, const char* key) const;
    void writeParameter(const clientData& record, const char* key,
                        const pilk::Object& value) const;
    // Reads a ZKP-only status flag (its query, call name, report name).
    int readStatusFlag(const zkwire::Operation& query, const char* operation, const char* report,
                       bool& value);
    // Writes or reads a pilk-only boolean connection.
    int putConnection(const char* operation, const char* report, const char* key, bool value);
    int getConnection(const char* operation, const char* report, const char* key, bool& value);

    int card;
};

class ImpTamberChannels : public LibTamberChannels
{
public:
    explicit ImpTamberChannels(ImpLumoInherent* owner);
    ~ImpTamberChannels() override;

    int get_Count(int& count) override;
    LibTamberChannel* get_Item(const std::string& name) override;
    std::string get_Name(int index) override;

    // Creates the channel objects of the current card list: one for a ZKP
    // card, "channels_count" for a pilk card. A failed read raises; the
    // channels made so far stay until Depopulate.
    int Populate();
    // Deletes every channel object.
    int Depopulate();

    ImpLumoInherent* owner;
    std::vector<ImpTamberChannel*> channels;
};
