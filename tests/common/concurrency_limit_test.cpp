#include "common/concurrency_limit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

// Holders in claims: each takes a place for `time` and records when it got in.
struct Claims {
    asio::io_context loop;
    ConcurrencyLimit limit;
    std::vector<std::string> order;

    explicit Claims(std::size_t n) : limit(n) {}

    asio::awaitable<void> hold(std::shared_ptr<ConcurrencyLimit::Claim> claim, std::string id,
                               std::chrono::milliseconds time) {
        auto permit = co_await limit.acquire(std::move(claim));
        order.push_back(id);
        asio::steady_timer timer(loop, time);
        co_await timer.async_wait(asio::use_awaitable);
    }
    void start(const std::shared_ptr<ConcurrencyLimit::Claim>& claim, const std::string& id,
               std::chrono::milliseconds time) {
        asio::co_spawn(loop, hold(claim, id, time), asio::detached);
    }
};

// A claim with many waiting takes its turn like one with a single waiter: a
// later request's one search gets the next place, not the place after
// another request's queue.
TEST(ConcurrencyLimit, FreedPlacesGoRoundTheWaitingClaims) {
    Claims run(2);
    auto big = run.limit.claim(), small = run.limit.claim();
    for (int i = 0; i < 6; ++i)
        run.start(big, "big" + std::to_string(i), std::chrono::milliseconds(10));
    run.start(small, "small", std::chrono::milliseconds(10));
    run.loop.run();
    EXPECT_EQ(run.order, (std::vector<std::string>{"big0", "big1", "big2", "small", "big3", "big4", "big5"}));
}

// A claim in the background keeps no more than a fair share: once its
// places drain below it, the rest stay free for a claim to come.
TEST(ConcurrencyLimit, AClaimInTheBackgroundHoldsAtMostAFairShare) {
    Claims run(4);
    auto leftovers = run.limit.claim();
    for (int i = 0; i < 4; ++i)
        run.start(leftovers, "held" + std::to_string(i), std::chrono::milliseconds(10 + i));
    for (int i = 0; i < 6; ++i)
        run.start(leftovers, "later" + std::to_string(i), std::chrono::milliseconds(200));
    run.loop.poll();
    EXPECT_EQ(run.limit.running(), 4u);
    ConcurrencyLimit::to_background(*leftovers);
    // The four held end; the claim alone may hold 4 / (1 + 1) of the places.
    run.loop.run_for(std::chrono::milliseconds(60));
    EXPECT_EQ(run.limit.running(), 2u);
    EXPECT_EQ(run.limit.waiting(), 4u);
    bool in_at_once = false;
    asio::co_spawn(
        run.loop,
        [&]() -> asio::awaitable<void> {
            auto permit = co_await run.limit.acquire(run.limit.claim());
            in_at_once = true;
        },
        asio::detached);
    run.loop.poll();
    EXPECT_TRUE(in_at_once);
    run.loop.run();
    EXPECT_EQ(run.order.size(), 10u);
    EXPECT_EQ(run.limit.running(), 0u);
    EXPECT_EQ(run.limit.waiting(), 0u);
}

} // namespace
} // namespace chanrelay
