// The message a media request names. /video and /down read it so, and links
// to them are signed only for a request they would take.
#pragma once

#include "http/message.hpp"

#include <cstdint>
#include <optional>

namespace chanrelay::media {

// The `id` parameter as a decimal integer; nothing when it is absent or not one.
std::optional<std::int64_t> message_id(const http::Request& request);

} // namespace chanrelay::media
