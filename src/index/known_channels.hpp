// What every engine keeps on the loop of each channel's progress, as of its
// last write or read, and the answers made of it: the sync's progress and
// /health's list need no query.
#pragma once

#include "index/post_index.hpp"

#include <algorithm>
#include <map>

namespace chanrelay::index {

// A channel's progress `held` after a write that added `added` posts, any
// post written at all when `changed` (at `now`, Unix seconds), and read as
// far as `reached` says: what was read only grows.
inline SyncProgress progress_after(SyncProgress held, const SyncProgress& reached, std::int64_t added,
                                   bool changed, std::int64_t now) {
    if (reached.chat_id != 0) held.chat_id = reached.chat_id;
    if (reached.oldest_id != 0) held.oldest_id = reached.oldest_id;
    held.newest_id = std::max(held.newest_id, reached.newest_id);
    held.complete = held.complete || reached.complete;
    held.posts += added;
    if (changed) held.updated_at = now;
    return held;
}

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
