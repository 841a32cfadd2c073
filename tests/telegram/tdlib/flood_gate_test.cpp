// Flood waits: remembered per client and method, and the requests of a
// waiting method refused at once while the others go on.
#include "captured_log.hpp"
#include "telegram/tdlib/flood_gate.hpp"
#include "telegram/tdlib/instance.hpp"

#include <gtest/gtest.h>

namespace chanrelay::telegram::tdlib {
namespace {

using testing::CapturedLog;

using namespace std::chrono_literals;

// The number after "retry after" is the wait; a missing, non-numeric or negative count gives
// nullopt, e.g. "retry after 120" gives 120.
TEST(FloodGate, ReadsTheSecondsOfTelegramsMessage) {
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after 120"), 120);
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after 5"), 5);
    EXPECT_EQ(retry_after_seconds("Too Many Requests"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after soon"), std::nullopt);
    EXPECT_EQ(retry_after_seconds("Too Many Requests: retry after -3"), std::nullopt);
}

TEST(FloodGate, EachRemoteRequestBelongsToOneMethod) {
    // Each remote request type maps to the method whose waits it shares, so getMessage and
    // getMessages both map to message; requests TDLib answers locally, such as getMe or close,
    // have no method and are never held back.
    const std::pair<const char*, std::optional<Method>> cases[] = {
        {"searchPublicChat", Method::resolve}, {"searchChatMessages", Method::search},
        {"getMessage", Method::message},       {"getMessages", Method::message},
        {"downloadFile", Method::download},    {"getMe", std::nullopt},
        {"getFile", std::nullopt},             {"cancelDownloadFile", std::nullopt},
        {"deleteFile", std::nullopt},          {"getFileDownloadedPrefixSize", std::nullopt},
        {"close", std::nullopt},
    };
    for (const auto& [type, method] : cases)
        EXPECT_EQ(method_of(type), method) << type;
}

class FloodGateTest : public ::testing::Test {
protected:
    // The message check() refuses `type` with at `at`, or "" when it lets it pass.
    std::string refusal(std::string_view type, Clock::time_point at) {
        // check() refuses by throwing FloodWait, whose code the helper also expects to be 429; a
        // normal return means the request may go.
        try {
            gate_.check(type, at);
            return "";
        } catch (const FloodWait& wait) {
            EXPECT_EQ(wait.code(), 429);
            return wait.what();
        }
    }

    // Which of the remote request types check() refuses at `at`, by name.
    std::vector<std::string> refused_at(Clock::time_point at) {
        std::vector<std::string> refused;
        // Only the five remote types are tried, so the result names the closed ones in this fixed
        // order.
        for (const char* type :
             {"searchPublicChat", "searchChatMessages", "getMessage", "getMessages", "downloadFile"})
            if (!refusal(type, at).empty()) refused.emplace_back(type);
        return refused;
    }

    FloodGate gate_;
    // Captures the gate's warnings for the tests that check their text.
    CapturedLog log_;
    // Taken once per test, so every time point below is an exact offset from it.
    const Clock::time_point start_ = Clock::now();
};

TEST_F(FloodGateTest, AWaitClosesOnlyTheMethodItWasAnsweredTo) {
    using Types = std::vector<std::string>;
    struct Case {
        const char* answered; // the request that met the 429
        Types refused;        // what is refused while it lasts
    };
    const Case cases[] = {
        {"searchPublicChat", {"searchPublicChat"}},
        {"searchChatMessages", {"searchChatMessages"}},
        {"getMessage", {"getMessage", "getMessages"}},
        {"getMessages", {"getMessage", "getMessages"}},
        {"downloadFile", {"downloadFile"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answered);
        // Assigning a fresh gate clears the wait the previous case left, so each case starts with
        // nothing refused.
        FloodGate fresh;
        gate_ = fresh;
        EXPECT_EQ(refused_at(start_), Types{});
        gate_.note(c.answered, Error(429, "Too Many Requests: retry after 120"), start_);
        EXPECT_EQ(refused_at(start_ + 1s), c.refused);
        // until() holds a deadline for the answered method alone; every other method reports none.
        for (Method method : all_methods)
            EXPECT_EQ(gate_.until(method, start_ + 1s).has_value(), method == method_of(c.answered))
                << name_of(method);
        // The wait ends exactly at start_ + 120 s: at that instant nothing is refused, so the end
        // is exclusive.
        EXPECT_EQ(refused_at(start_ + 120s), Types{});
    }
}

TEST_F(FloodGateTest, RefusesRequestsOfTheWaitingMethodUntilTheWaitEnds) {
    EXPECT_EQ(refusal("searchChatMessages", start_), "");
    gate_.note("searchChatMessages", Error(429, "Too Many Requests: retry after 120"), start_);
    // The seconds told are what is left: 120 s noted at start_ and checked 1 s later leaves 119.
    EXPECT_EQ(refusal("searchChatMessages", start_ + 1s), "Telegram asks to wait 119 s before the next request");
    // What TDLib answers on its own still goes.
    for (const char* local : {"getMe", "getFile", "deleteFile", "cancelDownloadFile", "close"})
        EXPECT_EQ(refusal(local, start_ + 1s), "") << local;
    // With 500 ms left the message still says 1 s, so the remainder is rounded up rather than down
    // to 0.
    EXPECT_EQ(refusal("searchChatMessages", start_ + 119500ms),
              "Telegram asks to wait 1 s before the next request");
    EXPECT_EQ(refusal("searchChatMessages", start_ + 120s), "");
    EXPECT_EQ(gate_.until(Method::search, start_ + 120s), std::nullopt);
}

TEST_F(FloodGateTest, SeveralMethodsWaitApartAndEndApart) {
    gate_.note("searchPublicChat", Error(429, "Too Many Requests: retry after 300"), start_);
    gate_.note("searchChatMessages", Error(429, "Too Many Requests: retry after 30"), start_ + 10s);
    // Each method keeps its own deadline: resolve ends at 0 + 300 s, search at 10 + 30 = 40 s, and
    // the end of one leaves the other untouched.
    EXPECT_EQ(gate_.until(Method::resolve, start_ + 11s), start_ + 300s);
    EXPECT_EQ(gate_.until(Method::search, start_ + 11s), start_ + 40s);
    EXPECT_EQ(refusal("searchPublicChat", start_ + 11s), "Telegram asks to wait 289 s before the next request");
    EXPECT_EQ(refusal("searchChatMessages", start_ + 11s), "Telegram asks to wait 29 s before the next request");
    EXPECT_EQ(refused_at(start_ + 40s), std::vector<std::string>{"searchPublicChat"});
    EXPECT_EQ(refused_at(start_ + 300s), std::vector<std::string>{});
}

TEST_F(FloodGateTest, OneWarningNamingTheMethodWhenAWaitBeginsNoneWhileItLasts) {
    gate_.note("searchChatMessages", Error(429, "Too Many Requests: retry after 120"), start_);
    // ends sooner: changes nothing
    gate_.note("searchChatMessages", Error(429, "Too Many Requests: retry after 60"), start_ + 1s);
    // prolongs it
    gate_.note("searchChatMessages", Error(429, "Too Many Requests: retry after 300"), start_ + 2s);
    // The 60 s wait noted at 1 s would end at 61 s, before 120, so it changed nothing; the 300 s
    // one noted at 2 s ends at 302 s, later, so it became the deadline. Only the first note
    // warned, with its own 120 s.
    EXPECT_EQ(gate_.until(Method::search, start_ + 3s), start_ + 302s);
    EXPECT_EQ(log_.text(), "warning|Telegram asks this account to wait 120 s (a flood wait); search requests to "
                           "Telegram fail at once until then\n");
    // Another method's wait is a wait of its own, with its own warning.
    gate_.note("getMessages", Error(429, "Too Many Requests: retry after 45"), start_ + 4s);
    // getMessage shares the message method with getMessages, so its note falls within the 45 s
    // wait begun at 4 s and adds no second warning.
    gate_.note("getMessage", Error(429, "Too Many Requests: retry after 50"), start_ + 5s);
    EXPECT_EQ(log_.text(), "warning|Telegram asks this account to wait 120 s (a flood wait); search requests to "
                           "Telegram fail at once until then\n"
                           "warning|Telegram asks this account to wait 45 s (a flood wait); message requests to "
                           "Telegram fail at once until then\n");
    // At 400 s the search wait that ended at 302 s is over, so this 429 begins a new wait and
    // warns again.
    gate_.note("searchChatMessages", Error(429, "Too Many Requests: retry after 7"), start_ + 400s); // a new one
    EXPECT_NE(log_.text().find("wait 7 s (a flood wait); search requests"), std::string::npos) << log_.text();
}

TEST_F(FloodGateTest, ADownloadsWaitIsTakenFromItsTextUnderTheCodeTdlibGivesIt) {
    // TDLib's file manager recodes a download's 429 as 400 and keeps the text.
    gate_.note("downloadFile", Error(400, "Too Many Requests: retry after 90"), start_);
    // For downloadFile the gate reads the wait from the text even under code 400, and only
    // downloads are closed.
    EXPECT_EQ(refused_at(start_ + 1s), std::vector<std::string>{"downloadFile"});
    EXPECT_NE(log_.text().find("wait 90 s (a flood wait); download requests"), std::string::npos) << log_.text();
}

TEST_F(FloodGateTest, OtherErrorsAreNoFloodWait) {
    // Each case lacks one thing a wait needs: the 429 code (or a download's 400), a readable
    // count, or a remote method; none of them may open a wait or warn.
    const std::pair<const char*, Error> cases[] = {
        {"searchChatMessages", Error(400, "CHANNEL_INVALID")},
        {"searchChatMessages", Error(429, "Too Many Requests")},
        {"searchChatMessages", Error(420, "retry after 30")},
        {"searchPublicChat", Error(400, "Too Many Requests: retry after 30")}, // only downloads are recoded
        // What a synchronous downloadFile answers for any failed download.
        {"downloadFile", Error(400, "File download has failed or was canceled")},
        {"getMe", Error(429, "Too Many Requests: retry after 30")}, // answered by TDLib alone
    };
    for (const auto& [type, error] : cases)
        gate_.note(type, error, start_);
    for (Method method : all_methods)
        EXPECT_EQ(gate_.until(method, start_), std::nullopt) << name_of(method);
    EXPECT_EQ(refused_at(start_), std::vector<std::string>{});
    EXPECT_EQ(log_.text(), "");
}

} // namespace
} // namespace chanrelay::telegram::tdlib
