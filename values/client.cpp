// pilk::Client: batch HTTP transfer of pilk values over libcurl.
#include "values/client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pilk {

namespace {

// libcurl's global set-up runs once, when the library is loaded; every
// client refuses to start when it failed.
CURLcode const curlInitResult = curl_global_init(CURL_GLOBAL_ALL);

// A text reply is held whole; beyond this the transfer is refused.
constexpr int maxTextReply = 16 * 1024 * 1024;
// Longest pilk reply that is kept for the cache.
constexpr int maxCachedReply = 512;
// Longest wait in one poll; libcurl shortens it to its own next time-out.
constexpr int maxPollMillis = 1000;

std::string withCodes(std::string const& msg, std::set<int> const& codes) {
    if (codes.empty())
        return msg;
    std::string text = msg + " (";
    bool first = true;
    for (int code : codes) {
        if (!first)
            text += ", ";
        text += std::to_string(code);
        first = false;
    }
    return text + ")";
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

bool containsNoCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equalsNoCase(text.substr(i, word.size()), word))
            return true;
    }
    return false;
}

// The status of an HTTP status line ("HTTP/1.1 404 Not Found"), or -1.
long statusOf(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return -1;
    long status = 0;
    int digits = 0;
    for (std::size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        status = status * 10 + (line[i] - '0');
    }
    return digits == 3 ? status : -1;
}

// ---- path expansion -------------------------------------------------------

// Every path below every base of the group (with a card, only the bases
// that name it).
Client::paths_t expandPaths(std::deque<Client::paths_t> const& groups, int group,
                            Client::paths_t const& paths, std::string const* card = nullptr) {
    if (group < 0 || static_cast<std::size_t>(group) >= groups.size())
        throw BadTransfer("invalid address group", group);
    Client::paths_t out;
    Client::paths_t const& bases = groups[static_cast<std::size_t>(group)];
    for (std::string const& path : paths) {
        for (std::string const& base : bases) {
            if (card && base.find(*card) == std::string::npos)
                continue;
            out.push_back(base + path);
        }
    }
    return out;
}

// ---- the transfer engine --------------------------------------------------

void clearPending(std::map<std::string, Client::Pending>& pending) {
    for (auto& entry : pending) {
        entry.second.queueId = 0;
        entry.second.requests.clear();
    }
}

// Queues a call's requests with add. A call that fails while it queues them
// (out of memory) leaves none behind: the next call's batch would send them,
// reading URLs and values the caller may have freed by then, and writing
// values the caller was told were not written.
template <typename Add>
void queueAll(std::map<std::string, Client::Pending>& pending, Add&& add) {
    try {
        add();
    } catch (...) {
        clearPending(pending);
        throw;
    }
}

// Returns a handle to idle: no URL, no target, nothing buffered.
void releaseHandle(Client::Handle& handle) {
    handle.url = nullptr;
    handle.target = nullptr;
    if (handle.replyBytes > 0) {
        handle.replyBytes = 0;
        handle.reply.clear();
    }
    handle.invalidations.clear();
    handle.busyWith = 0;
}

class Batch {
public:
    Batch(CURLM* multi, Client::Handle** handles, int& lastSlot, std::map<std::string, Client::Pending>& pending,
          bool put, Client::TransferCache& cache, bool cachingOn)
        : multi(multi), handles(handles), lastSlot(lastSlot), pending(pending), put(put), cache(cache),
          cachingOn(cachingOn) {}

    // Whatever way the batch ends, nothing of it may stay attached: a
    // transfer left in flight would later write into a caller's value.
    ~Batch() {
        for (int i = 0; i < Client::poolSize; ++i) {
            Client::Handle* handle = handles[i];
            if (!handle || handle->busyWith == 0)
                continue;
            curl_multi_remove_handle(multi, handle->easy);
            handle->decoder.clear();
            handle->encoder.clear();
            releaseHandle(*handle);
        }
        clearPending(pending);
    }

    void run() {
        cachePass();
        for (;;) {
            int running = 0;
            CURLMcode c = curl_multi_perform(multi, &running);
            if (c != CURLM_OK)
                throw BadTransfer("failed to perform transfer", c);
            completions();
            // After the first failure nothing new starts; what runs may end.
            int started = errors.empty() ? dispatch() : 0;
            if (running + started <= 0)
                break;
            if (started > 0)
                continue;
            wait();
        }
        // Thrown here, where libcurl is not on the stack.
        if (outOfMemory)
            throw std::bad_alloc();
        if (!errors.empty())
            throw BadTransfer("error during transfer", errors);
        if (!warnings.empty())
            throw CheckTransfer("warning during transfer", warnings);
    }

private:
    void cachePass() {
        if (!cachingOn)
            return;
        for (auto& entry : pending) {
            for (auto& request : entry.second.requests) {
                if (put)
                    cache.erase(request.first);
                else if (cache.load(request.first, *request.second))
                    request.first = nullptr;
            }
        }
    }

    // The caller's signal mask stays as it is, and a signal only ends the
    // poll early: libcurl keeps its own deadlines, so the next round waits
    // for the time that is left.
    void wait() {
        CURLMcode c = curl_multi_poll(multi, nullptr, 0, maxPollMillis, nullptr);
        if (c != CURLM_OK)
            throw BadTransfer("error waiting for transfer", c);
    }

    Client::Handle* takeFromPool() {
        for (int tries = 0; tries < Client::poolSize; ++tries) {
            lastSlot = (lastSlot + 1) % Client::poolSize;
            Client::Handle*& slot = handles[lastSlot];
            if (!slot) {
                slot = new Client::Handle();
                return slot;
            }
            if (slot->busyWith == 0)
                return slot;
        }
        return nullptr;
    }

    int dispatch() {
        int started = 0;
        for (auto& entry : pending) {
            Client::Pending& queue = entry.second;
            while (!queue.requests.empty()) {
                auto const& request = queue.requests.front();
                if (!request.first) {
                    queue.requests.pop_front();
                    continue;
                }
                if (queue.queueId == 0)
                    queue.queueId = ++served;
                Client::Handle*& first = queue.slots[0];
                Client::Handle*& second = queue.slots[1];
                Client::Handle* handle = nullptr;
                if (first && first->busyWith == 0) {
                    handle = first;
                } else if (second && second->busyWith == 0) {
                    handle = second;
                } else {
                    Client::Handle** slot;
                    if (!second)
                        slot = &second;
                    else if (!first || first->busyWith != queue.queueId)
                        slot = &first;
                    else if (second->busyWith != queue.queueId)
                        slot = &second;
                    else
                        break;  // this card has its two transfers running
                    handle = takeFromPool();
                    if (!handle)
                        break;
                    *slot = handle;
                }
                handle->busyWith = queue.queueId;
                char const* url = request.first;
                Object* value = request.second;
                queue.requests.pop_front();
                start(*handle, url, value);
                ++started;
            }
        }
        return started;
    }

    void start(Client::Handle& handle, char const* url, Object* value) {
        handle.reset(url, put ? nullptr : value, !put && cachingOn);
        CURLcode c = curl_easy_setopt(handle.easy, CURLOPT_HEADERDATA, static_cast<void*>(&handle));
        if (c == CURLE_OK)
            c = curl_easy_setopt(handle.easy, CURLOPT_URL, url);
        if (put) {
            handle.encoder.init(*value);
            if (c == CURLE_OK)
                c = curl_easy_setopt(handle.easy, CURLOPT_READDATA, static_cast<void*>(&handle));
            if (c == CURLE_OK)
                c = curl_easy_setopt(handle.easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
            if (c == CURLE_OK)
                c = curl_easy_setopt(handle.easy, CURLOPT_UPLOAD, 1L);
        } else {
            handle.decoder.init(*value);
            if (c == CURLE_OK)
                c = curl_easy_setopt(handle.easy, CURLOPT_WRITEDATA, static_cast<void*>(&handle));
            if (c == CURLE_OK)
                c = curl_easy_setopt(handle.easy, CURLOPT_READDATA, static_cast<void*>(nullptr));
            if (c == CURLE_OK)
                c = curl_easy_setopt(handle.easy, CURLOPT_UPLOAD, 0L);
        }
        if (c != CURLE_OK) {
            releaseHandle(handle);
            throw BadTransfer("failed to set-up handle", c);
        }
        CURLMcode m = curl_multi_add_handle(multi, handle.easy);
        if (m != CURLM_OK) {
            releaseHandle(handle);
            throw BadTransfer("failed to add connection handle", m);
        }
    }

    void completions() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                errors.insert(-1);
                continue;
            }
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            char* privateData = nullptr;
            CURLcode c = curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
            if (c != CURLE_OK || !privateData)
                throw BadTransfer("failed to release handle", c);
            // Detached first, so that a handle marked idle is never still
            // attached; the transfer's information stays readable.
            CURLMcode m = curl_multi_remove_handle(multi, easy);
            if (m != CURLM_OK)
                throw BadTransfer("failed to remove handle", m);
            finish(*reinterpret_cast<Client::Handle*>(privateData), result);
        }
    }

    void finish(Client::Handle& handle, CURLcode result) {
        outOfMemory = outOfMemory || handle.outOfMemory;
        long status = 0;
        CURLcode query = curl_easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &status);
        if (result != CURLE_OK) {
            errors.insert(result);
            handle.noCache = true;
            // A failure status stays visible even when the transfer also
            // broke off, so an absent parameter is still told apart.
            if (query == CURLE_OK && status >= 400)
                errors.insert(static_cast<int>(status));
        } else if (query != CURLE_OK) {
            errors.insert(query);
            handle.noCache = true;
        } else if (status >= 400) {
            errors.insert(static_cast<int>(status));
            handle.noCache = true;
        } else {
            if (status != 200)
                warnings.insert(static_cast<int>(status));
            if (handle.target && handle.contentKind == 2 && handle.bodyBytes > 0 && !handle.decoder.done()) {
                // The body ended inside its value: the target holds a
                // fragment, which must neither pass as the value nor be
                // cached.
                errors.insert(CURLE_WRITE_ERROR);
                handle.noCache = true;
            } else {
                if (handle.contentKind == 1 && handle.target)
                    *handle.target = Object(handle.reply);
                if (!handle.noCache && handle.target && status == 200)
                    cache.store(handle.url, handle.reply);
            }
        }
        for (std::string& item : handle.invalidations) {
            item = Client::resolveInvalidation(handle.url, item);
            cache.erase(item.c_str());
        }
        handle.decoder.clear();
        handle.encoder.clear();
        releaseHandle(handle);
    }

    CURLM* multi;
    Client::Handle** handles;
    int& lastSlot;
    std::map<std::string, Client::Pending>& pending;
    bool put;
    Client::TransferCache& cache;
    bool cachingOn;
    std::set<int> errors;
    std::set<int> warnings;
    bool outOfMemory = false;  // a transfer failed for want of memory
    int served = 0;
};

void performTransfers(CURLM* multi, Client::Handle** handles, int& lastSlot,
                      std::map<std::string, Client::Pending>& pending, bool put, Client::TransferCache& cache,
                      bool cachingOn) {
    Batch batch(multi, handles, lastSlot, pending, put, cache, cachingOn);
    batch.run();
}

}  // namespace

// ---- exceptions -------------------------------------------------------------

BadTransfer::BadTransfer(std::string const& msg) : message(msg) {}

BadTransfer::BadTransfer(std::string const& msg, int code)
    : codes{code}, message(msg + " (" + std::to_string(code) + ")") {}

BadTransfer::BadTransfer(std::string const& msg, std::set<int>& codeSet)
    : codes(codeSet), message(withCodes(msg, codeSet)) {}

BadTransfer::~BadTransfer() = default;

const char* BadTransfer::what() const noexcept {
    return message.c_str();
}

CheckTransfer::CheckTransfer(std::string const& msg, int code) : BadTransfer(msg, code) {}

CheckTransfer::CheckTransfer(std::string const& msg, std::set<int>& codeSet) : BadTransfer(msg, codeSet) {}

CheckTransfer::~CheckTransfer() = default;

EmptyTransfer::EmptyTransfer(std::string const& msg) : BadTransfer(msg) {}

EmptyTransfer::~EmptyTransfer() = default;

// ---- connection handle ----------------------------------------------------

namespace {

// The sockets libcurl holds open for the clients of this process, from the
// moment they are made to the moment they are closed: only these are ever
// looked at or shut down, and never one whose number has meanwhile gone to
// another file.
std::mutex& socketsLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Where a connected socket leads: the numeric address and port of each end.
struct Ends {
    bool known = false;  // read once the socket is connected; fixed from then
    std::string localAddress;
    std::string peerAddress;
    int localPort = 0;
    int peerPort = 0;
};

std::map<curl_socket_t, Ends>& openSockets() {
    static std::map<curl_socket_t, Ends>* sockets = new std::map<curl_socket_t, Ends>;
    return *sockets;
}

// libcurl makes its connections' sockets without close-on-exec: a child
// program the host starts would inherit them and hold a card's connection
// open after the library closed it.
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* address) {
    std::lock_guard<std::mutex> hold(socketsLock());
    curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        try {
            openSockets()[socket] = Ends();
        } catch (...) {
            ::close(socket);
            return CURL_SOCKET_BAD;
        }
    }
    return socket;
}

int closeSocket(void*, curl_socket_t socket) {
    std::lock_guard<std::mutex> hold(socketsLock());
    openSockets().erase(socket);
    return ::close(socket);
}

// The numeric address and port of one end of a socket.
bool endOf(curl_socket_t socket, bool peer, std::string& address, int& port) {
    sockaddr_storage end{};
    socklen_t length = sizeof end;
    sockaddr* named = reinterpret_cast<sockaddr*>(&end);
    if ((peer ? ::getpeername(socket, named, &length) : ::getsockname(socket, named, &length)) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = "";
    if (end.ss_family == AF_INET) {
        sockaddr_in const& v4 = reinterpret_cast<sockaddr_in const&>(end);
        port = ntohs(v4.sin_port);
        if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text))
            return false;
    } else if (end.ss_family == AF_INET6) {
        sockaddr_in6 const& v6 = reinterpret_cast<sockaddr_in6 const&>(end);
        port = ntohs(v6.sin6_port);
        if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text))
            return false;
    } else {
        return false;
    }
    address = text;
    return true;
}

// A kept connection libcurl takes up again may hold bytes that came after
// its last reply was complete (a body longer than its Content-Length, a
// second reply to one request): they would be read as the reply to the
// request about to go out, answering it with another request's body. Just
// before a request is sent on a kept connection, the connection is shut
// down when input already waits on it: libcurl then fails to send on it and
// sends the request again on a fresh connection.
int checkConnection(void* data, char* peerAddress, char* localAddress, int peerPort, int localPort) {
    long made = -1;  // connections this transfer made: 0 on a kept one
    if (curl_easy_getinfo(static_cast<Client::Handle*>(data)->easy, CURLINFO_NUM_CONNECTS, &made) != CURLE_OK ||
        made != 0)
        return CURL_PREREQFUNC_OK;
    try {
        std::lock_guard<std::mutex> hold(socketsLock());
        for (auto& entry : openSockets()) {
            curl_socket_t socket = entry.first;
            Ends& ends = entry.second;
            if (!ends.known)
                ends.known = endOf(socket, false, ends.localAddress, ends.localPort) &&
                             endOf(socket, true, ends.peerAddress, ends.peerPort);
            if (!ends.known || ends.localPort != localPort || ends.peerPort != peerPort ||
                ends.localAddress != localAddress || ends.peerAddress != peerAddress)
                continue;
            pollfd waiting{socket, POLLIN, 0};
            if (::poll(&waiting, 1, 0) > 0)
                ::shutdown(socket, SHUT_RDWR);
            break;
        }
    } catch (...) {
        // Without memory to compare addresses the connection is used as it is.
    }
    return CURL_PREREQFUNC_OK;
}

}  // namespace

curl_slist* Client::requestHeaders() {
    const std::string media(pilkMediaType);
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, ("Content-Type: " + media).c_str());
    return curl_slist_append(headers, ("Accept: " + media + ",text/*").c_str());
}

Client::Handle::Handle()
    : busyWith(0), easy(nullptr), headers(nullptr), url(nullptr), target(nullptr), replyBytes(0), contentKind(0),
      noCache(true), status(0), bodyBytes(0), lastHeader(0), outOfMemory(false) {
    decoder.setItemLimit(maxPilkReplyItems);
    easy = curl_easy_init();
    if (!easy)
        throw BadTransfer("failed to allocate connection handle");
    headers = requestHeaders();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(this));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &checkConnection);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, static_cast<void*>(this));
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket);
    // The library takes no configuration from the environment, and a card's
    // controller is reached at the address its resource names: a web proxy
    // the host's environment names (http_proxy, all_proxy) is not used.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, transferTimeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Handle::write_data);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Handle::read_data);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Handle::header_data);
}

Client::Handle::~Handle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

void Client::Handle::reset(char const* requestUrl, Object* requestTarget, bool cacheable) {
    replyBytes = 0;
    reply.clear();
    contentKind = 0;
    url = requestUrl;
    target = requestTarget;
    noCache = !cacheable;
    status = 0;
    bodyBytes = 0;
    lastHeader = 0;
    typeText.clear();
    outOfMemory = false;
}

namespace {

// libcurl is C: an exception must not unwind through it (it would leave
// the multi handle inside its callback for good, refusing every later
// transfer). A callback that fails aborts its transfer instead, and a
// failed allocation is remembered for the batch to report once libcurl has
// returned.
template <typename Body>
std::size_t guarded(Client::Handle* handle, std::size_t aborted, Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        if (handle)
            handle->outOfMemory = true;
    } catch (...) {
    }
    if (handle)
        handle->noCache = true;
    return aborted;
}

}  // namespace

std::size_t Client::Handle::header_data(char* line, std::size_t size, std::size_t count, void* data) {
    Handle* handle = static_cast<Handle*>(data);
    const std::size_t n = size * count;
    return guarded(handle, n == 0 ? 1 : 0, [&] { return onHeader(line, n, handle); });
}

std::size_t Client::Handle::write_data(char* data, std::size_t size, std::size_t count, void* user) {
    Handle* handle = static_cast<Handle*>(user);
    const std::size_t n = size * count;
    return guarded(handle, n == 0 ? 1 : 0, [&] { return onWrite(data, n, handle); });
}

std::size_t Client::Handle::read_data(char* buffer, std::size_t size, std::size_t count, void* user) {
    Handle* handle = static_cast<Handle*>(user);
    return guarded(handle, CURL_READFUNC_ABORT, [&] { return onRead(buffer, size * count, handle); });
}

std::size_t Client::Handle::onHeader(char* line, std::size_t n, Handle* handle) {
    if (!handle || n == 0)
        return n;
    // A line that begins with a blank continues the header before it (an
    // obsolete folding, which a client still reads as part of that value).
    const bool folded = line[0] == ' ' || line[0] == '\t';
    std::string_view text = trim(std::string_view(line, n));
    if (text.empty())
        return n;
    int which = handle->lastHeader;
    std::string_view value = text;
    if (!folded) {
        which = 0;
        if (startsWithNoCase(text, "HTTP/")) {
            long status = statusOf(text);
            if (status >= 0)
                handle->status = status;
        } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
            std::string_view name = trim(text.substr(0, colon));
            value = trim(text.substr(colon + 1));
            which = equalsNoCase(name, "Content-Type")         ? 1
                    : equalsNoCase(name, "Cache-Control")      ? 2
                    : equalsNoCase(name, "X-Cache-Invalidate") ? 3
                                                               : 0;
        }
        handle->lastHeader = which;
    }
    if (which == 1) {
        // A type named once the body has begun (in the trailer of a chunked
        // reply) does not change how the body was read.
        if (handle->bodyBytes > 0 || handle->replyBytes > 0)
            return n;
        if (folded)
            handle->typeText.append(" ").append(value);
        else
            handle->typeText.assign(value);
        std::string_view whole = handle->typeText;
        std::string_view media = trim(whole.substr(0, std::min(whole.find(';'), whole.size())));
        if (equalsNoCase(media, pilkMediaType)) {
            handle->contentKind = 2;
        } else if (startsWithNoCase(media, "text/")) {
            handle->contentKind = 1;
            handle->noCache = true;
        }
    } else if (which == 2) {
        if (containsNoCase(value, "no-cache") || containsNoCase(value, "no-store"))
            handle->noCache = true;
    } else if (which == 3) {
        while (!value.empty()) {
            std::size_t comma = value.find(',');
            std::string_view item = trim(value.substr(0, comma));
            if (!item.empty())
                handle->invalidations.emplace_back(item);
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
    }
    return n;
}

std::size_t Client::Handle::onWrite(char* data, std::size_t n, Handle* handle) {
    if (!handle)
        return n;  // reply body of a PUT: dropped
    if (handle->status >= 400)
        return n;  // a failure reply's body carries nothing the caller reads
    if (handle->contentKind == 1) {
        if (static_cast<long long>(handle->replyBytes) + static_cast<long long>(n) > maxTextReply)
            return 0;
        handle->reply.append(data, n);
        handle->replyBytes += static_cast<int>(n);
        return n;
    }
    if (handle->contentKind != 2)
        return 0;
    if (n > static_cast<std::size_t>(INT_MAX) ||
        handle->bodyBytes + static_cast<long long>(n) > maxPilkReplyBytes) {
        handle->noCache = true;
        return 0;
    }
    int consumed = handle->decoder.load(data, static_cast<int>(n));
    if (consumed < 0) {
        handle->noCache = true;
        return 0;
    }
    handle->bodyBytes += consumed;
    if (handle->replyBytes + consumed > maxCachedReply)
        handle->noCache = true;
    if (!handle->noCache) {
        handle->reply.append(data, static_cast<std::size_t>(consumed));
        handle->replyBytes += consumed;
    }
    return static_cast<std::size_t>(consumed);
}

std::size_t Client::Handle::onRead(char* buffer, std::size_t n, Handle* handle) {
    if (!handle)
        return n;
    int length = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    int written = handle->encoder.store(buffer, length);
    if (written < 0)
        return CURL_READFUNC_ABORT;
    return static_cast<std::size_t>(written);
}

// ---- client -------------------------------------------------------------------

Client::Pending::Pending() : queueId(0), slots{nullptr, nullptr} {}

Client::Client() : handles{}, lastSlot(0), cachingOn(false), multi(nullptr) {
    if (curlInitResult != CURLE_OK)
        throw BadTransfer("failed to initialize network stack", curlInitResult);
    multi = curl_multi_init();
    if (!multi)
        throw BadTransfer("failed to allocate network handle");
    // libcurl sizes its connection cache by the transfers attached at the
    // moment, so at the end of every batch it would close all but a few
    // connections. Keeping one per pool handle lets the next batch reuse
    // them.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(poolSize));
}

Client::~Client() {
    close();
    curl_multi_cleanup(multi);
}

std::string Client::pendingKey(std::string const& url) {
    static const std::string marker = std::string(kCardDirectory) + '/';
    std::size_t card = url.find(marker);
    std::size_t from = card == std::string::npos ? 4 : card + marker.size();
    std::size_t slash = url.find('/', from);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string Client::resolveInvalidation(char const* url, std::string const& item) {
    std::vector<std::string_view> segments;
    char const* piece = url;
    for (char const* p = url; *p; ++p) {
        if (*p != '/')
            continue;
        if (p > piece)
            segments.emplace_back(piece, static_cast<std::size_t>(p - piece));
        piece = p + 1;
    }
    if (!item.empty() && item[0] == '/' && segments.size() > 1)
        segments.resize(1);
    std::string_view rest(item);
    for (;;) {
        std::size_t slash = rest.find('/');
        bool last = slash == std::string_view::npos;
        std::string_view part = rest.substr(0, slash);
        if (part.empty()) {
            if (last)
                segments.push_back(part);
        } else if (part == "..") {
            if (segments.size() > 1)
                segments.pop_back();
        } else if (part != ".") {
            segments.push_back(part);
        }
        if (last)
            break;
        rest.remove_prefix(slash + 1);
    }
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i)
            out += '/';
        out += segments[i];
    }
    return out;
}

Client::Pending& Client::getPending(std::string const& url) {
    return pending[pendingKey(url)];
}

void Client::perform(bool put) {
    performTransfers(multi, handles, lastSlot, pending, put, cache, cachingOn);
}

void Client::get(std::string const& url, Object& target) {
    getPending(url).requests.emplace_back(url.c_str(), &target);
    perform(false);
}

void Client::put(std::string const& url, Object const& value) {
    getPending(url).requests.emplace_back(url.c_str(), const_cast<Object*>(&value));
    perform(true);
}

void Client::get(std::string const& url, values_t& values) {
    paths_t paths{url};
    getMxN(paths, values);
}

void Client::put(std::string const& url, values_t& values) {
    paths_t paths{url};
    putMxN(paths, values);
}

void Client::get(paths_t& paths, values_t& values) {
    getMxN(paths, values);
}

void Client::put(paths_t& paths, Object const& value) {
    putMx1(paths, value);
}

void Client::put(paths_t& paths, values_t& values) {
    putMxN(paths, values);
}

void Client::get(int group, std::string const& path, values_t& values) {
    paths_t urls = expandPaths(groups, group, paths_t{path});
    getMxN(urls, values);
}

void Client::get(int group, paths_t& paths, values_t& values) {
    paths_t urls = expandPaths(groups, group, paths);
    getMxN(urls, values);
}

void Client::get(int group, std::string const& card, std::string const& path, Object& target) {
    paths_t urls = expandPaths(groups, group, paths_t{path}, &card);
    values_t values;
    getMxN(urls, values);
    target = values.front();
}

void Client::put(int group, std::string const& path, Object const& value) {
    paths_t urls = expandPaths(groups, group, paths_t{path});
    putMx1(urls, value);
}

void Client::put(int group, paths_t& paths, Object const& value) {
    paths_t urls = expandPaths(groups, group, paths);
    putMx1(urls, value);
}

void Client::put(int group, std::string const& path, values_t& values) {
    paths_t urls = expandPaths(groups, group, paths_t{path});
    putMxN(urls, values);
}

void Client::put(int group, paths_t& paths, values_t& values) {
    paths_t urls = expandPaths(groups, group, paths);
    putMxN(urls, values);
}

void Client::put(int group, std::string const& card, std::string const& path, Object const& value) {
    paths_t urls = expandPaths(groups, group, paths_t{path}, &card);
    putMx1(urls, value);
}

void Client::putMx1(paths_t& paths, Object const& value) {
    if (paths.empty())
        throw EmptyTransfer(kEmptyArgumentsText);
    queueAll(pending, [&] {
        for (std::string const& path : paths)
            getPending(path).requests.emplace_back(path.c_str(), const_cast<Object*>(&value));
    });
    perform(true);
}

void Client::putMxN(paths_t& paths, values_t& values) {
    if (paths.empty() || values.empty())
        throw EmptyTransfer(kEmptyArgumentsText);
    if (values.size() % paths.size() == 0)
        addValuesPerPath(paths, values);
    else if (paths.size() % values.size() == 0)
        addPathsPerValue(paths, values);
    else
        throw BadTransfer(kMismatchedSizesText);
    perform(true);
}

void Client::getMxN(paths_t& paths, values_t& values) {
    if (paths.empty())
        throw EmptyTransfer(kEmptyArgumentsText);
    if (values.empty())
        values.resize(paths.size());
    else if (values.size() % paths.size() != 0)
        throw BadTransfer(kMismatchedSizesText);
    addValuesPerPath(paths, values);
    perform(false);
}

void Client::addValuesPerPath(paths_t& paths, values_t& values) {
    std::size_t k = values.size() / paths.size();
    queueAll(pending, [&] {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            Pending& queue = getPending(paths[i]);
            for (std::size_t j = i * k; j < i * k + k; ++j)
                queue.requests.emplace_back(paths[i].c_str(), &values[j]);
        }
    });
}

void Client::addPathsPerValue(paths_t& paths, values_t& values) {
    std::size_t k = paths.size() / values.size();
    queueAll(pending, [&] {
        for (std::size_t j = 0; j < values.size(); ++j) {
            for (std::size_t i = j * k; i < j * k + k; ++i)
                getPending(paths[i]).requests.emplace_back(paths[i].c_str(), &values[j]);
        }
    });
}

int Client::addGroup(paths_t const& paths) {
    groups.push_back(paths);
    return static_cast<int>(groups.size()) - 1;
}

Client::paths_t Client::getGroup(int group) {
    if (group < 0 || static_cast<std::size_t>(group) >= groups.size())
        throw BadTransfer("invalid address group", group);
    return groups[static_cast<std::size_t>(group)];
}

void Client::caching(bool on) {
    if (!on)
        cache.clear();
    cachingOn = on;
}

void Client::get_caching(bool& on) {
    on = cachingOn;
}

void Client::cleanup() {
    groups.clear();
    pending.clear();
    cache.clear();
    cachingOn = false;
}

void Client::close() {
    for (Handle*& handle : handles) {
        if (!handle)
            continue;
        if (handle->busyWith != 0)
            curl_multi_remove_handle(multi, handle->easy);
        delete handle;
        handle = nullptr;
    }
    cleanup();
}

}  // namespace pilk
