/*
 * A Wakeup pairs a flag with a timer: wake() sets the flag and cancels the timer so the waiter
 * resumes at once. ChangeSignal and TurnQueue hold Wakeups by pointer in lists kept by Listed;
 * notify() wakes every one, pass_on() wakes only the first in line.
 */
#include "telegram/tdlib/loop_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace chanrelay::telegram::tdlib {

namespace asio = boost::asio;

void Wakeup::wake() {
    woken_ = true;
    timer_.cancel();
}

asio::awaitable<bool> Wakeup::wait_until(Clock::time_point deadline) {
    if (woken_) co_return true;
    timer_.expires_at(deadline);
    // as_tuple makes the timer's error a value, so the cancel done by wake() does not throw here.
    auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (woken_) co_return true;
    // An abort with the flag unset came from outside the wake-up, so it is rethrown rather than
    // read as a timeout.
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    co_return false;
}

void ChangeSignal::notify() {
    for (Wakeup* waiter : waiting_)
        waiter->wake();
    waiting_.clear();
}

asio::awaitable<bool> ChangeSignal::wait_for(const std::function<bool()>& done, Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    while (!done()) {
        Wakeup wakeup(executor);
        const Listed listed(waiting_, wakeup);
        // After the deadline done() is checked once more, so a change that came as time ran out
        // still counts.
        if (!co_await wakeup.wait_until(deadline)) co_return done();
    }
    co_return true;
}

TurnQueue::Turn::~Turn() {
    if (queue_) queue_->pass_on();
}

asio::awaitable<TurnQueue::Turn> TurnQueue::wait_turn() {
    if (!busy_) {
        // No one holds the turn: it is taken without suspending.
        busy_ = true;
        co_return Turn(this);
    }
    auto executor = co_await asio::this_coro::executor;
    Wakeup wakeup(executor);
    {
        // Cancelled before its turn came, it leaves the line.
        const Listed listed(waiting_, wakeup);
        co_await wakeup.wait_until(Clock::time_point::max());
    }
    co_return Turn(this);
}

void TurnQueue::pass_on() {
    if (waiting_.empty()) {
        busy_ = false;
        return;
    }
    Wakeup* next = waiting_.front();
    waiting_.pop_front();
    // busy_ stays true through the handoff, so a coroutine arriving before the woken one resumes
    // queues behind it.
    next->wake();
}

} // namespace chanrelay::telegram::tdlib
