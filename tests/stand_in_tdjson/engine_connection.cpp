// updateConnectionState as TDLib's ConnectionCreator/StateManager report it:
// Connecting (ConnectingToProxy through an enabled proxy), Updating while it
// catches up, then Ready. A connection that is down stays Connecting; the
// requests that need Telegram then wait (see Engine::dispatch). Enabling a
// proxy, or removing the enabled one, drops the connection and starts over
// (ConnectionCreator::on_proxy_changed; StateManager::get_real_state gives
// ConnectingToProxy while a proxy is in use and not yet reached). The
// fixture's drops take every client's connection away for a while.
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
    ++c.connection_attempt;
    update(c, connection_state(connecting_state(c)));
    if (connection_down()) return;
    report_connected(c, fixture_.connection.connect_ms);
}

const char* Engine::connecting_state(const Client& c) const {
    for (const auto& p : c.proxies)
        if (get_bool(p.get_object(), "is_enabled")) return "connectionStateConnectingToProxy";
    return "connectionStateConnecting";
}

void Engine::report_connected(Client& c, std::int64_t delay_ms) {
    const int id = c.id;
    const std::uint64_t attempt = c.connection_attempt;
    const std::int64_t updating_ms = fixture_.connection.updating_ms;
    auto still_open = [this, id, attempt]() -> Client* {
        Client* client = find_client(id);
        if (client == nullptr || client->auth == Auth::closing || client->auth == Auth::closed ||
            client->connection_attempt != attempt || connection_down())
            return nullptr;
        return client;
    };
    if (updating_ms > 0) {
        schedule(delay_ms, [this, still_open](std::unique_lock<std::mutex>&) {
            if (Client* client = still_open()) update(*client, connection_state("connectionStateUpdating"));
        });
    }
    schedule(delay_ms + updating_ms, [this, still_open](std::unique_lock<std::mutex>&) {
        if (Client* client = still_open()) update(*client, connection_state("connectionStateReady"));
    });
}

void Engine::schedule_drops() {
    const auto start = Clock::now();
    for (const ConnectionDrop& drop : fixture_.connection.drops) {
        const auto begins = start + std::chrono::milliseconds(drop.after_ms);
        schedule_at(begins, [this](std::unique_lock<std::mutex>&) { drop_connections(); });
        schedule_at(begins + std::chrono::milliseconds(drop.for_ms),
                    [this](std::unique_lock<std::mutex>&) { restore_connections(); });
    }
}

// Every client loses its connection (ConnectionCreator reports Connecting
// while it dials again). Queries in flight are sent again on the new
// connection: their answers wait for it, and so do the parts of downloads.
void Engine::drop_connections() {
    if (dropped_) return;
    dropped_ = true;
    const auto now = Clock::now();
    std::vector<Outgoing> kept;
    for (auto& o : outbox_) {
        if (o.needs_connection && o.due > now)
            answers_in_transit_.emplace_back(o.due - now, std::move(o));
        else
            kept.push_back(std::move(o));
    }
    outbox_ = std::move(kept);
    std::make_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
    for (auto& [id, c] : clients_) {
        if (!c->networking || c->auth == Auth::closing || c->auth == Auth::closed) continue;
        ++c->connection_attempt; // a Ready on its way is not sent
        update(*c, connection_state(connecting_state(*c)));
        for (auto& [file_id, f] : c->files)
            if (f.active && file_spec(file_id)->paced) drop_parts_in_flight(*c, file_id);
    }
}

void Engine::restore_connections() {
    if (!dropped_) return;
    dropped_ = false;
    const auto now = Clock::now();
    for (auto& [left, o] : answers_in_transit_) {
        o.due = now + left;
        outbox_.push_back(std::move(o));
        std::push_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
    }
    answers_in_transit_.clear();
    out_cv_.notify_all();
    for (auto& [id, c] : clients_) {
        if (!c->networking || c->auth == Auth::closing || c->auth == Auth::closed) continue;
        report_connected(*c, 0);
        send_paced_parts(*c);
        for (auto& [file_id, f] : c->files)
            if (f.active && !f.completed && !file_spec(file_id)->paced)
                schedule_step(*c, file_id, file_spec(file_id)->part_delay_ms);
    }
    auto waiting = std::move(waiting_for_network_);
    waiting_for_network_.clear();
    for (auto& r : waiting) {
        r.client = find_client(r.from.client_id);
        if (r.client != nullptr) handle(r);
    }
}

} // namespace fake_tdjson
