// GET /login: whether the account is signed in, or which QR sign-in link is
// pending.
#pragma once

#include "http/message.hpp"
#include "session/session_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <iostream>

namespace chanrelay::session {

// "已登录" when the published client has a signed-in user (whose first name
// goes to `console`), else the latest QR sign-in link, else 404. Asks
// Telegram on every request.
boost::asio::awaitable<http::Response> login(const SessionState& state, std::ostream& console = std::cout);

} // namespace chanrelay::session
