// Every configured account as /health and /api/status tell of it.
#pragma once

#include "session/session_state.hpp"

#include <boost/json/array.hpp>

#include <cstdint>

namespace chanrelay::session {

// One object per account from 0 to `configured` - 1 (--accounts): index,
// signed_in, connected, connection, flood_waits (seconds left by method),
// open_streams and waiting. An account serving (in the pool, or the one
// client published) tells what it knows; one not serving yet tells what its
// sign-in client tells, signed_in false and what it waits for, or nothing
// (connection null) when it has none: not started yet, or its sign-in failed.
// The pool counts its accounts' open streams; a lone client's are
// `lone_open_streams`.
boost::json::array account_list(const SessionState& state, int configured, std::int64_t lone_open_streams);

} // namespace chanrelay::session
