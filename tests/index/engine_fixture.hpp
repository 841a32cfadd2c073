// A post index engine made fresh for a test, with the loop it answers on, so
// that one table of cases runs against every engine.
#pragma once

#include "index/post_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay::testing {

struct Engine {
    std::string name;
    // An empty index answering on `loop`, kept under `directory`.
    std::function<std::shared_ptr<index::PostIndex>(boost::asio::io_context& loop,
                                                    const std::filesystem::path& directory)>
        make;
};

// Runs `task` on `loop` to its end and gives its result; the loop stops
// there, even if work of the engine's own (a timer) is still waiting on it.
template <typename T> T run_on(boost::asio::io_context& loop, boost::asio::awaitable<T> task) {
    std::promise<T> result;
    boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr error, auto... value) {
        if (error)
            result.set_exception(error);
        else
            result.set_value(std::move(value)...);
        loop.stop();
    });
    loop.restart();
    loop.run();
    return result.get_future().get();
}

// The ids of the posts of `channel` holding `keyword` that `index` gives,
// newest first; nothing when it gives no answer.
inline std::optional<std::vector<std::int64_t>> found_ids(boost::asio::io_context& loop,
                                                          index::PostIndex& index, const std::string& channel,
                                                          const std::string& keyword,
                                                          std::int64_t count = 100) {
    auto answer = run_on(loop, index.records(channel, keyword, count));
    if (!answer) return std::nullopt;
    std::vector<std::int64_t> ids;
    for (const auto& record : answer->records)
        ids.push_back(record.id);
    return ids;
}

} // namespace chanrelay::testing
