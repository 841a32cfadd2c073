// A post index engine made fresh for a test, with the loop it answers on, so
// that one table of cases runs against every engine.
#pragma once

#include "index/post_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

// Runs `task` on `loop` until it ends (other work on the loop, such as a
// sync that never ends, goes on meanwhile) and gives its result.
template <typename T> T run_on(boost::asio::io_context& loop, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        loop.run_one_for(std::chrono::milliseconds(10));
    return result.get();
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
