// What the search keeps from one request to the next. It lives as long as the
// service and is touched on the event loop only.
#pragma once

#include "telegram/records.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace chanrelay::search {

class SearchCache;

struct SearchState {
    // Resolved channels by the username exactly as requested; only grows.
    std::unordered_map<std::string, telegram::Channel> channel_cache;
    // Recent channel searches, set only with a positive --cache-ttl: without
    // it every search asks Telegram.
    std::shared_ptr<SearchCache> search_cache;
};

} // namespace chanrelay::search
