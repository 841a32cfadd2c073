// GET /video: one channel video, whole or by the byte range a player asks
// for, relayed from Telegram one piece at a time as the HTTP server asks for
// more.
#pragma once

#include "http/message.hpp"
#include "telegram/client.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace chanrelay::media {

// How much each request to Telegram asks for.
constexpr std::int64_t request_size = 1024 * 1024;

// id, channelUsername, the "Range" header and its "If-Range". Answers 200, 206, 404 or 416
// and catches nothing: any other failure is the server's generic 500.
boost::asio::awaitable<http::Response> video_stream(const telegram::PublishedClient& clientStatic,
                                                    const http::Request& request);

// The body of a /video answer: bytes [start, end) of a message's video.
// Nothing happens until the server first pulls: then the range goes to the
// console and the download starts. Each later pull asks Telegram for the
// next piece only then; dropping the body releases the download.
std::shared_ptr<PieceStream> stream_video(std::shared_ptr<telegram::Client> client,
                                          telegram::MessageRecord message, std::int64_t start,
                                          std::int64_t end);

} // namespace chanrelay::media
