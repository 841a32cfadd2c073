// One channel searched at Telegram, through the search cache when it is on:
// what GET / and /api/search both ask for each channel they name.
#pragma once

#include "common/concurrency_limit.hpp"
#include "http/message.hpp"
#include "search/search_state.hpp"
#include "search/search_store.hpp"
#include "telegram/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::search {

// The most posts a request asks for in one channel: a larger count asks for
// this many, so that no request pages through a channel's whole history.
inline constexpr std::int64_t max_count = 100;

// A 429 made by `answer` (with Retry-After) when the request brings more
// channels never searched before than its caller may this minute; nothing
// when they are admitted, and they are then counted (search_state: names).
std::optional<http::Response> refuse_new_names(SearchState& state, const http::Request& request,
                                               const std::vector<std::string>& channels,
                                               const std::function<http::Response(std::string_view)>& answer);

// The refusal of a request naming more than --max-channels channels.
std::string too_many_channels(std::size_t named, std::size_t most);

// The records of `keyword` in `channelUsername`, at most `count`. With the
// cache on they come from it unless `refresh`; a refreshed search renews it.
// Its place among the searches at Telegram is taken under `claim`, the
// request's (search_state: search_limit). Throws what resolving or searching
// threw. Takes its arguments by value: a cached search runs apart from the
// request.
using Claim = std::shared_ptr<ConcurrencyLimit::Claim>;
boost::asio::awaitable<Records> channel_records(SearchState& state, std::shared_ptr<telegram::Client> client,
                                                std::string channelUsername, std::string keyword,
                                                std::int64_t count, bool refresh, Claim claim);

} // namespace chanrelay::search
