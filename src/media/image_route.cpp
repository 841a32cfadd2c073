/*
 * Serves GET and HEAD /down. `down` checks the id and the picNone switch; fetch_image looks the
 * message up through a signed-in client, refuses videos and media above max_image_bytes, then
 * either answers HEAD from the record alone or downloads the bytes into memory and sends them. The
 * size limit is checked twice: against the record before downloading, and against the bytes after
 * it. Every failure becomes an error response, and an exception from the lookup ends as a 500
 * carrying its message.
 */
#include "media/image_route.hpp"

#include "common/log.hpp"
#include "media/message_id.hpp"
#include "media/signed_in_client.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <vector>

namespace chanrelay::media {

namespace beast_http = boost::beast::http;

boost::asio::awaitable<std::optional<std::string>>
download_media(std::shared_ptr<telegram::Client> clientTemp, telegram::MessageRecord message) {
    spdlog::info("开始下载: {}", message.id);
    try {
        auto image_bytes = co_await clientTemp->download_media(message);
        if (!image_bytes) {
            spdlog::warn("下载失败: 消息 {} 没有媒体", message.id);
            co_return std::nullopt;
        }
        spdlog::info("Image downloaded to memory, size: {} bytes", image_bytes->size());
        co_return image_bytes;
    } catch (const std::exception& e) { spdlog::error("下载过程中出现错误: {}", escape_for_log(e.what())); }
    co_return std::nullopt;
}

namespace {

// Logs the message id, its size and the limit.
http::Response too_large(std::int64_t id, std::int64_t size) {
    spdlog::warn("the image of message {} has {} bytes, above the limit of {}: answered 413", id, size,
                 max_image_bytes);
    return http::error_response(beast_http::status::payload_too_large, "Image too large");
}

http::Response download_failed() {
    return http::error_response(beast_http::status::internal_server_error, "Failed to download image");
}

http::Response image(std::string image_bytes) {
    http::Response response;
    // Each image is labelled image/jpeg here, whatever the format of its bytes.
    response.headers.emplace_back("Content-Type", "image/jpeg");
    response.body = std::move(image_bytes);
    return response;
}

// What GET would answer, told from the message record alone: HEAD downloads
// nothing. An unknown size shows as a length of 0.
http::Response head_of_image(const telegram::MessageRecord& message) {
    if (!message.has_media) return download_failed();
    http::Response response = image({});
    // The body stays empty; only the length tells the size the record gives.
    response.headers.emplace_back("Content-Length", std::to_string(message.media_size));
    return response;
}

boost::asio::awaitable<http::Response> fetch_image(const telegram::PublishedClient& clientStatic,
                                                   const http::Request& request, std::int64_t id) {
    auto client = signed_in_client(clientStatic);
    // Built before the co_await: g++ 12 cannot keep an initializer list's
    // array in a coroutine frame.
    const std::vector<std::int64_t> ids{id};
    auto found = co_await client->get_messages_by_id(request.param("channelUsername"), ids);
    // An empty result and an entry holding no record both end as 404.
    const auto& message = found.empty() ? std::nullopt : found.front();
    // Videos are refused here with the same 404 as missing messages.
    if (!message || message->video)
        co_return http::error_response(beast_http::status::not_found, "Message not found or is video");
    // Checked before downloading, so media the record already shows as too large is never fetched.
    if (message->media_size > max_image_bytes) co_return too_large(id, message->media_size);
    // HEAD comes after the size check, so HEAD of an oversized image also gets 413.
    if (request.method == "HEAD") co_return head_of_image(*message);

    auto image_bytes = co_await download_media(client, *message);
    if (!image_bytes) co_return download_failed();
    // The record's size may be unknown or wrong; the limit holds either way.
    const auto size = static_cast<std::int64_t>(image_bytes->size());
    if (size > max_image_bytes) co_return too_large(id, size);
    co_return image(std::move(*image_bytes));
}

} // namespace

boost::asio::awaitable<http::Response> down(const telegram::PublishedClient& clientStatic, bool picNone,
                                            const http::Request& request) {
    const auto id = message_id(request);
    // The id is checked first, so a bad id gets 400 even when picNone is set.
    if (!id) co_return http::error_response(beast_http::status::bad_request, "Invalid message ID");
    // Answered before any call to Telegram.
    if (picNone) co_return http::error_response(beast_http::status::ok, "不支持图片");
    try {
        co_return co_await fetch_image(clientStatic, request, *id);
    } catch (const std::exception& e) {
        // The exception's text becomes the error message in the response.
        co_return http::error_response(beast_http::status::internal_server_error, e.what());
    }
}

} // namespace chanrelay::media
