/*
 * Runs an http::Server on an ephemeral loopback port, with its io_context driven by one background
 * thread. on_loop lets test code run work on that thread synchronously, and the destructor stops
 * the server on the loop before stopping and joining the thread.
 */
#include "support/loop_server.hpp"

#include <boost/asio/post.hpp>

#include <future>

namespace chanrelay::testing {

// Port 0 lets the system pick a free port. The server is started before the thread begins running
// the loop.
LoopServer::LoopServer(std::function<http::RouteTable(RuntimeState&)> make_routes,
                       http::ServerLimits limits) {
    server_ = std::make_unique<http::Server>(
        loop_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
        make_routes(state_), limits);
    server_->start();
    thread_ = std::thread([this] { loop_.run(); });
}

// The server is stopped on the loop thread so it does not race its own handlers. Only then is the
// loop stopped and the thread joined.
LoopServer::~LoopServer() {
    on_loop([this] { server_->stop(); });
    loop_.stop();
    thread_.join();
}

// Blocks until the loop has run `f`, which is why capturing `done` by reference is sound. It must
// be called from a thread other than the loop's.
void LoopServer::on_loop(const std::function<void()>& f) {
    std::promise<void> done;
    boost::asio::post(loop_, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace chanrelay::testing
