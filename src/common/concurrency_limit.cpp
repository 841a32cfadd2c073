#include "common/concurrency_limit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <deque>

namespace chanrelay {

namespace asio = boost::asio;

// One acquire() waiting: it sleeps on `woken` until a releasing holder hands
// it its place.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : woken(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer woken;
    bool granted = false;
};

struct ConcurrencyLimit::State {
    std::size_t limit;
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
};

ConcurrencyLimit::ConcurrencyLimit(std::size_t limit) : state_(std::make_shared<State>()) {
    state_->limit = limit == 0 ? 1 : limit;
}

asio::awaitable<ConcurrencyLimit::Permit> ConcurrencyLimit::acquire() {
    if (state_->running < state_->limit) {
        ++state_->running;
        co_return Permit(state_);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    state_->waiting.push_back(waiter);
    auto [woken] = co_await waiter->woken.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken without a place: this wait itself was canceled.
    if (!waiter->granted) {
        std::erase(state_->waiting, waiter);
        throw boost::system::system_error(woken);
    }
    co_return Permit(state_);
}

std::size_t ConcurrencyLimit::running() const { return state_->running; }
std::size_t ConcurrencyLimit::waiting() const { return state_->waiting.size(); }

ConcurrencyLimit::Permit& ConcurrencyLimit::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ConcurrencyLimit::Permit::~Permit() { release(); }

// The place goes to the first waiter, if any, without ever being free.
void ConcurrencyLimit::Permit::release() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    if (state->waiting.empty()) {
        --state->running;
        return;
    }
    auto next = std::move(state->waiting.front());
    state->waiting.pop_front();
    next->granted = true;
    next->woken.cancel();
}

} // namespace chanrelay
