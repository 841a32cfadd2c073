// The data of an /api/search answer, built from the records each channel
// gave: one result per post with share links, newest first, and the links
// merged by type, one entry per URL.
#pragma once

#include "http/media_link.hpp"
#include "search/api_query.hpp"
#include "search/search_store.hpp"

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::search {

struct ChannelRecords {
    std::string channel;
    Records records;
};

// How long a signed image link in an answer stays valid.
inline constexpr http::UnixSeconds image_link_lifetime = 24 * 60 * 60;

// The link through this service at which a post's image is fetched; with a
// link key, a signed link valid for image_link_lifetime from `now`.
std::string post_image_url(std::string_view channel, std::int64_t post_id,
                           const http::MediaLinkKey* link_key = nullptr, http::UnixSeconds now = 0);

// A Unix time as "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::string utc_datetime(std::int64_t unix_seconds);

// The title of a post: by the title rule of GET / when it gives one, otherwise
// the first line of the text that holds more than whitespace, trimmed.
std::string post_title(std::string_view text);

// The hashtags of a text: "#" (not right after an ASCII letter, digit or
// "_") and the word characters after it, each once, in order, without the "#".
std::vector<std::string> hashtags(std::string_view text);

// "total", "results" and/or "merged_by_type", as `query.res` asks, in `sp`.
// `channels` name each channel once.
// Image links are left out with `picNone` and signed with `link_key`, if given.
boost::json::object api_data(const ApiQuery& query, const std::vector<ChannelRecords>& channels, bool picNone,
                             const boost::json::storage_ptr& sp,
                             const http::MediaLinkKey* link_key = nullptr);

} // namespace chanrelay::search
