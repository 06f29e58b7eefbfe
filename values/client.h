// pilk::Client: reads and writes card parameters over HTTP in batches.
//
// Every operation queues its requests (a URL paired with a value) on
// per-card pending queues and then runs the whole batch on the caller's
// thread: up to 16 transfers at once, at most two per card, over reused
// connections, GETs optionally answered from a cache of short replies. The
// batch's outcome is one exception: BadTransfer "error during transfer" when
// anything failed, CheckTransfer "warning during transfer" when replies were
// only unusual (a status other than 200 below 400).
//
// Callers keep the URL strings and values they pass alive and unchanged
// until the call returns. A client is used by one thread at a time.
#ifndef TAMBER_VALUES_CLIENT_H
#define TAMBER_VALUES_CLIENT_H

#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "values/pilk.h"
#include "values/pilkCodec.h"
#include "values/transferExceptions.h"

namespace pilk {

// Texts of the transfers refused before anything is sent, by this client and
// by the other transports' managers alike.
constexpr const char* kEmptyArgumentsText = "empty arguments";
constexpr const char* kMismatchedSizesText = "mismatched argument sizes";

// The directory of a host's cards in every card path: <host>/card/<slot>/.
constexpr const char* kCardDirectory = "card";
// The words card directory names are made of: "slot<chassis>_<slot>" and
// "inst<n>".
constexpr std::string_view kSlotWord = "slot";
constexpr std::string_view kInstanceWord = "inst";

// Whether a failed transfer says a card has no such parameter: an HTTP 404
// among its statuses.
inline bool reportsNotFound(const BadTransfer& e) {
    return e.codes.count(404) != 0;
}

class Client {
public:
    typedef std::deque<Object> values_t;
    typedef std::deque<std::string> paths_t;

    // Bounds of one pilk reply: its body bytes, and its values (array
    // elements and object members, at any depth). A reply past either fails
    // as an undecodable body does (CURLE_WRITE_ERROR): a card's answer must
    // never drive an unbounded allocation.
    static constexpr long long maxPilkReplyBytes = 16LL * 1024 * 1024;
    static constexpr std::size_t maxPilkReplyItems = 512 * 1024;

    // The media type of pilk bodies, both ways.
    static constexpr std::string_view pilkMediaType = "application/pilk";
    // The transfers a batch runs at once: one per handle of the pool.
    static constexpr int poolSize = 16;
    // Each transfer's time-out, whole, in seconds.
    static constexpr long transferTimeoutSeconds = 12;
    // The request headers of every transfer: a pilk body, pilk or text
    // replies, and no wait for a "100 Continue" before a body is sent. The
    // caller frees the list (curl_slist_free_all).
    static curl_slist* requestHeaders();

    // One reusable connection: a libcurl easy handle with the encoder of a
    // PUT body, the decoder of a GET reply, and what the reply headers said.
    class Handle {
    public:
        Handle();
        virtual ~Handle();
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;

        // libcurl callbacks; each is handed the Handle as its data pointer
        // (or null where the direction does not apply). None throws: a
        // failure inside aborts the transfer (outOfMemory tells a failed
        // allocation).
        static std::size_t header_data(char* line, std::size_t size, std::size_t count, void* handle);
        static std::size_t write_data(char* data, std::size_t size, std::size_t count, void* handle);
        static std::size_t read_data(char* buffer, std::size_t size, std::size_t count, void* handle);

        // Prepares the per-transfer state before a request starts.
        void reset(char const* requestUrl, Object* requestTarget, bool cacheable);

        int busyWith;           // 0 idle, else the queueId of the queue it serves
        CURL* easy;
        curl_slist* headers;
        Deserialize decoder;
        Serialize encoder;
        char const* url;        // URL in flight (not owned), null when idle
        Object* target;         // GET target (not owned), null for a PUT
        std::string reply;      // text reply, or a short pilk reply for the cache
        int replyBytes;
        int contentKind;        // 0 nothing usable, 1 text, 2 pilk
        bool noCache;
        std::deque<std::string> invalidations;
        long status;            // status of the last status line seen, 0 before
        long long bodyBytes;    // body bytes handed to the decoder
        int lastHeader;         // what a folded line continues: 0 nothing read,
                                // 1 Content-Type, 2 Cache-Control, 3 X-Cache-Invalidate
        std::string typeText;   // the Content-Type value so far, folded lines joined
        bool outOfMemory;       // a callback of this transfer could not allocate

    private:
        static std::size_t onHeader(char* line, std::size_t n, Handle* handle);
        static std::size_t onWrite(char* data, std::size_t n, Handle* handle);
        static std::size_t onRead(char* buffer, std::size_t n, Handle* handle);
    };

    // Reply cache: short pilk GET replies filed by the '/'-separated
    // segments of their URLs. A node answers only when a reply was stored
    // at it; nodes that merely lead to deeper entries do not.
    class TransferCache {
    public:
        TransferCache();
        explicit TransferCache(std::string const& data);
        ~TransferCache();

        void store(char const* path, std::string const& data);
        bool load(char const* path, Object& target) const;
        // Removes the node and its subtree; a segment "*" that names no
        // child stands for every child.
        void erase(char const* path);
        void clear();
        bool empty() const { return children.empty(); }

        std::string data;
        bool stored;
        std::map<std::string, TransferCache, std::less<>> children;
    };

    struct Pending {
        Pending();
        int queueId;
        Handle* slots[2];
        std::deque<std::pair<char const*, Object*>> requests;
    };

    Client();
    virtual ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    void get(std::string const& url, Object& target);
    void put(std::string const& url, Object const& value);
    void get(std::string const& url, values_t& values);
    void put(std::string const& url, values_t& values);
    void get(paths_t& paths, values_t& values);
    void put(paths_t& paths, Object const& value);
    void put(paths_t& paths, values_t& values);
    void get(int group, std::string const& path, values_t& values);
    void get(int group, paths_t& paths, values_t& values);
    void get(int group, std::string const& card, std::string const& path, Object& target);
    void put(int group, std::string const& path, Object const& value);
    void put(int group, paths_t& paths, Object const& value);
    void put(int group, std::string const& path, values_t& values);
    void put(int group, paths_t& paths, values_t& values);
    void put(int group, std::string const& card, std::string const& path, Object const& value);

    int addGroup(paths_t const& paths);
    paths_t getGroup(int group);

    void caching(bool on);
    void get_caching(bool& on);

    virtual void perform(bool put);
    virtual Pending& getPending(std::string const& url);

    void cleanup();
    void close();

    // The pending key of a URL: everything up to the '/' that ends the card
    // directory (or, without "card/", the first '/' from position 4 on).
    static std::string pendingKey(std::string const& url);
    // An X-Cache-Invalidate item resolved against the URL of its request.
    static std::string resolveInvalidation(char const* url, std::string const& item);

protected:
    void putMx1(paths_t& paths, Object const& value);
    void putMxN(paths_t& paths, values_t& values);
    void getMxN(paths_t& paths, values_t& values);
    void addValuesPerPath(paths_t& paths, values_t& values);
    void addPathsPerValue(paths_t& paths, values_t& values);

    std::deque<paths_t> groups;
    std::map<std::string, Pending> pending;
    Handle* handles[poolSize];
    int lastSlot;
    TransferCache cache;
    bool cachingOn;
    CURLM* multi;
};

}  // namespace pilk

#endif  // TAMBER_VALUES_CLIENT_H
