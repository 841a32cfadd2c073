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
    : timer_(executor), proxy_(std::move(proxy)), first_warning_(first_warning) {}

std::string ConnectionWatch::describe(const ConnectionState& state) const {
    if (std::holds_alternative<connection::ConnectingToProxy>(state))
        return fmt::format("connecting to the proxy {}", proxy_);
    if (std::holds_alternative<connection::Updating>(state))
        return "updating (fetching what changed while the service was away)";
    return std::string(name_of(state));
}

void ConnectionWatch::restart() {
    state_ = connection::Connecting{};
    unconnected_since_.reset();
    watch();
}

void ConnectionWatch::on_state(ConnectionState state) {
    if (stopped_ || state.index() == state_.index()) return;
    state_ = std::move(state);
    spdlog::info("Telegram connection: {}", describe(state_));
    watch();
}

void ConnectionWatch::stop() {
    stopped_ = true;
    timer_.cancel();
}

void ConnectionWatch::watch() {
    if (stopped_) return;
    if (is_connected(state_)) {
        unconnected_since_.reset();
        timer_.cancel();
        return;
    }
    if (unconnected_since_) return; // already counting
    unconnected_since_ = Clock::now();
    next_interval_ = first_warning_;
    arm(next_interval_);
}

void ConnectionWatch::arm(std::chrono::milliseconds delay) {
    timer_.expires_after(delay);
    // The watch outlives every wait on its timer: its destruction cancels them.
    timer_.async_wait([this](const boost::system::error_code& error) {
        if (error || stopped_ || !unconnected_since_) return;
        auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *unconnected_since_);
        spdlog::warn("no connection to Telegram after {} s (TDLib is {}); check the network and the proxy "
                     "setting",
                     waited.count(), describe(state_));
        next_interval_ = std::min(next_interval_ * 2, longest_interval);
        arm(next_interval_);
    });
}

} // namespace chanrelay::telegram::tdlib
