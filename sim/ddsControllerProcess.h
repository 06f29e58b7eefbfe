#pragma once

// sim::DdsControllerProcess: a simulated DDS chassis controller (the program
// tamber_dds_controller, see sim/ddsController.h) started as a child process
// and driven through its standard input and output, for tests, the demo and
// the benchmarks. Its traffic with a driver in the parent process crosses
// RTPS on the loopback network, as a real controller's would.
//
// Command language, one command per line and one answer line per command
// ("ok [...]", "none" or "error <text>"); <key> is a parameter key
// ("/card/<dir>/<path>" or "/<path>"), <hex> the hex digits of a pilk
// encoding or of a text:
//   host <host>                              serve a host (empty)
//   tamber <host> <dir> <position> <channels> a tamber card with its info
//   set <host> <key> <flags> <hex>            a parameter (flags: ParamStore)
//   get <host> <key>                          -> "ok <hex>" or "none"
//   remove <host> <key>
//   fault <host> <key|*> error <code> <hex>   an Error value instead
//   fault <host> <key|*> silent               no answer to such requests
//   fault <host> <key|*> late <ms>            the answer sent late
//   fault <host> <key|*> twice <ms>           the answer, and again <ms> later
//   fault <host> <key|*> foreign <other> <ms> the answer names <other>; the
//                                             true one <ms> later (0: never)
//   fault <host> <key|*> stale <ms>           the answer has the sequence
//                                             number before the request's; the
//                                             true one <ms> later (0: never)
//   clear-faults
//   handshake-fail <host>                     the next handshake fails
//   log                                       -> "ok <n>", then n records
//   clear-log
//   record <0|1>
//   data <rate> <count> <readers> <chassis>[,...]  publish chassis data
//                                             (sim/chassisData.h): count
//                                             rounds of one sample per
//                                             chassis, rate rounds a second
//                                             (0: no pause), once <readers>
//                                             readers have met the writer
//   data-wait <ms>                            -> "ok <samples written>" when
//                                             the run has ended
//   data-stop                                 end the run now
//   stop-at-end                               the end of standard input
//                                             stops the controller
//   quit                                      stop; "ok" once stopped
// Without "stop-at-end" the controller serves on when its standard input
// ends (it prints "input ended; serving until SIGINT or SIGTERM"), as it
// does when started by hand in the background. This class asks for
// "stop-at-end" first, so that its controller ends with the process that
// started it, however that process ends.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/cardModel.h"
#include "sim/ddsController.h"

namespace sim {

// Where the build put tamber_dds_controller.
std::string ddsControllerProgram();

class DdsControllerProcess
{
public:
    // Starts the controller on the domain, bound to `address`, and waits
    // until it serves; std::runtime_error when it does not come up.
    explicit DdsControllerProcess(int domain, std::string address = "127.0.0.1",
                                  std::string program = ddsControllerProgram());
    // Stops the controller.
    ~DdsControllerProcess();
    DdsControllerProcess(const DdsControllerProcess&) = delete;
    DdsControllerProcess& operator=(const DdsControllerProcess&) = delete;

    // Sends SIGTERM to the controller's pid and waits for it to end
    // (SIGKILL after a few seconds). Nothing may be asked of it afterwards.
    void stop();
    // Ends the controller with SIGKILL, as a crash or a power cut would:
    // it leaves the domain without a word, its peers find out only when its
    // lease runs out.
    void kill();
    pid_t pid() const { return pid_; }

    // The parameters the controller serves for a host; the host is served
    // from the first use on.
    ParamStore& host(const std::string& name);
    // A tamber card on the host as the demo chassis has them: channels,
    // identity, temperature and odometers, "/dds/enabled" true.
    void addTamberCard(const std::string& host, const std::string& cardDir, int position,
                       int channels);

    // Faults by host and parameter key ("*": every parameter of the host).
    void setFault(const std::string& host, const std::string& key, const DdsFault& fault);
    void setFault(const std::string& host, const std::string& cardDir, const std::string& path,
                  const DdsFault& fault);
    void clearFaults();
    void failHandshakeOnce(const std::string& host);

    // Chassis data: see the commands data, data-wait and data-stop.
    void publishChassisData(const std::vector<std::string>& chassis, double rate, unsigned count,
                            unsigned readers = 1);
    // The samples written once the run has ended; std::runtime_error when
    // it has not ended within `timeoutMs` (at most 10 s).
    unsigned long long waitPublished(unsigned timeoutMs);
    void stopPublishing();

    std::vector<DdsRequestRecord> requests();
    std::vector<DdsHandshakeRecord> handshakes();
    void clearLog();
    void record(bool on);

private:
    class RemoteHost;

    // Sends one command and returns its first answer line; std::runtime_error
    // when the controller does not answer within a few seconds or answers
    // with an error.
    std::string command(const std::string& line);
    std::string readLine();
    // Every record the controller holds.
    std::vector<pilk::Object> log();

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string pending_;
    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<RemoteHost>> hosts_;
};

} // namespace sim
