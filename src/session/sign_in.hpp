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
// ends the whole process with exit status 0. With settings.accounts above 1,
// account 0 signs in so and is published as the first account of a pool;
// then each further account k signs in from "{api_id}_session_{k}.txt" or
// anew, its lines prefixed "account k: ", and joins the pool. A further
// account whose sign-in fails is logged and left out.
boost::asio::awaitable<void> init_clients(SignInSettings settings, SessionState& state,
                                          std::ostream& console = std::cout,
                                          std::chrono::milliseconds qr_wait_limit = default_qr_wait_limit);

} // namespace chanrelay::session
