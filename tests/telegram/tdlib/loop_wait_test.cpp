/*
 * Tests the loop's waiting helpers on one io_context. TurnQueue hands out turns one at a time in
 * arrival order, each held while the object wait_turn() returns lives, and idle() reports that no
 * one holds or awaits a turn. A waiter cancelled before its turn must leave the line.
 * ChangeSignal's wait_for, woken by notify(), ends true once its condition holds, or false at the
 * deadline.
 */
#include "loop_runner.hpp"

#include "telegram/tdlib/loop_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_on_loop;

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Takes a turn, notes it, holds it for `hold`.
asio::awaitable<void> take_turn(TurnQueue& queue, std::vector<std::string>& order, std::string name,
                                std::chrono::milliseconds hold) {
    // The turn object is kept until the coroutine returns, so the turn covers the sleep as well.
    auto turn = co_await queue.wait_turn();
    order.push_back(name);
    co_await sleep(hold);
}

TEST(TurnQueue, TurnsGoInOrderOfArrival) {
    TurnQueue queue;
    std::vector<std::string> order;
    run_on_loop([&]() -> asio::awaitable<void> {
        // The && operator starts all three at once; first holds its turn 20 ms, long enough that
        // the others would overtake it if turns were not queued.
        co_await (take_turn(queue, order, "first", 20ms) && take_turn(queue, order, "second", 1ms) &&
                  take_turn(queue, order, "third", 1ms));
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_TRUE(queue.idle());
}

TEST(TurnQueue, AWaiterThatGivesUpLeavesTheLine) {
    TurnQueue queue;
    std::vector<std::string> order;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        Wakeup give_up(executor);
        auto first = [&]() -> asio::awaitable<void> {
            auto turn = co_await queue.wait_turn();
            order.push_back("first");
            give_up.wake(); // the impatient one leaves while the turn is held
            co_await sleep(5ms);
        };
        auto impatient = [&]() -> asio::awaitable<void> {
            // The || operator cancels the side still running once the other finishes; give_up
            // wakes while first holds the turn, so the impatient take_turn is cancelled while
            // still waiting.
            auto outcome = co_await (take_turn(queue, order, "impatient", 1ms) ||
                                     give_up.wait_until(Clock::time_point::max()));
            EXPECT_EQ(outcome.index(), 1u) << "gave up before its turn";
        };
        co_await (first() && impatient() && take_turn(queue, order, "last", 1ms));
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    EXPECT_TRUE(queue.idle());
}

TEST(ChangeSignal, WaitsForTheConditionOrTheDeadline) {
    ChangeSignal signal;
    int value = 0;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto changer = [&]() -> asio::awaitable<void> {
            for (int step = 1; step <= 3; ++step) {
                co_await sleep(5ms);
                value = step;
                signal.notify();
            }
        };
        const std::function<bool()> reached_three = [&] { return value == 3; };
        // wait_for sees value reach 1 and 2 first; only at 3 does it return true, well before the
        // 2 s deadline.
        bool reached = co_await (signal.wait_for(reached_three, Clock::now() + 2s) && changer());
        EXPECT_TRUE(reached);
        EXPECT_EQ(value, 3);
        const std::function<bool()> never = [] { return false; };
        // Nothing notifies here, so the 20 ms deadline ends the wait with false.
        bool came = co_await signal.wait_for(never, Clock::now() + 20ms);
        EXPECT_FALSE(came);
    }());
}

} // namespace
} // namespace chanrelay::telegram::tdlib
