// Runs a coroutine on a loop of its own until it, and everything it started
// (TDLib instances included, until TDLib has closed them), is done.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace chanrelay::testing {

template <typename Awaitable> auto run_on_loop(Awaitable task) {
    boost::asio::io_context loop;
    auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.run();
    return result.get();
}

} // namespace chanrelay::testing
