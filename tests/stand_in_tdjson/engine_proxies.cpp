// Proxies: addProxy, getProxies, removeProxy, with TDLib's checks
// (Proxy::create_proxy) and ids from 2; they are kept in td.binlog. Sent
// before the parameters, they wait for them and take effect before the first
// connection (Td::init_options_and_network); sent later, they drop the
// connection that has begun, perhaps a direct one.
#include "engine_state.hpp"

#include "schema.hpp"

namespace fake_tdjson {

namespace {

std::string proxy_problem(const json::object* proxy) {
    if (proxy == nullptr) return "Proxy must be non-empty";
    std::string server = get_string(*proxy, "server");
    if (server.empty()) return "Server name can't be empty";
    if (server.size() > 255) return "Server name is too long";
    auto port = get_int(*proxy, "port");
    if (port <= 0 || port > 65535) return "Wrong port number";
    if (get_object(*proxy, "type") == nullptr) return "Proxy type must be non-empty";
    return {};
}

} // namespace

Reply Engine::add_proxy(Request& r) {
    Client& c = *r.client;
    const json::object* proxy = get_object(r.object, "proxy");
    if (std::string problem = proxy_problem(proxy); !problem.empty()) return Reply::error(400, problem);
    bool enable = get_bool(r.object, "enable");
    if (enable)
        for (auto& p : c.proxies)
            p.get_object()["is_enabled"] = false;
    json::object added = typed("addedProxy");
    added["id"] = c.next_proxy_id++;
    added["last_used_date"] = 0;
    added["is_enabled"] = enable;
    added["comment"] = get_string(r.object, "comment");
    std::vector<std::string> ignored;
    added["proxy"] = Schema::get().complete_object(*proxy, "proxy", "proxy", ignored);
    c.proxies.push_back(added);
    write_binlog(c);
    if (enable && c.networking) start_connection(c);
    return Reply::now(added);
}

Reply Engine::get_proxies(Request& r) {
    json::object p = typed("addedProxies");
    p["proxies"] = r.client->proxies;
    return Reply::now(p);
}

Reply Engine::remove_proxy(Request& r) {
    Client& c = *r.client;
    auto id = get_int(r.object, "proxy_id");
    for (auto it = c.proxies.begin(); it != c.proxies.end(); ++it) {
        if (get_int(it->get_object(), "id") == id) {
            const bool was_enabled = get_bool(it->get_object(), "is_enabled");
            c.proxies.erase(it);
            write_binlog(c);
            if (was_enabled && c.networking) start_connection(c);
            return Reply::now(make_ok());
        }
    }
    return Reply::error(400, "Unknown proxy identifier");
}

} // namespace fake_tdjson
