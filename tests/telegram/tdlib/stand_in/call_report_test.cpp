/*
 * Checks what the TDLib client reports to its call_observer and through status(). The first test
 * collects (call kind, outcome) pairs during sign-in and then during a failing search and a
 * timed-out resolve. The second test compares status() before and after connect and
 * console_sign_in.
 */
#include "stand_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using telegram::Channel;
using telegram::tdlib::Timeout;
using ::testing::Contains;
using ::testing::Pair;

class CallReports : public StandInTest {};

TEST_F(CallReports, EachCallIsReportedWithHowItEnded) {
    // Captured by reference in the observer and read after run_on_loop returns, so run_on_loop has
    // to finish the coroutine first.
    std::vector<std::pair<std::string, std::string>> heard;
    run_on_loop([&]() -> asio::awaitable<void> {
        // The 300 ms call timeout is shorter than the 2 s the "slow" channel takes to answer, so
        // that resolve ends in Timeout.
        ClientSettings client_settings = settings(typed(console_answers), 300ms);
        client_settings.call_observer = [&](std::string_view kind, std::string_view outcome) {
            heard.emplace_back(kind, outcome);
        };
        const std::optional<std::string> no_session;
        auto client = co_await TdlibClient::create(no_session, std::move(client_settings));
        co_await client->connect();
        co_await client->console_sign_in();
        EXPECT_THAT(heard, Contains(Pair("setTdlibParameters", "ok")));
        EXPECT_THAT(heard, Contains(Pair("checkAuthenticationCode", "ok")));

        // Cleared so the checks after the loop see only the calls made after sign-in.
        heard.clear();
        const std::string broken = "broken", slow = "slow";
        Channel channel = co_await client->resolve_channel(broken);
        try {
            co_await client->search_messages(channel, "x", 5);
        } catch (const std::exception&) {}
        try {
            co_await client->resolve_channel(slow); // the stand-in answers after 2 s
        } catch (const Timeout&) {}
    }());
    EXPECT_THAT(heard, Contains(Pair("searchPublicChat", "ok")));
    // The 400 error must be reported exactly once, not once per attempt or twice for one call.
    EXPECT_EQ(std::count(heard.begin(), heard.end(),
                         std::pair<std::string, std::string>("searchChatMessages", "error_400")),
              1);
    // A timed-out call is still reported, with the outcome "timeout".
    EXPECT_THAT(heard, Contains(Pair("searchPublicChat", "timeout")));
}

TEST_F(CallReports, StatusFollowsTheSignIn) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await new_client(typed(console_answers));
        // status() can be read before connect; at that point it is not signed in.
        telegram::ClientStatus before = client->status();
        EXPECT_FALSE(before.signed_in);
        co_await client->connect();
        co_await client->console_sign_in();
        telegram::ClientStatus after = client->status();
        EXPECT_TRUE(after.signed_in);
        EXPECT_TRUE(after.connected);
        // After sign-in, connection reads "ready" and no flood wait is pending.
        EXPECT_EQ(after.connection, "ready");
        EXPECT_FALSE(after.flood_wait);
    }());
}

} // namespace
} // namespace chanrelay::testing
