// What the search keeps from one request to the next. It lives as long as the
// service and is touched on the event loop only.
#pragma once

#include "search/channel_cache.hpp"

#include <memory>

namespace chanrelay::search {

class SearchCache;

struct SearchState {
    // Resolved channels by the username exactly as requested, for a day.
    ChannelCache channel_cache;
    // Recent channel searches, set only with a positive --cache-ttl: without
    // it every search asks Telegram.
    std::shared_ptr<SearchCache> search_cache;
};

} // namespace chanrelay::search
