/*
 * route_to checks the configured proxy and turns it into an addProxy endpoint, starting a local
 * bridge for SOCKS4. start_with_proxy sends that endpoint together with TDLib's parameters and
 * gives the id TDLib assigned, which remove_other_proxies keeps while removing each other proxy
 * TDLib lists. Each call to TDLib waits up to call_limit for its answer.
 */
#include "telegram/tdlib/proxy_setup.hpp"

#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/socks4_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

ProxyRoute route_to(const std::optional<Proxy>& proxy, const boost::asio::any_io_executor& executor) {
    ProxyRoute route;
    // No proxy configured: an empty route, and no bridge is started.
    if (!proxy) return route;
    // TDLib would refuse these in addProxy, after its parameters: refused
    // here, before an instance exists that could connect without the proxy.
    if (proxy->proxy_host.empty()) throw std::invalid_argument("the proxy host is empty");
    // A host of 255 characters passes; 256 is refused.
    if (proxy->proxy_host.size() > 255)
        throw std::invalid_argument(
            fmt::format("the proxy host is {} characters long, more than 255", proxy->proxy_host.size()));
    if (proxy->proxy_port < 1 || proxy->proxy_port > 65535)
        throw std::invalid_argument(fmt::format("the proxy port {} is not a TCP port", proxy->proxy_port));
    // The range check makes this narrowing exact: 1080 stays 1080.
    auto port = static_cast<std::uint16_t>(proxy->proxy_port);
    switch (proxy->proxy_type) {
    case ProxyType::socks5:
        route.endpoint = ProxyEndpoint{proxy->proxy_host, port, requests::ProxyKind::socks5};
        break;
    case ProxyType::http:
        route.endpoint = ProxyEndpoint{proxy->proxy_host, port, requests::ProxyKind::http};
        break;
    case ProxyType::socks4:
        // TDLib is given the bridge as a SOCKS5 proxy on the loopback at the bridge's port; the
        // route owns the bridge, so it lives as long as the caller keeps the route.
        route.bridge = std::make_unique<Socks4Bridge>(executor, proxy->proxy_host, port);
        route.endpoint = ProxyEndpoint{"127.0.0.1", route.bridge->port(), requests::ProxyKind::socks5};
        break;
    }
    return route;
}

Task<std::optional<std::int32_t>> start_with_proxy(Instance& instance, json::object parameters,
                                                   const std::optional<ProxyEndpoint>& endpoint,
                                                   std::chrono::milliseconds call_limit) {
    if (!endpoint) {
        // Without a proxy only the parameters are sent; the answer just confirms TDLib took them,
        // and there is no id.
        [[maybe_unused]] json::object taken = co_await instance.call(std::move(parameters), call_limit);
        co_return std::nullopt;
    }
    using namespace boost::asio::experimental::awaitable_operators;
    json::object addition = requests::add_proxy(endpoint->server, endpoint->port, endpoint->kind);
    // Both are sent at once, in this order; TDLib answers addProxy only
    // after it has taken the parameters.
    auto [added, taken] = co_await (instance.call(std::move(addition), call_limit) &&
                                    instance.call(std::move(parameters), call_limit));
    // The id TDLib assigned to the added proxy.
    co_return static_cast<std::int32_t>(integer_field(added, "id"));
}

Task<void> remove_other_proxies(Instance& instance, std::optional<std::int32_t> kept,
                                std::chrono::milliseconds call_limit) {
    json::object listing = requests::get_proxies();
    json::object known = co_await instance.call(std::move(listing), call_limit);
    const json::array* proxies = array_field(known, "proxies");
    // An answer without a proxies array removes nothing.
    if (!proxies) co_return;
    for (const json::value& proxy : *proxies) {
        const json::object* added = proxy.if_object();
        if (!added) continue;
        auto id = static_cast<std::int32_t>(integer_field(*added, "id"));
        // When `kept` is empty no id compares equal to it, so every listed proxy is removed.
        if (id == kept) continue;
        json::object removal = requests::remove_proxy(id);
        // Removals go one at a time; a failed one throws and leaves the remaining proxies in
        // place.
        [[maybe_unused]] json::object removed = co_await instance.call(std::move(removal), call_limit);
    }
}

} // namespace chanrelay::telegram::tdlib
