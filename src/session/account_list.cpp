/*
 * Builds the account array for the status routes. Serving accounts come from the pool, or, without
 * a pool, from the lone published client as index 0. Every other index up to the configured count
 * takes the status of its sign-in client, or a default status when there is none.
 */
#include "session/account_list.hpp"

#include "telegram/method.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <map>
#include <memory>

namespace chanrelay::session {

namespace json = boost::json;

namespace {

json::object account_entry(int index, const telegram::ClientStatus& status, bool has_client,
                           int open_streams) {
    json::object waits;
    for (const auto& [method, left] : status.flood_waits)
        waits[std::string(telegram::name_of(method))] = left.count();
    return {{"index", index},
            {"signed_in", status.signed_in},
            {"connected", status.connected},
            {"connection", has_client ? json::value(status.connection) : nullptr},
            {"flood_waits", std::move(waits)},
            {"open_streams", open_streams},
            {"waiting", status.waiting.empty() ? json::value(nullptr) : json::value(status.waiting)}};
}

} // namespace

json::array account_list(const SessionState& state, int configured, std::int64_t lone_open_streams) {
    // An ordered map, so rbegin gives the highest serving index.
    std::map<int, telegram::AccountStatus> serving;
    if (state.pool) {
        for (auto& account : state.pool->accounts())
            serving.emplace(account.index, std::move(account));
    } else if (state.clientStatic) {
        serving.emplace(
            0, telegram::AccountStatus{0, state.clientStatic->status(), static_cast<int>(lone_open_streams)});
    }
    int count = configured;
    // With configured 2 and the pool serving index 3, four entries are listed, and index 2 falls
    // back to its sign-in client.
    if (!serving.empty()) count = std::max(count, serving.rbegin()->first + 1);
    json::array accounts;
    for (int index = 0; index < count; ++index) {
        if (auto account = serving.find(index); account != serving.end()) {
            accounts.push_back(
                account_entry(index, account->second.status, true, account->second.open_streams));
            continue;
        }
        std::shared_ptr<telegram::Client> client;
        if (auto signing = state.signing_in.find(index); signing != state.signing_in.end())
            client = signing->second.lock();
        telegram::ClientStatus status = client ? client->status() : telegram::ClientStatus{};
        status.signed_in = false; // it serves once it has joined
        accounts.push_back(account_entry(index, status, client != nullptr, 0));
    }
    return accounts;
}

} // namespace chanrelay::session
