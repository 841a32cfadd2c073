// The records of recent channel searches, kept for a fixed time under the
// exact search that produced them, within a bound on the bytes they hold.
// Entries leave oldest first: every entry lives equally long, so the oldest
// is the first to expire and the first to make room for a new one.
#pragma once

#include "telegram/records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace chanrelay::search {

// One channel search as requested: the username and the keyword exactly as
// received, and count.
struct SearchKey {
    std::string channelUsername;
    std::string keyword;
    std::int64_t count = 0;
    bool operator==(const SearchKey&) const = default;
};

struct SearchKeyHash {
    std::size_t operator()(const SearchKey& key) const;
};

// The records one search gave, shared by every answer built from them.
using Records = std::shared_ptr<const std::vector<telegram::MessageRecord>>;

// Roughly the heap an entry takes: its key, its records and what they own.
std::size_t entry_bytes(const SearchKey& key, const std::vector<telegram::MessageRecord>& records);

class SearchStore {
public:
    using Clock = std::chrono::steady_clock;

    SearchStore(std::chrono::seconds ttl, std::size_t max_bytes);

    // The records stored under `key`, unless they have expired by `now`.
    Records find(const SearchKey& key, Clock::time_point now);
    // Keeps `records` under `key` until `now` + ttl, dropping the oldest
    // entries until they fit; records bigger than the whole bound are not
    // kept at all.
    void store(const SearchKey& key, Records records, Clock::time_point now);

    std::size_t size() const { return entries_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t max_bytes() const { return max_bytes_; }

private:
    // In the age list the expiry sits beside the key, so that a lookup sees
    // whether the oldest entry has expired without finding it in the map.
    struct Age {
        const SearchKey* key;
        Clock::time_point expires;
    };
    struct Entry {
        Records records;
        std::size_t bytes;
        std::list<Age>::iterator age;
    };
    using Entries = std::unordered_map<SearchKey, Entry, SearchKeyHash>;

    void drop(Entries::iterator entry);
    void drop_expired(Clock::time_point now);

    std::chrono::seconds ttl_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    Entries entries_;
    std::list<Age> oldest_first_; // the entries, by the time stored
};

} // namespace chanrelay::search
