// A post index engine made fresh for a test, with the loop it answers on, so
// that one table of cases runs against every engine.
#pragma once

#include "index/post_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace chanrelay::testing {

struct Engine {
    std::string name;
    // An empty index answering on `loop`, kept under `directory`.
    std::function<std::shared_ptr<index::PostIndex>(boost::asio::io_context& loop,
                                                    const std::filesystem::path& directory)>
        make;
};

// Runs `task` on `loop` to its end and gives its result.
template <typename T> T run_on(boost::asio::io_context& loop, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.restart();
    loop.run();
    return result.get();
}

} // namespace chanrelay::testing
