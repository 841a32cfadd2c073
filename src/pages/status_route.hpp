// GET /status, the page telling how the service is doing, and GET
// /api/status, what it draws: every configured account's sign-in (what one
// still signing in waits for), connection, flood waits and open streams (the
// list /health tells, session/account_list), the search cache, the recent WARNING and ERROR
// records (which name channels and keywords, so the route asks for the token).
#pragma once

#include "common/metrics.hpp"
#include "common/recent_records.hpp"
#include "http/message.hpp"
#include "search/search_cache.hpp"
#include "session/session_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace chanrelay::pages {

boost::asio::awaitable<http::Response> status_page();

struct StatusSources {
    // Every configured account (--accounts), serving or still signing in.
    const session::SessionState& session;
    int accounts;
    // Null without --cache-ttl.
    const std::shared_ptr<search::SearchCache>& search_cache;
    const Metrics& metrics;
    RecentRecords& records;
};

// By value: the sources are read when the coroutine runs, after the call.
boost::asio::awaitable<http::Response> status_data(StatusSources sources);

} // namespace chanrelay::pages
