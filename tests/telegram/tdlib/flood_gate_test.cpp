// Flood waits: remembered per client, and requests to Telegram refused at once
// while one is in force.
#include "captured_log.hpp"
#include "telegram/tdlib/flood_gate.hpp"
#include "telegram/tdlib/instance.hpp"

#include <gtest/gtest.h>

namespace chanrelay::telegram::tdlib {
namespace {

using testing::CapturedLog;

using namespace std::chrono_literals;

TEST(FloodGate, ReadsTheSecondsOfTelegramsMessage) {
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after 120"), 120);
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after 5"), 5);
    EXPECT_EQ(retry_after_seconds("Too Many Requests"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after soon"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after -3"), std::nullopt);
}

class FloodGateTest : public ::testing::Test {
protected:
    // The message check() refuses `type` with at `at`, or "" when it lets it pass.
    std::string refusal(std::string_view type, Clock::time_point at) {
        try {
            gate_.check(type, at);
            return "";
        } catch (const FloodWait& wait) {
            EXPECT_EQ(wait.code(), 429);
            return wait.what();
        }
    }

    FloodGate gate_;
    CapturedLog log_;
    const Clock::time_point start_ = Clock::now();
};

TEST_F(FloodGateTest, RefusesRequestsToTelegramUntilTheWaitEnds) {
    EXPECT_EQ(refusal("searchChatMessages", start_), "");
    gate_.note(Error(429, "Too Many Requests: retry after 120"), start_);
    for (const char* remote :
         {"searchPublicChat", "searchChatMessages", "getMessage", "getMessages", "downloadFile"})
        EXPECT_EQ(refusal(remote, start_ + 1s), "Telegram asks to wait 119 s before the next request")
            << remote;
    // What TDLib answers on its own still goes.
    for (const char* local : {"getMe", "getFile", "deleteFile", "cancelDownloadFile", "close"})
        EXPECT_EQ(refusal(local, start_ + 1s), "") << local;
    EXPECT_EQ(refusal("searchChatMessages", start_ + 119500ms),
              "Telegram asks to wait 1 s before the next request");
    EXPECT_EQ(refusal("searchChatMessages", start_ + 120s), "");
    EXPECT_EQ(gate_.until(start_ + 120s), std::nullopt);
}

TEST_F(FloodGateTest, OneWarningWhenAWaitBeginsNoneWhileItLasts) {
    gate_.note(Error(429, "Too Many Requests: retry after 120"), start_);
    gate_.note(Error(429, "Too Many Requests: retry after 60"), start_ + 1s);  // ends sooner: changes nothing
    gate_.note(Error(429, "Too Many Requests: retry after 300"), start_ + 2s); // prolongs it
    EXPECT_EQ(gate_.until(start_ + 3s), start_ + 302s);
    EXPECT_EQ(log_.text(), "warning|Telegram asks this account to wait 120 s (a flood wait); requests to "
                           "Telegram fail at once until then\n");
    gate_.note(Error(429, "Too Many Requests: retry after 7"), start_ + 400s); // a new one
    EXPECT_NE(log_.text().find("wait 7 s"), std::string::npos) << log_.text();
}

TEST_F(FloodGateTest, OtherErrorsAreNoFloodWait) {
    gate_.note(Error(400, "CHANNEL_INVALID"), start_);
    gate_.note(Error(429, "Too Many Requests"), start_);
    gate_.note(Error(420, "retry after 30"), start_);
    EXPECT_EQ(gate_.until(start_), std::nullopt);
    EXPECT_EQ(refusal("searchChatMessages", start_), "");
    EXPECT_EQ(log_.text(), "");
}

} // namespace
} // namespace chanrelay::telegram::tdlib
