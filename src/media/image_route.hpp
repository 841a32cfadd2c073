// GET /down: the image of one channel message, downloaded into memory and
// sent whole.
#pragma once

#include "http/message.hpp"
#include "telegram/client.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace chanrelay::media {

// The most one request holds in memory; larger media is answered 413.
constexpr std::int64_t max_image_bytes = 20 * 1024 * 1024;

// id and channelUsername. With `picNone` (--picNone) it serves no images.
// Answers every failure itself, with an error object.
boost::asio::awaitable<http::Response> down(const telegram::PublishedClient& clientStatic, bool picNone,
                                            const http::Request& request);

// A message's media (a photo, a document, ...) downloaded into memory; nothing
// when the message has none or the download fails. Logs the outcome and never
// fails itself.
boost::asio::awaitable<std::optional<std::string>>
download_media(std::shared_ptr<telegram::Client> clientTemp, telegram::MessageRecord message);

} // namespace chanrelay::media
