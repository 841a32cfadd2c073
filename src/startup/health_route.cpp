#include "startup/health_route.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace chanrelay {

namespace beast_http = boost::beast::http;

namespace {

// Each account of a pool: what it alone tells.
boost::json::array accounts_of(const telegram::AccountPool& pool) {
    boost::json::array accounts;
    for (const auto& account : pool.accounts()) {
        boost::json::object waits;
        for (const auto& [method, left] : account.status.flood_waits)
            waits[std::string(telegram::name_of(method))] = left.count();
        accounts.push_back(boost::json::object{{"index", account.index},
                                               {"signed_in", account.status.signed_in},
                                               {"connected", account.status.connected},
                                               {"connection", account.status.connection},
                                               {"flood_waits", std::move(waits)},
                                               {"open_streams", account.open_streams}});
    }
    return accounts;
}

} // namespace

boost::asio::awaitable<http::Response> health(const RuntimeState& state) {
    boost::json::object body;
    telegram::ClientStatus status;
    const auto& clientStatic = state.session.clientStatic;
    if (clientStatic) status = clientStatic->status();
    body["signed_in"] = status.signed_in;
    body["connected"] = status.connected;
    body["connection"] = clientStatic ? boost::json::value(status.connection) : nullptr;
    body["flood_wait_seconds"] = status.flood_wait ? boost::json::value(status.flood_wait->count()) : nullptr;
    body["uptime_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started)
            .count();
    body["version"] = CHANRELAY_VERSION;
    // With several accounts the fields above are the pool's as a whole.
    if (state.session.pool) body["accounts"] = accounts_of(*state.session.pool);
    bool healthy = status.signed_in && status.connected;
    http::Response response =
        http::json_response(healthy ? beast_http::status::ok : beast_http::status::service_unavailable,
                            boost::json::serialize(body));
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay
