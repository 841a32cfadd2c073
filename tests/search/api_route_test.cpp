// /api/search over real HTTP against the in-memory client: how a request is
// read or refused, and how the bound on searches in flight and the time
// budget meet.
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
        routes[http::post_route("/api/search")] = routes["/api/search"];
        routes[http::refusal_route("/api/search")] = search::api_refusal;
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

// Each request as the route reads it, or refuses it: {"code": N, "message": M}
// with M naming what is wrong.
TEST_F(ApiSearchTest, ReadsOrRefusesEachRequest) {
    struct Case {
        std::string method, target;
        std::optional<std::string> type, body;
        int status;
        std::string named = ""; // in the message of a refusal
    };
    const std::string bom = "\xEF\xBB\xBF";
    const std::string post = R"({"kw": "Film", "channels": ["quick"]})";
    const Case cases[] = {
        // A POST body is JSON when it says so, with any parameters, or says
        // nothing; a byte order mark before it is skipped.
        {"POST", "/api/search", std::nullopt, post, 200},
        {"POST", "/api/search", "application/json", post, 200},
        {"POST", "/api/search", "Application/JSON; charset=UTF-8", post, 200},
        {"POST", "/api/search", " application/json ;charset=utf-8", post, 200},
        {"POST", "/api/search", std::nullopt, bom + post, 200},
        {"POST", "/api/search", "application/json", bom + post, 200},
        {"POST", "/api/search", "text/plain", post, 415, "application/json, not text/plain"},
        {"POST", "/api/search", "application/x-www-form-urlencoded", post, 415, "application/json"},
        {"POST", "/api/search", "application/jsonp", post, 415, "application/json"},
        {"POST", "/api/search", std::nullopt, bom + bom + post, 400, "JSON"},
        // A filter key that is not include or exclude.
        {"GET", R"(/api/search?kw=Film&channels=quick&filter={"includ":["x"]})", std::nullopt, std::nullopt,
         400, "filter.includ 不是已知的键"},
        {"GET", R"(/api/search?kw=Film&channels=quick&filter={"include":["Film"],"x":1})", std::nullopt,
         std::nullopt, 400, "filter.x"},
        {"GET", R"(/api/search?kw=Film&channels=quick&filter={"include":["Film"],"exclude":[]})",
         std::nullopt, std::nullopt, 200},
        // Text fields take text, not numbers or other JSON.
        {"POST", "/api/search", std::nullopt, R"({"kw": 123, "channels": ["quick"]})", 400,
         "kw 必须是字符串 (must be a string)"},
        {"POST", "/api/search", std::nullopt, R"({"kw": "Film", "channels": [1]})", 400,
         "channels 必须是字符串或字符串数组"},
        {"POST", "/api/search", std::nullopt, R"({"kw": "Film", "channels": 7})", 400, "channels"},
        {"POST", "/api/search", std::nullopt, R"({"kw": "Film", "channels": "quick", "cloud_types": [true]})",
         400, "cloud_types"},
        {"POST", "/api/search", std::nullopt, R"({"kw": "Film", "channels": "quick", "res": 1})", 400,
         "res 必须是字符串"},
        {"POST", "/api/search", std::nullopt, R"({"kw": "Fi\u0000lm", "channels": "quick"})", 400,
         "kw 不能含控制字符"},
        {"POST", "/api/search", std::nullopt, R"({"kw": "Film", "channels": "qu\nick"})", 400, "channels"},
        {"POST", "/api/search", std::nullopt,
         R"({"kw": "Film", "channels": "quick", "refresh": true, "count": 3, "res": "all"})", 200},
        // What the server refuses before the route, in the route's shape.
        {"PUT", "/api/search", std::nullopt, std::nullopt, 405, "GET, HEAD or POST"},
        {"GET", "/api/search?kw=Fi%00lm&channels=quick", std::nullopt, std::nullopt, 400, "控制字符"},
        {"GET", "/api/search?kw=" + std::string(30000, 'a'), std::nullopt, std::nullopt, 431, "POST"},
        {"POST", "/api/search", std::nullopt, std::string(70000, ' '), 413, "64 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 80) + " " + c.type.value_or("-") + " " +
                     c.body.value_or("").substr(0, 60));
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.type) headers.emplace_back("Content-Type", *c.type);
        auto result = http_request(server.port(), c.method, c.target, headers, c.body);
        EXPECT_EQ(result.status, c.status) << result.body;
        EXPECT_EQ(result.header("Content-Type"), "application/json; charset=utf-8");
        const auto body = boost::json::parse(result.body).as_object();
        if (c.status == 200) {
            EXPECT_EQ(body.at("code"), 0);
            EXPECT_EQ(body.at("data").at("total"), 1) << result.body;
            continue;
        }
        EXPECT_EQ(body.size(), 2u) << result.body;
        EXPECT_EQ(body.at("code"), c.status);
        EXPECT_NE(std::string_view(body.at("message").as_string()).find(c.named), std::string_view::npos)
            << result.body;
    }
}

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
