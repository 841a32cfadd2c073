/*
 * Stores search records in a hash map keyed by the exact search, alongside a list of the same
 * entries in storing order with their expiry. find and store both first drop expired entries from
 * the front of the list, so entries expire lazily without any timer. store replaces any entry for
 * the key, then evicts from the front until the new entry's estimated bytes fit. bytes_ is the
 * running sum of the entries' estimates.
 */
#include "search/search_store.hpp"

#include <functional>

namespace chanrelay::search {

namespace {

// The nodes of the map and the age list, the control block of the records.
constexpr std::size_t entry_overhead = 160;

// The heap a record owns beyond its own size.
std::size_t owned_bytes(const telegram::MessageRecord& record) {
    // Capacity rather than size, because reserved heap space is held as well.
    std::size_t bytes = record.text.capacity() + record.rendering.capacity();
    if (record.video) {
        if (record.video->mime_type) bytes += record.video->mime_type->capacity();
        if (record.video->file_name) bytes += record.video->file_name->capacity();
    }
    return bytes;
}

} // namespace

std::size_t SearchKeyHash::operator()(const SearchKey& key) const {
    std::size_t hash = std::hash<std::string>{}(key.channelUsername);
    // Each part is mixed with shifts of the running hash, so swapping keyword and username changes
    // the result.
    for (std::size_t part : {std::hash<std::string>{}(key.keyword), std::hash<std::int64_t>{}(key.count)})
        hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
}

std::size_t entry_bytes(const SearchKey& key, const std::vector<telegram::MessageRecord>& records) {
    std::size_t bytes = entry_overhead + key.channelUsername.capacity() + key.keyword.capacity() +
                        records.capacity() * sizeof(telegram::MessageRecord);
    for (const auto& record : records)
        bytes += owned_bytes(record);
    return bytes;
}

SearchStore::SearchStore(std::chrono::seconds ttl, std::size_t max_bytes)
    : ttl_(ttl), max_bytes_(max_bytes) {}

Records SearchStore::find(const SearchKey& key, Clock::time_point now) {
    drop_expired(now);
    auto entry = entries_.find(key);
    return entry == entries_.end() ? nullptr : entry->second.records;
}

void SearchStore::store(const SearchKey& key, Records records, Clock::time_point now) {
    drop_expired(now);
    // The old entry goes first, so its bytes do not count against its replacement. If the
    // replacement is then too large, the key is left with no entry.
    if (auto old = entries_.find(key); old != entries_.end()) drop(old);
    std::size_t bytes = entry_bytes(key, *records);
    if (bytes > max_bytes_) return;
    // Each drop lowers bytes_, and the new entry is within the bound, so the loop ends before the
    // list is empty.
    while (bytes_ + bytes > max_bytes_)
        drop(entries_.find(*oldest_first_.front().key));
    // A ttl too long for the clock never expires.
    auto expires = ttl_ < std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now)
                       ? now + ttl_
                       : Clock::time_point::max();
    auto [entry, _] = entries_.emplace(key, Entry{std::move(records), bytes, {}});
    // The list points at the map node's key, which stays in place through rehashes until that
    // entry is erased.
    entry->second.age = oldest_first_.insert(oldest_first_.end(), {&entry->first, expires});
    bytes_ += bytes;
}

void SearchStore::drop(Entries::iterator entry) {
    bytes_ -= entry->second.bytes;
    oldest_first_.erase(entry->second.age);
    entries_.erase(entry);
}

void SearchStore::drop_expired(Clock::time_point now) {
    // Every entry gets the same ttl, so expiries rise along the list and the scan can stop at the
    // first one still live.
    while (!oldest_first_.empty() && oldest_first_.front().expires <= now)
        drop(entries_.find(*oldest_first_.front().key));
}

} // namespace chanrelay::search
