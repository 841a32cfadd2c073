/*
 * Drives the search route over HTTP and checks its answers, its log lines, and what it asked of
 * the in-memory client. A result is the channel name, "$$$", the link, an optional "@" and message
 * id, "$$" and the title, or an empty string when a channel yields nothing. Tests change route
 * state (bounds, name guard, a channel cache with an injected clock) and client state (failures,
 * delays, flood waits) inside on_loop, and read back client->resolved, client->searches and the
 * cache the same way. Tests that expect results call publish() before their first request.
 */
#include "search_route_fixture.hpp"

#include <algorithm>
#include <chrono>

namespace chanrelay::testing {
namespace {

using namespace std::chrono_literals;

// A missing or empty keyword is reported before the channel list, and a count that is not an
// integer gives 500 even without a keyword.
TEST_F(SearchTest, ChecksTheParametersInOrder) {
    struct Case {
        std::string target;
        int status;
        std::string error;
    };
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
        if (!c.error.empty()) { EXPECT_EQ(error_of(result), c.error) << c.target; }
    }
    // None of these requests writes a log line or makes a search call.
    EXPECT_TRUE(log.str().empty()) << log.str();
    EXPECT_TRUE(searches().empty());
}

// "missing" is not one of the client's channels, so its slot is an empty string; results follow
// the order of channelUsername, so "other" comes first.
TEST_F(SearchTest, BuildsOneResultPerChannelInRequestOrder) {
    publish();
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=other,demo,missing"));
    EXPECT_EQ(results, (std::vector<std::string>{"other$$$" + quark + "$$Film B",
                                                 "demo$$$" + alipan + "$$Film A", ""}));
}

// Accepted forms differ in case ("TRUE", "Yes"), and each one appends "@7", the message id, to the
// link.
TEST_F(SearchTest, PicAddsMessageIdsForItsTrueForms) {
    publish();
    for (const char* pic : {"true", "TRUE", "Yes", "1"})
        EXPECT_EQ(results_of(
                      http_get(server.port(), std::string("/?keyword=Film&channelUsername=demo&pic=") + pic)),
                  std::vector<std::string>{"demo$$$" + alipan + "@7$$Film A"})
            << pic;
    // Anything else, including an empty value, "01" and "+true", leaves the link without the id.
    for (const char* pic : {"on", "t", "01", "+true", "", "false"})
        EXPECT_EQ(results_of(
                      http_get(server.port(), std::string("/?keyword=Film&channelUsername=demo&pic=") + pic)),
                  std::vector<std::string>{"demo$$$" + alipan + "$$Film A"})
            << pic;
}

// count reaches the search as given, except that above 100, whatever its
// size, it asks for 100.
TEST_F(SearchTest, PassesCountAndKeywordToTheSearchWithCountAtMost100) {
    // The first and last targets give no count and their search uses 4; "+7" and " 7 " both reach
    // it as 7; 0 and -1 pass through unchanged; 101, a million and a number past the int64 range
    // all become 100.
    publish();
    for (const char* target :
         {"/?keyword=Film&channelUsername=demo", "/?keyword=Film&channelUsername=demo&count=+7",
          "/?keyword=Film&channelUsername=demo&count=%207%20", "/?keyword=Film&channelUsername=demo&count=0",
          "/?keyword=Film&channelUsername=demo&count=-1", "/?keyword=Film&channelUsername=demo&count=100",
          "/?keyword=Film&channelUsername=demo&count=101",
          "/?keyword=Film&channelUsername=demo&count=1000000",
          "/?keyword=Film&channelUsername=demo&count=99999999999999999999",
          "/?keyword=+&channelUsername=demo"})
        EXPECT_EQ(http_get(server.port(), target).status, 200) << target;
    auto calls = searches();
    ASSERT_EQ(calls.size(), 10u);
    std::vector<std::int64_t> limits;
    for (const auto& call : calls)
        limits.push_back(call.limit);
    EXPECT_EQ(limits, (std::vector<std::int64_t>{4, 7, 7, 0, -1, 100, 100, 100, 100, 4}));
    // "+" decodes to a space, and a keyword of one space is searched rather than refused as empty.
    EXPECT_EQ(calls.back().query, " ");
}

// --max-channels counts the items as received, repeats and empty ones too.
TEST_F(SearchTest, ARequestNamingMoreChannelsThanTheBoundIsRefused) {
    publish();
    // With a bound of 3, "demo,,demo" (three items) is served, while the four-item lists are
    // refused and the message names the count received.
    server.on_loop([this] { server.state().search.max_channels = 3; });
    EXPECT_EQ(results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,,demo")).size(), 3u);
    for (const char* target :
         {"/?keyword=Film&channelUsername=demo,demo,demo,demo", "/?keyword=Film&channelUsername=demo,,,"}) {
        auto refused = http_get(server.port(), target);
        EXPECT_EQ(refused.status, 400) << target;
        EXPECT_EQ(error_of(refused),
                  "频道太多：一次最多 3 个 (too many channels: 4 named, at most 3 a request)");
    }
    // Both calls come from the accepted request, one for each "demo"; the empty item and the
    // refused requests make none.
    EXPECT_EQ(searches().size(), 2u);
}

// A caller brings at most so many names never searched before a minute;
// names that resolved, or that Telegram called unknown, cost nothing.
TEST_F(SearchTest, NewNamesAreBoundedPerCallerAndUnknownOnesRemembered) {
    publish();
    // The guard allows three new names a minute, and the first request spends all three.
    server.on_loop([this] { server.state().search.names = search::NameGuard({.new_per_minute = 3}); });
    EXPECT_EQ(
        results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,nosuch1,nosuch2")).size(),
        3u);
    // Known now: demo resolved, the two others are remembered as unknown.
    EXPECT_EQ(
        results_of(http_get(server.port(), "/?keyword=Film&channelUsername=DEMO,@nosuch1,nosuch2")).size(),
        3u);
    // demo costs nothing, but nosuch3 would be the fourth new name, so the request gets 429 with a
    // Retry-After just under a minute.
    auto refused = http_get(server.port(), "/?keyword=Film&channelUsername=demo,nosuch3");
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(error_of(refused).find("at most 3 a minute"), std::string::npos) << refused.body;
    const std::string wait = refused.header("Retry-After");
    ASSERT_FALSE(wait.empty());
    EXPECT_GE(std::stoi(wait), 55);
    EXPECT_LE(std::stoi(wait), 60);
    std::vector<std::string> resolved;
    server.on_loop([&] { resolved = client->resolved; });
    // "DEMO" is resolved under its own spelling without costing a new name, while "@nosuch1" and
    // "nosuch2" are not asked of the client again.
    EXPECT_EQ(resolved, (std::vector<std::string>{"demo", "nosuch1", "nosuch2", "DEMO"}));
}

TEST_F(SearchTest, KeepsEmptyAndRepeatedItemsAndLogsTheList) {
    publish();
    // Empty items keep their place as empty strings, and a repeated name gets its result again.
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,,demo,"));
    EXPECT_EQ(results, (std::vector<std::string>{"demo$$$" + alipan + "$$Film A", "",
                                                 "demo$$$" + alipan + "$$Film A", ""}));
    EXPECT_NE(
        log.str().find("info - 开始处理请求: channelUsernames=['demo', '', 'demo', ''], keyword=Film\n"),
        std::string::npos)
        << log.str();
    // The same request also writes a fetch-error line.
    EXPECT_NE(log.str().find("error - 获取消息时出错: "), std::string::npos);
}

TEST_F(SearchTest, WithoutClientEveryItemIsEmptyWithItsLogLines) {
    // No publish(): without a client every item comes back empty.
    auto results = results_of(http_get(server.port(), "/?keyword=k&channelUsername=a,b"));
    EXPECT_EQ(results, (std::vector<std::string>{"", ""}));
    std::string expected_start = "info - 开始处理请求: channelUsernames=['a', 'b'], keyword=k\n";
    // The log must begin with the whole list, then carry one line per channel.
    EXPECT_EQ(log.str().rfind(expected_start, 0), 0u) << log.str();
    for (const char* line : {"info - 开始处理请求: channelUsernames=a, keyword=k\n",
                             "info - 开始处理请求: channelUsernames=b, keyword=k\n"})
        EXPECT_NE(log.str().find(line), std::string::npos) << log.str();
    std::string text = log.str();
    std::size_t errors = 0;
    // The first find locates the fetch-error text; each later find matches any "error - ", so the
    // count covers every error line, and 2 means one per channel.
    for (auto at = text.find("error - 获取消息时出错: "); at != std::string::npos;
         at = text.find("error - ", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u);
}

TEST_F(SearchTest, CachesResolvedChannelsByTheirExactName) {
    publish();
    // " demo" is a separate channel in the client, a copy of demo, so the two spellings resolve
    // independently.
    client->channels[" demo"] = client->channels["demo"];
    http_get(server.port(), "/?keyword=Film&channelUsername=demo");
    http_get(server.port(), "/?keyword=Film&channelUsername=demo,%20demo,missing");
    http_get(server.port(), "/?keyword=Film&channelUsername=missing");
    std::vector<std::string> resolved;
    std::vector<bool> cached;
    std::size_t entries = 0;
    server.on_loop([&] {
        resolved = client->resolved;
        const auto& cache = server.state().search.channel_cache;
        cached = {cache.contains(" demo"), cache.contains("demo"), cache.contains("missing")};
        entries = cache.size();
    });
    // A name Telegram called unknown is not asked for again for a while.
    EXPECT_EQ(resolved, (std::vector<std::string>{"demo", " demo", "missing"}));
    EXPECT_EQ(cached, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(entries, 2u);
}

// A day after a channel was resolved its username is resolved again: a
// channel renamed meanwhile is no longer searched under its old name.
TEST_F(SearchTest, ResolvesAChannelAgainADayLaterAndFollowsARename) {
    publish();
    // The cache reads time through the lambda, so the test advances time by changing the captured
    // now inside on_loop.
    search::ChannelCache::Clock::time_point now = search::ChannelCache::Clock::now();
    server.on_loop(
        [&] { server.state().search.channel_cache = search::ChannelCache(24h, [&now] { return now; }); });
    const std::string target = "/?keyword=Film&channelUsername=demo";
    EXPECT_EQ(results_of(http_get(server.port(), target)),
              std::vector<std::string>{"demo$$$" + alipan + "$$Film A"});
    // The channel takes another name, and another channel takes "demo".
    server.on_loop([&] {
        client->channels["demo_archive"] = client->channels["demo"];
        client->channels["demo"].chat_id = -500;
        client->channels["demo"].messages = {text_message(11, "名称：Film C 描述：" + quark)};
        now += 24h - 1s;
    });
    // At 24h minus 1s the cached chat id -100 is still searched, giving the old result despite the
    // change of owner.
    EXPECT_EQ(results_of(http_get(server.port(), target)),
              std::vector<std::string>{"demo$$$" + alipan + "$$Film A"});
    // At exactly 24h the entry has expired: demo is resolved again and chat -500 is searched.
    server.on_loop([&] { now += 1s; });
    EXPECT_EQ(results_of(http_get(server.port(), target)),
              std::vector<std::string>{"demo$$$" + quark + "$$Film C"});
    std::vector<std::string> resolved;
    server.on_loop([&] { resolved = client->resolved; });
    EXPECT_EQ(resolved, (std::vector<std::string>{"demo", "demo"}));
    std::vector<std::int64_t> searched;
    for (const auto& call : searches())
        searched.push_back(call.chat_id);
    EXPECT_EQ(searched, (std::vector<std::int64_t>{-100, -100, -500}));
}

TEST_F(SearchTest, AFailedResolveOfAnExpiredChannelStoresNothing) {
    publish();
    search::ChannelCache::Clock::time_point now = search::ChannelCache::Clock::now();
    server.on_loop(
        [&] { server.state().search.channel_cache = search::ChannelCache(24h, [&now] { return now; }); });
    const std::string target = "/?keyword=Film&channelUsername=demo";
    http_get(server.port(), target);
    server.on_loop([&] {
        // After 25h the entry has expired, so the next request resolves again, and that resolve
        // fails.
        now += 25h;
        client->channels["demo"].fail_resolve = Failure{"USERNAME_NOT_OCCUPIED"};
    });
    EXPECT_EQ(results_of(http_get(server.port(), target)), std::vector<std::string>{""});
    EXPECT_NE(log.str().find("error - 获取消息时出错: USERNAME_NOT_OCCUPIED\n"), std::string::npos)
        << log.str();
    server.on_loop([&] { client->channels["demo"].fail_resolve.reset(); });
    EXPECT_EQ(results_of(http_get(server.port(), target)),
              std::vector<std::string>{"demo$$$" + alipan + "$$Film A"});
    std::vector<std::string> resolved;
    server.on_loop([&] { resolved = client->resolved; });
    // The third request resolves again, so the failure neither kept the expired entry nor marked
    // demo as unknown.
    EXPECT_EQ(resolved, (std::vector<std::string>{"demo", "demo", "demo"}));
}

TEST_F(SearchTest, AFailedSearchKeepsTheResolvedChannelAndSparesTheOthers) {
    publish();
    // The failure comes from the search call, after demo has been resolved.
    client->channels["demo"].fail_search = Failure{"FLOOD_WAIT"};
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,other"));
    EXPECT_EQ(results, (std::vector<std::string>{"", "other$$$" + quark + "$$Film B"}));
    EXPECT_NE(log.str().find("error - 获取消息时出错: FLOOD_WAIT\n"), std::string::npos) << log.str();
    // The failed search leaves demo's cache entry in place.
    server.on_loop([&] { EXPECT_TRUE(server.state().search.channel_cache.contains("demo")); });
}

// A channel gone private may have left its username to another chat (TDLib
// drops the usernames of such a channel): the next search resolves it anew.
TEST_F(SearchTest, AChannelThatCanNoLongerBeReadIsResolvedAgain) {
    publish();
    const std::string target = "/?keyword=Film&channelUsername=demo,other";
    http_get(server.port(), target);
    // Reading demo now fails with CHANNEL_PRIVATE, as the log check shows.
    server.on_loop([&] { client->channels["demo"].gone = true; });
    EXPECT_EQ(results_of(http_get(server.port(), target)),
              (std::vector<std::string>{"", "other$$$" + quark + "$$Film B"}));
    EXPECT_NE(log.str().find("error - 获取消息时出错: CHANNEL_PRIVATE\n"), std::string::npos) << log.str();
    server.on_loop([&] {
        // The failed read dropped demo from the cache while other, read successfully, stays.
        EXPECT_FALSE(server.state().search.channel_cache.contains("demo"));
        EXPECT_TRUE(server.state().search.channel_cache.contains("other"));
        // Another channel takes the username over.
        client->channels["demo_old"] = client->channels["demo"];
        MemoryChannel taken_over;
        taken_over.chat_id = -700;
        taken_over.messages = {text_message(12, "名称：Film D 描述：" + quark)};
        client->channels["demo"] = taken_over;
    });
    EXPECT_EQ(results_of(http_get(server.port(), target)),
              (std::vector<std::string>{"demo$$$" + quark + "$$Film D", "other$$$" + quark + "$$Film B"}));
    std::vector<std::string> resolved;
    server.on_loop([&] { resolved = client->resolved; });
    // The third request resolves demo afresh and finds the chat with id -700; other is served from
    // the cache each time.
    EXPECT_EQ(resolved, (std::vector<std::string>{"demo", "other", "demo"}));
}

// With resolving closed by a flood wait, a cached channel is still searched;
// a new one fails at once with the client's message and is not stored.
TEST_F(SearchTest, AResolveWaitLeavesCachedChannelsSearched) {
    publish();
    http_get(server.port(), "/?keyword=Film&channelUsername=demo");
    server.on_loop([&] {
        // Resolving is closed for 120s, while the search method is left open.
        client->flood_waits_until[telegram::Method::resolve] = std::chrono::steady_clock::now() + 120s;
    });
    EXPECT_EQ(results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,other")),
              (std::vector<std::string>{"demo$$$" + alipan + "$$Film A", ""}));
    EXPECT_NE(log.str().find("error - 获取消息时出错: Telegram asks to wait 1"), std::string::npos)
        << log.str();
    std::vector<std::string> resolved;
    bool other_cached = true;
    server.on_loop([&] {
        resolved = client->resolved;
        other_cached = server.state().search.channel_cache.contains("other");
    });
    // Only the first request resolved: other failed without a resolve call and was not cached, and
    // both search calls went to the cached demo.
    EXPECT_EQ(resolved, std::vector<std::string>{"demo"});
    EXPECT_FALSE(other_cached);
    EXPECT_EQ(searches().size(), 2u);
}

TEST_F(SearchTest, SearchesAllChannelsAtTheSameTime) {
    publish();
    // The first channel is the slowest: its result must still come first,
    // and every channel's call must be under way at once.
    client->channels["demo"].delay = 200ms;
    // Eight channels with no messages and a 50ms delay each, against demo's 200ms.
    for (int i = 0; i < 8; ++i)
        client->channels["c" + std::to_string(i)] = {-300 - i, {}, 50ms};
    std::string target = "/?keyword=Film&channelUsername=demo";
    for (int i = 0; i < 8; ++i)
        target += ",c" + std::to_string(i);
    auto results = results_of(http_get(server.port(), target));
    ASSERT_EQ(results.size(), 9u);
    EXPECT_EQ(results[0], "demo$$$" + alipan + "$$Film A");
    // A channel with no matching message still yields its name and "$$$", not an empty string.
    EXPECT_EQ(results[1], "c0$$$");
    // A peak of nine calls in flight means all nine channels were under way together.
    server.on_loop([&] { EXPECT_EQ(client->max_in_flight, 9); });
}

} // namespace
} // namespace chanrelay::testing
