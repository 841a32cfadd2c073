// One channel searched at Telegram, through the search cache when it is on:
// what GET / and /api/search both ask for each channel they name.
#pragma once

#include "search/search_state.hpp"
#include "search/search_store.hpp"
#include "telegram/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace chanrelay::search {

// The records of `keyword` in `channelUsername`, at most `count`. With the
// cache on they come from it unless `refresh`; a refreshed search renews it.
// Throws what resolving or searching threw. Takes its arguments by value: a
// cached search runs apart from the request.
boost::asio::awaitable<Records> channel_records(SearchState& state, std::shared_ptr<telegram::Client> client,
                                                std::string channelUsername, std::string keyword,
                                                std::int64_t count, bool refresh);

} // namespace chanrelay::search
