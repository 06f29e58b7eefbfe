#pragma once

// The driver's state between Initialize and Close: the card list, one record
// per discovered card, and the shared walk every card operation takes over
// it (the ZKP exchange with its checks, the pilk request on a card
// parameter, the first-failure and last-failure loops).

#include "connections/zkp/op.h"
#include "connections/zkp/wire.h"
#include "framework/errorCodes.h"
#include "framework/state.h"

#include <deque>
#include <string>
#include <utility>

class ImpLumoInherent;
class ClientManager;

// What the driver reports of ZKP cards it does not ask: their manufacturer
// (they have no query for it) and their model, also the first of the
// supported models.
constexpr const char* kZkpCardManufacturer = "QXV Instruments Corporation";
constexpr const char* kZkpCardModel = "zk3850-5310";
// The interface directory of a pilk card of this driver: the first name a
// card's listing is matched against, and the base of its parameters.
constexpr const char* kCardInterface = "tamber";

// One card of the driver.
struct clientData
{
    enum : int { kZkpCard = 1, kPilkCard = 2 };

    std::string path; // card path + "tamber/": the base of the card's parameters
    int index = 0;    // position in the connection manager's card list
    int slot = 0;     // user slot number + 100 * (index + 1)
    int type = 0;     // kZkpCard or kPilkCard
    int handle = 0;   // ZKP card: its node in the ZKP client; pilk card: index

    // The handle is not compared: it only says where the card sits in the
    // client of one session.
    bool operator==(const clientData& other) const
    {
        return type == other.type && path == other.path && index == other.index &&
               slot == other.slot;
    }
    bool operator!=(const clientData& other) const { return !(*this == other); }
};

class ImpTamberState : public State
{
public:
    ImpTamberState();
    ~ImpTamberState() override;

    // The driver's card type number, as ZKP discovery reports it.
    virtual int getPluginType();
    virtual bool ignoreMissingSlotsInSimulationMode();

    // Builds the card list from the connection manager's card paths and
    // opens every ZKP card. The first card that does not open ends it with
    // the public exception of the card's code; the records before it stay
    // until clear().
    void init();
    // Closes the ZKP cards (failures ignored) and empties the list.
    void clear();

    // The decimal digits of the card's slot text read as one number; -1
    // without any.
    int userSlotNumber(std::string cardPath);

    // 0 while the driver is initialized, else kNotInitialized. Through this type
    // the name means this check; the flag itself is State::initialized.
    int initialized() { return State::initialized ? 0 : tamberCodes::kNotInitialized; }

    std::string getInstrumentManufacturer() { return manufacturer; }
    std::string getInstrumentModel() { return model; }
    void debugPrint() {}

    std::deque<clientData> cards;
    ImpLumoInherent* owner = nullptr;
    std::string manufacturer = kZkpCardManufacturer;
    std::string model = kZkpCardModel;
};

// The per-card walk shared by the card operations.
namespace cardOp {

// ZKP replies carry no payload and both calls count 0 items when the client
// runs with operations turned off (simulation). A live card that answers
// without payload has not answered the operation: only then is 0 accepted.
bool zkpOpsOff(zkClient* client);

// Verdict of a send: 0 (none), a negative library code, or 0xBAAD002C when
// the item count is wrong.
int sendVerdict(zkClient* client, int result, int expectedCount);

// Verdict of one card, the first rule that applies: a negative receive
// result; a wrong receive item count (0xBAAD002C); a nonzero card status,
// whatever its sign; the send verdict.
int cardVerdict(zkClient* client, int recvResult, int expectedCount, int status, int sendVerdict);

// Number of items of a ZKP argument format; an array counts two.
int formatItemCount(const char* format);

// Before an operation: a card connection that is closed, or whose peer has
// gone away (a chassis that restarted or was switched off), is connected
// afresh, so the first operation after the chassis is back reaches it.
// 0 when the connection is usable, else the code of the failed connect.
int reviveConnection(zkClient* client, int node);

// After a receive that failed with a code that leaves the connection out of
// step with the card (time-out, lost connection, undecodable frame, wrong
// sequence), the connection is closed: a reply that arrives late can then
// never be read as the answer to a later request, and the next operation
// connects afresh.
void dropConnectionAfter(zkClient* client, int node, int recvResult);

// True when the last receive's payload ended before every item of its format
// was filled: the card has not answered the operation in full.
bool replyCutShort(zkClient* client, int recvResult);

// True when the last receive took a reply whose frames named a unit that no
// node of the connection has: it cannot be told to be the asked card's
// answer, whatever it carries.
bool replyFromUnknownUnit(zkClient* client, int recvResult);

// One ZKP operation with one card: send, then receive the reply whose first
// item is the card's 32-bit status. The receive is made whatever the send
// gave, so the connection stays in step with the card.
class ZkpExchange
{
public:
    ZkpExchange(ClientManager* manager, int node);

    // Sends the operation with its request arguments, in the order of its
    // request format.
    template <typename... Args>
    void send(const zkwire::Operation& operation, Args*... args)
    {
        operation_ = operation;
        unreachable_ = reviveConnection(client_, node_);
        if (unreachable_ != 0)
            return;
        int result = zkOpSend(client_, node_, operation.requestCode(), operation.request, args...);
        send_ = sendVerdict(client_, result, formatItemCount(operation.request));
    }

    // Receives the reply to the last send into the status and the results
    // (the items of the reply format after the status). Returns the raw
    // receive result.
    template <typename... Args>
    int receive(Args*... results)
    {
        status_ = 0;
        if (unreachable_ != 0) {
            // Nothing was sent: there is no reply to wait for.
            recv_ = unreachable_;
            verdict_ = unreachable_;
            return recv_;
        }
        int node = node_;
        recv_ = zkOpRecv(client_, &node, operation_.replyCode(), operation_.reply, &status_,
                         results...);
        verdict_ = cardVerdict(client_, recv_, formatItemCount(operation_.reply), status_, send_);
        // A reply cut short is not the card's whole answer, whatever its
        // status: a warning would otherwise let its cut items pass.
        if (verdict_ >= 0 && replyCutShort(client_, recv_))
            verdict_ = ZK_ERR_ITEM_COUNT;
        if (replyFromUnknownUnit(client_, recv_))
            verdict_ = ZK_ERR_MISMATCH;
        dropConnectionAfter(client_, node_, recv_);
        return recv_;
    }

    // 0 when the card served the operation, else the code to raise.
    int verdict() const { return verdict_; }
    int status() const { return status_; }
    zkClient* client() const { return client_; }

private:
    zkClient* client_;
    int node_;
    int unreachable_ = 0;
    zkwire::Operation operation_{0, "", ""};
    int send_ = 0;
    int recv_ = 0;
    int status_ = 0;
    int verdict_ = 0;
};

enum class Loop {
    FirstFailure, // a failing card is raised at once; later cards are not visited
    LastFailure,  // every card is visited; the last failing card's code is raised
                  // (the last error's, when any card gave an error)
};

enum class Serves { Both, ZkpOnly, PilkOnly };

// The failure a walk keeps after a card's verdict: a later failure takes
// the place of an earlier one, but a warning never takes an error's place.
// A host may let warnings pass, and would then not learn that an earlier
// card failed.
constexpr int laterFailure(int running, int verdict)
{
    return verdict < 0 || (verdict != 0 && running >= 0) ? verdict : running;
}

// Raises a card's verdict with its table text (five empty arguments).
[[noreturn]] void raiseCard(ImpLumoInherent* owner, int code);

// Throws the not-supported report of a property: 0x80047012 with its name.
[[noreturn]] void notSupportedProperty(ImpLumoInherent* owner, const std::string& property);

// Walks the given records in order. zkp(card) runs the ZKP exchange and
// returns the card's verdict; pilk(card) runs the request, whose failures
// leave the walk at once as exceptions. A record of a transport the
// operation does not serve stops it with 0x80047012 and the report name.
// reportName is a std::string or a text; it becomes a std::string only when
// it is reported.
template <typename Records, typename Name, typename Zkp, typename Pilk>
void walk(ImpLumoInherent* owner, const Records& records, Loop loop, Serves serves,
          const Name& reportName, Zkp&& zkp, Pilk&& pilk)
{
    int running = 0;
    for (const clientData& card : records) {
        if (card.type == clientData::kZkpCard) {
            if (serves == Serves::PilkOnly)
                notSupportedProperty(owner, reportName);
            int verdict = zkp(card);
            if (verdict != 0 && loop == Loop::FirstFailure)
                raiseCard(owner, verdict);
            running = laterFailure(running, verdict);
        } else {
            if (serves == Serves::ZkpOnly)
                notSupportedProperty(owner, reportName);
            pilk(card);
        }
    }
    if (running != 0)
        raiseCard(owner, running);
}

} // namespace cardOp
