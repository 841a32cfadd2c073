// The Telegram client the media routes work with.
#pragma once

#include "telegram/published_client.hpp"

#include <memory>

namespace chanrelay::media {

// The published client; fails while the sign-in task has not published one.
std::shared_ptr<telegram::Client> signed_in_client(const telegram::PublishedClient& clientStatic);

} // namespace chanrelay::media
