#pragma once

// A driver on simulated chassis: one chassis controller with tamber cards,
// reached over HTTP or (with the option ddscontrol) over DDS, and one ZKP
// chassis on a loopback address of its own. The driver's card list holds
// the pilk cards first (in listing order) and the ZKP cards after them (in
// slot order), which fixes the channel names: card k names its channels
// CH<100k+1>...
//
// Tests of what pilk cards do run over both transports through
// OverEachTransport: the rig's pilk() side is the HTTP chassis or the DDS
// controller process, the same card model behind either.

#include "connections/impInherentClient.h"
#include "dds/impDDSClient.h"
#include "ddsSessionWaits.h"
#include "driver/impTamber.h"
#include "driver/impTamberChannels.h"
#include "driver/impTamberState.h"
#include "driver/libTamber.h"
#include "framework/LUMOException.h"
#include "sim/ddsControllerProcess.h"
#include "sim/ddsDomainLease.h"
#include "sim/httpTamberCard.h"
#include "sim/httpChassis.h"
#include "sim/zkpChassis.h"
#include "testCodes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace drvtest {

using namespace testCodes;

// What a call threw: its code and message, or nothing.
struct Outcome {
    bool threw = false;
    int code = 0;
    std::string message;
};

inline Outcome outcomeOf(const std::function<void()>& call)
{
    Outcome out;
    try {
        call();
    } catch (const Wardline::LUMOException& e) {
        out.threw = true;
        out.code = e.code;
        out.message = e.message;
    }
    return out;
}

// A one-time fault: the ZKP card at unit answers opcode with status.
inline sim::ZkpFault statusFault(std::uint32_t opcode, int unit, std::int32_t status)
{
    sim::ZkpFault fault;
    fault.kind = sim::ZkpFaultKind::Status;
    fault.opcode = opcode;
    fault.unit = unit;
    fault.status = status;
    return fault;
}

// A one-time fault: the ZKP reply to opcode loses its last bytes, sent with
// status (a warning status must not let the cut items pass either).
inline sim::ZkpFault cutReply(std::uint32_t opcode, int bytes, std::int32_t status = 0)
{
    sim::ZkpFault fault;
    fault.kind = status == 0 ? sim::ZkpFaultKind::ShortPayload
                             : sim::ZkpFaultKind::StatusShortPayload;
    fault.opcode = opcode;
    fault.amount = bytes;
    fault.status = status;
    return fault;
}

// Whether a request target ends in suffix.
inline bool endsWith(const std::string& target, const std::string& suffix)
{
    return target.size() >= suffix.size() &&
           target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct HttpCard {
    std::string dir;
    int channels;
};

enum class Transport { Http, Dds };

// One request a card controller received, whatever the transport: "GET" or
// "PUT", the parameter key ("/card/<dir>/<path>") and the value written.
struct PilkRequest {
    std::string method;
    std::string target;
    pilk::Object value;
};

// The chassis controller of the rig's pilk cards.
class PilkSide
{
public:
    virtual ~PilkSide() = default;
    // The host text of the controller in resource strings and paths.
    virtual std::string host() const = 0;
    virtual sim::ParamStore& params() = 0;
    // The parameter answers `status` (a remote error code over DDS).
    virtual void setFault(const std::string& dir, const std::string& path, int status) = 0;
    virtual void clearFaults() = 0;
    virtual std::vector<PilkRequest> requests() = 0;
    virtual void resetCounters() = 0;
    // What Initialize's option string adds to reach the controller.
    virtual std::string driverSetup() const = 0;
};

class HttpSide : public PilkSide
{
public:
    HttpSide() { chassis.start(); }
    ~HttpSide() override { chassis.stop(); }
    std::string host() const override { return chassis.host(); }
    sim::ParamStore& params() override { return chassis; }
    void setFault(const std::string& dir, const std::string& path, int status) override
    {
        sim::HttpFault fault;
        fault.status = status;
        chassis.setFault(dir, path, fault);
    }
    void clearFaults() override { chassis.clearFaults(); }
    std::vector<PilkRequest> requests() override
    {
        std::vector<PilkRequest> out;
        for (const sim::HttpRequest& r : chassis.requests()) {
            PilkRequest one{r.method, r.target, pilk::Object()};
            if (r.method == "PUT")
                sim::decodePilk(r.body, one.value);
            out.push_back(one);
        }
        return out;
    }
    void resetCounters() override { chassis.resetCounters(); }
    std::string driverSetup() const override { return std::string(); }

    sim::HttpChassis chassis;
};

// A DDS controller process serving one host, on a domain of this process
// and on loopback only.
class DdsSide : public PilkSide
{
public:
    // `everyHostAnswers`: no ZKP chassis on the rack. Only a host nobody
    // serves (a ZKP chassis) is waited for in full, so its rack keeps the
    // short handshake wait; a rack whose every host answers waits as long
    // as a first reply may take under the thread sanitizer on a loaded
    // machine, which costs nothing, the wait ending at the reply.
    explicit DdsSide(bool everyHostAnswers) : controller(domain.id())
    {
        DDSClientManager::setDefaultWaits(
            everyHostAnswers ? ddsSession::shortWaits(std::chrono::milliseconds(5000),
                                                      ddsSession::kAnsweredHandshake)
                             : ddsSession::shortWaits(std::chrono::milliseconds(5000)));
        controller.host(kHost).setHostParam("dds/enabled", pilk::Object(true));
    }
    std::string host() const override { return kHost; }
    sim::ParamStore& params() override { return controller.host(kHost); }
    void setFault(const std::string& dir, const std::string& path, int status) override
    {
        sim::DdsFault fault;
        fault.kind = sim::DdsFault::Kind::Error;
        fault.code = status;
        fault.message = "status " + std::to_string(status);
        controller.setFault(kHost, dir, path, fault);
    }
    void clearFaults() override { controller.clearFaults(); }
    std::vector<PilkRequest> requests() override
    {
        std::vector<PilkRequest> out;
        for (const sim::DdsRequestRecord& r : controller.requests()) {
            const bool read = r.values.empty() ||
                              (r.values.size() == 1 && r.values[0].kind == ConfigurationTypeGet);
            for (std::size_t p = 0; p < r.paths.size(); ++p) {
                const std::string& path = r.paths[p];
                if (path.compare(0, kHost.size() + 1, kHost + "/") != 0)
                    continue;
                PilkRequest one{read ? "GET" : "PUT", path.substr(kHost.size()), pilk::Object()};
                if (!read)
                    one.value = r.values[r.values.size() == 1 ? 0 : p].value;
                out.push_back(one);
            }
        }
        return out;
    }
    void resetCounters() override { controller.clearLog(); }
    std::string driverSetup() const override
    {
        return "ddscontrol=true, ddsnetworkinterface=127.0.0.1, ddsdomainid=" +
               std::to_string(domain.id());
    }

    static inline const std::string kHost = "127.0.0.11";
    sim::DomainLease domain;
    sim::DdsControllerProcess controller;
};

class Rig
{
public:
    // httpCards (served over the transport) are listed in order and take the
    // first card positions; the ZKP cards (slot numbers, ascending) follow.
    Rig(std::vector<HttpCard> httpCards, std::vector<int> zkpSlots,
        Transport transport = Transport::Http)
        : zkpSlots_(zkpSlots)
    {
        if (!httpCards.empty()) {
            if (transport == Transport::Http) {
                auto side = std::make_unique<HttpSide>();
                http_ = &side->chassis;
                pilk_ = std::move(side);
            } else {
                pilk_ = std::make_unique<DdsSide>(zkpSlots.empty());
            }
            // The listing exists even when it ends up empty of tamber cards.
            int position = 0;
            for (const HttpCard& card : httpCards)
                sim::addTamberCard(pilk_->params(), card.dir, position++, card.channels);
            httpDirs_.reserve(httpCards.size());
            for (const HttpCard& card : httpCards)
                httpDirs_.push_back(card.dir);
        }
        if (!zkpSlots.empty()) {
            zkp_ = sim::startZkpChassisOnLoopback();
            if (!zkp_)
                ADD_FAILURE() << "no loopback address for the ZKP chassis";
            else
                for (int slot : zkpSlots)
                    zkp_->addCard(slot);
        }
        logPath_ = "/tmp/tamberdrv" + std::to_string(::getpid()) + ".log";
        driver.reset(LibTamber::Create());
    }

    ~Rig()
    {
        driver.reset();
        if (zkp_)
            zkp_->stop();
        pilk_.reset();
        std::remove(logPath_.c_str());
    }

    std::string resource() const
    {
        std::string text;
        if (pilk_)
            text = pilk_->host();
        if (zkp_) {
            for (int slot : zkpSlots_) {
                if (!text.empty())
                    text += "|";
                text += zkp_->address() + "::inst" + std::to_string(slot);
            }
        }
        return text;
    }

    // Initializes with a call log in a file of its own.
    void initialize(bool reset = false)
    {
        std::string setup = "DriverSetup=logfile=" + logPath_;
        if (pilk_ && !pilk_->driverSetup().empty())
            setup += ", " + pilk_->driverSetup();
        driver->Initialize(resource(), false, reset, setup);
    }

    const std::string& logPath() const { return logPath_; }

    // The chassis goes away (every connection closed, nothing listens) and
    // comes back on the same address; the cards keep their state.
    void stopZkp() { zkp_->stop(); }
    void startZkp() { ASSERT_EQ(zkp_->start(zkp_->address(), zkp_->port()), 0); }
    void stopHttp()
    {
        httpPort_ = http_->port();
        http_->stop();
    }
    void startHttp() { http_->start(httpPort_); }

    std::string callLog() const
    {
        std::ifstream in(logPath_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    LibTamberChannel* channel(const std::string& name) { return driver->Channels->get_Item(name); }

    ImpTamber* imp() { return static_cast<ImpTamber*>(driver.get()); }

    // The pilk cards' controller, over whichever transport.
    PilkSide& pilk() { return *pilk_; }
    sim::ParamStore& params() { return pilk_->params(); }
    // The HTTP chassis of a rig over HTTP.
    sim::HttpChassis& http() { return *http_; }
    sim::ZkpChassis& zkp() { return *zkp_; }
    const std::string& httpDir(std::size_t i) const { return httpDirs_[i]; }

    std::unique_ptr<LibTamber> driver;

private:
    std::vector<int> zkpSlots_;
    std::vector<std::string> httpDirs_;
    std::unique_ptr<PilkSide> pilk_;
    sim::HttpChassis* http_ = nullptr;
    std::unique_ptr<sim::ZkpChassis> zkp_;
    std::uint16_t httpPort_ = 0;
    std::string logPath_;
};

// The fixture of tests that run over each transport: GetParam() is the
// transport of the rig the test builds.
class OverEachTransport : public ::testing::TestWithParam<Transport>
{
};

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info)
{
    return info.param == Transport::Http ? "Http" : "Dds";
}

#define TAMBER_OVER_EACH_TRANSPORT(Suite)                                                      \
    INSTANTIATE_TEST_SUITE_P(Transports, Suite,                                                        \
                             ::testing::Values(::drvtest::Transport::Http,                     \
                                               ::drvtest::Transport::Dds),                     \
                             ::drvtest::transportName)

} // namespace drvtest
