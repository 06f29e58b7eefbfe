/*
 * Holds parameters in one map from key to value, flags and invalidation list, guarded by one
 * mutex, and converts pilk values to and from bytes. The card and host methods build a key and go
 * through set, find and remove, which take the lock themselves, so none of them may be called with
 * it held. Values are copied in and out under the lock, so callers get no reference into the map.
 * ReadOnly is enforced in write alone; set replaces a read-only value too.
 */
#include "sim/cardModel.h"

#include "values/pilkCodec.h"

#include <utility>

namespace sim {

std::string encodePilk(pilk::Object const& value)
{
    pilk::Serialize writer(value);
    std::string out;
    char buffer[4096];
    int written;
    // The writer carries on where its last piece ended, so an encoding longer than the buffer is
    // gathered over several rounds.
    while ((written = writer.store(buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(written));
    return out;
}

bool decodePilk(std::string const& bytes, pilk::Object& value)
{
    pilk::Deserialize reader(value);
    int consumed = reader.load(bytes.data(), static_cast<int>(bytes.size()));
    // Both tests are needed: the count rejects bytes left over after the value, and done() rejects
    // a value cut short.
    return consumed == static_cast<int>(bytes.size()) && reader.done();
}

pilk::Object pilkStrings(std::vector<std::string> const& texts)
{
    pilk::Object array;
    array.length(static_cast<unsigned>(texts.size()));
    for (unsigned i = 0; i < texts.size(); ++i)
        array[i] = pilk::Object(texts[i]);
    return array;
}

ParamStore::~ParamStore() = default;

std::string ParamStore::cardKey(std::string const& cardDir, std::string const& path)
{
    return "/card/" + cardDir + "/" + path;
}

std::string ParamStore::hostKey(std::string const& path)
{
    return "/" + path;
}

void CardModel::setParam(std::string const& cardDir, std::string const& path,
                         pilk::Object const& value, unsigned flags)
{
    set(cardKey(cardDir, path), value, flags);
}

void CardModel::setHostParam(std::string const& path, pilk::Object const& value, unsigned flags)
{
    set(hostKey(path), value, flags);
}

bool CardModel::getParam(std::string const& cardDir, std::string const& path,
                         pilk::Object& value) const
{
    Param param;
    if (!find(cardKey(cardDir, path), param))
        return false;
    value = param.value;
    return true;
}

bool CardModel::getHostParam(std::string const& path, pilk::Object& value) const
{
    Param param;
    if (!find(hostKey(path), param))
        return false;
    value = param.value;
    return true;
}

void CardModel::removeParam(std::string const& cardDir, std::string const& path)
{
    remove(cardKey(cardDir, path));
}

void CardModel::setInvalidations(std::string const& cardDir, std::string const& path,
                                 std::vector<std::string> items)
{
    std::lock_guard<std::mutex> lock(paramsMutex_);
    // Indexing creates a missing parameter with an empty value and no flags, which find and write
    // then treat as present.
    params_[cardKey(cardDir, path)].invalidations = std::move(items);
}

void CardModel::set(std::string const& key, pilk::Object const& value, unsigned flags)
{
    std::lock_guard<std::mutex> lock(paramsMutex_);
    // An existing entry keeps its invalidation list, as just the value and flags are replaced.
    Param& param = params_[key];
    param.value = value;
    param.flags = flags;
}

bool CardModel::find(std::string const& key, Param& param) const
{
    std::lock_guard<std::mutex> lock(paramsMutex_);
    auto it = params_.find(key);
    if (it == params_.end())
        return false;
    param = it->second;
    return true;
}

void CardModel::remove(std::string const& key)
{
    std::lock_guard<std::mutex> lock(paramsMutex_);
    params_.erase(key);
}

CardModel::Write CardModel::write(std::string const& key, pilk::Object const& value,
                                  std::vector<std::string>* invalidations)
{
    std::lock_guard<std::mutex> lock(paramsMutex_);
    auto it = params_.find(key);
    if (it == params_.end())
        return Write::Missing;
    if (it->second.flags & ReadOnly)
        return Write::ReadOnly;
    it->second.value = value;
    // Copied under the lock of the write itself, so the list is the one in force at that write.
    // After Missing or ReadOnly the caller's list is untouched.
    if (invalidations != nullptr)
        *invalidations = it->second.invalidations;
    return Write::Done;
}

} // namespace sim
