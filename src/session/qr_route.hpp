// GET /login/qr: a page to sign in from a browser. It shows the pending QR
// sign-in code, follows each renewed code by itself (its script fetches the
// page again every second and swaps the changed part in) and says "已登录"
// once the account is signed in.
#pragma once

#include "http/message.hpp"
#include "session/session_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay::session {

// The page for the moment: "已登录" when the published client is signed in;
// else the QR code of qr_login_global while the sign-in task has not
// published a client; else that no QR sign-in is pending. Asks Telegram
// nothing.
boost::asio::awaitable<http::Response> qr_page(const SessionState& state);

} // namespace chanrelay::session
