// The reply cache of pilk::Client: a tree of URL path segments.
#include <cstring>
#include <string_view>

#include "values/client.h"

namespace pilk {

namespace {

// Splits off the next segment of a path: leading '/' characters are
// skipped, the segment runs to the next '/' (or the end). Returns whether
// a '/' follows, that is whether the segment is an inner one; rest is left
// just past that '/'.
bool nextSegment(char const*& rest, std::string_view& segment) {
    while (*rest == '/')
        ++rest;
    char const* slash = std::strchr(rest, '/');
    if (!slash) {
        segment = std::string_view(rest);
        rest += segment.size();
        return false;
    }
    segment = std::string_view(rest, static_cast<std::size_t>(slash - rest));
    rest = slash + 1;
    return true;
}

}  // namespace

Client::TransferCache::TransferCache() : stored(false) {}

Client::TransferCache::TransferCache(std::string const& data) : data(data), stored(true) {}

Client::TransferCache::~TransferCache() = default;

void Client::TransferCache::store(char const* path, std::string const& bytes) {
    TransferCache* node = this;
    char const* rest = path;
    std::string_view segment;
    while (nextSegment(rest, segment)) {
        auto it = node->children.find(segment);
        if (it == node->children.end())
            it = node->children.emplace(std::string(segment), TransferCache()).first;
        node = &it->second;
    }
    auto it = node->children.find(segment);
    if (it == node->children.end()) {
        node->children.emplace(std::string(segment), TransferCache(bytes));
    } else {
        // A new reply replaces the entry and whatever was filed below it.
        it->second.children.clear();
        it->second.data = bytes;
        it->second.stored = true;
    }
}

bool Client::TransferCache::load(char const* path, Object& target) const {
    TransferCache const* node = this;
    char const* rest = path;
    std::string_view segment;
    bool inner;
    do {
        inner = nextSegment(rest, segment);
        auto it = node->children.find(segment);
        if (it == node->children.end())
            return false;
        node = &it->second;
    } while (inner);
    if (!node->stored)
        return false;
    if (!node->data.empty()) {
        Deserialize decoder(target);
        decoder.load(node->data.data(), static_cast<int>(node->data.size()));
    }
    return true;
}

void Client::TransferCache::erase(char const* path) {
    char const* rest = path;
    std::string_view segment;
    bool inner = nextSegment(rest, segment);
    auto it = children.find(segment);
    if (inner) {
        if (it != children.end()) {
            it->second.erase(rest);
        } else if (segment == "*") {
            for (auto& child : children)
                child.second.erase(rest);
        }
        return;
    }
    if (it != children.end())
        children.erase(it);
    else if (segment == "*")
        children.clear();
}

void Client::TransferCache::clear() {
    data.clear();
    stored = false;
    children.clear();
}

}  // namespace pilk
