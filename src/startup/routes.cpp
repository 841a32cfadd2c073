/*
 * Builds the path-to-handler table. Each handler captures RuntimeState by reference and reads its
 * slice only when a request comes. Wrapping order matters: the token checks cover every route
 * registered so far, /health is added afterwards so it stays open, and then every route, /health
 * included, is wrapped by measured. /video and /down also accept a signed link, which /api/sign
 * issues with a key built from the same token.
 */
#include "startup/routes.hpp"

#include "index/sync.hpp"

#include "http/access_token.hpp"
#include "http/measured_handler.hpp"
#include "http/server.hpp"
#include "media/image_route.hpp"
#include "media/video_route.hpp"
#include "search/api_route.hpp"
#include "search/search_route.hpp"
#include "session/login_route.hpp"
#include "session/qr_route.hpp"
#include "startup/health_route.hpp"
#include "startup/metrics_route.hpp"
#include "startup/sign_route.hpp"

namespace chanrelay {

namespace {

// Sums posts over every channel the index tracks. It dereferences state.index.posts, so the caller
// must check that it is set.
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
    // POST shares the GET handler by copy. It must be added before the token wrapping below so
    // that both entries get wrapped.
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
        // The accounts gauge is refreshed on every scrape, from the pool when there is one, else
        // from the single client's sign-in flag.
        if (state.session.pool)
            state.metrics.set_accounts_signed_in(state.session.pool->signed_in_count());
        else
            state.metrics.set_accounts_signed_in(state.session.clientStatic &&
                                                 state.session.clientStatic->status().signed_in);
        if (state.index.posts) state.metrics.set_index_figures(index_figures(state));
        return scrape(state.metrics);
    };
    // Empty without a token; /api/sign is still registered and holds its own copy of the key.
    std::optional<http::MediaLinkKey> link_key;
    if (state.access_token) link_key.emplace(*state.access_token);
    routes["/api/sign"] = [link_key](const http::Request& request) { return sign_link(link_key, request); };
    // Covers every route added so far, /api/sign included.
    if (state.access_token)
        for (auto& [path, handler] : routes)
            handler = path == "/video" || path == "/down"
                          ? http::require_token_or_signed_link(std::move(handler), *state.access_token)
                          : http::require_token(std::move(handler), *state.access_token);
    // Monitors ask for health without the token; it tells nothing private.
    routes["/health"] = [&state](const http::Request&) { return health(state); };
    // measured is the outermost layer, so requests refused by a token check are still counted.
    for (auto& [path, handler] : routes)
        handler = http::measured(path, std::move(handler), state.metrics);
    return routes;
}

} // namespace chanrelay
