#include "startup/routes.hpp"

#include "http/access_token.hpp"
#include "http/measured_handler.hpp"
#include "media/down.hpp"
#include "media/video_stream.hpp"
#include "search/channel_search.hpp"
#include "session/login_route.hpp"
#include "session/qr_page.hpp"
#include "startup/health_route.hpp"
#include "startup/metrics_route.hpp"

namespace chanrelay {

http::RouteTable make_route_table(RuntimeState& state) {
    http::RouteTable routes;
    routes["/"] = search::make_search_handler(state);
    routes["/video"] = media::make_video_handler(state);
    routes["/down"] = media::make_down_handler(state);
    routes["/login"] = session::make_login_handler(state);
    routes["/login/qr"] = session::make_qr_page_handler(state);
    routes["/metrics"] = make_metrics_handler(state.metrics);
    if (state.access_token)
        for (auto& [path, handler] : routes)
            handler = http::require_token(std::move(handler), *state.access_token);
    // Monitors ask for health without the token; it tells nothing private.
    routes["/health"] = make_health_handler(state);
    for (auto& [path, handler] : routes)
        handler = http::measured(path, std::move(handler), state.metrics);
    return routes;
}

} // namespace chanrelay
