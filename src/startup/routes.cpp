#include "startup/routes.hpp"

#include "http/access_token.hpp"
#include "http/measured_handler.hpp"
#include "media/image_route.hpp"
#include "media/video_route.hpp"
#include "search/search_route.hpp"
#include "session/login_route.hpp"
#include "session/qr_route.hpp"
#include "startup/health_route.hpp"
#include "startup/metrics_route.hpp"

namespace chanrelay {

// Each route is handed the slices of the state it reads or writes, and
// reads them when its request comes.
http::RouteTable make_route_table(RuntimeState& state) {
    http::RouteTable routes;
    routes["/"] = [&state](const http::Request& request) {
        return search::get(state.session.clientStatic, state.search, request);
    };
    routes["/video"] = [&state](const http::Request& request) {
        return media::video_stream(state.session.clientStatic, request);
    };
    routes["/down"] = [&state](const http::Request& request) {
        return media::down(state.session.clientStatic, state.args.picNone, request);
    };
    routes["/login"] = [&state](const http::Request&) { return session::login(state.session); };
    routes["/login/qr"] = [&state](const http::Request&) { return session::qr_page(state.session); };
    routes["/metrics"] = [&state](const http::Request&) {
        if (state.session.pool)
            state.metrics.set_accounts_signed_in(state.session.pool->signed_in_count());
        else
            state.metrics.set_accounts_signed_in(state.session.clientStatic &&
                                                 state.session.clientStatic->status().signed_in);
        return scrape(state.metrics);
    };
    if (state.access_token)
        for (auto& [path, handler] : routes)
            handler = http::require_token(std::move(handler), *state.access_token);
    // Monitors ask for health without the token; it tells nothing private.
    routes["/health"] = [&state](const http::Request&) { return health(state); };
    for (auto& [path, handler] : routes)
        handler = http::measured(path, std::move(handler), state.metrics);
    return routes;
}

} // namespace chanrelay
