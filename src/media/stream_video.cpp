/*
 * Builds a body source that downloads one byte range of a message's video only when it is pulled.
 * stream_video just wraps the client, the message and the bounds in a VideoBody. The first call to
 * next prints the range and starts a ranged download of end minus start bytes, in request_size
 * requests. That call and each later one hand back the next piece of the download until it yields
 * nothing.
 */
#include "media/stream_video.hpp"

#include <iostream>
#include <utility>

namespace chanrelay::media {

namespace {

class VideoBody final : public http::BodySource {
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
        // Reached when end is not past start: no download was made, so the body ends at once.
        if (!pieces_) co_return std::nullopt;
        co_return co_await pieces_->next();
    }

private:
    std::shared_ptr<telegram::Client> client_;
    telegram::MessageRecord message_;
    std::int64_t start_;
    std::int64_t end_;
    // Set on the first pull, so the download starts exactly once, however many pulls follow.
    bool started_ = false;
    std::unique_ptr<telegram::PieceStream> pieces_;
};

} // namespace

std::shared_ptr<http::BodySource> stream_video(std::shared_ptr<telegram::Client> client,
                                               telegram::MessageRecord message, std::int64_t start,
                                               std::int64_t end) {
    return std::make_shared<VideoBody>(std::move(client), std::move(message), start, end);
}

} // namespace chanrelay::media
