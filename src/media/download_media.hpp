// A message's media (a photo, a document, ...) downloaded into memory.
#pragma once

#include "telegram/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace chanrelay::media {

// The media's bytes; nothing when the message has none or the download
// fails. Logs the outcome and never fails itself.
boost::asio::awaitable<std::optional<std::string>>
download_media(std::shared_ptr<telegram::Client> clientTemp, telegram::MessageRecord message);

} // namespace chanrelay::media
