#include "startup/routes.hpp"

#include "support/exposition.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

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
    explicit AccessControl(std::optional<std::string> token)
        : server([token](RuntimeState& state) {
              state.access_token = token;
              return make_route_table(state);
          }) {
        client->signed_in = true;
        client->connected = true;
        client->me = telegram::User{"Ada"};
        client->channels["demo"].chat_id = 1;
        server.on_loop([&] { server.state().session.clientStatic = client; });
    }

    int status(const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return testing::http_get(server.port(), target, headers).status;
    }
    // What the client was asked: nothing when no route ran.
    std::size_t calls() {
        std::size_t n = 0;
        server.on_loop(
            [&] { n = client->searches.size() + client->fetched.size() + client->resolved.size(); });
        return n;
    }

    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    testing::LoopServer server;
};

std::string with_token(const std::string& target, const std::string& token) {
    return target + (target.find('?') == std::string::npos ? "?" : "&") + "token=" + token;
}

TEST(AccessControl, WithATokenEveryRouteButHealthAsksForIt) {
    AccessControl service("s3cret");
    for (const auto& target : guarded) {
        SCOPED_TRACE(target);
        auto refused = testing::http_get(service.server.port(), target);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.header("Content-Type"), "application/json");
        EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
        EXPECT_EQ(boost::json::parse(refused.body),
                  boost::json::parse(R"({"error":"Unauthorized: a valid token is needed"})"));
        EXPECT_EQ(service.status(target, {{"Authorization", "Bearer wrong"}}), 401);
        EXPECT_EQ(service.status(with_token(target, "wrong")), 401);
        EXPECT_EQ(service.status(with_token(target, "s3cre")), 401);
        EXPECT_EQ(service.status(target, {{"Authorization", "Basic s3cret"}}), 401);
        EXPECT_EQ(testing::http_request(service.server.port(), "HEAD", target).status, 401);
    }
    EXPECT_EQ(service.calls(), 0u) << "a refused request reached a route";

    for (const auto& target : guarded) {
        SCOPED_TRACE(target);
        EXPECT_NE(service.status(target, {{"Authorization", "Bearer s3cret"}}), 401);
        EXPECT_NE(service.status(target, {{"Authorization", "bearer s3cret"}}), 401);
        EXPECT_NE(service.status(with_token(target, "s3cret")), 401);
    }
    EXPECT_GT(service.calls(), 0u);
    EXPECT_EQ(service.status("/health"), 200);
}

TEST(AccessControl, RefusalsAreCountedInTheMetrics) {
    AccessControl service("s3cret");
    for (int i = 0; i < 3; ++i)
        service.status("/login");
    service.status("/login", {{"Authorization", "Bearer s3cret"}});
    auto metrics = testing::http_get(service.server.port(), "/metrics?token=s3cret").body;
    EXPECT_EQ(testing::sample(metrics, R"(chanrelay_http_requests_total{route="/login",status="401"})"), 3);
    EXPECT_EQ(testing::sample(metrics, R"(chanrelay_http_requests_total{route="/login",status="200"})"), 1);
}

TEST(AccessControl, WithoutATokenNothingIsAsked) {
    AccessControl service(std::nullopt);
    for (const auto& target : guarded)
        EXPECT_NE(service.status(target), 401) << target;
    auto login = testing::http_get(service.server.port(), "/login");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, "已登录");
}

} // namespace
} // namespace chanrelay
