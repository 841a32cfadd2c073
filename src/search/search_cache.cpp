#include "search/search_cache.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <string_view>

namespace chanrelay::search {

namespace asio = boost::asio;

// One fetch under way. Its waiters sleep on `done`, which the fetch cancels
// once it has set one of the outcomes.
struct SearchCache::Pending {
    explicit Pending(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    bool ended() const { return records || failure; }
    asio::steady_timer done;
    Records records;
    std::exception_ptr failure;
};

namespace {

// Every lookup passes here with its outcome, so that counting them needs
// this one place.
void trace_lookup(std::string_view outcome, const SearchKey& key) {
    if (!spdlog::should_log(spdlog::level::debug)) return;
    spdlog::debug("search cache {}: channelUsername={}, keyword={}, count={}", outcome,
                  escape_for_log(key.channelUsername), escape_for_log(key.keyword), key.count);
}

} // namespace

SearchCache::SearchCache(std::chrono::seconds ttl, std::size_t max_bytes) : store_(ttl, max_bytes) {}

asio::awaitable<Records> SearchCache::records_for(SearchKey key, Fetch fetch, bool refresh) {
    if (!refresh) ++lookups_;
    if (auto records = refresh ? nullptr : store_.find(key, SearchStore::Clock::now())) {
        ++hits_;
        trace_lookup("hit", key);
        co_return records;
    }
    auto executor = co_await asio::this_coro::executor;
    auto pending = in_flight_[key];
    trace_lookup(pending ? "joins the search under way" : "miss", key);
    if (!pending) {
        pending = in_flight_[key] = std::make_shared<Pending>(executor);
        // The fetch may start at once, and end before it first waits.
        asio::co_spawn(executor, run_fetch(key, pending, std::move(fetch)), asio::detached);
    }
    if (!pending->ended()) {
        auto [woken] = co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
        // Woken before the fetch ended: this wait itself was canceled.
        if (!pending->ended()) throw boost::system::system_error(woken);
    }
    if (pending->failure) std::rethrow_exception(pending->failure);
    co_return pending->records;
}

// Runs apart from the searches that wait for it, so that none of them going
// away leaves the others without an answer.
asio::awaitable<void> SearchCache::run_fetch(SearchKey key, std::shared_ptr<Pending> pending, Fetch fetch) {
    try {
        pending->records = std::make_shared<const std::vector<telegram::MessageRecord>>(co_await fetch());
        store_.store(key, pending->records, SearchStore::Clock::now());
    } catch (...) { pending->failure = std::current_exception(); }
    in_flight_.erase(key);
    pending->done.cancel();
}

} // namespace chanrelay::search
