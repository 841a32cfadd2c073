#include "startup/health_route.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <memory>

namespace chanrelay {

namespace beast_http = boost::beast::http;

namespace {

boost::json::object account_entry(int index, const telegram::ClientStatus& status, bool has_client,
                                  int open_streams) {
    boost::json::object waits;
    for (const auto& [method, left] : status.flood_waits)
        waits[std::string(telegram::name_of(method))] = left.count();
    return {{"index", index},
            {"signed_in", status.signed_in},
            {"connected", status.connected},
            {"connection", has_client ? boost::json::value(status.connection) : nullptr},
            {"flood_waits", std::move(waits)},
            {"open_streams", open_streams},
            {"waiting",
             status.waiting.empty() ? boost::json::value(nullptr) : boost::json::value(status.waiting)}};
}

// Every configured account: what each account of the pool alone tells, and
// of one not serving yet what its sign-in client tells (what it waits for),
// or nothing when it has none (not started yet, or its sign-in failed).
boost::json::array accounts_of(const RuntimeState& state) {
    std::map<int, telegram::AccountStatus> serving;
    if (state.session.pool)
        for (auto& account : state.session.pool->accounts())
            serving.emplace(account.index, std::move(account));
    int count = static_cast<int>(state.args.accounts);
    if (!serving.empty()) count = std::max(count, serving.rbegin()->first + 1);
    boost::json::array accounts;
    for (int index = 0; index < count; ++index) {
        if (auto account = serving.find(index); account != serving.end()) {
            accounts.push_back(
                account_entry(index, account->second.status, true, account->second.open_streams));
            continue;
        }
        std::shared_ptr<telegram::Client> client;
        if (auto signing = state.session.signing_in.find(index); signing != state.session.signing_in.end())
            client = signing->second.lock();
        telegram::ClientStatus status = client ? client->status() : telegram::ClientStatus{};
        status.signed_in = false; // it serves once it has joined
        accounts.push_back(account_entry(index, status, client != nullptr, 0));
    }
    return accounts;
}

// The post index: the file's standing and each channel's progress.
boost::json::object index_of(const index::PostIndex& posts) {
    const index::IndexStatus status = posts.status();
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
    if (state.session.pool || state.args.accounts > 1) body["accounts"] = accounts_of(state);
    if (state.index.posts) body["index"] = index_of(*state.index.posts);
    bool healthy = status.signed_in && status.connected;
    http::Response response =
        http::json_response(healthy ? beast_http::status::ok : beast_http::status::service_unavailable,
                            boost::json::serialize(body));
    response.headers.emplace_back("Cache-Control", "no-store");
    co_return response;
}

} // namespace chanrelay
