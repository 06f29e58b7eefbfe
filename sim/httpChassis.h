// sim::HttpChassis: the HTTP side of a simulated chassis controller.
//
// A real HTTP/1.1 server on 127.0.0.1 (ephemeral port) with keep-alive. It
// serves a tree of parameters, per card directory ("/card/<dir>/<path>")
// and host-wide ("/<path>"), with bodies in the pilk encoding:
//   GET  known path    -> 200, application/pilk body (Cache-Control:
//                         no-cache on volatile values)
//   PUT  known path    -> 200, empty body; the value is replaced, and the
//                         path's invalidation list goes out as
//                         X-Cache-Invalidate
//   read-only PUT      -> 405, unknown path -> 404 (empty bodies)
//   undecodable PUT    -> 400
// PUT bodies may come chunked or with a length. For tests it records every
// request, counts accepted connections and the highest number of requests
// in progress (per card directory and in total), and injects faults per
// path.
#ifndef TAMBER_SIM_HTTP_CHASSIS_H
#define TAMBER_SIM_HTTP_CHASSIS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/cardModel.h"
#include "sim/servingThread.h"
#include "values/pilk.h"

namespace sim {

typedef std::vector<std::pair<std::string, std::string>> HttpHeaders;

struct HttpRequest {
    std::string method;
    std::string target;   // as sent, e.g. "/card/slot1_3/tamber/x"
    std::string version;  // e.g. "HTTP/1.1"
    HttpHeaders headers;  // in order of arrival
    std::string body;     // de-chunked
    bool chunked = false; // the body came in chunked transfer coding

    // First header of that name (any letter case); "" when absent.
    std::string header(std::string const& name) const;
    bool hasHeader(std::string const& name) const;
};

// What to do instead of (or on top of) the normal answer for one path.
struct HttpFault {
    int status = 0;                          // 0: the normal status
    int delayMs = 0;                         // wait before answering
    std::optional<std::string> contentType;  // replaces it; "" sends none
    std::optional<std::string> body;         // raw body bytes to send
    HttpHeaders headers;                     // extra header lines
    bool closeMidReply = false;              // announce the body, send half, close
};

// The chassis is the card model it serves (setParam, getParam, ... of
// CardModel).
class HttpChassis : public CardModel {
public:
    HttpChassis();
    ~HttpChassis() override;
    HttpChassis(HttpChassis const&) = delete;
    HttpChassis& operator=(HttpChassis const&) = delete;

    // Listens on 127.0.0.1 at the port (0: any free port); returns the port.
    // A stopped chassis restarts on its old port with start(port()).
    std::uint16_t start(std::uint16_t port = 0);
    // Closes the listener and every connection; waits for all threads.
    void stop();

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", the host part of URLs without a scheme.
    std::string host() const;
    // host() + "/card/" + cardDir + "/": a card path.
    std::string cardPath(std::string const& cardDir) const;

    // Faults by request target without the query ("/card/<dir>/<path>").
    void setFault(std::string const& cardDir, std::string const& path, HttpFault fault);
    void setHostFault(std::string const& path, HttpFault fault);
    void clearFaults();

    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;
    std::size_t connectionsAccepted() const;
    // Connections whose sockets are still open: one the client has closed
    // is closed here a moment later, as the chassis sees the close.
    std::size_t openConnections() const;
    int maxConcurrent() const;
    int maxConcurrent(std::string const& cardDir) const;
    // Forgets the request log and the counters.
    void resetCounters();
    // Whether requests go into the log (on by default); long runs such as
    // benchmarks switch it off.
    void recordRequests(bool on);

private:
    struct Connection;

    void acceptLoop();
    void serve(Connection* connection);
    bool answer(int fd, HttpRequest const& request);
    void enter(std::string const& cardDir);
    void leave(std::string const& cardDir);
    bool sleepFor(int millis);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::unique_ptr<Connection>> connections_;

    // Shared with the replies being sent: a body of many megabytes is not
    // copied for each request.
    std::map<std::string, std::shared_ptr<const HttpFault>> faults_;
    std::vector<HttpRequest> log_;
    bool recording_ = true;
    std::size_t accepted_ = 0;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    std::map<std::string, int> cardInFlight_;
    std::map<std::string, int> cardMaxInFlight_;
};

}  // namespace sim

#endif  // TAMBER_SIM_HTTP_CHASSIS_H
