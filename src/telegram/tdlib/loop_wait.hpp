// Waiting on the event loop for something another part of the loop does: a
// response arriving, a state changing, a file becoming free. Everything here
// is used on the loop's thread only, so it needs no locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace chanrelay::telegram::tdlib {

using Clock = std::chrono::steady_clock;

// One coroutine's wait for a wake-up, bounded by a deadline.
class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    void wake();
    // True once woken (also when woken before the wait began), false when the
    // deadline came first. A wait cancelled from outside throws.
    boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);

private:
    boost::asio::steady_timer timer_;
    bool woken_ = false;
};

// Keeps a wake-up in a list of waiters for as long as its wait lasts. The
// list holds it by pointer, so it leaves the list however the wait ends:
// woken, timed out, cancelled, or with its coroutine destroyed while
// suspended (as the loop does with every coroutine still waiting when it
// stops), when nothing may wake it any more.
template <typename List> class Listed {
public:
    Listed(List& list, Wakeup& wakeup) : list_(list), wakeup_(&wakeup) { list_.push_back(wakeup_); }
    ~Listed() { std::erase(list_, wakeup_); }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

private:
    List& list_;
    Wakeup* wakeup_;
};

// Wakes every coroutine waiting for the next change of some state.
class ChangeSignal {
public:
    void notify();
    // Waits until `done` holds, re-checking after each change; false when the
    // deadline came first.
    boost::asio::awaitable<bool> wait_for(const std::function<bool()>& done, Clock::time_point deadline);

private:
    std::vector<Wakeup*> waiting_;
};

// Lets coroutines take turns, first come first served.
class TurnQueue {
public:
    // Held while it is the holder's turn; the next in line goes on when it
    // is destroyed.
    class Turn {
    public:
        explicit Turn(TurnQueue* queue) : queue_(queue) {}
        Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        TurnQueue* queue_;
    };

    boost::asio::awaitable<Turn> wait_turn();
    bool idle() const { return !busy_ && waiting_.empty(); }

private:
    void pass_on();

    bool busy_ = false;
    std::deque<Wakeup*> waiting_;
};

} // namespace chanrelay::telegram::tdlib
