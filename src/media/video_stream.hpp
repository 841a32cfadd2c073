// GET /video: one channel video, whole or by the byte range a player asks
// for, streamed from Telegram.
#pragma once

#include "http/message.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay::media {

// id, channelUsername and the "Range" header. Answers 200, 206, 404 or 416
// and catches nothing: any other failure is the server's generic 500.
boost::asio::awaitable<http::Response> video_stream(const telegram::PublishedClient& clientStatic,
                                                    const http::Request& request);

} // namespace chanrelay::media
