/*
 * Tests the GET /login route, served by a LoopServer whose route table sends "/login" to
 * login(state.session, console). Each test sets the session's published client (clientStatic) and
 * last QR link (qr_login_global) on the loop thread, then sends a real HTTP request. It checks the
 * status, the content type, the body, and what the route wrote to the shared console. The
 * parameterised cases cover each way the published client can answer, with and without a link. The
 * last test runs init_clients with a client whose QR waits are held, so it can see the route's
 * answer change while a code is pending.
 */
#include "session/login_route.hpp"

#include "session/sign_in.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"
#include "working_directory.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace chanrelay::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using testing::Failure;
using ::testing::HasSubstr;
using testing::HttpResult;
using testing::MemoryClient;
using ::testing::StartsWith;

// Two successive QR links; link2 plays the renewed code in the held-wait test.
const std::string link1 = "tg://login?token=AQAAAABn0Lr1xQ3k-_aZb9f2Q8cYvT4s1Wm0uHk7Ej2pN3o";
const std::string link2 = "tg://login?token=AQAAAABn0Lr9renewed-_Q8cYvT4s1Wm0uHk7Ej2pN3o";

class LoginRouteTest : public testing::InWorkingDirectory {
protected:
    HttpResult get_login() { return testing::http_get(server.port(), "/login"); }
    // What the route (and the sign-in task) printed so far.
    std::string printed() {
        // The text is read right after on_loop returns, so the lambda must already have run by
        // then.
        std::string text;
        server.on_loop([&] { text = console.str(); });
        return text;
    }
    void expect_not_found(const HttpResult& result) {
        EXPECT_EQ(result.status, 404);
        EXPECT_EQ(result.header("Content-Type"), "application/json");
        // Both sides are parsed as JSON, so key order and white space in the body do not matter.
        EXPECT_EQ(boost::json::parse(result.body),
                  boost::json::parse(R"({"error":"No QR login process found"})"));
    }
    void expect_text(const HttpResult& result, const std::string& body) {
        EXPECT_EQ(result.status, 200);
        // StartsWith lets a charset parameter follow the media type.
        EXPECT_THAT(result.header("Content-Type"), StartsWith("text/plain"));
        EXPECT_EQ(result.body, body);
    }

    // Shared by the route and, in the last test, by the init_clients task, so one stream shows
    // both outputs in order.
    std::ostringstream console; // written on the loop thread only
    testing::LoopServer server{[this](RuntimeState& state) {
        http::RouteTable routes;
        // The route reads state.session on each request, so a change made through on_loop shows in
        // the next GET.
        routes["/login"] = [&state, this](const http::Request&) { return login(state.session, console); };
        return routes;
    }};
};

TEST_F(LoginRouteTest, NotFoundBeforeAnySignIn) {
    expect_not_found(get_login());
    // Answering 404 prints nothing.
    EXPECT_EQ(printed(), "");
}

// How the published client answers the user query.
enum class Published { none, signed_in, query_fails, no_user };

// The name becomes the test-name suffix. The client field picks the MemoryClient setup, and body
// is the expected 200 text.
struct LoginCase {
    const char* name;
    Published client;
    std::string qr_login_global;
    std::optional<std::string> body; // nothing: 404
};

class LoginAnswers : public LoginRouteTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginAnswers, FollowTheClientAndTheLastQrLink) {
    const LoginCase& c = GetParam();
    auto client = std::make_shared<MemoryClient>();
    client->me = telegram::User{"Ada"};
    // Only no_user leaves the client signed out. query_fails keeps it signed in but makes get_me
    // fail.
    client->signed_in = c.client != Published::no_user;
    if (c.client == Published::query_fails) client->fail_get_me = Failure{"network is unreachable"};
    server.on_loop([&] {
        // With Published::none, clientStatic is left as it was, so the route sees no client at
        // all.
        if (c.client != Published::none) server.state().session.clientStatic = client;
        server.state().session.qr_login_global = c.qr_login_global;
    });
    HttpResult result = get_login();
    if (c.body)
        expect_text(result, *c.body);
    else
        expect_not_found(result);
    // Only a successful user query prints the user's name; a failed query or a signed-out client
    // prints nothing.
    EXPECT_EQ(printed(), c.client == Published::signed_in ? "Ada\n" : "");
}

// A signed-in client answers with the signed-in text even when a link is stored. A failing or
// signed-out client falls back to the link, or to 404 when the link is empty, just as having no
// client does.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginAnswers,
    ::testing::Values(LoginCase{"NoClientNoLink", Published::none, "", std::nullopt},
                      LoginCase{"NoClientPendingLink", Published::none, link1, link1},
                      LoginCase{"SignedIn", Published::signed_in, "", "已登录"},
                      LoginCase{"SignedInAfterQr", Published::signed_in, link1, "已登录"},
                      LoginCase{"QueryFailsNoLink", Published::query_fails, "", std::nullopt},
                      LoginCase{"QueryFailsLastLink", Published::query_fails, link1, link1},
                      LoginCase{"NoUserNoLink", Published::no_user, "", std::nullopt},
                      LoginCase{"NoUserLastLink", Published::no_user, link1, link1}),
    [](const auto& info) { return std::string(info.param.name); });

// The client is queried on every request, not once: each GET prints the name again, and a failure
// that starts later turns the answer back to the stored link.
TEST_F(LoginRouteTest, AsksTelegramOnEveryRequest) {
    auto client = std::make_shared<MemoryClient>();
    client->me = telegram::User{"Ada"};
    client->signed_in = true;
    server.on_loop([&] {
        server.state().session.clientStatic = client;
        server.state().session.qr_login_global = link1;
    });
    expect_text(get_login(), "已登录");
    expect_text(get_login(), "已登录");
    EXPECT_EQ(printed(), "Ada\nAda\n");
    server.on_loop([&] { client->fail_get_me = Failure{"network is unreachable"}; });
    expect_text(get_login(), link1);
    // The request that fell back to the link added no line.
    EXPECT_EQ(printed(), "Ada\nAda\n");
}

// A client whose QR waits hold until the test lets each go, so the test can
// ask GET /login while a code is pending.
class HeldQrClient : public MemoryClient {
public:
    // The timer's expiry is time_point::max(), so it never fires by itself; only release()
    // cancelling it lets the wait go on. as_tuple turns the cancellation into a returned error
    // instead of an exception, and the scripted MemoryClient wait then decides the outcome.
    telegram::Task<telegram::QrOutcome> wait_qr_sign_in(std::chrono::milliseconds limit) override {
        asio::steady_timer hold(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // Points at a timer on this coroutine's frame, valid only until the wait resumes; it is
        // cleared right after, so release() cannot reach a dead timer.
        hold_ = &hold;
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        hold_ = nullptr;
        co_return co_await MemoryClient::wait_qr_sign_in(limit);
    }
    // On the loop: lets the pending wait go on; false when none is pending.
    bool release() {
        if (!hold_) return false;
        // Cancelling completes async_wait with operation_aborted, which resumes the suspended
        // wait.
        hold_->cancel();
        return true;
    }

private:
    // Non-null exactly while a wait is suspended on its timer.
    asio::steady_timer* hold_ = nullptr;
};

class LoginDuringQrSignIn : public LoginRouteTest {
protected:
    // GET /login until it answers `body`, for at most a few seconds.
    HttpResult login_once_it_answers(const std::string& body) {
        // Polls because the sign-in runs on the loop on its own schedule. If the body never
        // matches within 10 s, the last result is returned so the caller's expect_text shows the
        // mismatch.
        HttpResult result;
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline;) {
            result = get_login();
            if (result.body == body) break;
            std::this_thread::sleep_for(5ms);
        }
        return result;
    }
    void release_wait() {
        bool released = false;
        // Runs on the loop because the timer belongs to that loop's coroutine.
        server.on_loop([&] { released = client->release(); });
        // Fails when no QR wait is suspended at that moment.
        ASSERT_TRUE(released);
    }

    std::shared_ptr<HeldQrClient> client = std::make_shared<HeldQrClient>();
};

TEST_F(LoginDuringQrSignIn, AnswersThePendingLinkThenTheNextThenSignedIn) {
    auto factory = std::make_shared<testing::MemoryClientFactory>();
    factory->fresh = client;
    client->me = telegram::User{"Ada"};
    // The first wait fails with a renewal message, so a second code is drawn; the second wait
    // signs in.
    client->qr_links = {link1, link2};
    client->qr_waits = {testing::QrWait{std::nullopt, "the QR link was renewed", 0ms},
                        testing::QrWait{telegram::QrOutcome::signed_in, "", 0ms}};
    // Before init_clients starts there is no client and no link.
    expect_not_found(get_login());

    // Shared with the completion handler, which may outlive a failed test.
    auto ended = std::make_shared<bool>(false);
    server.on_loop([&] {
        SignInSettings settings;
        // API id 12345 decides the saved file name checked at the end, 12345_session_0.txt.
        settings.credentials = {12345, "0123456789abcdef0123456789abcdef"};
        settings.qr = true;
        settings.client_factory = factory;
        // The task runs on the server's loop and shares the route's session state and console, so
        // the route sees each link as it is published.
        asio::co_spawn(server.loop(), init_clients(std::move(settings), server.state().session, console),
                       [ended](std::exception_ptr) { *ended = true; });
    });

    expect_text(login_once_it_answers(link1), link1);
    // While the wait is held, repeated requests keep answering the same pending link.
    expect_text(get_login(), link1);
    release_wait();
    // Releasing the first wait lets its scripted failure through, which starts a new attempt that
    // publishes link2.
    expect_text(login_once_it_answers(link2), link2);
    EXPECT_THAT(printed(), HasSubstr("扫码等待失败，重新生成二维码: the QR link was renewed\n"));
    release_wait();
    // Releasing the second wait signs in; the client is published and the answer becomes the
    // signed-in text.
    expect_text(login_once_it_answers("已登录"), "已登录");
    expect_text(get_login(), "已登录");

    server.on_loop([&] {
        EXPECT_TRUE(*ended);
        EXPECT_EQ(server.state().session.clientStatic, client);
        // The last link stays stored after sign-in; the route answers signed-in only because the
        // published client takes precedence.
        EXPECT_EQ(server.state().session.qr_login_global, link2);
    });
    // After the save line, one name per signed-in answer: the poll that first matched and the GET
    // after it. Earlier polls answered with links and printed nothing.
    EXPECT_THAT(printed(), EndsWith("会话信息已保存: 12345_session_0.txt\nAda\nAda\n"));
}

} // namespace
} // namespace chanrelay::session
