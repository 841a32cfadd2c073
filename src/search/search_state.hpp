// What the search keeps from one request to the next. It lives as long as the
// service and is touched on the event loop only.
#pragma once

#include "http/media_link.hpp"
#include "search/channel_cache.hpp"
#include "search/name_guard.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay {
class ConcurrencyLimit;
}

namespace chanrelay::index {
class PostIndex;
}

namespace chanrelay::search {

class SearchCache;

// What start-up fixes for /api/search.
struct ApiSettings {
    // The channels searched when a request names none (--channels,
    // --channels-file); empty: such a request is refused.
    std::vector<std::string> default_channels;
    // How long a request waits for its channels (--search-budget).
    std::chrono::milliseconds budget{10'000};
    // --picNone: no image links.
    bool picNone = false;
    // Set with an access token: image links are then signed links, which a
    // client that cannot send the token can still open.
    std::optional<http::MediaLinkKey> image_link_key;
};

struct SearchState {
    // Resolved channels by the username exactly as requested, for a day.
    ChannelCache channel_cache;
    // Recent channel searches, set only with a positive --cache-ttl: without
    // it every search asks Telegram.
    std::shared_ptr<SearchCache> search_cache;
    // The channel searches in flight at Telegram at once for the account
    // (--search-concurrency); unset: no bound.
    std::shared_ptr<ConcurrencyLimit> search_limit;
    // Names known not to resolve, and the bound on new names per caller.
    NameGuard names;
    // The most channels one request may name (--max-channels).
    std::size_t max_channels = 200;
    ApiSettings api;
    // The post index (--index): a channel read into it is answered from it.
    std::shared_ptr<index::PostIndex> index;
    // Channel searches answered from the index and at Telegram, for /metrics.
    std::int64_t answered_from_index = 0;
    std::int64_t answered_live = 0;
};

} // namespace chanrelay::search
