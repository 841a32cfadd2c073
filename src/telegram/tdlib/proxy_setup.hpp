// The proxy TDLib connects through: the configured one as TDLib's only
// enabled proxy, or none. A stored session carries the proxies of the
// instance it came from; those are dropped.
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

Task<void> apply_proxy(Instance& instance, const std::optional<ProxyEndpoint>& endpoint,
                       std::chrono::milliseconds call_limit);

} // namespace chanrelay::telegram::tdlib
