// GET /down: the image of one channel message, sent whole.
#pragma once

#include "http/message.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace chanrelay::media {

// The most one request holds in memory; larger media is answered 413.
constexpr std::int64_t max_image_bytes = 20 * 1024 * 1024;

// id and channelUsername. With `picNone` (--picNone) it serves no images.
// Answers every failure itself, with an error object.
boost::asio::awaitable<http::Response> down(const telegram::PublishedClient& clientStatic, bool picNone,
                                            const http::Request& request);

} // namespace chanrelay::media
