#include "startup/memory_trim.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

namespace chanrelay {

namespace {
// Often enough that memory comes back soon after a load, rare enough that the
// trim (a walk over the free lists) costs nothing measurable.
constexpr std::chrono::seconds trim_interval{2};
} // namespace

boost::asio::awaitable<void> trim_memory_periodically() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        timer.expires_after(trim_interval);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        malloc_trim(0);
    }
}

} // namespace chanrelay
