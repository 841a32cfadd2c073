// Tells the operator how the connection to Telegram is doing: a record of a
// client's first connection state and of each change, and warnings at growing intervals
// while no connection is reached, so that a service without network access or
// behind a dead proxy does not sit silent.
#pragma once

#include "telegram/tdlib/loop_wait.hpp"
#include "telegram/tdlib/states.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace chanrelay::telegram::tdlib {

// The first warning comes this long after the connection was lost or
// first sought; each later one after twice the previous interval.
inline constexpr std::chrono::seconds first_connection_warning{10};

class ConnectionWatch {
public:
    // `proxy` is "host:port" of the configured proxy, or "" for none.
    ConnectionWatch(const boost::asio::any_io_executor& executor, std::string proxy,
                    std::chrono::milliseconds first_warning = first_connection_warning);
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    const ConnectionState& state() const { return watch_->state; }
    // The state to tell of: while a reopened instance is on its way back to
    // the connection of the one before, that one's last state told.
    const ConnectionState& shown_state() const {
        return watch_->reopening && watch_->reported ? *watch_->reported : watch_->state;
    }
    // A new TDLib instance: connecting again. After the first, the states
    // on the way back to the one last told of are not told again.
    void restart();
    // The instance is closed to be reopened: what it tells while it closes
    // is no change to tell of either.
    void expect_reopen() { watch_->reopening = watch_->reported.has_value(); }
    void on_state(ConnectionState state);
    // The instance is of no more use: no more records.
    void stop();

private:
    // Shared with the pending wait, which may outlive the watch. The timer
    // belongs to the wait alone: a client may outlive its loop, and no timer
    // may outlive the loop it was made on.
    struct Watch {
        boost::asio::any_io_executor executor;
        std::string proxy;
        std::chrono::milliseconds first_warning;
        ConnectionState state{connection::Connecting{}};
        // The last state a record told of; nothing before the first state.
        std::optional<ConnectionState> reported;
        // A new instance of the same client is on its way to a connection.
        bool reopening = false;
        std::optional<Clock::time_point> unconnected_since;
        std::chrono::milliseconds next_interval{};
        std::weak_ptr<boost::asio::steady_timer> timer;
        bool stopped = false;
    };

    static void watch(const std::shared_ptr<Watch>& watch);
    static void arm(const std::shared_ptr<Watch>& watch, std::chrono::milliseconds delay);
    static void cancel(Watch& watch);
    static std::string describe(const Watch& watch, const ConnectionState& state);

    std::shared_ptr<Watch> watch_;
};

} // namespace chanrelay::telegram::tdlib
