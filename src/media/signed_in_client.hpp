// The Telegram client the media routes work with.
#pragma once

#include "startup/runtime_state.hpp"

#include <memory>

namespace chanrelay::media {

// The published client; fails while the sign-in task has not published one.
std::shared_ptr<telegram::Client> signed_in_client(const RuntimeState& state);

} // namespace chanrelay::media
