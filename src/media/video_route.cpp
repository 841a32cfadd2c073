/*
 * Serves one message's video over HTTP, either whole or as a single byte range. video_stream
 * checks the id, fetches the message through the published client, and chooses among a 206 range
 * answer, a 416 and the full file. It then adds type, disposition and validator headers, with a
 * VideoBody from stream_video as the body. The body does no work until the server pulls it; it
 * then downloads the chosen span in request_size requests. It counts the bytes handed out, so that
 * a failure mid-stream can be logged with how far it got.
 */
#include "media/video_route.hpp"

#include "common/log.hpp"
#include "media/byte_range.hpp"
#include "media/content_disposition.hpp"
#include "media/message_id.hpp"
#include "media/signed_in_client.hpp"
#include "media/validators.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace chanrelay::media {

namespace beast_http = boost::beast::http;

namespace {

// Channel usernames hold no parentheses, so this cannot be mistaken for one.
constexpr std::string_view absent_channel = "(none)";

http::Response unsatisfiable(std::int64_t file_size) {
    http::Response response;
    response.status = beast_http::status::range_not_satisfiable;
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", file_size));
    return response;
}

class VideoBody final : public PieceStream {
public:
    VideoBody(std::shared_ptr<telegram::Client> client, telegram::MessageRecord message, std::int64_t start,
              std::int64_t end)
        : client_(std::move(client)), message_(std::move(message)), start_(start), end_(end) {}

    boost::asio::awaitable<std::optional<Piece>> next() override {
        if (!started_) {
            started_ = true;
            std::cout << start_ << ' ' << end_ << '\n' << end_ - start_ << std::endl;
            // An empty file is answered without a download of zero bytes.
            if (end_ > start_)
                pieces_ = client_->download_range(message_, start_, end_ - start_, request_size);
        }
        if (!pieces_) co_return std::nullopt;
        try {
            std::optional<Piece> piece = co_await pieces_->next();
            // Counted only after the piece has arrived, so the log reports bytes actually handed
            // to the server.
            if (piece) handed_out_ += size_of(*piece);
            co_return piece;
        } catch (const boost::system::system_error& error) {
            // Cancelled: the client left while the piece was awaited.
            if (error.code() != boost::asio::error::operation_aborted) warn_ended(error);
            // Rethrown in both cases so that the stream ends; cancellation only skips the log
            // line.
            throw;
        } catch (const std::exception& error) {
            // Any other failure is logged with the progress so far, then passed on.
            warn_ended(error);
            throw;
        }
    }

private:
    // The headers are out: the client sees the connection close short of
    // the length; the operator learns why here. Each piece handed out before
    // was taken by the client, or the server would not have asked for this
    // one.
    void warn_ended(const std::exception& error) const {
        // The total shown is end minus start, the span this body was asked for, not the file size;
        // the error text is escaped before it reaches the log.
        spdlog::warn("/video: the stream of post {} ended after {} of {} bytes: {}", message_.id, handed_out_,
                     end_ - start_, escape_for_log(error.what()));
    }

    std::shared_ptr<telegram::Client> client_;
    telegram::MessageRecord message_;
    std::int64_t start_;
    std::int64_t end_;
    bool started_ = false;
    std::unique_ptr<PieceStream> pieces_;
    // Running sum of the sizes of the pieces handed out; it is used only in the warning.
    std::uint64_t handed_out_ = 0;
};

} // namespace

boost::asio::awaitable<http::Response> video_stream(const telegram::PublishedClient& clientStatic,
                                                    const http::Request& request) {
    // A missing or non-numeric id throws before Telegram is contacted.
    const auto id = message_id(request);
    if (!id) throw std::invalid_argument("id is not a decimal integer");
    // May be absent; it is passed on to get_message as an optional.
    const auto channelUsername = request.param("channelUsername");
    spdlog::info("Fetching message {} from channel {}.", *id,
                 channelUsername ? escape_for_log(*channelUsername) : std::string(absent_channel));

    // Throws while the sign-in task has not published a client, before any lookup is made.
    auto client = signed_in_client(clientStatic);
    auto message = co_await client->get_message(channelUsername, *id);
    // A missing message and a message without a video get the same 404.
    if (!message || !message->video) {
        spdlog::warn("No video found.");
        co_return http::text_response(beast_http::status::not_found, "No video found");
    }

    const telegram::VideoInfo& video = *message->video;
    const std::int64_t file_size = video.size;
    const Validators validators = validators_of(*message);
    http::Response response;
    // A Range whose If-Range names another version of the file is ignored:
    // the whole file goes out instead of a piece of something else.
    auto header = request.header("Range");
    auto if_range = request.header("If-Range");
    // An empty Range header counts as none, and an If-Range without a Range changes nothing.
    if (header && !header->empty() && (!if_range || if_range_matches(*if_range, validators))) {
        auto range = parse_range(*header, file_size);
        // A Range value that parse_range cannot read is an error, not ignored.
        if (!range) throw std::invalid_argument("unsupported Range header");
        spdlog::info("Range requested: {}, adjusting to start: {}, end: {}.", escape_for_log(*header),
                     range->start, range->end);
        // The 416 answer returns here, so it carries none of the type, disposition or validator
        // headers.
        if (!range->satisfiable()) co_return unsatisfiable(file_size);
        response.status = beast_http::status::partial_content;
        // end is exclusive: start 100 and end 200 of a 1000-byte file give "bytes 100-199/1000"
        // and a Content-Length of 100.
        response.headers = {
            {"Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end - 1, file_size)},
            {"Accept-Ranges", "bytes"},
            {"Content-Length", std::to_string(range->end - range->start)},
        };
        response.stream = stream_video(client, *message, range->start, range->end);
    } else {
        // This branch sets no status of its own and sends no Accept-Ranges header.
        response.headers = {{"Content-Length", std::to_string(file_size)}};
        spdlog::info("Streaming full video, size: {} bytes.", file_size);
        response.stream = stream_video(client, *message, 0, file_size);
    }
    // Added after either branch, so range and full answers share type, disposition, ETag and
    // Last-Modified.
    response.headers.emplace_back("Content-Type", video_content_type(video.mime_type));
    response.headers.emplace_back("Content-Disposition",
                                  content_disposition(video.file_name, video.mime_type));
    add_validator_headers(response.headers, validators);
    co_return response;
}

// The body owns its client pointer and its own MessageRecord, so it can still be pulled after
// video_stream has returned.
std::shared_ptr<PieceStream> stream_video(std::shared_ptr<telegram::Client> client,
                                          telegram::MessageRecord message, std::int64_t start,
                                          std::int64_t end) {
    return std::make_shared<VideoBody>(std::move(client), std::move(message), start, end);
}

} // namespace chanrelay::media
