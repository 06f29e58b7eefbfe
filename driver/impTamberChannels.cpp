/*
 * Carries channel settings and readings to the card that holds the channel, and builds the channel
 * list from the card list. Each accessor hands onHolder two callbacks: one exchanges a request and
 * reply with a ZKP card, the other reads or writes a named parameter on a pilk card. onHolder
 * opens the call frame and walks the one matching record. Channels keep a card position, not a
 * record, and look the record up in the shared driver state at each call. The card list must be
 * filled before Populate runs, and Depopulate must come before a second Populate, which would
 * otherwise append to the old channels.
 */
#include "driver/impTamberChannels.h"

#include "connections/impInherentClient.h"
#include "driver/impTamberState.h"
#include "framework/errorCodes.h"
#include "framework/impInherent.h"
#include "framework/interfaceWrapper.h"
#include "values/pilk.h"

#include <cstdint>
#include <deque>
#include <limits>

namespace {

namespace op = zkwire::op;

// Sets both the spacing of channel names between cards and the largest count a pilk card may
// report. The two must stay equal: with a larger count, the names of one card would run into those
// of the next.
constexpr int kMaxChannelsPerCard = 100;

// The cast is unchecked, so the owner's state must be an ImpTamberState.
ImpTamberState* tamberState(ImpLumoInherent* owner)
{
    return static_cast<ImpTamberState*>(owner->state.get());
}

// Folds only the ASCII letters, independent of the locale; other bytes must match exactly. "ch101"
// equals "CH101", but "CH1" and "CH01" differ already in length.
bool sameNameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// ---- channel ----------------------------------------------------------------

ImpTamberChannel::ImpTamberChannel(ImpLumoInherent* owner_, int position, int card_)
    : owner(owner_), name("CH" + std::to_string(position + 1)),
      channelNumber(position % kMaxChannelsPerCard), card(card_)
{
    // By now position 203 on card 2 has given the name CH204 and the channel number 3: the name
    // counts from 1 over all cards, the number from 0 within the card.
    Enabled.bind(this, &LibTamberChannel::get_Enabled, &LibTamberChannel::put_Enabled);
    Output.bind(this, &LibTamberChannel::get_Output, &LibTamberChannel::put_Output);
    // Bound with a getter alone, as is OverVoltage: both are states the card reports, with no
    // setter to bind.
    OverCurrent.bind(this, &LibTamberChannel::get_OverCurrent);
    OverVoltage.bind(this, &LibTamberChannel::get_OverVoltage);
    SwitchMode.bind(this, &LibTamberChannel::get_SwitchMode, &LibTamberChannel::put_SwitchMode);
    BusConnection.bind(this, &LibTamberChannel::get_BusConnection,
                       &LibTamberChannel::put_BusConnection);
    SenseConnection.bind(this, &LibTamberChannel::get_SenseConnection,
                         &LibTamberChannel::put_SenseConnection);
}

ImpTamberChannel::~ImpTamberChannel() = default;

std::string ImpTamberChannel::parameterPath(const clientData& record, const char* key) const
{
    std::string path;
    // The 24 covers the 11 fixed characters and a key of up to 13. A longer key, such as
    // "sense_connected", still works; the string just grows.
    path.reserve(record.path.size() + name.size() + 24);
    path += record.path;
    path += "/channels/";
    path += name;
    path += '/';
    path += key;
    return path;
}

// The result points into the driver's card list, so it is good only while that record exists.
// Fetch it for each operation and do not store it.
ImpTamberChannel::Holder ImpTamberChannel::holder() const
{
    const std::deque<clientData>& cards = tamberState(owner)->cards;
    // Records are appended in card order, so the card at position k is
    // normally the k-th record; look further only if it is not.
    if (card >= 0 && static_cast<std::size_t>(card) < cards.size() && cards[card].index == card)
        return Holder{&cards[card]};
    for (const clientData& record : cards)
        if (record.index == card)
            return Holder{&record};
    // A null record makes begin and end equal, so the walk gets an empty range and neither
    // callback has a card to work on.
    return Holder{nullptr};
}

template <typename Zkp, typename Pilk>
int ImpTamberChannel::onHolder(const char* operation, const char* property, cardOp::Loop loop,
                               cardOp::Serves serves, Zkp&& zkp, Pilk&& pilk)
{
    // The holder is looked up inside the frame's run, at the time of the call, so a card list
    // rebuilt since the channel was made is the one used. The zkp callback returns a verdict, with
    // 0 for success; the pilk callback returns nothing, so its failures have to leave by a raise.
    return CallFrame::property(owner, operation, property).run([&] {
        cardOp::walk(owner, holder(), loop, serves, property, zkp, pilk);
    });
}

// Returns the answer unconverted; each caller casts it to the type it expects, inside its own call
// frame.
pilk::Object ImpTamberChannel::readParameter(const clientData& record, const char* key) const
{
    pilk::Object answer;
    owner->clientManager->get(parameterPath(record, key), answer);
    return answer;
}

void ImpTamberChannel::writeParameter(const clientData& record, const char* key,
                                      const pilk::Object& value) const
{
    owner->clientManager->put(parameterPath(record, key), value);
}

int ImpTamberChannel::put_Output(double value)
{
    // The value goes out as a resistance on either kind of card, with no scaling or range check on
    // the way.
    return onHolder(
        "put_Output", "Output", cardOp::Loop::LastFailure, cardOp::Serves::Both,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            // send takes addresses, so the arguments sit in locals of fixed width. The accessors
            // below follow the same pattern and the same order: send, receive, then verdict.
            std::int32_t number = channelNumber;
            double resistance = value;
            exchange.send(op::kPutOutput, &number, &resistance);
            // The reply is taken even though it brings nothing for the caller, so that it is in
            // before the verdict is asked for.
            exchange.receive();
            return exchange.verdict();
        },
        [&](const clientData& record) {
            writeParameter(record, "resistance", pilk::Object(value));
        });
}

int ImpTamberChannel::get_Output(double& value)
{
    return onHolder(
        "get_Output", "Output", cardOp::Loop::FirstFailure, cardOp::Serves::Both,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            std::int32_t number = channelNumber;
            exchange.send(op::kGetOutput, &number);
            // The reply's double needs no conversion, so the caller's variable is the target
            // itself. The flag and mode reads go through a local, as their wire type differs from
            // the caller's.
            exchange.receive(&value);
            return exchange.verdict();
        },
        [&](const clientData& record) {
            value = static_cast<double>(readParameter(record, "resistance"));
        });
}

int ImpTamberChannel::put_Enabled(bool value)
{
    return onHolder(
        "put_Enabled", "Enabled", cardOp::Loop::FirstFailure, cardOp::Serves::Both,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            std::int32_t number = channelNumber;
            // True is sent as 0xFF, yet get_Enabled takes any non-zero byte as true, so a card
            // that answers 0x01 also reads as enabled.
            unsigned char enable = value ? 0xFF : 0x00;
            exchange.send(op::kPutEnabled, &number, &enable);
            exchange.receive();
            return exchange.verdict();
        },
        [&](const clientData& record) {
            writeParameter(record, "enabled", pilk::Object(value));
        });
}

int ImpTamberChannel::get_Enabled(bool& value)
{
    return onHolder(
        "get_Enabled", "Enabled", cardOp::Loop::FirstFailure, cardOp::Serves::Both,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            std::int32_t number = channelNumber;
            // A reply without the byte (the reply's second item) leaves the
            // caller's value as it was; that value is never read, as a host
            // may not have set it. A payload that ends early still counts
            // every item, so the count alone does not tell.
            unsigned char enable = 0;
            exchange.send(op::kGetEnabled, &number);
            const int received = exchange.receive(&enable);
            if (received >= 2 && !cardOp::replyCutShort(exchange.client(), received))
                value = enable != 0;
            return exchange.verdict();
        },
        [&](const clientData& record) {
            value = static_cast<bool>(readParameter(record, "enabled"));
        });
}

int ImpTamberChannel::put_SwitchMode(LUMOTamberSwitchModeEnum value)
{
    return onHolder(
        "put_SwitchMode", "SwitchMode", cardOp::Loop::LastFailure, cardOp::Serves::Both,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            std::int32_t number = channelNumber;
            // The enum's number is what the card gets, here and in the pilk branch below, so
            // renumbering the enum would change what is sent.
            std::int32_t mode = static_cast<std::int32_t>(value);
            exchange.send(op::kPutSwitchMode, &number, &mode);
            exchange.receive();
            return exchange.verdict();
        },
        [&](const clientData& record) {
            writeParameter(record, "switch_mode", pilk::Object(static_cast<int>(value)));
        });
}

int ImpTamberChannel::get_SwitchMode(LUMOTamberSwitchModeEnum& value)
{
    return onHolder(
        "get_SwitchMode", "SwitchMode", cardOp::Loop::FirstFailure, cardOp::Serves::Both,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            std::int32_t number = channelNumber;
            // Like the sibling reads, a reply that brings no mode (the
            // reply's second item) leaves the caller's value as it was,
            // unread.
            std::int32_t mode = 0;
            exchange.send(op::kGetSwitchMode, &number);
            const int received = exchange.receive(&mode);
            if (received >= 2 && !cardOp::replyCutShort(exchange.client(), received))
                value = static_cast<LUMOTamberSwitchModeEnum>(mode);
            return exchange.verdict();
        },
        [&](const clientData& record) {
            // Read whole: a mode past what the mode type holds, cut to its
            // low 32 bits, would pass for another mode.
            const long long mode = static_cast<long long>(readParameter(record, "switch_mode"));
            // For example, 4294967297 is 2^32 + 1; its low 32 bits are 1, which would be taken for
            // mode 1. It is raised as an error instead, and the caller's value stays unset.
            if (mode < std::numeric_limits<std::int32_t>::min() ||
                mode > std::numeric_limits<std::int32_t>::max())
                owner->errorManager.raise(tamberCodes::kInternalError,
                                          "card " + record.path + " reports the switch mode " +
                                              std::to_string(mode) + " for " + name +
                                              "; a mode must fit in 32 bits");
            value = static_cast<LUMOTamberSwitchModeEnum>(static_cast<std::int32_t>(mode));
        });
}

int ImpTamberChannel::readStatusFlag(const zkwire::Operation& query, const char* operation,
                                     const char* report, bool& value)
{
    // Over-current and over-voltage differ only in the query and the two names. The empty pilk
    // callback is there because onHolder needs one; ZkpOnly tells the walk that pilk cards are not
    // served.
    return onHolder(
        operation, report, cardOp::Loop::FirstFailure, cardOp::Serves::ZkpOnly,
        [&](const clientData& record) {
            cardOp::ZkpExchange exchange(owner->clientManager, record.handle);
            std::int32_t number = channelNumber;
            unsigned char flag = 0;
            exchange.send(query, &number);
            int received = exchange.receive(&flag);
            // Unlike get_Enabled, this assigns the caller's value whatever came back: a negative
            // result from receive gives false. The value therefore means something only when the
            // call itself succeeds.
            value = received >= 0 && flag != 0;
            return exchange.verdict();
        },
        [](const clientData&) {});
}

int ImpTamberChannel::get_OverCurrent(bool& value)
{
    return readStatusFlag(op::kGetOverCurrent, "get_OverCurrent", "OverCurrent", value);
}

int ImpTamberChannel::get_OverVoltage(bool& value)
{
    return readStatusFlag(op::kGetOverVoltage, "get_OverVoltage", "OverVoltage", value);
}

int ImpTamberChannel::putConnection(const char* operation, const char* report, const char* key,
                                    bool value)
{
    // The mirror case of the status flags: PilkOnly leaves the ZKP callback without work, and its
    // 0 just satisfies the return type.
    return onHolder(
        operation, report, cardOp::Loop::FirstFailure, cardOp::Serves::PilkOnly,
        [](const clientData&) { return 0; },
        [&](const clientData& record) { writeParameter(record, key, pilk::Object(value)); });
}

int ImpTamberChannel::getConnection(const char* operation, const char* report, const char* key,
                                    bool& value)
{
    return onHolder(
        operation, report, cardOp::Loop::FirstFailure, cardOp::Serves::PilkOnly,
        [](const clientData&) { return 0; },
        [&](const clientData& record) {
            value = static_cast<bool>(readParameter(record, key));
        });
}

int ImpTamberChannel::put_BusConnection(bool value)
{
    // The key must match the one in get_BusConnection, or a read would not show what was written.
    // The same holds for the sense connection pair.
    return putConnection("put_BusConnection", "BusConnection", "bus_connected", value);
}

int ImpTamberChannel::get_BusConnection(bool& value)
{
    return getConnection("get_BusConnection", "BusConnection", "bus_connected", value);
}

int ImpTamberChannel::put_SenseConnection(bool value)
{
    return putConnection("put_SenseConnection", "SenseConnection", "sense_connected", value);
}

int ImpTamberChannel::get_SenseConnection(bool& value)
{
    return getConnection("get_SenseConnection", "SenseConnection", "sense_connected", value);
}

// ---- collection -------------------------------------------------------------

ImpTamberChannels::ImpTamberChannels(ImpLumoInherent* owner_) : owner(owner_)
{
    Count.bind(this, &LibTamberChannels::get_Count);
    Item.bind(this, &LibTamberChannels::get_Item);
    Name.bind(this, &LibTamberChannels::get_Name);
}

ImpTamberChannels::~ImpTamberChannels()
{
    Depopulate();
}

// Appends to the list without clearing it first. Failures leave by a raise, so the return value is
// 0 whenever there is one.
int ImpTamberChannels::Populate()
{
    ImpTamberState* state = tamberState(owner);
    for (const clientData& record : state->cards) {
        // The base comes from the card's position, not from the channels made so far. If card 0
        // has 4 channels they are CH1 to CH4, and card 1 still starts at CH101.
        int base = kMaxChannelsPerCard * record.index;
        if (record.type == clientData::kZkpCard) {
            // No count is asked for here: the single channel sits at the base, which makes its
            // channel number 0.
            channels.push_back(new ImpTamberChannel(owner, base, record.index));
            continue;
        }
        pilk::Object answer;
        // The record's path already ends in '/', so the key follows directly.
        owner->clientManager->get(record.path + "channels_count", answer);
        // Read whole: a 64-bit count cut to int could pass the range check.
        const long long count = static_cast<long long>(answer);
        // Channel names leave room for 100 channels per card (card k names
        // CH<100k+1>...); a count outside that is no channel list to build.
        if (count < 0 || count > kMaxChannelsPerCard)
            owner->errorManager.raise(tamberCodes::kInternalError,
                                      "card " + record.path + " reports " +
                                          std::to_string(count) + " channels; a card has 0 to " +
                                          std::to_string(kMaxChannelsPerCard));
        // The count is within 0 to 100 here, so the cast to int loses nothing; a count of 0 adds
        // no channels.
        for (int i = 0; i < static_cast<int>(count); ++i)
            channels.push_back(new ImpTamberChannel(owner, base + i, record.index));
    }
    return 0;
}

// Ends the life of every pointer get_Item has handed out. Clearing the list after the deletes
// makes a repeated call harmless, which matters because the destructor calls this again.
int ImpTamberChannels::Depopulate()
{
    for (ImpTamberChannel* channel : channels)
        delete channel;
    channels.clear();
    return 0;
}

int ImpTamberChannels::get_Count(int& count)
{
    return CallFrame::plain(owner, "get_Count").run([&] {
        count = static_cast<int>(channels.size());
    });
}

// The returned channel still belongs to the collection; the caller must not delete it or use it
// after Depopulate.
LibTamberChannel* ImpTamberChannels::get_Item(const std::string& name)
{
    return CallFrame::plain(owner, "get_Item")
        .parameter("ChannelName", name)
        .runValue([&]() -> LibTamberChannel* {
            for (ImpTamberChannel* channel : channels) {
                if (sameNameIgnoringCase(channel->name, name))
                    return channel;
            }
            // Nothing is returned after this line, so raise must never come back; an unknown name
            // is an error, not a null channel.
            owner->errorManager.raise(tamberCodes::kUnknownName);
        });
}

std::string ImpTamberChannels::get_Name(int index)
{
    return CallFrame::plain(owner, "get_Name").parameter("index", index).runValue([&] {
        // Indexes run from 1 to the channel count, so an empty list refuses them all. Zero must be
        // caught by the first test: it is not above the size, and subtracting 1 below would wrap
        // to a huge subscript.
        if (index < 1 || static_cast<std::size_t>(index) > channels.size()) {
            owner->errorManager.raise(tamberCodes::kInvalidValue, std::to_string(index),
                                      "get_Name", "index");
        }
        // The index is a place in the list, not the number in the name. With 4 channels on card 0,
        // index 5 gives CH101.
        return channels[static_cast<std::size_t>(index) - 1]->name;
    });
}
