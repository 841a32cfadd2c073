// GET /video: one channel video, whole or by the byte range a player asks
// for, streamed from Telegram.
#pragma once

#include "http/message.hpp"
#include "startup/runtime_state.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay::media {

// id, channelUsername, the "Range" header and its "If-Range". Answers 200, 206, 404 or 416
// and catches nothing: any other failure is the server's generic 500.
boost::asio::awaitable<http::Response> video_stream(RuntimeState& state, const http::Request& request);

http::Handler make_video_handler(RuntimeState& state);

} // namespace chanrelay::media
