/*
 * Tests the service's access rules over real HTTP connections. Each AccessControl builds the
 * service's own route table with a chosen token, publishes a signed-in MemoryClient with one
 * channel, and serves it from a LoopServer. Requests go out through testing::http_get and
 * http_request. calls() reads what the client was asked on the server's loop, so a test can tell a
 * refusal that stopped before any route from a request that reached one. The tests cover refusals
 * with and without a token, how /metrics counts them, requests that carry several credentials, and
 * media links signed by /api/sign.
 */
#include "startup/routes.hpp"

#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include "http/media_link.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chanrelay {
namespace {

using testing::MemoryClient;

// Every target that must ask for the token once one is set. /health is left out because it answers
// without a token, as the first test checks at its end. Each target that needs a channel names
// "demo", the one channel the constructor gives the client.
const std::vector<std::string> guarded = {"/?keyword=a&channelUsername=demo",
                                          "/video?id=1&channelUsername=demo",
                                          "/down?id=1&channelUsername=demo",
                                          "/login",
                                          "/login/qr",
                                          "/metrics"};

// With `token` as CHANRELAY_TOKEN (or without one), the service's own route
// table, signed in to a client with one channel.
class AccessControl {
public:
    // The factory captures the optional by value, so it holds its own copy of the token. It writes
    // the token into the RuntimeState that make_route_table is built from.
    explicit AccessControl(std::optional<std::string> token)
        : server([token](RuntimeState& state) {
              state.access_token = token;
              return make_route_table(state);
          }) {
        // The client is marked signed in and connected, with channel "demo" as chat 1, before it
        // is published below.
        client->signed_in = true;
        client->connected = true;
        client->me = telegram::User{"Ada"};
        client->channels["demo"].chat_id = 1;
        // on_loop runs its lambda on the server's loop before it returns, which calls() relies on
        // to read n. That is why capturing by reference is enough here.
        server.on_loop([&] { server.state().session.clientStatic = client; });
    }

    // Headers are sent as given in the vector, so a test can send the same header name twice.
    int status(const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return testing::http_get(server.port(), target, headers).status;
    }
    // What the client was asked: nothing when no route ran.
    std::size_t calls() {
        // Sums the searches, fetches and resolves the client recorded. Tests compare this sum
        // before and after a request, so any route that reached the client raises it.
        std::size_t n = 0;
        server.on_loop(
            [&] { n = client->searches.size() + client->fetched.size() + client->resolved.size(); });
        return n;
    }

    // Shared, so the RuntimeState can hold the same client the test inspects through calls().
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    testing::LoopServer server;
};

std::string with_token(const std::string& target, const std::string& token) {
    // Adds the token with "?" or "&", depending on whether the target already has a query. For
    // example, "/login" gives "/login?token=x", and "/video?id=1&channelUsername=demo" gives
    // "...demo&token=x".
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + token;
}

TEST(AccessControl, WithATokenEveryRouteButHealthAsksForIt) {
    AccessControl service("s3cret");
    for (const auto& target : guarded) {
        SCOPED_TRACE(target);
        // The first refusal is checked in full: status, JSON content type, a Bearer challenge, and
        // the exact error body.
        auto refused = testing::http_get(service.server.port(), target);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.header("Content-Type"), "application/json");
        EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(boost::json::parse(refused.body),
                  boost::json::parse(R"({"error":"Unauthorized: a valid token is needed"})"));
        // Every wrong form must also fail: a wrong Bearer token, a wrong query token, a prefix of
        // the right one, the right token under the Basic scheme, and a HEAD with no credential at
        // all.
        EXPECT_EQ(service.status(target, {{"Authorization", "Bearer wrong"}}), 401);
        EXPECT_EQ(service.status(with_token(target, "wrong")), 401);
        EXPECT_EQ(service.status(with_token(target, "s3cre")), 401);
        EXPECT_EQ(service.status(target, {{"Authorization", "Basic s3cret"}}), 401);
        EXPECT_EQ(testing::http_request(service.server.port(), "HEAD", target).status, 401);
    }
    // Checked once after all targets: none of the refusals above may have reached the client.
    EXPECT_EQ(service.calls(), 0u) << "a refused request reached a route";

    for (const auto& target : guarded) {
        SCOPED_TRACE(target);
        EXPECT_NE(service.status(target, {{"Authorization", "Bearer s3cret"}}), 401);
        // The scheme name is matched without regard to case, so "bearer" passes as "Bearer" does.
        EXPECT_NE(service.status(target, {{"Authorization", "bearer s3cret"}}), 401);
        EXPECT_NE(service.status(with_token(target, "s3cret")), 401);
    }
    // At least one of the admitted requests must have reached the client, which shows the token
    // opened the routes themselves.
    EXPECT_GT(service.calls(), 0u);
    EXPECT_EQ(service.status("/health"), 200);
}

TEST(AccessControl, RefusalsAreCountedInTheMetrics) {
    AccessControl service("s3cret");
    // Three refused requests and one admitted request on the same route. Refusals are counted by
    // route and status like any other answer.
    for (int i = 0; i < 3; ++i)
        service.status("/login");
    service.status("/login", {{"Authorization", "Bearer s3cret"}});
    // Reading /metrics needs the token too. The request is not on /login, so it does not change
    // the two samples read below.
    auto metrics = testing::http_get(service.server.port(), "/metrics?token=s3cret").body;
    EXPECT_EQ(testing::sample(metrics, R"(chanrelay_http_requests_total{route="/login",status="401"})"), 3);
    EXPECT_EQ(testing::sample(metrics, R"(chanrelay_http_requests_total{route="/login",status="200"})"), 1);
}

// The server's refusals before a route are counted under the route they were
// for; /api/search gives them its JSON shape, the other routes keep the
// server's words. Paths without a route stay uncounted.
TEST(AccessControl, TheServersRefusalsAreCountedUnderTheirRoute) {
    // No token is set, so every status in this test comes from the server's own checks and none
    // from access control.
    AccessControl service(std::nullopt);
    const auto port = service.server.port();
    const auto put = testing::http_request(port, "PUT", "/api/search");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.header("Allow"), "GET, HEAD, POST");
    // For /api/search, a refused method still gets a JSON body with a numeric code. On /login, the
    // next request gets the plain text.
    EXPECT_EQ(boost::json::parse(put.body).at("code"), 405);
    const auto login = testing::http_request(port, "DELETE", "/login");
    EXPECT_EQ(login.status, 405);
    EXPECT_EQ(login.body, "Method Not Allowed");
    // The body of 70000 bytes and the query of 30000 characters only need to exceed the server's
    // size limits.
    EXPECT_EQ(testing::http_request(port, "POST", "/api/search", {}, std::string(70000, ' ')).status, 413);
    EXPECT_EQ(testing::http_get(port, "/?keyword=" + std::string(30000, 'a')).status, 431);
    // A percent-encoded newline inside a parameter value draws 400.
    EXPECT_EQ(testing::http_get(port, "/?keyword=a%0Ab&channelUsername=demo").status, 400);
    // A POST carries its parameters as a JSON body in place of a query string. Its 200 is counted
    // below under /api/search.
    EXPECT_EQ(
        testing::http_request(port, "POST", "/api/search", {}, R"({"kw": "a", "channels": "demo"})").status,
        200);
    // /nowhere has no route, so its 404 must leave no series in the metrics.
    EXPECT_EQ(testing::http_request(port, "PUT", "/nowhere").status, 404);
    const auto metrics = testing::http_get(port, "/metrics").body;
    // Builds the full series name for one route and status, and reads its sample from the metrics
    // text.
    const auto count = [&](const std::string& route, int status) {
        return testing::sample(metrics, "chanrelay_http_requests_total{route=\"" + route + "\",status=\"" +
                                            std::to_string(status) + "\"}");
    };
    EXPECT_EQ(count("/api/search", 405), 1);
    EXPECT_EQ(count("/login", 405), 1);
    EXPECT_EQ(count("/api/search", 413), 1);
    // Requests for "/" refused for their query size or content are counted under "/", the route
    // their path named.
    EXPECT_EQ(count("/", 431), 1);
    EXPECT_EQ(count("/", 400), 1);
    // A POST counts under its route as a GET does.
    EXPECT_EQ(count("/api/search", 200), 1);
    EXPECT_EQ(metrics.find("/nowhere"), std::string::npos);
    // The method is never a label, so the POST above adds no series of its own.
    EXPECT_EQ(metrics.find("POST"), std::string::npos);
}

// Two credentials in one request: both must hold, whichever comes first.
TEST(AccessControl, EveryTokenARequestCarriesMustHold) {
    // With a token set, each case below mixes query tokens and Authorization headers on /login.
    AccessControl service("s3cret");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const std::string login = "/login";
    struct Case {
        std::string target;
        Headers headers;
        int status;
    };
    // A wrong credential anywhere refuses the request, whatever its position. Passing takes every
    // credential to be right, even when the scheme's case differs between headers.
    const std::vector<Case> cases = {
        {login + "?token=s3cret", {{"Authorization", "Bearer wrong"}}, 401},
        {login + "?token=wrong", {{"Authorization", "Bearer s3cret"}}, 401},
        {login, {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer s3cret"}}, 401},
        {login, {{"Authorization", "Bearer s3cret"}, {"Authorization", "Bearer wrong"}}, 401},
        {login + "?token=s3cret&token=wrong", {}, 401},
        {login + "?token=wrong&token=s3cret", {}, 401},
        // The same token twice is one credential given twice.
        {login + "?token=s3cret&token=s3cret", {}, 200},
        {login + "?token=s3cret", {{"Authorization", "Bearer s3cret"}}, 200},
        {login, {{"Authorization", "Bearer s3cret"}, {"Authorization", "bearer s3cret"}}, 200},
    };
    // The failure message prints the target and the headers, so a failing case can be found in the
    // table.
    for (const auto& c : cases)
        EXPECT_EQ(service.status(c.target, c.headers), c.status)
            << c.target << " " << ::testing::PrintToString(c.headers);
}

// Boost.JSON's at and as_string throw when the key is missing or holds no string. A malformed
// answer therefore fails the test instead of reading empty.
boost::json::value json_of(const testing::HttpResult& result) { return boost::json::parse(result.body); }
std::string error_of(const testing::HttpResult& result) {
    return std::string(json_of(result).at("error").as_string());
}

TEST(AccessControl, ASignedLinkOpensItsMediaRouteAlone) {
    AccessControl service("s3cret");
    // Asks /api/sign, with the token, for a link to /video that lasts 3600 seconds.
    const testing::HttpResult answer =
        testing::http_get(service.server.port(), "/api/sign?path=/video&id=1&channelUsername=demo&ttl=3600",
                          {{"Authorization", "Bearer s3cret"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    const std::string link(json_of(answer).at("url").as_string());
    // The link keeps the parameters in the order they were given, then adds exp and, last of all,
    // sig.
    ASSERT_TRUE(link.starts_with("/video?id=1&channelUsername=demo&exp=")) << link;
    // stoll reads only the digits after "&exp=" and stops at the "&" that begins sig.
    const auto exp = std::stoll(link.substr(link.find("&exp=") + 5));
    // exp is a Unix time ttl seconds ahead. A slack of 5 seconds covers the time between signing
    // and this check.
    EXPECT_NEAR(static_cast<double>(exp), static_cast<double>(http::unix_now() + 3600), 5);
    const std::string sig = link.substr(link.find("&sig=") + 5);
    EXPECT_EQ(sig.size(), 64u);

    // Comparing calls() before and after shows that the link reached the route, not merely that it
    // escaped a 401.
    const std::size_t before = service.calls();
    EXPECT_NE(service.status(link), 401);
    EXPECT_GT(service.calls(), before) << "the signed link did not reach the route";
    // HEAD with the signed link also passes access control. Its status is 404, not 401.
    EXPECT_EQ(testing::http_request(service.server.port(), "HEAD", link).status, 404); // no such video
    EXPECT_NE(service.status(link, {{"Authorization", "Bearer s3cret"}}), 401);
    // The right token beside a valid signature: two credentials, both valid.
    EXPECT_NE(service.status(link + "&token=s3cret"), 401);

    // tail reuses the real exp and sig. Each refused target below therefore differs from the
    // signed link only in the part its comment names.
    const std::string tail = "&exp=" + std::to_string(exp) + "&sig=" + sig;
    // This key signs the link below whose exp is one second in the past. MediaLinkKey("other")
    // signs the last one with the current exp.
    const http::MediaLinkKey key("s3cret");
    const std::vector<std::string> refused = {
        "/video?id=2&channelUsername=demo" + tail,       // a parameter
        "/video?id=1&channelUsername=demo&pic=1" + tail, // one more
        "/down?id=1&channelUsername=demo" + tail,        // the path
        "/login?id=1&channelUsername=demo" + tail,       // a route links do not open
        "/?keyword=a&channelUsername=demo" + tail,       // nor the search
        "/video?id=1&channelUsername=demo&exp=" + std::to_string(exp + 1) + "&sig=" + sig, // exp
        link + "&token=wrong", // a wrong token beside it
        http::sign_media_link(key, "/video", {{"id", "1"}, {"channelUsername", "demo"}},
                              http::unix_now() - 1),
        http::sign_media_link(http::MediaLinkKey("other"), "/video",
                              {{"id", "1"}, {"channelUsername", "demo"}}, exp),
    };
    // Every altered link must be refused with 401, each on its own.
    for (const auto& target : refused)
        EXPECT_EQ(service.status(target), 401) << target;
    // A right token beside a wrong signature is refused too.
    EXPECT_EQ(service.status("/video?id=2&channelUsername=demo" + tail, {{"Authorization", "Bearer s3cret"}}),
              401);
    // Another token set: every link made under the old one is void.
    AccessControl renewed("s3cret2");
    // A service started with another token refuses the link signed under "s3cret".
    EXPECT_EQ(renewed.status(link), 401);

    // Here the token comes as a query parameter of /api/sign itself. A /down link is made the same
    // way and opens its route.
    const std::string image =
        std::string(json_of(testing::http_get(service.server.port(),
                                              "/api/sign?path=/down&id=1&channelUsername=demo&token=s3cret"))
                        .at("url")
                        .as_string());
    EXPECT_TRUE(image.starts_with("/down?id=1&channelUsername=demo&exp=")) << image;
    EXPECT_NE(service.status(image), 401);
}

TEST(AccessControl, SigningNeedsTheTokenAndClearParameters) {
    AccessControl service("s3cret");
    // Signing needs the token: no token and a wrong one both draw 401 before the parameters
    // matter.
    EXPECT_EQ(service.status("/api/sign?path=/video&id=1"), 401);
    EXPECT_EQ(service.status("/api/sign?path=/video&id=1&token=wrong"), 401);
    struct Case {
        std::string query;
        int status;
        std::string error;
    };
    // The rules, in the messages' own words. path must be exactly /video or /down. ttl must be a
    // whole number from 1 to 2592000 seconds, which is 30 days. exp and sig cannot be given. No
    // parameter may repeat. id must be a decimal integer.
    const std::vector<Case> cases = {
        {"id=1", 400, "path must be /video or /down"},
        {"path=/login&id=1", 400, "path must be /video or /down"},
        {"path=video&id=1", 400, "path must be /video or /down"},
        {"path=/video&id=1&ttl=0", 400, "ttl must be a whole number of seconds from 1 to 2592000"},
        {"path=/video&id=1&ttl=2592001", 400, "ttl must be a whole number of seconds from 1 to 2592000"},
        {"path=/video&id=1&ttl=1h", 400, "ttl must be a whole number of seconds from 1 to 2592000"},
        {"path=/video&id=1&ttl=", 400, "ttl must be a whole number of seconds from 1 to 2592000"},
        {"path=/video&id=1&exp=5", 400, "exp is set by the signature and cannot be given"},
        {"path=/video&id=1&sig=ab", 400, "sig is set by the signature and cannot be given"},
        {"path=/down&path=/video&id=1", 400, "path is given more than once"},
        {"path=/video&id=1&ttl=5&ttl=600", 400, "ttl is given more than once"},
        {"path=/video&id=1&id=2", 400, "id is given more than once"},
        {"path=/video&channelUsername=media", 400, "id is missing or not a decimal integer: /video needs it"},
        {"path=/down&id=x&channelUsername=media", 400,
         "id is missing or not a decimal integer: /down needs it"},
        {"path=/video&id=1&ttl=2592000", 200, ""},
        {"path=/video&id=1&token=s3cret", 200, ""}, // the same token twice is one credential
    };
    for (const auto& c : cases) {
        // The right token is appended to every query. In the last case the query already carries
        // it, and the same token twice still passes.
        auto answer = testing::http_get(service.server.port(), "/api/sign?" + c.query + "&token=s3cret");
        EXPECT_EQ(answer.status, c.status) << c.query;
        // Only refusals are checked against their message. An empty error marks a case that is
        // expected to pass.
        if (!c.error.empty()) { EXPECT_EQ(error_of(answer), c.error) << c.query; }
    }
    // Without ttl a link lasts a day.
    auto answer = testing::http_get(service.server.port(), "/api/sign?path=/video&id=1&token=s3cret");
    const std::string link(json_of(answer).at("url").as_string());
    EXPECT_NEAR(static_cast<double>(std::stoll(link.substr(link.find("&exp=") + 5))),
                static_cast<double>(http::unix_now() + 86400), 5);
}

TEST(AccessControl, WithoutATokenThereIsNothingToSign) {
    AccessControl service(std::nullopt);
    // With no token, /api/sign answers 404, and its error explains that the media routes are open.
    auto answer = testing::http_get(service.server.port(), "/api/sign?path=/video&id=1");
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(error_of(answer),
              "no access token is set (CHANRELAY_TOKEN), so /video and /down are open without one and links "
              "need no signature");
}

TEST(AccessControl, WithoutATokenNothingIsAsked) {
    AccessControl service(std::nullopt);
    // With no token set, no guarded target is refused with 401.
    for (const auto& target : guarded)
        EXPECT_NE(service.status(target), 401) << target;
    // /login answers 200 with a fixed body because the client is already signed in.
    auto login = testing::http_get(service.server.port(), "/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "已登录");
}

} // namespace
} // namespace chanrelay
