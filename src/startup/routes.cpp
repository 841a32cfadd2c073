#include "startup/routes.hpp"

#include "media/down.hpp"
#include "media/video_stream.hpp"
#include "search/channel_search.hpp"
#include "session/login_route.hpp"

namespace chanrelay {

http::RouteTable make_route_table(RuntimeState& state) {
    http::RouteTable routes;
    routes["/"] = search::make_search_handler(state);
    routes["/video"] = media::make_video_handler(state);
    routes["/down"] = media::make_down_handler(state);
    routes["/login"] = session::make_login_handler(state);
    return routes;
}

} // namespace chanrelay
