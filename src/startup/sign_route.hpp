// GET /api/sign: a signed media link (http/media_link.hpp) for a player that
// should not be handed the access token itself.
#pragma once

#include "http/media_link.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

namespace chanrelay {

// How long a link lasts unless `ttl` says otherwise, and at most.
inline constexpr std::chrono::seconds default_link_lifetime = std::chrono::hours(24);
inline constexpr std::chrono::seconds longest_link_lifetime = std::chrono::days(30);

// `path` (/video or /down), `ttl` in seconds, and the link's own parameters
// in their order: {"url": LINK}. Without a key (no access token is set) the
// media routes are open and there is nothing to sign: 404 saying so.
boost::asio::awaitable<http::Response> sign_link(const std::optional<http::MediaLinkKey>& key,
                                                 const http::Request& request);

} // namespace chanrelay
