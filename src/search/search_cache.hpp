// The opt-in cache of channel searches (--cache-ttl). A search whose records
// are stored and live is answered from them; searches for one key that come
// while it is being fetched wait for that fetch instead of asking Telegram
// again. A failure goes to the searches waiting for it and is never stored,
// so the next search asks again. Lives on the event loop, without locks.
#pragma once

#include "search/search_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace chanrelay::search {

// The bytes of records the cache keeps at most.
constexpr std::size_t search_cache_bytes = 64 << 20;

class SearchCache {
public:
    // Asks Telegram: resolves the channel and searches it.
    using Fetch = std::function<boost::asio::awaitable<std::vector<telegram::MessageRecord>>()>;

    explicit SearchCache(std::chrono::seconds ttl, std::size_t max_bytes = search_cache_bytes);

    // The records for `key`: stored ones (unless `refresh`), those of the
    // fetch under way, or those of a new `fetch`, which renews the stored
    // ones. Throws what the fetch threw.
    boost::asio::awaitable<Records> records_for(SearchKey key, Fetch fetch, bool refresh = false);

    const SearchStore& store() const { return store_; }
    // Lookups (refreshes not counted) and those the store answered.
    std::uint64_t lookups() const { return lookups_; }
    std::uint64_t hits() const { return hits_; }

private:
    struct Pending;
    boost::asio::awaitable<void> run_fetch(SearchKey key, std::shared_ptr<Pending> pending, Fetch fetch);

    SearchStore store_;
    std::unordered_map<SearchKey, std::shared_ptr<Pending>, SearchKeyHash> in_flight_;
    std::uint64_t lookups_ = 0;
    std::uint64_t hits_ = 0;
};

} // namespace chanrelay::search
