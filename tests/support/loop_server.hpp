// Runs the service's routes on an ephemeral loopback port with the event loop
// on a background thread, for tests that talk to it over real HTTP.
#pragma once

#include "http/server.hpp"
#include "startup/runtime_state.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace chanrelay::testing {

class LoopServer {
public:
    // `make_routes` is called once the state exists, to build the route table.
    explicit LoopServer(std::function<http::RouteTable(RuntimeState&)> make_routes,
                        http::ServerLimits limits = {});
    ~LoopServer();

    unsigned short port() const { return server_->port(); }
    RuntimeState& state() { return state_; }
    boost::asio::io_context& loop() { return loop_; }
    // Runs `f` on the loop thread and waits for it, so tests read and write
    // the loop's state without racing it.
    void on_loop(const std::function<void()>& f);

private:
    // The state outlives the loop, so coroutines the loop still holds when it
    // goes find what they refer to.
    RuntimeState state_;
    boost::asio::io_context loop_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
};

} // namespace chanrelay::testing
