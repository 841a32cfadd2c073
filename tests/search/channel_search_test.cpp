/*
 * Drives the search route over real HTTP against an in-memory client that records the searches and
 * channel resolutions it serves. SearchTest starts a LoopServer whose only route, "/", is the
 * search handler, sends every spdlog line into a string stream, and seeds two channels. A test
 * must call publish() on the server loop before it expects results, since until then the runtime
 * state has no client. Helpers parse a response's JSON body, and searches() copies the client's
 * call record on the loop thread. The tests cover parameter checks, result order, the pic flag,
 * count passing, name caching, failure isolation and concurrency.
 */
#include "search/channel_search.hpp"
#include "support/http_client.hpp"
#include "support/loop_server.hpp"
#include "support/memory_client.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <sstream>

namespace chanrelay::testing {
namespace {

using namespace std::chrono_literals;

// Share links carried by the seeded messages; expected results embed them verbatim after "$$$".
const std::string alipan = "https://www.alipan.com/s/AbC123";
const std::string quark = "https://pan.quark.cn/s/q1";

// The search route over real HTTP, with the in-memory client published or
// not, and the log captured.
class SearchTest : public ::testing::Test {
protected:
    // Tests change its channels map directly, adding channels, delays or failures before sending
    // requests.
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    // Builds the route table from the server's RuntimeState, so the handler and the tests see the
    // same state, including channel_cache and clientStatic.
    LoopServer server{[](RuntimeState& state) {
        http::RouteTable routes;
        routes["/"] = search::make_search_handler(state);
        return routes;
    }};
    // Receives every log line; tests search it with find, so the exact "level - text" form set
    // below matters.
    std::ostringstream log;

    void SetUp() override {
        auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
        // Lines come out as "info - ..." or "error - ...", the prefixes the tests look for.
        logger->set_pattern("%l - %v");
        spdlog::set_default_logger(logger);
        // Channel "demo" holds message 7 with the alipan link and "other" holds message 9 with the
        // quark link; each text starts with 名称： so a title can be extracted.
        client->channels["demo"] = {-100, {text_message(7, "名称：Film A 描述：x " + alipan)}};
        client->channels["other"] = {-200, {text_message(9, "名称：Film B 描述：" + quark)}};
    }

    void publish() {
        // Set on the loop thread that runs the handler; a test that never calls this gets an empty
        // result for every channel.
        server.on_loop([this] { server.state().clientStatic = client; });
    }

    // Checks for a 200 JSON response, then returns the "results" array as strings; a non-200 still
    // records its failures before parsing.
    std::vector<std::string> results_of(const HttpResult& result) {
        EXPECT_EQ(result.status, 200) << result.body;
        EXPECT_EQ(result.header("Content-Type"), "application/json");
        std::vector<std::string> results;
        auto body = boost::json::parse(result.body);
        for (const auto& item : body.at("results").as_array())
            results.emplace_back(item.as_string());
        return results;
    }

    // Reads the "error" field without checking the status, which the caller checks itself.
    std::string error_of(const HttpResult& result) {
        EXPECT_EQ(result.header("Content-Type"), "application/json");
        return std::string(boost::json::parse(result.body).at("error").as_string());
    }

    std::vector<SearchCall> searches() {
        std::vector<SearchCall> calls;
        // Copied on the loop thread, so the read does not overlap a handler still updating the
        // record.
        server.on_loop([&] { calls = client->searches; });
        return calls;
    }
};

TEST_F(SearchTest, ChecksTheParametersInOrder) {
    struct Case {
        std::string target;
        int status;
        std::string error;
    };
    // An empty error marks a 500 case whose body is not checked; a missing or empty keyword is
    // reported before a missing channel name.
    for (const auto& c : std::vector<Case>{{"/", 400, "请提供关键词"},
                                           {"/?keyword=", 400, "请提供关键词"},
                                           {"/?channelUsername=demo", 400, "请提供关键词"},
                                           {"/?keyword=x", 400, "请提供频道用户名"},
                                           {"/?keyword=x&channelUsername=", 400, "请提供频道用户名"},
                                           // count is read before the other checks.
                                           {"/?count=abc", 500, ""},
                                           {"/?keyword=x&count=", 500, ""},
                                           {"/?keyword=x&channelUsername=demo&count=1.5", 500, ""}}) {
        auto result = http_get(server.port(), c.target);
        EXPECT_EQ(result.status, c.status) << c.target;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(result), c.error) << c.target;
        }
    }
    // Rejected requests write no log line and reach no search.
    EXPECT_TRUE(log.str().empty()) << log.str();
    EXPECT_TRUE(searches().empty());
}

TEST_F(SearchTest, BuildsOneResultPerChannelInRequestOrder) {
    publish();
    // Results follow the order of the channelUsername list, not the seeding order; "missing" is
    // unknown to the client and yields an empty string in its slot.
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=other,demo,missing"));
    EXPECT_EQ(results, (std::vector<std::string>{"other$$$" + quark + "$$Film B", "demo$$$" + alipan + "$$Film A", ""}));
}

TEST_F(SearchTest, PicAddsMessageIdsForItsTrueForms) {
    publish();
    // Each of these turns pic on, which appends "@7", the message id, after the link.
    for (const char* pic : {"true", "TRUE", "Yes", "1"})
        EXPECT_EQ(results_of(http_get(server.port(), std::string("/?keyword=Film&channelUsername=demo&pic=") + pic)),
                  std::vector<std::string>{"demo$$$" + alipan + "@7$$Film A"})
            << pic;
    // Anything else, including an empty value, leaves the plain link.
    for (const char* pic : {"on", "t", "01", "+true", "", "false"})
        EXPECT_EQ(results_of(http_get(server.port(), std::string("/?keyword=Film&channelUsername=demo&pic=") + pic)),
                  std::vector<std::string>{"demo$$$" + alipan + "$$Film A"})
            << pic;
}

TEST_F(SearchTest, PassesCountAndKeywordToTheSearchUnchanged) {
    publish();
    // Six requests of one channel each give one search call apiece, in order.
    for (const char* target : {"/?keyword=Film&channelUsername=demo", "/?keyword=Film&channelUsername=demo&count=+7",
                               "/?keyword=Film&channelUsername=demo&count=%207%20",
                               "/?keyword=Film&channelUsername=demo&count=0",
                               "/?keyword=Film&channelUsername=demo&count=-1", "/?keyword=+&channelUsername=demo"})
        http_get(server.port(), target);
    auto calls = searches();
    ASSERT_EQ(calls.size(), 6u);
    std::vector<std::int64_t> limits;
    for (const auto& call : calls) limits.push_back(call.limit);
    // No count gives 4; "+7" and the URL-decoded " 7 " both give 7; 0 and -1 pass through as they
    // are.
    EXPECT_EQ(limits, (std::vector<std::int64_t>{4, 7, 7, 0, -1, 4}));
    // "+" in the query decodes to a space, which is searched as it stands.
    EXPECT_EQ(calls.back().query, " ");
}

TEST_F(SearchTest, KeepsEmptyAndRepeatedItemsAndLogsTheList) {
    publish();
    // Splitting "demo,,demo," gives four names: two empty ones and demo twice.
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,,demo,"));
    EXPECT_EQ(results, (std::vector<std::string>{"demo$$$" + alipan + "$$Film A", "",
                                                 "demo$$$" + alipan + "$$Film A", ""}));
    EXPECT_NE(log.str().find("info - 开始处理请求: channelUsernames=['demo', '', 'demo', ''], keyword=Film\n"),
              std::string::npos)
        << log.str();
    // An empty name also logs a fetch error.
    EXPECT_NE(log.str().find("error - 获取消息时出错: "), std::string::npos);
}

TEST_F(SearchTest, WithoutClientEveryItemIsEmptyWithItsLogLines) {
    // No publish() here, so no client is set.
    auto results = results_of(http_get(server.port(), "/?keyword=k&channelUsername=a,b"));
    EXPECT_EQ(results, (std::vector<std::string>{"", ""}));
    std::string expected_start = "info - 开始处理请求: channelUsernames=['a', 'b'], keyword=k\n";
    // rfind at position 0 checks that the log starts with the whole-request line, before any
    // per-channel line.
    EXPECT_EQ(log.str().rfind(expected_start, 0), 0u) << log.str();
    for (const char* line : {"info - 开始处理请求: channelUsernames=a, keyword=k\n",
                             "info - 开始处理请求: channelUsernames=b, keyword=k\n"})
        EXPECT_NE(log.str().find(line), std::string::npos) << log.str();
    std::string text = log.str();
    std::size_t errors = 0;
    // The first find anchors on the fetch-error text; each later step finds any "error - " after
    // the previous hit, so a count of two means one error per channel.
    for (auto at = text.find("error - 获取消息时出错: "); at != std::string::npos; at = text.find("error - ", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u);
}

TEST_F(SearchTest, CachesResolvedChannelsByTheirExactName) {
    publish();
    // A second channel whose name differs only by a leading space.
    client->channels[" demo"] = client->channels["demo"];
    http_get(server.port(), "/?keyword=Film&channelUsername=demo");
    // %20 decodes to " demo", a cache key separate from "demo".
    http_get(server.port(), "/?keyword=Film&channelUsername=demo,%20demo,missing");
    http_get(server.port(), "/?keyword=Film&channelUsername=missing");
    std::vector<std::string> resolved;
    std::vector<std::string> cached;
    server.on_loop([&] {
        resolved = client->resolved;
        // Read on the loop thread; the cache's iteration order is not relied on, hence the sort
        // below.
        for (const auto& entry : server.state().channel_cache) cached.push_back(entry.first);
    });
    // "demo" is resolved once across both requests, the second time coming from the cache;
    // "missing" is resolved anew each time because it never enters the cache.
    EXPECT_EQ(resolved, (std::vector<std::string>{"demo", " demo", "missing", "missing"}));
    std::sort(cached.begin(), cached.end());
    EXPECT_EQ(cached, (std::vector<std::string>{" demo", "demo"}));
}

TEST_F(SearchTest, AFailedSearchKeepsTheResolvedChannelAndSparesTheOthers) {
    publish();
    // Resolving demo still succeeds; only its search fails.
    client->channels["demo"].fail_search = Failure{"FLOOD_WAIT"};
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,other"));
    EXPECT_EQ(results, (std::vector<std::string>{"", "other$$$" + quark + "$$Film B"}));
    EXPECT_NE(log.str().find("error - 获取消息时出错: FLOOD_WAIT\n"), std::string::npos) << log.str();
    // The failure came after resolution, so demo stays cached.
    server.on_loop([&] { EXPECT_TRUE(server.state().channel_cache.count("demo")); });
}

TEST_F(SearchTest, SearchesAllChannelsAtTheSameTime) {
    publish();
    // The first channel is the slowest: its result must still come first,
    // and every channel's call must be under way at once.
    client->channels["demo"].delay = 200ms;
    // Eight channels with no messages, each answering after 50ms.
    for (int i = 0; i < 8; ++i) client->channels["c" + std::to_string(i)] = {-300 - i, {}, 50ms};
    std::string target = "/?keyword=Film&channelUsername=demo";
    for (int i = 0; i < 8; ++i) target += ",c" + std::to_string(i);
    auto results = results_of(http_get(server.port(), target));
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(results[0], "demo$$$" + alipan + "$$Film A");
    // A channel without links yields only its name and "$$$".
    EXPECT_EQ(results[1], "c0$$$");
    // Nine means all channel searches were under way together.
    server.on_loop([&] { EXPECT_EQ(client->max_in_flight, 9); });
}

} // namespace
} // namespace chanrelay::testing
