#include "http/measured_handler.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

namespace chanrelay::http {

namespace {

using Clock = std::chrono::steady_clock;

// A streamed body, counted as open while it lives. The server pulls the next
// piece only once the client took the previous one, so a piece's bytes count
// at the following pull; a piece the client never took does not count.
class CountedBody final : public PieceStream {
public:
    CountedBody(std::shared_ptr<PieceStream> inner, const std::string& route, Metrics& metrics)
        : inner_(std::move(inner)), route_(route), metrics_(metrics) {
        metrics_.stream_opened(route_);
    }
    ~CountedBody() override { metrics_.stream_closed(route_); }

    boost::asio::awaitable<std::optional<Piece>> next() override {
        if (unconfirmed_ > 0) metrics_.count_response_bytes(route_, std::exchange(unconfirmed_, 0));
        std::optional<Piece> piece = co_await inner_->next();
        if (piece) unconfirmed_ = size_of(*piece);
        co_return piece;
    }

private:
    std::shared_ptr<PieceStream> inner_;
    std::string route_;
    Metrics& metrics_;
    std::uint64_t unconfirmed_ = 0;
};

boost::asio::awaitable<Response> measure(const std::string& route, const Handler& inner, Metrics& metrics,
                                         const Request& request) {
    const auto start = Clock::now();
    Response response;
    try {
        response = co_await inner(request);
    } catch (...) {
        metrics.count_request(route, 500, Clock::now() - start);
        throw;
    }
    metrics.count_request(route, static_cast<int>(response.status), Clock::now() - start);
    if (response.stream)
        response.stream = std::make_shared<CountedBody>(std::move(response.stream), route, metrics);
    else if (request.method != "HEAD")
        metrics.count_response_bytes(route, response.body.size());
    co_return response;
}

} // namespace

Handler measured(std::string route, Handler inner, Metrics& metrics) {
    return [route = std::move(route), inner = std::move(inner), &metrics](const Request& request) {
        return measure(route, inner, metrics, request);
    };
}

} // namespace chanrelay::http
