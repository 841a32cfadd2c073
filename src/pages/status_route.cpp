#include "pages/status_route.hpp"

#include "pages/page_response.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace chanrelay::pages {

namespace json = boost::json;

namespace {

json::object account_of(int index, const telegram::ClientStatus& status, std::int64_t open_streams) {
    json::object waits;
    for (const auto& [method, left] : status.flood_waits)
        waits[std::string(telegram::name_of(method))] = left.count();
    return {{"index", index},
            {"signed_in", status.signed_in},
            {"connected", status.connected},
            {"connection", status.connection},
            {"flood_waits", std::move(waits)},
            {"open_streams", open_streams}};
}

json::array accounts_of(const StatusSources& sources) {
    json::array accounts;
    if (sources.pool) {
        for (const auto& account : sources.pool->accounts())
            accounts.push_back(account_of(account.index, account.status, account.open_streams));
    } else if (sources.clientStatic) {
        accounts.push_back(
            account_of(0, sources.clientStatic->status(), sources.metrics.open_streams("/video")));
    }
    return accounts;
}

json::object cache_of(const std::shared_ptr<search::SearchCache>& cache) {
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
    for (const LogRecord& record : sources.records.records())
        errors.push_back(
            json::object{{"unix_ms", record.unix_ms}, {"level", record.level}, {"message", record.message}});
    http::Response response = http::json_response(
        http::beast_http::status::ok, json::serialize(json::object{{"accounts", accounts_of(sources)},
                                                                   {"cache", cache_of(sources.search_cache)},
                                                                   {"errors", std::move(errors)}}));
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay::pages
