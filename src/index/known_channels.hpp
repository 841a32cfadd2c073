// What every engine keeps on the loop of each channel's progress, as of its
// last write or read, and the answers made of it: the sync's progress and
// /health's list need no query.
#pragma once

#include "index/post_index.hpp"

#include <map>

namespace chanrelay::index {

class KnownChannels : public PostIndex {
public:
    Task<SyncProgress> progress(std::string username) override {
        if (auto known = channels_.find(username); known != channels_.end()) co_return known->second;
        co_return co_await store(std::move(username), {}, SyncProgress{});
    }
    std::vector<std::pair<std::string, SyncProgress>> channels() const override {
        return {channels_.begin(), channels_.end()};
    }

protected:
    std::map<std::string, SyncProgress> channels_; // touched on the loop only
};

} // namespace chanrelay::index
