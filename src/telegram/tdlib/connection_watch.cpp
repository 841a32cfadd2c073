/*
 * Logs how one client's connection to Telegram is doing. on_state stores each state TDLib reports,
 * logs it when its kind differs from the last one logged, and passes to watch, which starts a
 * clock while no connection is held and cancels it once one is. arm schedules warnings on a timer
 * that holds only a weak reference to the shared Watch, so a watch gone first silences it; each
 * warning doubles the next interval, capped at ten minutes. restart and expect_reopen mark a
 * reopened instance so its states on the way back go unlogged unless it ends elsewhere or a
 * warning fires.
 */
#include "telegram/tdlib/connection_watch.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace chanrelay::telegram::tdlib {

namespace {
// Warnings while the connection stays away never come further apart.
constexpr std::chrono::milliseconds longest_interval = std::chrono::minutes(10);
} // namespace

ConnectionWatch::ConnectionWatch(const boost::asio::any_io_executor& executor, std::string proxy,
                                 std::chrono::milliseconds first_warning)
    : watch_(std::make_shared<Watch>(Watch{executor, std::move(proxy), first_warning})) {}

// Cancels any pending timer; its callback also checks stopped in case it has already fired.
ConnectionWatch::~ConnectionWatch() { stop(); }

std::string ConnectionWatch::describe(const Watch& watch, const ConnectionState& state) {
    if (std::holds_alternative<connection::ConnectingToProxy>(state))
        return fmt::format("connecting to the proxy {}", watch.proxy);
    if (std::holds_alternative<connection::Updating>(state))
        return "updating (fetching what changed while the service was away)";
    return std::string(name_of(state));
}

void ConnectionWatch::restart() {
    watch_->state = connection::Connecting{};
    watch_->unconnected_since.reset();
    // Only a client that has logged a state before counts as reopening; a first instance logs its
    // first state as usual.
    watch_->reopening = watch_->reported.has_value();
    watch(watch_);
}

void ConnectionWatch::on_state(ConnectionState state) {
    if (watch_->stopped) return;
    watch_->state = std::move(state);
    // The service reopens its instance to save the session: the new
    // instance's way back to a connection is no change to tell of, unless it
    // ends elsewhere or takes long enough to be warned about.
    if (watch_->reopening && !is_connected(watch_->state)) {
        watch(watch_);
        return;
    }
    watch_->reopening = false;
    // Only the kind of state is compared: a new state of the same kind as the last one logged is
    // not logged again.
    if (!watch_->reported || watch_->reported->index() != watch_->state.index()) {
        watch_->reported = watch_->state;
        spdlog::info("Telegram connection: {}", describe(*watch_, watch_->state));
    }
    watch(watch_);
}

void ConnectionWatch::stop() {
    watch_->stopped = true;
    cancel(*watch_);
}

void ConnectionWatch::cancel(Watch& watch) {
    if (auto timer = watch.timer.lock()) timer->cancel();
}

void ConnectionWatch::watch(const std::shared_ptr<Watch>& watch) {
    if (watch->stopped) return;
    if (is_connected(watch->state)) {
        watch->unconnected_since.reset();
        cancel(*watch);
        return;
    }
    // Later unconnected states keep the first start time, so a loss that passes through Connecting
    // and then ConnectingToProxy is timed from the first of them.
    if (watch->unconnected_since) return; // already counting
    watch->unconnected_since = Clock::now();
    watch->next_interval = watch->first_warning;
    arm(watch, watch->next_interval);
}

void ConnectionWatch::arm(const std::shared_ptr<Watch>& watch, std::chrono::milliseconds delay) {
    // The timer is owned by the wait's own capture; Watch keeps only a weak pointer, so the timer
    // never outlives its pending wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(watch->executor, delay);
    watch->timer = timer;
    timer->async_wait([timer, weak = std::weak_ptr<Watch>(watch)](const boost::system::error_code& error) {
        auto watch = weak.lock();
        // Besides cancellation, this drops a wait that is no longer current: an older timer that
        // fired after a reconnection and a new loss is not the one Watch points at.
        if (error || !watch || watch->stopped || !watch->unconnected_since || watch->timer.lock() != timer)
            return;
        auto waited =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *watch->unconnected_since);
        spdlog::warn("no connection to Telegram after {} s (TDLib is {}); check the network and the proxy "
                     "setting",
                     waited.count(), describe(*watch, watch->state));
        watch->reopening = false; // from now on each change is told again
        watch->reported = watch->state;
        // With the 10 s default the warnings come about 10, 30, 70 and 150 s after the loss, since
        // the interval goes 10, 20, 40, 80 s and so on up to 600 s.
        watch->next_interval = std::min(watch->next_interval * 2, longest_interval);
        arm(watch, watch->next_interval);
    });
}

} // namespace chanrelay::telegram::tdlib
