/*
 * A cache of resolved channels by username, where each entry lasts a fixed maximum age. entries_
 * maps a username to its channel, its store time and its place in ages_, a list of pointers to the
 * map's keys in store order. find and store drop expired entries from the oldest end first, and
 * storing again moves an entry to the newest end.
 */
#include "search/channel_cache.hpp"

namespace chanrelay::search {

void ChannelCache::drop_expired(Clock::time_point now) {
    while (!ages_.empty()) {
        auto oldest = entries_.find(*ages_.front());
        // ages_ is in store order, so once the oldest entry is young enough, every later one is
        // too.
        if (now - oldest->second.stored < max_age_) return;
        ages_.pop_front();
        entries_.erase(oldest);
    }
}

std::optional<telegram::Channel> ChannelCache::find(const std::string& username) {
    drop_expired(clock_());
    auto it = entries_.find(username);
    if (it == entries_.end()) return std::nullopt;
    return it->second.channel;
}

void ChannelCache::store(const std::string& username, telegram::Channel channel) {
    const Clock::time_point now = clock_();
    drop_expired(now);
    auto [it, added] = entries_.try_emplace(username, Entry{channel, now, {}});
    if (!added) {
        ages_.erase(it->second.age);
        it->second.channel = channel;
        it->second.stored = now;
    }
    it->second.age = ages_.insert(ages_.end(), &it->first);
}

void ChannelCache::forget(const std::string& username, telegram::Channel channel) {
    auto it = entries_.find(username);
    // An entry stored since with another chat_id is kept, so forgetting a stale channel cannot
    // undo a newer store.
    if (it == entries_.end() || it->second.channel.chat_id != channel.chat_id) return;
    ages_.erase(it->second.age);
    entries_.erase(it);
}

} // namespace chanrelay::search
