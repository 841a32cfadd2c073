// The sign-in task: gives the process its one signed-in Telegram client.
#pragma once

#include "session/session_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <iostream>

namespace chanrelay::session {

// How long one QR code waits to be scanned before the next is drawn.
inline constexpr std::chrono::milliseconds default_qr_wait_limit = std::chrono::seconds(50);

// Signs the account in from settings.auth or the session file, or anew on the
// console (or by QR code with settings.qr, showing each link in
// state.qr_login_global), saving a fresh session to the session file, and
// publishes the client in state.clientStatic as its very last step.
// Progress lines and QR codes go to `console`. A failure is thrown and leaves
// clientStatic empty. After three QR codes that were not scanned in time it
// ends the whole process with exit status 0.
boost::asio::awaitable<void> init_clients(SignInSettings settings, SessionState& state,
                                          std::ostream& console = std::cout,
                                          std::chrono::milliseconds qr_wait_limit = default_qr_wait_limit);

} // namespace chanrelay::session
