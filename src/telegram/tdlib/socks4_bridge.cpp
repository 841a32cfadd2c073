#include "telegram/tdlib/socks4_bridge.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace chanrelay::telegram::tdlib {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint8_t socks5_version = 5;
constexpr std::uint8_t socks4_version = 4;
constexpr std::uint8_t command_connect = 1;
constexpr std::uint8_t socks4_granted = 0x5a;

// SOCKS5 reply codes.
constexpr std::uint8_t reply_succeeded = 0;
constexpr std::uint8_t reply_general_failure = 1;
constexpr std::uint8_t reply_command_not_supported = 7;
constexpr std::uint8_t reply_address_type_not_supported = 8;

// take_request fills one form: an IPv4 address with host empty, or a host name. open_through_proxy
// picks the form by host.empty().
struct Destination {
    std::array<std::uint8_t, 4> ipv4{}; // all zero for a host name
    std::string host;                   // for a host name (SOCKS4a)
    std::uint16_t port = 0;
};

struct ProxyAddress {
    std::string host;
    std::uint16_t port;
};

// Completes only once all count bytes have arrived; a peer closing first ends it with an eof
// error, which serve does not log.
asio::awaitable<Bytes> read_exactly(tcp::socket& socket, std::size_t count) {
    Bytes bytes(count);
    co_await asio::async_read(socket, asio::buffer(bytes), asio::use_awaitable);
    co_return bytes;
}

asio::awaitable<void> reply(tcp::socket& socket, std::uint8_t code) {
    std::array<std::uint8_t, 10> answer{socks5_version, code, 0, 1, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
}

// TDLib's side: the greeting (we ask for no authentication) and the CONNECT
// request. Nothing when the request is one SOCKS4 cannot carry.
asio::awaitable<std::optional<Destination>> take_request(tcp::socket& client) {
    // Byte 0 is the version and byte 1 the number of offered methods; the methods are read and
    // dropped, and no authentication is chosen whatever was offered.
    Bytes greeting = co_await read_exactly(client, 2);
    if (greeting[0] != socks5_version) throw std::runtime_error("the client does not speak SOCKS5");
    co_await read_exactly(client, greeting[1]);
    std::array<std::uint8_t, 2> no_authentication{socks5_version, 0};
    co_await asio::async_write(client, asio::buffer(no_authentication), asio::use_awaitable);

    // VER, CMD, RSV, ATYP: request[3] picks the address form, request[1] is the command.
    Bytes request = co_await read_exactly(client, 4);
    Destination destination;
    switch (request[3]) {
    case 1: {
        Bytes address = co_await read_exactly(client, 4);
        std::copy(address.begin(), address.end(), destination.ipv4.begin());
        break;
    }
    case 3: {
        Bytes length = co_await read_exactly(client, 1);
        Bytes name = co_await read_exactly(client, length[0]);
        destination.host.assign(name.begin(), name.end());
        break;
    }
    default: // IPv6 has no SOCKS4 form
        co_await reply(client, reply_address_type_not_supported);
        co_return std::nullopt;
    }
    Bytes port = co_await read_exactly(client, 2);
    // Network byte order: bytes 0x01 0xBB give 443.
    destination.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    // Checked only after the address and port are read, so the whole request is consumed before
    // the refusal is written.
    if (request[1] != command_connect) {
        co_await reply(client, reply_command_not_supported);
        co_return std::nullopt;
    }
    co_return destination;
}

// The proxy's side: a SOCKS4 (or SOCKS4a) CONNECT; true when granted.
asio::awaitable<bool> open_through_proxy(tcp::socket& upstream, const ProxyAddress& proxy,
                                         const Destination& destination) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    const std::string service = std::to_string(proxy.port);
    auto endpoints = co_await resolver.async_resolve(proxy.host, service, asio::use_awaitable);
    co_await asio::async_connect(upstream, endpoints, asio::use_awaitable);

    Bytes request{socks4_version, command_connect, static_cast<std::uint8_t>(destination.port >> 8),
                  static_cast<std::uint8_t>(destination.port & 0xff)};
    if (destination.host.empty())
        request.insert(request.end(), destination.ipv4.begin(), destination.ipv4.end());
    else
        request.insert(request.end(), {0, 0, 0, 1}); // SOCKS4a: the name follows
    request.push_back(0);                            // empty user id
    if (!destination.host.empty()) {
        request.insert(request.end(), destination.host.begin(), destination.host.end());
        request.push_back(0);
    }
    co_await asio::async_write(upstream, asio::buffer(request), asio::use_awaitable);
    // VN 0, CD, then a port and address that are not used; only CD 0x5a counts as granted.
    Bytes answer = co_await read_exactly(upstream, 8);
    co_return answer[0] == 0 && answer[1] == socks4_granted;
}

// Ends only by an exception, such as eof when the peer closes; each chunk is written whole before
// the next read, so a slow receiver slows the sender.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        std::size_t count = co_await from.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        co_await asio::async_write(to, asio::buffer(buffer.data(), count), asio::use_awaitable);
    }
}

asio::awaitable<void> serve(tcp::socket client, ProxyAddress proxy) {
    using namespace asio::experimental::awaitable_operators;
    try {
        auto destination = co_await take_request(client);
        if (!destination) co_return;
        tcp::socket upstream(client.get_executor());
        bool granted = co_await open_through_proxy(upstream, proxy, *destination);
        if (!granted) {
            // The client hears of the refusal before the throw below logs it.
            co_await reply(client, reply_general_failure);
            throw std::runtime_error("the SOCKS4 proxy refused the connection");
        }
        co_await reply(client, reply_succeeded);
        // Either side closing ends the relay.
        co_await (copy(client, upstream) || copy(upstream, client));
    } catch (const boost::system::system_error& error) {
        // eof (a peer closed) and operation_aborted (a cancelled operation) go unlogged; any other
        // socket error is a warning.
        if (error.code() != asio::error::eof && error.code() != asio::error::operation_aborted)
            spdlog::warn("SOCKS4 proxy bridge: {}", escape_for_log(error.what()));
    } catch (const std::exception& error) {
        spdlog::warn("SOCKS4 proxy bridge: {}", escape_for_log(error.what()));
    }
}

// An accept error other than cancellation is skipped and the loop accepts again; each connection
// gets its own copy of the proxy address.
asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> acceptor, ProxyAddress proxy) {
    for (;;) {
        auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
        // ~Socks4Bridge closing the acceptor completes the pending accept with operation_aborted;
        // the is_open check also ends the loop when the close comes with another result.
        if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (!error) asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), proxy), asio::detached);
    }
}

} // namespace

Socks4Bridge::Socks4Bridge(const asio::any_io_executor& executor, std::string proxy_host,
                           std::uint16_t proxy_port) {
    // Port 0 lets the system pick a free port, read back just below for port().
    auto acceptor =
        std::make_shared<tcp::acceptor>(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor->local_endpoint().port();
    // Only a weak reference is kept: the coroutine's shared_ptr keeps the acceptor alive as long
    // as accept_all runs.
    acceptor_ = acceptor;
    asio::co_spawn(executor, accept_all(std::move(acceptor), ProxyAddress{std::move(proxy_host), proxy_port}),
                   asio::detached);
}

Socks4Bridge::~Socks4Bridge() {
    // lock fails once accept_all has ended and released the acceptor. Relays already running are
    // not touched.
    if (auto acceptor = acceptor_.lock()) acceptor->close();
}

} // namespace chanrelay::telegram::tdlib
