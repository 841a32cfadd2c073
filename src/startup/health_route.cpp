/*
 * Builds the /health answer only from state the process already holds, without calling Telegram.
 * It reports the published client's status, uptime, version, an accounts list when several
 * accounts are in play, and the post index's standing with each channel's progress. health() reads
 * each slice once per request and index_of() flattens the index into JSON. The HTTP status follows
 * signed_in and connected alone, so an unavailable index or a running flood wait still answers
 * 200.
 */
#include "startup/health_route.hpp"

#include "session/account_list.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace chanrelay {

namespace beast_http = boost::beast::http;

namespace {

// The post index: the file's standing and each channel's progress.
boost::json::object index_of(const index::PostIndex& posts) {
    const index::IndexStatus status = posts.status();
    // Wall-clock Unix seconds, because progress.updated_at is subtracted from it; the steady clock
    // would not share its epoch.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    boost::json::array channels;
    for (const auto& [username, progress] : posts.channels()) {
        boost::json::object channel{{"channel", username},
                                    {"posts", progress.posts},
                                    {"oldest_id", progress.oldest_id},
                                    {"newest_id", progress.newest_id},
                                    {"complete", progress.complete}};
        // An updated_at of 0 reads as never updated and yields null, not the age since the epoch.
        // For backfill_percent, newest_id 1000 and oldest_id 751 give 100 * 250 / 1000 = 25.0; a
        // channel lacking either id reads 0.0 unless complete.
        channel["seconds_since_update"] =
            progress.updated_at ? boost::json::value(now - progress.updated_at) : nullptr;
        // Post ids run from 1 up: how much of the id range is read back.
        channel["backfill_percent"] =
            progress.complete ? 100.0
            : progress.newest_id > 0 && progress.oldest_id > 0
                ? 100.0 * static_cast<double>(progress.newest_id - progress.oldest_id + 1) /
                      static_cast<double>(progress.newest_id)
                : 0.0;
        channels.push_back(std::move(channel));
    }
    // An empty problem string is sent as null.
    return boost::json::object{{"searchable", status.searchable},
                               {"writable", status.writable},
                               {"problem", status.problem.empty() ? boost::json::value(nullptr)
                                                                  : boost::json::value(status.problem)},
                               {"bytes", status.bytes},
                               {"channels", std::move(channels)}};
}

} // namespace

boost::asio::awaitable<http::Response> health(const RuntimeState& state) {
    boost::json::object body;
    // Stays default-constructed until the sign-in task publishes clientStatic, and then connection
    // is sent as null rather than this default's value.
    telegram::ClientStatus status;
    const auto& clientStatic = state.session.clientStatic;
    if (clientStatic) status = clientStatic->status();
    body["signed_in"] = status.signed_in;
    body["connected"] = status.connected;
    body["connection"] = clientStatic ? boost::json::value(status.connection) : nullptr;
    // Null when no flood wait is in force, else its length in seconds.
    body["flood_wait_seconds"] = status.flood_wait ? boost::json::value(status.flood_wait->count()) : nullptr;
    body["uptime_seconds"] =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started)
            .count();
    body["version"] = CHANRELAY_VERSION;
    // With several accounts the fields above are the pool's as a whole.
    if (state.session.pool || state.args.accounts > 1)
        body["accounts"] = session::account_list(state.session, static_cast<int>(state.args.accounts),
                                                 state.metrics.open_streams("/video"));
    // Only with --index; status() is asked here for available and again inside index_of.
    if (state.index.posts)
        body["index"] = state.index.posts->status().available
                            ? boost::json::value(index_of(*state.index.posts))
                            : boost::json::value("unavailable");
    // Index trouble never changes the status code; only the client's two flags do.
    bool healthy = status.signed_in && status.connected;
    http::Response response =
        http::json_response(healthy ? beast_http::status::ok : beast_http::status::service_unavailable,
                            boost::json::serialize(body));
    // Keeps caches from serving a stale state to the next probe.
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay
