#include "telegram/tdlib/proxy_setup.hpp"

#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/socks4_bridge.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

ProxyRoute route_to(const std::optional<Proxy>& proxy, const boost::asio::any_io_executor& executor) {
    ProxyRoute route;
    if (!proxy) return route;
    if (proxy->proxy_port < 1 || proxy->proxy_port > 65535)
        throw std::invalid_argument(fmt::format("the proxy port {} is not a TCP port", proxy->proxy_port));
    auto port = static_cast<std::uint16_t>(proxy->proxy_port);
    switch (proxy->proxy_type) {
    case ProxyType::socks5:
        route.endpoint = ProxyEndpoint{proxy->proxy_host, port, requests::ProxyKind::socks5};
        break;
    case ProxyType::http:
        route.endpoint = ProxyEndpoint{proxy->proxy_host, port, requests::ProxyKind::http};
        break;
    case ProxyType::socks4:
        route.bridge = std::make_unique<Socks4Bridge>(executor, proxy->proxy_host, port);
        route.endpoint = ProxyEndpoint{"127.0.0.1", route.bridge->port(), requests::ProxyKind::socks5};
        break;
    }
    return route;
}

Task<void> apply_proxy(Instance& instance, const std::optional<ProxyEndpoint>& endpoint,
                       std::chrono::milliseconds call_limit) {
    json::object listing = requests::get_proxies();
    json::object known = co_await instance.call(std::move(listing), call_limit);
    if (const json::array* proxies = array_field(known, "proxies")) {
        for (const json::value& proxy : *proxies) {
            const json::object* added = proxy.if_object();
            if (!added) continue;
            json::object removal =
                requests::remove_proxy(static_cast<std::int32_t>(integer_field(*added, "id")));
            [[maybe_unused]] json::object removed = co_await instance.call(std::move(removal), call_limit);
        }
    }
    if (!endpoint) co_return;
    json::object addition = requests::add_proxy(endpoint->server, endpoint->port, endpoint->kind);
    [[maybe_unused]] json::object added = co_await instance.call(std::move(addition), call_limit);
}

} // namespace chanrelay::telegram::tdlib
