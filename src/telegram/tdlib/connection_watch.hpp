// Tells the operator how the connection to Telegram is doing: a record at
// each change of TDLib's connection state, and warnings at growing intervals
// while no connection is reached, so that a service without network access or
// behind a dead proxy does not sit silent.
#pragma once

#include "telegram/tdlib/loop_wait.hpp"
#include "telegram/tdlib/states.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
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

    const ConnectionState& state() const { return state_; }
    // A new TDLib instance: connecting again.
    void restart();
    void on_state(ConnectionState state);
    // The instance is of no more use: no more records.
    void stop();

private:
    void watch();
    void arm(std::chrono::milliseconds delay);
    std::string describe(const ConnectionState& state) const;

    boost::asio::steady_timer timer_;
    std::string proxy_;
    std::chrono::milliseconds first_warning_;
    ConnectionState state_{connection::Connecting{}};
    std::optional<Clock::time_point> unconnected_since_;
    std::chrono::milliseconds next_interval_{};
    bool stopped_ = false;
};

} // namespace chanrelay::telegram::tdlib
