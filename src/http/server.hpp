// The HTTP/1.1 server: one coroutine per connection on the caller's
// io_context, reading requests, answering them through the route table, and
// keeping the connection alive while the client wants it.
#pragma once

#include "http/message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace chanrelay::http {

// GET handlers by path. HEAD is answered by the GET handler without a body.
// A path that also takes POST has its POST handler under post_route(path).
// What the server refuses before a route runs (see Refusal) is answered by
// the handler under refusal_route(path) when the path has one, so that the
// route gives the answer its shape and counts it; else by plain_refusal.
using RouteTable = std::map<std::string, Handler, std::less<>>;

struct ServerLimits {
    // A connection that sends nothing for this long is closed.
    std::chrono::seconds idle_timeout{60};
    // A write that the client does not take within this time ends the
    // connection, so a reader that stopped cannot pin a stream.
    std::chrono::seconds write_timeout{60};
    std::size_t header_limit = 16 * 1024;
};

// The key of the POST handler of `path` in a RouteTable.
std::string post_route(std::string_view path);
// The key of the handler of the server's refusals of requests for `path`.
std::string refusal_route(std::string_view path);
// The path that a key of a RouteTable serves.
std::string_view route_path(std::string_view key);

class Server {
public:
    // Binds and listens at once; throws boost::system::system_error when the
    // address cannot be bound.
    Server(boost::asio::io_context& loop, const boost::asio::ip::tcp::endpoint& endpoint, RouteTable routes,
           ServerLimits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    // Starts accepting; connections run until the loop stops.
    void start();
    // Stops accepting new connections.
    void stop();
    // After stop(): waits until no request is being answered any more, or
    // until `limit` has passed.
    boost::asio::awaitable<void> drain(std::chrono::milliseconds limit);

    // What the accept loop and the connections share.
    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace chanrelay::http
