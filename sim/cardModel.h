#pragma once

// The cards of one simulated chassis controller as parameters: a tree of
// values per card directory ("/card/<dir>/<path>") and host-wide ("/<path>"),
// each read-only or writable and possibly volatile. One model, several front
// ends: the HTTP chassis serves it over HTTP, the DDS controller over DDS
// configuration requests, and the card helpers (tamber cards, card info)
// fill any store through the ParamStore interface, local or in a controller
// process of its own.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "values/pilk.h"

namespace sim {

// A value in the pilk encoding, as a reply body or a PUT body carries it.
std::string encodePilk(pilk::Object const& value);
// The value of a whole pilk encoding; false when the bytes are not one.
bool decodePilk(std::string const& bytes, pilk::Object& value);

// A pilk array of texts, as a directory listing is answered.
pilk::Object pilkStrings(std::vector<std::string> const& texts);

// Where card and host parameters live.
class ParamStore
{
public:
    enum Flags : unsigned { ReadOnly = 1, Volatile = 2 };

    virtual ~ParamStore();

    // Parameters below a card directory, and host-wide ones (path relative
    // to the host, no leading '/').
    virtual void setParam(std::string const& cardDir, std::string const& path,
                          pilk::Object const& value, unsigned flags = 0) = 0;
    virtual void setHostParam(std::string const& path, pilk::Object const& value,
                              unsigned flags = 0) = 0;
    // The current value; false when there is no such parameter.
    virtual bool getParam(std::string const& cardDir, std::string const& path,
                          pilk::Object& value) const = 0;
    virtual bool getHostParam(std::string const& path, pilk::Object& value) const = 0;
    virtual void removeParam(std::string const& cardDir, std::string const& path) = 0;

    // The key of a parameter: "/card/<dir>/<path>", or "/<path>" on the host.
    static std::string cardKey(std::string const& cardDir, std::string const& path);
    static std::string hostKey(std::string const& path);
};

// The store itself, safe to use from several threads.
class CardModel : public ParamStore
{
public:
    struct Param
    {
        pilk::Object value;
        unsigned flags = 0;
        // Items a writer is told to drop from its cache after a write.
        std::vector<std::string> invalidations;
    };

    void setParam(std::string const& cardDir, std::string const& path, pilk::Object const& value,
                  unsigned flags = 0) override;
    void setHostParam(std::string const& path, pilk::Object const& value,
                      unsigned flags = 0) override;
    bool getParam(std::string const& cardDir, std::string const& path,
                  pilk::Object& value) const override;
    bool getHostParam(std::string const& path, pilk::Object& value) const override;
    void removeParam(std::string const& cardDir, std::string const& path) override;
    void setInvalidations(std::string const& cardDir, std::string const& path,
                          std::vector<std::string> items);

    // By key, as the front ends address parameters.
    void set(std::string const& key, pilk::Object const& value, unsigned flags);
    bool find(std::string const& key, Param& param) const;
    void remove(std::string const& key);
    enum class Write { Done, Missing, ReadOnly };
    // Replaces a writable parameter's value; its invalidation list is
    // copied to `invalidations` when given.
    Write write(std::string const& key, pilk::Object const& value,
                std::vector<std::string>* invalidations = nullptr);

private:
    mutable std::mutex paramsMutex_;
    std::map<std::string, Param> params_;
};

} // namespace sim
