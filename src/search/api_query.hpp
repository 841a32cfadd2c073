// What an /api/search request asks, read from its query (GET) or its JSON
// body (POST), which use the same names.
#pragma once

#include "http/message.hpp"
#include "search/channel_search.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace chanrelay::search {

// What the answer holds: merged_by_type, results, or both.
enum class ResultShape { merge, results, all };

struct ApiQuery {
    std::string kw;
    std::vector<std::string> channels; // empty: the default list
    std::set<std::string> cloud_types; // empty: every type
    ResultShape res = ResultShape::merge;
    bool refresh = false;
    std::int64_t count = 10; // 1 to max_api_count
    std::vector<std::string> include, exclude;
};

inline constexpr std::int64_t max_api_count = max_count;

// A request that cannot be answered; what() says which parameter is wrong.
struct ApiQueryError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Throws ApiQueryError. A missing or empty kw is left for the caller to
// refuse (kw stays ""). Unknown cloud_types are kept; they match no link. A
// count above max_api_count is taken as max_api_count.
ApiQuery read_api_query(const http::Request& request);

} // namespace chanrelay::search
