// What the operator reads about the connection to Telegram.
#include "loop_runner.hpp"

#include "captured_log.hpp"
#include "telegram/tdlib/connection_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace chanrelay::telegram::tdlib {
namespace {

using testing::CapturedLog;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on_loop;

class ConnectionWatchTest : public ::testing::Test {
protected:
    static asio::awaitable<void> pause(std::chrono::milliseconds duration) {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }

    std::vector<std::string> records() const {
        std::vector<std::string> lines;
        std::istringstream in(log_.text());
        for (std::string line; std::getline(in, line);)
            lines.push_back(std::regex_replace(line, std::regex("after \\d+ s"), "after N s"));
        return lines;
    }

    CapturedLog log_;
};

TEST_F(ConnectionWatchTest, ARecordForEachChangeAndNoWarningOnceConnected) {
    run_on_loop([&]() -> asio::awaitable<void> {
        ConnectionWatch watch(co_await asio::this_coro::executor, "127.0.0.1:1080", 50ms);
        watch.restart();
        watch.on_state(connection::ConnectingToProxy{});
        watch.on_state(connection::ConnectingToProxy{}); // the same again: nothing new
        watch.on_state(connection::Updating{});
        watch.on_state(connection::Ready{});
        co_await pause(150ms);
        watch.on_state(connection::WaitingForNetwork{});
        watch.on_state(connection::Ready{});
        co_await pause(150ms);
    }());
    EXPECT_EQ(records(),
              (std::vector<std::string>{
                  "info|Telegram connection: connecting to the proxy 127.0.0.1:1080",
                  "info|Telegram connection: updating (fetching what changed while the service was away)",
                  "info|Telegram connection: ready",
                  "info|Telegram connection: waiting for the network",
                  "info|Telegram connection: ready",
              }));
}

// A client's first state is told even when it is the one the watch starts
// from; the instance the service reopens to save the session comes back
// unremarked, while one that does not come back is warned about as usual.
TEST_F(ConnectionWatchTest, TellsTheFirstStateAndNotAReopenThatComesBack) {
    const std::string warning =
        "warning|no connection to Telegram after N s (TDLib is connecting); check the "
        "network and the proxy setting";
    run_on_loop([&]() -> asio::awaitable<void> {
        ConnectionWatch watch(co_await asio::this_coro::executor, "", 60ms);
        watch.restart();
        watch.on_state(connection::Connecting{});
        watch.on_state(connection::Ready{});
        watch.restart(); // the reopen, back to where it was
        watch.on_state(connection::Connecting{});
        watch.on_state(connection::Ready{});
        watch.restart(); // back, but to another state
        watch.on_state(connection::Connecting{});
        watch.on_state(connection::Updating{});
        watch.on_state(connection::Ready{});
        watch.restart(); // not back
        watch.on_state(connection::Connecting{});
        while (records().size() < 5)
            co_await pause(5ms);
        watch.on_state(connection::Ready{});
        co_await pause(100ms);
    }());
    EXPECT_EQ(records(),
              (std::vector<std::string>{
                  "info|Telegram connection: connecting",
                  "info|Telegram connection: ready",
                  "info|Telegram connection: updating (fetching what changed while the service was away)",
                  "info|Telegram connection: ready",
                  warning,
                  "info|Telegram connection: ready",
              }));
}

// While the instance is closed and reopened to save the session, the client
// shows the state of the one before, until the new one connects or is
// warned about: a monitor never sees a connected service fall back.
TEST_F(ConnectionWatchTest, ShowsTheStateBeforeAReopenUntilTheNewInstanceConnects) {
    run_on_loop([&]() -> asio::awaitable<void> {
        ConnectionWatch watch(co_await asio::this_coro::executor, "", 60ms);
        auto shown_ready = [&] { return std::holds_alternative<connection::Ready>(watch.shown_state()); };
        watch.restart();
        EXPECT_FALSE(shown_ready()) << "a first instance shows its own way to a connection";
        watch.on_state(connection::Connecting{});
        EXPECT_FALSE(shown_ready());
        watch.on_state(connection::Ready{});
        EXPECT_TRUE(shown_ready());
        watch.expect_reopen();
        watch.on_state(connection::Connecting{}); // told while it closes
        EXPECT_TRUE(shown_ready());
        watch.restart();
        EXPECT_TRUE(std::holds_alternative<connection::Connecting>(watch.state()));
        EXPECT_TRUE(shown_ready());
        watch.on_state(connection::Connecting{});
        EXPECT_TRUE(shown_ready());
        watch.on_state(connection::Ready{});
        EXPECT_TRUE(shown_ready());
        // A reopen that does not come back shows its own state once warned about.
        watch.restart();
        watch.on_state(connection::Connecting{});
        EXPECT_TRUE(shown_ready());
        while (records().size() < 3)
            co_await pause(5ms);
        EXPECT_FALSE(shown_ready());
    }());
    EXPECT_EQ(records().size(), 3u) << log_.text(); // connecting, ready, the warning
}

TEST_F(ConnectionWatchTest, WarnsAtGrowingIntervalsWhileNoConnectionIsReached) {
    const std::string warning =
        "warning|no connection to Telegram after N s (TDLib is connecting); check the "
        "network and the proxy setting";
    std::chrono::steady_clock::duration took{};
    run_on_loop([&]() -> asio::awaitable<void> {
        ConnectionWatch watch(co_await asio::this_coro::executor, "", 40ms);
        auto start = std::chrono::steady_clock::now();
        watch.restart();
        while (records().size() < 3 && std::chrono::steady_clock::now() - start < 5s)
            co_await pause(5ms);
        took = std::chrono::steady_clock::now() - start;
        watch.on_state(connection::Ready{});
        co_await pause(200ms);
    }());
    EXPECT_EQ(records(),
              (std::vector<std::string>{warning, warning, warning, "info|Telegram connection: ready"}));
    // At 40, 40 + 80 and 40 + 80 + 160 ms: each interval twice the one before.
    EXPECT_GE(took, 280ms);
}

TEST_F(ConnectionWatchTest, StopsTalkingOnceStopped) {
    run_on_loop([&]() -> asio::awaitable<void> {
        ConnectionWatch watch(co_await asio::this_coro::executor, "", 30ms);
        watch.restart();
        watch.stop();
        watch.on_state(connection::Ready{});
        co_await pause(100ms);
    }());
    EXPECT_EQ(records(), std::vector<std::string>{});
}

} // namespace
} // namespace chanrelay::telegram::tdlib
