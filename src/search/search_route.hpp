// The keyword search: one channel searched by get_messages, and the GET /
// handler that searches every named channel at the same time.
#pragma once

#include "http/message.hpp"
#include "search/channel_search.hpp"
#include "search/search_state.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chanrelay::search {

// The channel result for one channel; "" when anything fails (logged).
boost::asio::awaitable<std::string> get_messages(SearchState& state, bool pic, std::int64_t count,
                                                 std::shared_ptr<telegram::Client> clientTemp,
                                                 std::string key, std::string channelUsername,
                                                 Claim claim = nullptr);

// GET /: keyword, channelUsername (comma-separated), pic, count. Reads
// clientStatic once; while none is published every channel result is empty.
boost::asio::awaitable<http::Response> get(const telegram::PublishedClient& clientStatic, SearchState& state,
                                           const http::Request& request);

// The channel list as the request log line shows it: ['a', 'b'].
std::string format_channel_list(const std::vector<std::string>& channels);

} // namespace chanrelay::search
