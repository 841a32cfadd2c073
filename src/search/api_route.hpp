// /api/search: the keyword searched in the named channels (or the default
// list) at once, answered as JSON with typed links, within a time budget.
#pragma once

#include "http/message.hpp"
#include "search/search_state.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay::search {

// GET (query parameters) and POST (a JSON body). Channels that have not
// answered when the budget ends are left out and counted in
// data.pending_channels; their searches go on and fill the search cache.
boost::asio::awaitable<http::Response> api_search(const telegram::PublishedClient& clientStatic,
                                                  SearchState& state, const http::Request& request);

// The server's refusals of /api/search requests (http::Request::refusal), in
// the JSON shape of the route's own: {"code": status, "message": why}.
boost::asio::awaitable<http::Response> api_refusal(const http::Request& request);

} // namespace chanrelay::search
