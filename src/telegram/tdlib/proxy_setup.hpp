// The proxy TDLib connects through: the configured one as TDLib's only
// proxy, enabled before TDLib first connects, or none. A stored session
// carries the proxies of the instance it came from; those are dropped.
#pragma once

#include "telegram/client.hpp"
#include "telegram/records.hpp"
#include "telegram/tdlib/instance.hpp"
#include "telegram/tdlib/requests.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace chanrelay::telegram::tdlib {

class Socks4Bridge;

// A proxy as addProxy takes it.
struct ProxyEndpoint {
    std::string server;
    std::int32_t port = 0;
    requests::ProxyKind kind = requests::ProxyKind::socks5;
};

// Where TDLib must connect for the configured proxy. A SOCKS4 proxy is
// reached through a bridge started on the loop, which the caller keeps for
// as long as TDLib may connect.
struct ProxyRoute {
    std::optional<ProxyEndpoint> endpoint;
    std::unique_ptr<Socks4Bridge> bridge;
};
ProxyRoute route_to(const std::optional<Proxy>& proxy, const boost::asio::any_io_executor& executor);

// Gives TDLib its parameters and the proxy to connect through, the proxy
// first: TDLib holds proxy requests that come before its parameters and
// applies them once it has set up its connections and before it first uses
// them. Sent after the parameters, a first connection may go out directly,
// which a proxy setting must never allow. Gives the id of the added proxy.
Task<std::optional<std::int32_t>> start_with_proxy(Instance& instance, boost::json::object parameters,
                                                   const std::optional<ProxyEndpoint>& endpoint,
                                                   std::chrono::milliseconds call_limit);

// Removes every proxy but `kept`: those a stored session brought along.
Task<void> remove_other_proxies(Instance& instance, std::optional<std::int32_t> kept,
                                std::chrono::milliseconds call_limit);

} // namespace chanrelay::telegram::tdlib
