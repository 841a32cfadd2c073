/*
 * Tests the measured wrapper: every route of a LoopServer is wrapped with measured and then driven
 * with real HTTP requests. The metrics exposition text is read on the server's loop, and sample
 * picks single series out of it. The routes give a plain answer, an error status, a thrown
 * exception, a quick stream and a slow one, so request counts, durations, body bytes and open
 * streams can each be checked.
 */
#include "http/measured_handler.hpp"

#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

namespace chanrelay::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sample;

// Gives its pieces one by one, each after `pause`.
class Pieces final : public PieceStream {
public:
    Pieces(std::deque<std::string> pieces, std::chrono::milliseconds pause)
        : pieces_(std::move(pieces)), pause_(pause) {}
    // Every call waits pause first, including the call that finds the deque empty. With 300 ms, a
    // three-piece body therefore takes four waits, about 1.2 s, before it ends. as_tuple returns a
    // cancelled wait's error instead of throwing it.
    asio::awaitable<std::optional<Piece>> next() override {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause_);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (pieces_.empty()) co_return std::nullopt;
        Piece piece = std::move(pieces_.front());
        pieces_.pop_front();
        co_return piece;
    }

private:
    std::deque<std::string> pieces_;
    std::chrono::milliseconds pause_;
};

asio::awaitable<Response> plain(const Request&) { co_return text_response(beast_http::status::ok, "hello"); }
asio::awaitable<Response> missing(const Request&) {
    co_return error_response(beast_http::status::not_found, "gone");
}
// Throws before any response exists. The server must answer 500, and the wrapper must count the
// request under status 500.
asio::awaitable<Response> fails(const Request&) {
    throw std::runtime_error("broken");
    co_return Response{};
}
Handler streaming(std::chrono::milliseconds pause) {
    return [pause](const Request&) -> asio::awaitable<Response> {
        Response response;
        // 6 is the length of "aaa" + "bb" + "c", the byte count that response_bytes_total must
        // reach.
        response.headers = {{"Content-Length", "6"}};
        response.stream = std::make_shared<Pieces>(std::deque<std::string>{"aaa", "bb", "c"}, pause);
        co_return response;
    };
}

class MeasuredTest : public ::testing::Test {
protected:
    // The sample once it has `expected`, or its last value after a while.
    double value_reaching(const std::string& series, double expected) {
        // Up to 400 polls 5 ms apart, about two seconds, ending early once the sample equals
        // expected. Values that change after the client already has its answer need this wait.
        double seen = value(series);
        for (int i = 0; i < 400 && seen != expected; ++i) {
            std::this_thread::sleep_for(5ms);
            seen = value(series);
        }
        return seen;
    }
    std::string exposition() {
        std::string text;
        server.on_loop([&] { text = server.state().metrics.exposition(); });
        return text;
    }
    // An absent series reads as -1, so a test expecting 0 fails instead of passing on a missing
    // line.
    double value(const std::string& series) { return sample(exposition(), series).value_or(-1); }

    testing::LoopServer server{[](RuntimeState& state) {
        RouteTable routes;
        routes["/plain"] = plain;
        routes["/missing"] = missing;
        routes["/fails"] = fails;
        routes["/stream"] = streaming(0ms);
        routes["/slow"] = streaming(300ms);
        // Each route, streams included, is wrapped with its own path as the label. A path with no
        // route is never wrapped, which is why /nowhere produces no series.
        for (auto& [path, handler] : routes)
            handler = measured(path, std::move(handler), state.metrics);
        return routes;
    }};
};

TEST_F(MeasuredTest, CountsRequestsByRouteAndStatus) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(testing::http_get(server.port(), "/plain").status, 200);
    EXPECT_EQ(testing::http_get(server.port(), "/missing").status, 404);
    EXPECT_EQ(testing::http_get(server.port(), "/fails").status, 500);
    EXPECT_EQ(testing::http_get(server.port(), "/nowhere").status, 404); // no route: not counted

    EXPECT_EQ(value(R"(chanrelay_http_requests_total{route="/plain",status="200"})"), 3);
    EXPECT_EQ(value(R"(chanrelay_http_requests_total{route="/missing",status="404"})"), 1);
    EXPECT_EQ(value(R"(chanrelay_http_requests_total{route="/fails",status="500"})"), 1);
    EXPECT_EQ(value(R"(chanrelay_http_request_duration_seconds_count{route="/plain"})"), 3);
    // The +Inf bucket holds every observation, so it equals the _count of 3.
    EXPECT_EQ(value(R"(chanrelay_http_request_duration_seconds_bucket{route="/plain",le="+Inf"})"), 3);
    EXPECT_FALSE(sample(exposition(), R"(chanrelay_http_requests_total{route="/nowhere",status="404"})"));
}

TEST_F(MeasuredTest, CountsBodyBytesThatWentOut) {
    testing::http_get(server.port(), "/plain");
    auto streamed = testing::http_get(server.port(), "/stream");
    EXPECT_EQ(streamed.body, "aaabbc");
    // The HEAD requests reach the same routes but send no body, so the byte totals stay at 5 and
    // 6.
    testing::http_request(server.port(), "HEAD", "/plain"); // no body goes out
    testing::http_request(server.port(), "HEAD", "/stream");

    EXPECT_EQ(value(R"(chanrelay_http_response_bytes_total{route="/plain"})"), 5);
    EXPECT_EQ(value(R"(chanrelay_http_response_bytes_total{route="/stream"})"), 6);
    // open_streams may reach 0 only after the client has its body, so it is polled.
    EXPECT_EQ(value_reaching(R"(chanrelay_http_open_streams{route="/stream"})", 0), 0);
}

TEST_F(MeasuredTest, AStreamCountsAsOpenWhileItIsSent) {
    std::thread client([&] { EXPECT_EQ(testing::http_get(server.port(), "/slow").body, "aaabbc"); });
    // With 300 ms between pieces, the stream stays open for over a second, long enough for the
    // poll to see 1 while the client thread waits.
    EXPECT_EQ(value_reaching(R"(chanrelay_http_open_streams{route="/slow"})", 1), 1);
    client.join();
    // The body ends (and closes) at the pull after its last piece.
    EXPECT_EQ(value_reaching(R"(chanrelay_http_open_streams{route="/slow"})", 0), 0);
    EXPECT_EQ(value(R"(chanrelay_http_response_bytes_total{route="/slow"})"), 6);
}

} // namespace
} // namespace chanrelay::http
