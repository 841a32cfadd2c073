/*
 * Tests the /login/qr route, served by a LoopServer, which answers with an HTML page built by
 * qr_page from the session state. The page's sign-in element carries a data-state of none, pending
 * or signed-in. Each case sets the published client and the QR link on the loop, fetches the page,
 * and checks that state, the embedded SVG and the messages. The last test checks that the link is
 * escaped in the page text but encoded exactly in the QR code.
 */
#include "session/qr_route.hpp"

#include "session/qr_svg.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace chanrelay::session {
namespace {

using ::testing::HasSubstr;
using testing::MemoryClient;
using ::testing::Not;

const std::string link = "tg://login?token=AQAAAABn0Lr1xQ3k-_aZb9f2Q8cYvT4s1Wm0uHk7Ej2pN3o";

class QrPageTest : public ::testing::Test {
protected:
    testing::HttpResult page() { return testing::http_get(server.port(), "/login/qr"); }
    std::string state_of(const std::string& body) {
        // Finds the data-state attribute of the element with id sign-in and returns its value up
        // to the closing quote. "(none found)" cannot be mistaken for a real state.
        auto at = body.find(R"(id="sign-in" data-state=")");
        if (at == std::string::npos) return "(none found)";
        at += std::string(R"(id="sign-in" data-state=")").size();
        return body.substr(at, body.find('"', at) - at);
    }

    // qr_page reads state.session on each request, so changes made through on_loop show in the
    // next fetch.
    testing::LoopServer server{[](RuntimeState& state) {
        http::RouteTable routes;
        routes["/login/qr"] = [&state](const http::Request&) { return qr_page(state.session); };
        return routes;
    }};
};

TEST_F(QrPageTest, IsAnHtmlPageThatFollowsItself) {
    auto result = page();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(result.header("Cache-Control"), "no-store");
    EXPECT_EQ(result.header("Referrer-Policy"), "no-referrer");
    EXPECT_THAT(result.body, HasSubstr("<!DOCTYPE html>"));
    // The page fetches its own URL from a script, which is how it follows the sign-in.
    EXPECT_THAT(result.body, HasSubstr("fetch(location.href"));
}

TEST_F(QrPageTest, ShowsWhatTheSignInIsAt) {
    auto client = std::make_shared<MemoryClient>();
    struct Case {
        const char* moment;
        bool published, signed_in;
        std::string qr_link;
        std::string state;
    };
    // A published, signed-in client gives signed-in with or without a link. A link with no
    // published client gives pending. A published but signed-out client gives none even when a
    // link is stored.
    const Case cases[] = {
        {"before any sign-in", false, false, "", "none"},
        {"a QR code waits", false, false, link, "pending"},
        {"signed in by QR", true, true, link, "signed-in"},
        {"signed in otherwise", true, true, "", "signed-in"},
        {"published, session ended", true, false, link, "none"},
    };
    // The same client and state are reused, so each case sets all three fields.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        server.on_loop([&] {
            client->signed_in = c.signed_in;
            server.state().session.clientStatic = c.published ? client : nullptr;
            server.state().session.qr_login_global = c.qr_link;
        });
        auto body = page().body;
        EXPECT_EQ(state_of(body), c.state);
        if (c.state == "pending") {
            // The page embeds exactly what qr_svg makes for the link, plus the link as text.
            EXPECT_THAT(body, HasSubstr(qr_svg(link)));
            EXPECT_THAT(body, HasSubstr("<code>" + link + "</code>"));
        } else {
            EXPECT_THAT(body, Not(HasSubstr("<svg")));
        }
        // Each message appears only in its own state.
        EXPECT_EQ(body.find("已登录") != std::string::npos, c.state == "signed-in");
        EXPECT_EQ(body.find("No QR sign-in is pending") != std::string::npos, c.state == "none");
    }
}

TEST_F(QrPageTest, TheLinkIsWrittenAsTextNotMarkup) {
    // Holds every character HTML escaping must change: angle brackets, both quotes and the
    // ampersand.
    const std::string hostile = "tg://login?token=<script>alert('x')</script>&a=\"b\"";
    server.on_loop([&] { server.state().session.qr_login_global = hostile; });
    auto body = page().body;
    EXPECT_THAT(body, Not(HasSubstr("<script>alert")));
    // Each special character becomes an entity, so the link shows as text and cannot open a tag.
    EXPECT_THAT(
        body,
        HasSubstr("<code>tg://login?token=&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;a=&quot;b&quot;"
                  "</code>"));
    // The SVG is built from the raw link, so a scan yields the link byte for byte, not its escaped
    // form.
    EXPECT_THAT(body, HasSubstr(qr_svg(hostile))); // the code carries the link exactly
}

} // namespace
} // namespace chanrelay::session
