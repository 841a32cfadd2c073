#include "startup/routes.hpp"

#include "search/channel_search.hpp"
#include "session/login_route.hpp"

namespace chanrelay {

namespace {

// A route whose feature is not available in this build.
http::Handler not_implemented() {
    return [](const http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::error_response(boost::beast::http::status::not_implemented, "Not implemented yet");
    };
}

} // namespace

http::RouteTable make_route_table(RuntimeState& state) {
    http::RouteTable routes;
    routes["/"] = search::make_search_handler(state);
    routes["/video"] = not_implemented();
    routes["/down"] = not_implemented();
    routes["/login"] = session::make_login_handler(state);
    return routes;
}

} // namespace chanrelay
