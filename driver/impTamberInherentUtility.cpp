#include "driver/impTamberInherentUtility.h"

#include "connections/impInherentClient.h"
#include "driver/impTamber.h"
#include "driver/impTamberInherentIdentity.h"
#include "driver/impTamberSelfTest.h"
#include "driver/impTamberState.h"
#include "framework/LUMOException.h"
#include "framework/errorCodes.h"
#include "framework/interfaceWrapper.h"

#include <thread>

namespace {


// Runs a public operation of the driver inside another one. The inner call
// ends with the error manager's report of errors that worker threads queued;
// that report belongs at the end of the outer operation, once its work is
// done, not in the middle of it.
template <typename Call> void inner(Call&& call)
{
    try {
        call();
    } catch (const Wardline::LUMOException& e) {
        if (e.code != tamberCodes::kThreadErrorsQueued)
            throw;
    }
}

ImpTamber* driverOf(ImpLumoInherent* owner)
{
    return static_cast<ImpTamber*>(owner);
}

ImpTamberState* stateOf(ImpLumoInherent* owner)
{
    return static_cast<ImpTamberState*>(owner->state.get());
}

// Raises the ZKP reply time-out to at least the self-test's need for the
// life of the object, and puts the old one back on every way out.
class SelfTestTimeout
{
public:
    explicit SelfTestTimeout(ClientManager* manager) : manager_(manager)
    {
        saved_ = manager_->getZkpTimeout();
        if (saved_ < ImpTamberUtility::kSelfTestZkpTimeout)
            manager_->setZkpTimeout(ImpTamberUtility::kSelfTestZkpTimeout);
    }
    ~SelfTestTimeout()
    {
        if (restored_)
            return;
        // Leaving on a failure: that failure is the one to report.
        try {
            manager_->setZkpTimeout(saved_);
        } catch (...) {
        }
    }
    SelfTestTimeout(const SelfTestTimeout&) = delete;
    SelfTestTimeout& operator=(const SelfTestTimeout&) = delete;

    // Puts the old time-out back on success; a refusal is raised.
    void restore()
    {
        restored_ = true;
        manager_->setZkpTimeout(saved_);
    }

private:
    ClientManager* manager_;
    std::chrono::milliseconds saved_{0};
    bool restored_ = false;
};

} // namespace

constexpr std::chrono::milliseconds ImpTamberUtility::kPilkSelfTestBudget;
constexpr std::chrono::milliseconds ImpTamberUtility::kSelfTestZkpTimeout;

ImpTamberUtility::ImpTamberUtility(ImpLumoInherent* owner_)
    : ImpLumoInherentCapabilityUtility(owner_)
{
}

ImpTamberUtility::~ImpTamberUtility() = default;

void ImpTamberUtility::resetInternal()
{
    ImpTamber* driver = driverOf(owner);
    // The reset that Initialize asks for runs before the driver counts as
    // initialized and leaves the host's unit alone.
    bool initialized = false;
    driver->get_Initialized(initialized);
    if (initialized && driver->BoardTemperature)
        inner([&] { driver->BoardTemperature->put_Units(LUMOTamberTemperatureUnitsCelsius); });

    ClientManager* manager = owner->clientManager;
    for (const clientData& card : stateOf(owner)->cards) {
        if (card.type != clientData::kZkpCard)
            continue;
        cardOp::ZkpExchange exchange(manager, card.handle);
        exchange.send(zkwire::op::kReset);
        exchange.receive();
        if (exchange.verdict() != 0)
            cardOp::raiseCard(owner, exchange.verdict());
    }
    if (manager->pilkCardCount() != 0)
        manager->put(manager->commonGroup(), "reset", pilk::Object());
}

int ImpTamberUtility::Disable()
{
    return CallFrame::plain(owner, "Disable").run([&] {
        inner([&] { driverOf(owner)->Utility->Reset(); });
    });
}

int ImpTamberUtility::SelfTest(int& result, std::string& message)
{
    return CallFrame::plain(owner, "SelfTest").run([&] {
        ImpTamber* driver = driverOf(owner);
        ClientManager* manager = owner->clientManager;
        SelfTestTimeout timeout(manager);

        // The pilk self-test is one group operation over all pilk cards: it
        // runs once and its outcome stands for every pilk card record.
        bool pilkTested = false;
        int pilkResult = 0;
        std::string pilkMessage;

        for (const clientData& card : stateOf(owner)->cards) {
            if (card.type == clientData::kZkpCard) {
                result = 0;
                cardOp::ZkpExchange exchange(manager, card.handle);
                exchange.send(zkwire::op::kSelfTest);
                ZkpReplyArray<char> text;
                exchange.receive(&result, &text.count, &text.data);
                if (text.present())
                    message = text.text();
                if (exchange.verdict() != 0)
                    cardOp::raiseCard(owner, exchange.verdict());
                continue;
            }
            if (!pilkTested) {
                auto* selfTest = static_cast<ImpTamberSelfTest*>(driver->SelfTest);
                inner([&] { selfTest->Initiate(); });
                waitForPilkCards(selfTest);
                if (selfTest->is_running())
                    owner->errorManager.raise(tamberCodes::kTimeout);
                inner([&] { selfTest->GetStatus(pilkResult, pilkMessage); });
                pilkTested = true;
            }
            result = pilkResult;
            message = pilkMessage;
        }
        timeout.restore();
    });
}

void ImpTamberUtility::waitForPilkCards(ImpTamberSelfTest* selfTest)
{
    // Only the time slept counts against the budget: a slow status read does
    // not shorten the cards' time to finish.
    std::chrono::milliseconds budget = kPilkSelfTestBudget;
    std::chrono::milliseconds slice{10};
    for (;;) {
        auto before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(slice);
        budget -= std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - before);
        if (budget <= std::chrono::milliseconds::zero() || !selfTest->is_running())
            return;
        if (budget < slice)
            slice = budget;
    }
}
