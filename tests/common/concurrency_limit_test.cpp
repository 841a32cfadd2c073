#include "common/concurrency_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace chanrelay {
namespace {

namespace asio = boost::asio;

// Holders that each keep their place for `hold` turns of a timer, recording
// the order they got in and the most running at once.
struct Holders {
    asio::io_context loop;
    ConcurrencyLimit limit;
    std::vector<int> order;
    std::size_t most = 0;

    explicit Holders(std::size_t n) : limit(n) {}

    asio::awaitable<void> hold(int id, std::chrono::milliseconds time) {
        auto permit = co_await limit.acquire();
        order.push_back(id);
        most = std::max(most, limit.running());
        asio::steady_timer timer(loop, time);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

TEST(ConcurrencyLimit, KeepsAtMostTheLimitRunningAndServesWaitersInTurn) {
    Holders run(2);
    const std::vector<std::chrono::milliseconds> holds{
        std::chrono::milliseconds(30), std::chrono::milliseconds(5), std::chrono::milliseconds(5),
        std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
    for (int id = 0; id < 5; ++id)
        asio::co_spawn(run.loop, run.hold(id, holds[id]), asio::detached);
    run.loop.run();
    EXPECT_EQ(run.most, 2u);
    EXPECT_EQ(run.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(run.limit.running(), 0u);
    EXPECT_EQ(run.limit.waiting(), 0u);
}

TEST(ConcurrencyLimit, APermitHandedOnOrDroppedFreesItsPlaceOnce) {
    asio::io_context loop;
    ConcurrencyLimit limit(1);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            auto first = co_await limit.acquire();
            ConcurrencyLimit::Permit moved = std::move(first);
            EXPECT_EQ(limit.running(), 1u);
            moved = ConcurrencyLimit::Permit();
            EXPECT_EQ(limit.running(), 0u);
            auto again = co_await limit.acquire();
            EXPECT_EQ(limit.running(), 1u);
        },
        asio::detached);
    loop.run();
    EXPECT_EQ(limit.running(), 0u);
}

} // namespace
} // namespace chanrelay
