#include "startup/routes.hpp"

#include "common/recent_records.hpp"
#include "http/access_token.hpp"
#include "http/measured_handler.hpp"
#include "http/server.hpp"
#include "index/sync.hpp"
#include "media/image_route.hpp"
#include "media/video_route.hpp"
#include "pages/page_response.hpp"
#include "pages/search_page_route.hpp"
#include "pages/status_route.hpp"
#include "search/api_route.hpp"
#include "search/search_route.hpp"
#include "session/login_route.hpp"
#include "session/qr_route.hpp"
#include "startup/health_route.hpp"
#include "startup/metrics_route.hpp"
#include "startup/sign_route.hpp"

namespace chanrelay {

namespace {

IndexFigures index_figures(const RuntimeState& state) {
    IndexFigures figures;
    for (const auto& [username, progress] : state.index.posts->channels())
        figures.posts += progress.posts;
    figures.bytes = state.index.posts->status().bytes;
    figures.searches_from_index = state.search.answered_from_index;
    figures.searches_live = state.search.answered_live;
    if (state.index.sync) figures.sync_calls = state.index.sync->calls();
    return figures;
}

boost::asio::awaitable<http::Response> server_refusal(const http::Request& request) {
    co_return http::plain_refusal(*request.refusal);
}

} // namespace

// Each route is handed the slices of the state it reads or writes, and
// reads them when its request comes.
http::RouteTable make_route_table(RuntimeState& state) {
    http::RouteTable routes;
    routes["/"] = [&state](const http::Request& request) {
        return search::get(state.session.clientStatic, state.search, request);
    };
    routes["/api/search"] = [&state](const http::Request& request) {
        return search::api_search(state.session.clientStatic, state.search, request);
    };
    routes[http::post_route("/api/search")] = routes["/api/search"];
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
        if (state.index.posts) state.metrics.set_index_figures(index_figures(state));
        return scrape(state.metrics);
    };
    routes["/api/channels"] = [&state](const http::Request&) {
        return pages::page_channels(state.search.api);
    };
    routes["/api/status"] = [&state](const http::Request&) {
        return pages::status_data({state.session, static_cast<int>(state.args.accounts),
                                   state.search.search_cache, state.metrics, *recent_records()});
    };
    std::optional<http::MediaLinkKey> link_key;
    if (state.access_token) link_key.emplace(*state.access_token);
    routes["/api/sign"] = [link_key](const http::Request& request) { return sign_link(link_key, request); };
    if (state.access_token)
        for (auto& [path, handler] : routes)
            handler = path == "/video" || path == "/down"
                          ? http::require_token_or_signed_link(std::move(handler), *state.access_token)
                          : http::require_token(std::move(handler), *state.access_token);
    // Monitors ask for health without the token; it tells nothing private.
    routes["/health"] = [&state](const http::Request&) { return health(state); };
    // Nor do the pages and their files, which carry no data: what they show
    // comes from the routes above, with the token.
    routes["/search"] = [](const http::Request&) { return pages::search_page(); };
    routes["/status"] = [](const http::Request&) { return pages::status_page(); };
    for (std::string_view file : {"page.css", "common.js", "search.js", "status.js"})
        routes["/pages/" + std::string(file)] =
            [file](const http::Request&) -> boost::asio::awaitable<http::Response> {
            co_return pages::page_file(file);
        };
    // The server's refusals (a method a route does not take, a body or
    // headers too large, a target it cannot read) belong to their route:
    // /api/search answers them in its own JSON, the others in the server's
    // words, and each is counted under its route.
    std::vector<std::string> paths;
    for (const auto& [key, handler] : routes)
        if (key == http::route_path(key)) paths.push_back(key);
    for (const auto& path : paths)
        routes[http::refusal_route(path)] = path == "/api/search" ? search::api_refusal : server_refusal;
    for (auto& [key, handler] : routes)
        handler = http::measured(std::string(http::route_path(key)), std::move(handler), state.metrics);
    return routes;
}

} // namespace chanrelay
