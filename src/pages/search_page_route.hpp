// GET /search, the search page, and GET /api/channels, what it starts from.
#pragma once

#include "http/message.hpp"
#include "search/search_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay::pages {

// The page itself: it carries no data, so it asks for no token.
boost::asio::awaitable<http::Response> search_page();

// {"channels": the default list of /api/search, "types": its twelve link types}.
boost::asio::awaitable<http::Response> page_channels(const search::ApiSettings& settings);

} // namespace chanrelay::pages
