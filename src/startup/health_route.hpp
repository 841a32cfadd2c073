// GET /health: whether the service can do its work, for monitors and service
// managers. Answers without asking Telegram.
#pragma once

#include "http/message.hpp"
#include "startup/runtime_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay {

// A JSON object: signed_in, connected, connection (null before the sign-in
// task publishes the client), flood_wait_seconds (null when none is in
// force), uptime_seconds and version. Status 200 when signed in and
// connected, 503 otherwise.
boost::asio::awaitable<http::Response> health(const RuntimeState& state);

} // namespace chanrelay
