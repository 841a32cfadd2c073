// updateConnectionState as TDLib's ConnectionCreator/StateManager report it:
// Connecting (ConnectingToProxy through an enabled proxy), Updating while it
// catches up, then Ready. A connection that is down stays Connecting; the
// requests that need Telegram then wait (see Engine::dispatch). Enabling a
// proxy, or removing the enabled one, drops the connection and starts over
// (ConnectionCreator::on_proxy_changed; StateManager::get_real_state gives
// ConnectingToProxy while a proxy is in use and not yet reached).
#include "engine_state.hpp"

namespace fake_tdjson {

namespace {

json::object connection_state(const char* state) {
    json::object u = typed("updateConnectionState");
    u["state"] = typed(state);
    return u;
}

} // namespace

void Engine::start_connection(Client& c) {
    c.networking = true;
    bool proxy = false;
    for (const auto& p : c.proxies)
        proxy = proxy || get_bool(p.get_object(), "is_enabled");
    update(c, connection_state(proxy ? "connectionStateConnectingToProxy" : "connectionStateConnecting"));
    if (connection_down()) return;
    const int id = c.id;
    const std::uint64_t attempt = ++c.connection_attempt;
    const std::int64_t connect_ms = fixture_.connection.connect_ms;
    const std::int64_t updating_ms = fixture_.connection.updating_ms;
    auto still_open = [this, id, attempt]() -> Client* {
        Client* client = find_client(id);
        if (client == nullptr || client->auth == Auth::closing || client->auth == Auth::closed ||
            client->connection_attempt != attempt)
            return nullptr;
        return client;
    };
    if (updating_ms > 0) {
        schedule(connect_ms, [this, still_open](std::unique_lock<std::mutex>&) {
            if (Client* client = still_open()) update(*client, connection_state("connectionStateUpdating"));
        });
    }
    schedule(connect_ms + updating_ms, [this, still_open](std::unique_lock<std::mutex>&) {
        if (Client* client = still_open()) update(*client, connection_state("connectionStateReady"));
    });
}

} // namespace fake_tdjson
