// /api/search over real HTTP against the in-memory client: how the bound on
// searches in flight and the time budget meet.
#include "search/api_route.hpp"

#include "common/concurrency_limit.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace chanrelay::testing {
namespace {

class ApiSearchTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    LoopServer server{[](RuntimeState& state) {
        http::RouteTable routes;
        routes["/api/search"] = [&state](const http::Request& request) {
            return search::api_search(state.session.clientStatic, state.search, request);
        };
        return routes;
    }};

    void SetUp() override {
        // "slow" takes far longer than the budget; "quick" answers at once.
        client->channels["slow"] = {
            -100, {text_message(1, "Film https://pan.quark.cn/s/slow1")}, std::chrono::milliseconds(400)};
        client->channels["quick"] = {-200, {text_message(2, "Film https://pan.quark.cn/s/quick2")}};
        server.on_loop([this] {
            server.state().session.clientStatic = client;
            server.state().search.api.budget = std::chrono::milliseconds(150);
        });
    }

    std::int64_t pending_of(const std::string& target) {
        auto result = http_get(server.port(), target);
        EXPECT_EQ(result.status, 200) << result.body;
        return boost::json::parse(result.body).at("data").at("pending_channels").as_int64();
    }
};

TEST_F(ApiSearchTest, AChannelQueuedBehindTheLimitWaitsLikeASlowOne) {
    // Unbounded, the quick channel answers within the budget.
    EXPECT_EQ(pending_of("/api/search?kw=Film&channels=slow,quick"), 1);
    // One search at a time: the quick one waits for the slow one's place.
    server.on_loop([this] { server.state().search.search_limit = std::make_shared<ConcurrencyLimit>(1); });
    EXPECT_EQ(pending_of("/api/search?kw=Film&channels=slow,quick"), 2);
}

TEST_F(ApiSearchTest, NotSignedInEveryChannelIsLeftOutAtOnce) {
    server.on_loop([this] { server.state().session.clientStatic = nullptr; });
    auto result = http_get(server.port(), "/api/search?kw=Film&channels=slow,quick");
    ASSERT_EQ(result.status, 200);
    const auto data = boost::json::parse(result.body).at("data");
    EXPECT_EQ(data.at("pending_channels").as_int64(), 0);
    EXPECT_EQ(data.at("total").as_int64(), 0);
    EXPECT_TRUE(data.at("merged_by_type").as_object().empty());
}

// One channel however it is written: one search, one result per post,
// named by its username.
TEST_F(ApiSearchTest, ChannelsAreReadAsUsernamesComparedWithoutCase) {
    client->channels["beta"] = {-300, {text_message(43, "Film https://pan.quark.cn/s/beta43")}};
    auto result = http_get(server.port(), "/api/search?kw=Film&res=all&channels=beta,@beta,BETA,"
                                          "t.me/beta,https://t.me/Beta,https://t.me/s/beta");
    ASSERT_EQ(result.status, 200) << result.body;
    const auto data = boost::json::parse(result.body).at("data");
    const auto& results = data.at("results").as_array();
    ASSERT_EQ(results.size(), 1u) << result.body;
    EXPECT_EQ(results[0].at("unique_id").as_string(), "beta-43");
    const auto& quark = data.at("merged_by_type").at("quark").as_array();
    ASSERT_EQ(quark.size(), 1u);
    EXPECT_EQ(quark[0].at("source").as_string(), "tg:beta");
    std::vector<std::string> resolved;
    std::size_t searched = 0;
    server.on_loop([&] {
        resolved = client->resolved;
        searched = client->searches.size();
    });
    EXPECT_EQ(resolved, std::vector<std::string>{"beta"});
    EXPECT_EQ(searched, 1u);
}

// --max-channels counts the distinct channels a request names.
TEST_F(ApiSearchTest, ARequestNamingMoreChannelsThanTheBoundIsRefused) {
    server.on_loop([this] { server.state().search.max_channels = 2; });
    EXPECT_EQ(pending_of("/api/search?kw=Film&channels=quick,QUICK,@quick,slow"), 1);
    auto refused = http_get(server.port(), "/api/search?kw=Film&channels=quick,slow,other");
    EXPECT_EQ(refused.status, 400);
    const auto body = boost::json::parse(refused.body);
    EXPECT_EQ(body.at("code").as_int64(), 400);
    EXPECT_EQ(body.at("message").as_string(),
              "频道太多：一次最多 2 个 (too many channels: 3 named, at most 2 a request)");
}

} // namespace
} // namespace chanrelay::testing
