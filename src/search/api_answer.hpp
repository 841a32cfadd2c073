// The data of an /api/search answer, built from the records each channel
// gave: one result per post with share links, newest first, and the links
// merged by type, one entry per URL.
#pragma once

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

// The link through this service at which a post's image is fetched. The one
// place that builds it, so that a signed link can be made here.
std::string post_image_url(std::string_view channel, std::int64_t post_id);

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
boost::json::object api_data(const ApiQuery& query, const std::vector<ChannelRecords>& channels, bool picNone,
                             const boost::json::storage_ptr& sp);

} // namespace chanrelay::search
