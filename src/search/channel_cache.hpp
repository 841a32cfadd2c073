// The channels the search has resolved, by the username exactly as
// requested. An entry serves for a day, as long as TDLib itself keeps a
// resolved username: after that the username is resolved again, so a channel
// that was renamed, or a username that another channel took over, is followed
// within a day instead of being searched under its old chat until a restart.
// Failures are never stored: the next search resolves again; nor is a
// channel that can no longer be read (see telegram::ChannelUnreachable).
// Entries leave
// oldest first, so the cache holds no more than the usernames resolved in the
// last day. Lives on the event loop, without locks.
#pragma once

#include "telegram/records.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace chanrelay::search {

// How long a resolved channel serves: TDLib's own expiry of a resolved
// username (USERNAME_CACHE_EXPIRE_TIME).
inline constexpr std::chrono::seconds channel_cache_age = std::chrono::hours(24);

class ChannelCache {
public:
    using Clock = std::chrono::steady_clock;

    // A cache whose entries serve for `max_age` by the time `clock` tells.
    explicit ChannelCache(std::chrono::milliseconds max_age = channel_cache_age,
                          std::function<Clock::time_point()> clock = &Clock::now)
        : max_age_(max_age), clock_(std::move(clock)) {}
    // The age list points into the map: moved along with it, never copied.
    ChannelCache(ChannelCache&&) = default;
    ChannelCache& operator=(ChannelCache&&) = default;

    // The channel stored for `username`, unless it has served its age.
    std::optional<telegram::Channel> find(const std::string& username);
    // Keeps `channel` for `username` from now on, in place of what was stored.
    void store(const std::string& username, telegram::Channel channel);
    // Forgets `channel` for `username`; a channel stored for it since stays.
    void forget(const std::string& username, telegram::Channel channel);

    bool contains(const std::string& username) const { return entries_.contains(username); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        telegram::Channel channel;
        Clock::time_point stored;
        std::list<const std::string*>::iterator age; // its place in ages_
    };
    void drop_expired(Clock::time_point now);

    std::chrono::milliseconds max_age_;
    std::function<Clock::time_point()> clock_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<const std::string*> ages_; // the usernames, oldest store first
};

} // namespace chanrelay::search
