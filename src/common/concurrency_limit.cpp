/*
 * Keeps one shared State that every permit points to: the global running and waiting counts, how
 * many claims hold or wait, and a queue of the claims with waiters in turn order. acquire() takes
 * a place at once when its claim has no queued waiters and may_take allows it; otherwise it parks
 * a Waiter and sleeps on its timer. Releasing a Permit, or a canceled wait, calls dispatch, which
 * grants places round the queued claims. A grant sets the waiter's flag before canceling its
 * timer, so the woken coroutine can tell a grant from its own cancellation.
 */
#include "common/concurrency_limit.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>

namespace chanrelay {

namespace asio = boost::asio;

// One acquire() waiting: it sleeps on `woken` until a releasing holder hands
// it its place.
struct Waiter {
    // The timer is set to the farthest time point, so in practice it ends only through cancel(),
    // from a grant or from canceling the wait.
    explicit Waiter(const asio::any_io_executor& executor)
        : woken(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer woken;
    bool granted = false;
};

struct ConcurrencyLimit::Claim {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
    bool background = false;
    // active_claims counts the claims for which this is true.
    bool active() const { return running > 0 || !waiting.empty(); }
};

struct ConcurrencyLimit::State {
    std::size_t limit;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::size_t active_claims = 0; // holding or waiting
    // The claims with waiters, in the order their turns come.
    std::deque<std::shared_ptr<Claim>> turns;

    bool may_take(const Claim& claim) const {
        if (running >= limit) return false;
        if (!claim.background) return true;
        // With limit 10 and 3 active claims the share is 10 / 4 = 2, so a background claim already
        // holding 2 must wait; with limit 2 and 3 claims, 2 / 4 = 0 is raised to 1.
        return claim.running < std::max<std::size_t>(1, limit / (active_claims + 1));
    }
    // Keeps active_claims right around a change of the claim's load.
    template <typename Change> void change(Claim& claim, Change&& change) {
        const bool before = claim.active();
        change();
        // Only a flip between idle and active moves the count, so a claim taking its second permit
        // leaves it unchanged.
        if (before != claim.active()) before ? --active_claims : ++active_claims;
    }
    void grant(const std::shared_ptr<Claim>& claim) {
        change(*claim, [&] {
            auto next = std::move(claim->waiting.front());
            claim->waiting.pop_front();
            --waiting;
            ++running;
            ++claim->running;
            next->granted = true;
            next->woken.cancel();
        });
    }
    // Hands free places round the waiting claims that may take one.
    void dispatch() {
        // looked counts claims passed over in a row, so a full round in which none may take ends
        // the loop; a claim that got a place and still has waiters goes to the back, letting the
        // next claim take the next place.
        for (std::size_t looked = 0; looked < turns.size() && running < limit;) {
            auto claim = turns.front();
            turns.pop_front();
            if (!may_take(*claim)) {
                turns.push_back(std::move(claim));
                ++looked;
                continue;
            }
            grant(claim);
            if (!claim->waiting.empty()) turns.push_back(std::move(claim));
            looked = 0;
        }
    }
};

ConcurrencyLimit::ConcurrencyLimit(std::size_t limit) : state_(std::make_shared<State>()) {
    // A limit of 0 becomes 1, so waiters can still be granted.
    state_->limit = limit == 0 ? 1 : limit;
}

std::shared_ptr<ConcurrencyLimit::Claim> ConcurrencyLimit::claim() { return std::make_shared<Claim>(); }

void ConcurrencyLimit::to_background(Claim& claim) { claim.background = true; }

asio::awaitable<ConcurrencyLimit::Permit> ConcurrencyLimit::acquire(std::shared_ptr<Claim> claim) {
    if (!claim) claim = this->claim();
    auto& state = *state_;
    // Requiring an empty queue keeps a new acquire from overtaking its own claim's earlier
    // waiters.
    if (claim->waiting.empty() && state.may_take(*claim)) {
        state.change(*claim, [&] {
            ++state.running;
            ++claim->running;
        });
        co_return Permit(state_, std::move(claim));
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    state.change(*claim, [&] { claim->waiting.push_back(waiter); });
    ++state.waiting;
    // Only the first waiter queues the claim, so it stands in turns once however many wait.
    if (claim->waiting.size() == 1) state.turns.push_back(claim);
    // as_tuple hands back the error code instead of throwing, so both a grant and a cancellation
    // reach the check below.
    auto [woken] = co_await waiter->woken.async_wait(asio::as_tuple(asio::use_awaitable));
    // Woken without a place: this wait itself was canceled.
    if (!waiter->granted) {
        state.change(*claim, [&] { std::erase(claim->waiting, waiter); });
        --state.waiting;
        if (claim->waiting.empty()) std::erase(state.turns, claim);
        state.dispatch(); // one claim fewer: the others' shares may have grown
        throw boost::system::system_error(woken);
    }
    co_return Permit(state_, std::move(claim));
}

std::size_t ConcurrencyLimit::running() const { return state_->running; }
std::size_t ConcurrencyLimit::waiting() const { return state_->waiting; }

// The permit being overwritten is released first; the moved-from pointers of `other` are empty, so
// its destructor releases nothing.
ConcurrencyLimit::Permit& ConcurrencyLimit::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        claim_ = std::move(other.claim_);
    }
    return *this;
}

ConcurrencyLimit::Permit::~Permit() { release(); }

void ConcurrencyLimit::Permit::release() noexcept {
    if (!state_) return;
    // Emptying state_ first makes a second release, or that of a default or moved-from permit, do
    // nothing.
    auto state = std::move(state_);
    auto claim = std::move(claim_);
    state->change(*claim, [&] {
        --state->running;
        --claim->running;
    });
    state->dispatch();
}

} // namespace chanrelay
