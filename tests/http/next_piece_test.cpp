// A streamed body whose piece is still awaited when the client leaves, or
// when the client sends its next request early, over real HTTP.
#include "http/server.hpp"
#include "support/loop_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// What the test sees of the one body under way; touched on the loop only.
struct Held {
    std::optional<asio::steady_timer> gate; // opened (cancelled) to give the piece
    bool released = false;
    bool cancelled = false;
    bool destroyed = false;
};

// A body of one piece, "held", that comes only once the test releases it.
class HeldSource : public PieceStream {
public:
    explicit HeldSource(Held& held) : held_(held) {}
    ~HeldSource() override { held_.destroyed = true; }

    asio::awaitable<std::optional<Piece>> next() override {
        if (given_) co_return std::nullopt;
        held_.gate.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        auto [error] = co_await held_.gate->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!held_.released) {
            held_.cancelled = true;
            throw boost::system::system_error(error);
        }
        given_ = true;
        co_return Piece(std::string("held"));
    }

private:
    Held& held_;
    bool given_ = false;
};

class NextPieceTest : public ::testing::Test {
protected:
    Held held;
    LoopServer server{[this](RuntimeState&) {
        http::RouteTable routes;
        routes["/held"] = [this](const http::Request&) -> asio::awaitable<http::Response> {
            http::Response response;
            response.headers = {{"Content-Length", "4"}};
            response.stream = std::make_shared<HeldSource>(held);
            co_return response;
        };
        routes["/other"] = [](const http::Request&) -> asio::awaitable<http::Response> {
            co_return http::text_response(boost::beast::http::status::ok, "other");
        };
        return routes;
    }};
    asio::io_context io;

    // The gate is the loop's; it goes before the loop does.
    void TearDown() override {
        server.on_loop([&] { held.gate.reset(); });
    }

    // A connection whose answer to GET /held has its headers read and its
    // piece awaited.
    tcp::socket awaiting_the_piece(std::string& received) {
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        asio::write(socket, asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
        asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
        EXPECT_TRUE(eventually([&] { return held.gate.has_value(); }));
        return socket;
    }

    // Polls `done` on the loop for a few seconds.
    bool eventually(const std::function<bool()>& done) {
        bool seen = false;
        for (int i = 0; i < 500 && !seen; ++i) {
            server.on_loop([&] { seen = done(); });
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return seen;
    }
};

TEST_F(NextPieceTest, AClientThatClosesOrResetsCancelsThePieceAtOnce) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        server.on_loop([&] { held = Held{}; });
        std::string received;
        tcp::socket socket = awaiting_the_piece(received);
        if (reset) socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
        // Nothing is written to the client meanwhile, so only watching the
        // socket can tell that it is gone.
        EXPECT_TRUE(eventually([&] { return held.destroyed; }));
        EXPECT_TRUE(held.cancelled);
    }
}

TEST_F(NextPieceTest, TheNextRequestSentEarlyIsServedAfterThePiece) {
    std::string received;
    tcp::socket socket = awaiting_the_piece(received);
    asio::write(socket,
                asio::buffer(std::string("GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // for the server to see the bytes
    server.on_loop([&] {
        EXPECT_FALSE(held.cancelled);
        held.released = true;
        held.gate->cancel();
    });
    boost::system::error_code ended;
    asio::read(socket, asio::dynamic_buffer(received), ended);
    EXPECT_EQ(ended, asio::error::eof);
    const auto body = received.find("\r\n\r\n") + 4;
    EXPECT_EQ(received.substr(body, 4), "held");
    EXPECT_EQ(received.substr(body + 4).rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_TRUE(received.ends_with("other")) << received;
}

} // namespace
} // namespace chanrelay::testing
