/*
 * Serves the status page file and the JSON that the page draws. That JSON holds the account list,
 * the search cache counters and the recent log records, all read from the sources the caller
 * passes. The values are taken when the coroutine runs, not when it is called.
 */
#include "pages/status_route.hpp"

#include "pages/page_response.hpp"
#include "session/account_list.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace chanrelay::pages {

namespace json = boost::json;

namespace {

json::object cache_of(const std::shared_ptr<search::SearchCache>& cache) {
    // Without a cache the object holds only enabled set to false, so a reader must not expect the
    // counters.
    if (!cache) return {{"enabled", false}};
    return {{"enabled", true},
            {"entries", cache->store().size()},
            {"bytes", cache->store().bytes()},
            {"max_bytes", cache->store().max_bytes()},
            {"lookups", cache->lookups()},
            {"hits", cache->hits()}};
}

} // namespace

boost::asio::awaitable<http::Response> status_page() { co_return page_file("status.html"); }

boost::asio::awaitable<http::Response> status_data(StatusSources sources) {
    json::array errors;
    // Each kept record becomes one object with its millisecond time, level and message, in the
    // order that records() gives them.
    for (const LogRecord& record : sources.records.records())
        errors.push_back(
            json::object{{"unix_ms", record.unix_ms}, {"level", record.level}, {"message", record.message}});
    // The count of open /video streams is read from the metrics and handed to account_list along
    // with the session and the number of accounts.
    http::Response response =
        http::json_response(http::beast_http::status::ok,
                            json::serialize(json::object{
                                {"accounts", session::account_list(sources.session, sources.accounts,
                                                                   sources.metrics.open_streams("/video"))},
                                {"cache", cache_of(sources.search_cache)},
                                {"errors", std::move(errors)}}));
    // no-store: this data changes from one request to the next.
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay::pages
