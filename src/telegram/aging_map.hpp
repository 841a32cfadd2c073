// A map whose entries serve for a fixed age from when they were noted, so that
// what callers once named does not stay for the life of the process. Entries
// past their age are swept out once the map has doubled since its last sweep:
// it holds at most about twice what is still fresh.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>

namespace chanrelay::telegram {

template <typename Key, typename Value> class AgingMap {
public:
    using Clock = std::chrono::steady_clock;

    explicit AgingMap(Clock::duration age) : age_(age) {}

    void note(const Key& key, Value value, Clock::time_point now) {
        entries_.insert_or_assign(key, Entry{std::move(value), now});
        if (entries_.size() >= sweep_at_) sweep(now);
    }
    // The value noted under `key` while it is fresh at `now`.
    const Value* find(const Key& key, Clock::time_point now) const {
        auto at = entries_.find(key);
        if (at == entries_.end() || !fresh(at->second, now)) return nullptr;
        return &at->second.value;
    }
    bool contains(const Key& key, Clock::time_point now) const { return find(key, now) != nullptr; }
    // When the fresh entry under `key` was noted.
    std::optional<Clock::time_point> noted(const Key& key, Clock::time_point now) const {
        auto at = entries_.find(key);
        if (at == entries_.end() || !fresh(at->second, now)) return std::nullopt;
        return at->second.noted;
    }
    void erase(const Key& key) { entries_.erase(key); }
    // Entries held, the stale ones not yet swept included.
    std::size_t size() const { return entries_.size(); }

private:
    static constexpr std::size_t least_sweep = 64;
    struct Entry {
        Value value;
        Clock::time_point noted;
    };
    bool fresh(const Entry& entry, Clock::time_point now) const { return now - entry.noted < age_; }
    void sweep(Clock::time_point now) {
        std::erase_if(entries_, [&](const auto& entry) { return !fresh(entry.second, now); });
        sweep_at_ = std::max(least_sweep, 2 * entries_.size());
    }

    Clock::duration age_;
    std::map<Key, Entry> entries_;
    std::size_t sweep_at_ = least_sweep;
};

} // namespace chanrelay::telegram
