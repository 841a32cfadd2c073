// TDLib speaks SOCKS5 and HTTP CONNECT to proxies but not SOCKS4. For a SOCKS4
// proxy the service runs this bridge on the event loop: a SOCKS5 server on the
// loopback interface for TDLib, which reaches each destination TDLib asks for
// through the SOCKS4 proxy (SOCKS4a for a host name) and then relays bytes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace chanrelay::telegram::tdlib {

class Socks4Bridge {
public:
    // Starts listening on 127.0.0.1 at a free port.
    Socks4Bridge(const boost::asio::any_io_executor& executor, std::string proxy_host,
                 std::uint16_t proxy_port);
    Socks4Bridge(const Socks4Bridge&) = delete;
    Socks4Bridge& operator=(const Socks4Bridge&) = delete;
    // Stops taking connections; those under way end with TDLib's.
    ~Socks4Bridge();

    std::uint16_t port() const { return port_; }

private:
    // Owned by the accepting coroutine, so that it goes with the loop.
    std::weak_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::uint16_t port_;
};

} // namespace chanrelay::telegram::tdlib
