/*
 * Tests the search route's cache through real HTTP requests against the fixture's fake Telegram
 * client. A cache entry is keyed by channel name and keyword exactly as received, plus the count
 * as parsed. Concurrent identical searches wait on one Telegram call. A failure reaches every
 * waiter and is never stored. A byte bound drops the oldest entries first. CachedSearchTest
 * installs a SearchCache before each test, and the results are read from the responses, from the
 * client's recorded searches and resolutions, and from counts of lines in the captured log.
 */
#include "search/search_cache.hpp"
#include "search_route_fixture.hpp"

#include <chrono>
#include <future>

namespace chanrelay::testing {
namespace {

using namespace std::chrono_literals;
using search::SearchCache;

// The single result line expected for demo: the channel name, the link and the title, joined by
// the route's separators.
const std::string film_a = "demo$$$" + alipan + "$$Film A";

// Counts occurrences of part, overlapping ones included, since each next search starts one byte
// after the last match.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The search route with a cache of 60 s (or the one a test installs), the
// client signed in, and DEBUG records captured too.
class CachedSearchTest : public SearchTest {
protected:
    // Debug level is needed because cache hits, misses and joins are logged only at DEBUG.
    void SetUp() override {
        SearchTest::SetUp();
        spdlog::default_logger()->set_level(spdlog::level::debug);
        // A channel named with a leading space gets its own id but demo's messages, so keys that
        // differ only by that space can be told apart by their results.
        client->channels[" demo"] = {-101, client->channels["demo"].messages};
        install(std::make_shared<SearchCache>(60s));
        publish();
    }

    // The lambda captures cache by reference, so this relies on on_loop having run it before
    // install returns.
    void install(std::shared_ptr<SearchCache> cache) {
        server.on_loop([&] { server.state().search.search_cache = std::move(cache); });
    }

    // The number of searches the fake client has been asked to run so far.
    std::size_t searched() { return searches().size(); }

    // The results of `n` requests for `target` sent at once.
    std::vector<std::vector<std::string>> at_once(int n, const std::string& target) {
        std::vector<std::future<HttpResult>> answers;
        for (int i = 0; i < n; ++i)
            answers.push_back(
                std::async(std::launch::async, [&] { return http_get(server.port(), target); }));
        std::vector<std::vector<std::string>> results;
        for (auto& answer : answers)
            results.push_back(results_of(answer.get()));
        return results;
    }
};

// The count defaults to 4, and " +4 " parses to it, so both hit. count=5 is a new key. pic changes
// the output (the @7 suffix) but not the key. A keyword with a leading or trailing space, a
// lower-case keyword and a name with a leading space are each new keys.
TEST_F(CachedSearchTest, KeysAreTheNameAndKeywordAsReceivedAndTheCount) {
    struct Step {
        std::string target;
        bool asks_telegram;
        std::string result;
    };
    for (const auto& step : std::vector<Step>{
             {"/?keyword=Film&channelUsername=demo", true, film_a},
             {"/?keyword=Film&channelUsername=demo", false, film_a},
             // count is part of the key as parsed; pic is not part of it.
             {"/?keyword=Film&channelUsername=demo&count=4", false, film_a},
             {"/?keyword=Film&channelUsername=demo&count=%20%2B4%20", false, film_a},
             {"/?keyword=Film&channelUsername=demo&pic=1", false, "demo$$$" + alipan + "@7$$Film A"},
             {"/?keyword=Film&channelUsername=demo&count=5", true, film_a},
             {"/?keyword=Film%20&channelUsername=demo", true, film_a},
             {"/?keyword=%20Film&channelUsername=demo", true, "demo$$$"},
             {"/?keyword=film&channelUsername=demo", true, "demo$$$"},
             {"/?keyword=Film&channelUsername=%20demo", true, " demo$$$" + alipan + "$$Film A"},
             {"/?keyword=Film%20&channelUsername=demo", false, film_a},
             {"/?keyword=Film&channelUsername=%20demo&pic=yes", false, " demo$$$" + alipan + "@7$$Film A"}}) {
        auto before = searched();
        EXPECT_EQ(results_of(http_get(server.port(), step.target)), std::vector<std::string>{step.result})
            << step.target;
        EXPECT_EQ(searched() - before, step.asks_telegram ? 1u : 0u) << step.target;
    }
}

// demo fails while the unknown name resolves to nothing. The two failed searches are not stored,
// so the third request searches again, and the fourth is a hit. Resolution happens once, and later
// requests log the remembered error with a different suffix.
TEST_F(CachedSearchTest, FailuresAreNeverKept) {
    client->channels["demo"].fail_search = Failure{"FLOOD_WAIT_30"};
    std::string target = "/?keyword=Film&channelUsername=demo,missing";
    EXPECT_EQ(results_of(http_get(server.port(), target)), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(results_of(http_get(server.port(), target)), (std::vector<std::string>{"", ""}));
    server.on_loop([&] { client->channels["demo"].fail_search.reset(); });
    EXPECT_EQ(results_of(http_get(server.port(), target)), (std::vector<std::string>{film_a, ""}));
    EXPECT_EQ(results_of(http_get(server.port(), target)), (std::vector<std::string>{film_a, ""}));
    // Three searches of demo (two failed, one kept); the unknown name was
    // asked for once, and remembered as unknown (search_state: names).
    EXPECT_EQ(searched(), 3u);
    std::vector<std::string> resolved;
    server.on_loop([&] { resolved = client->resolved; });
    EXPECT_EQ(std::count(resolved.begin(), resolved.end(), "missing"), 1);
    EXPECT_EQ(count_of(log.str(), "error - 获取消息时出错: FLOOD_WAIT_30\n"), 2u) << log.str();
    EXPECT_EQ(count_of(log.str(), "error - 获取消息时出错: USERNAME_NOT_OCCUPIED\n"), 1u) << log.str();
    EXPECT_EQ(count_of(log.str(), "error - 获取消息时出错: USERNAME_NOT_OCCUPIED (Telegram said so"), 3u)
        << log.str();
}

// Six requests naming demo twice make twelve lookups. The 300 ms delay keeps the first search
// open, so one is a miss and the other eleven join it.
TEST_F(CachedSearchTest, ConcurrentIdenticalSearchesShareOneTelegramCall) {
    client->channels["demo"].delay = 300ms;
    auto results = at_once(6, "/?keyword=Film&channelUsername=demo,demo");
    EXPECT_EQ(results, std::vector(6, std::vector<std::string>{film_a, film_a}));
    EXPECT_EQ(searched(), 1u);
    std::vector<std::string> resolved;
    server.on_loop([&] { resolved = client->resolved; });
    EXPECT_EQ(resolved, std::vector<std::string>{"demo"});
    // The usual INFO lines, one request line and one per item, and none
    // more; the sharing shows at DEBUG.
    std::string text = log.str();
    // Six request lines plus one line per returned item (twelve).
    EXPECT_EQ(count_of(text, "info - "), 6u + 12u) << text;
    EXPECT_EQ(count_of(text, "debug - search cache miss: channelUsername=demo, keyword=Film, count=4\n"), 1u);
    EXPECT_EQ(count_of(text, "debug - search cache joins the search under way: channelUsername=demo, "
                             "keyword=Film, count=4\n"),
              11u)
        << text;
    // Once answered, the same search is a hit.
    http_get(server.port(), "/?keyword=Film&channelUsername=demo");
    EXPECT_EQ(searched(), 1u);
    EXPECT_EQ(count_of(log.str(), "debug - search cache hit: channelUsername=demo, keyword=Film, count=4\n"),
              1u);
}

// The failed search is shared by all four requests. Each logs the error, and none of it is kept,
// so the next request asks Telegram again.
TEST_F(CachedSearchTest, AFailureReachesEveryWaiterAndIsNotKept) {
    client->channels["demo"].delay = 300ms;
    client->channels["demo"].fail_search = Failure{"FLOOD_WAIT_30"};
    auto results = at_once(4, "/?keyword=Film&channelUsername=demo");
    EXPECT_EQ(results, std::vector(4, std::vector<std::string>{""}));
    EXPECT_EQ(searched(), 1u);
    EXPECT_EQ(count_of(log.str(), "error - 获取消息时出错: FLOOD_WAIT_30\n"), 4u) << log.str();
    server.on_loop([&] { client->channels["demo"].fail_search.reset(); });
    EXPECT_EQ(results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo")),
              std::vector<std::string>{film_a});
    EXPECT_EQ(searched(), 2u);
}

TEST_F(CachedSearchTest, TheByteBoundDropsTheOldestSearchesFirst) {
    // Room for two entries of this size (short keywords take the same room).
    auto one = search::entry_bytes({"demo", "Film", 4}, client->channels["demo"].messages);
    install(std::make_shared<SearchCache>(60s, 2 * one + one / 2));
    for (const char* keyword : {"Film", "Fil", "ilm"})
        http_get(server.port(), std::string("/?keyword=") + keyword + "&channelUsername=demo");
    ASSERT_EQ(searched(), 3u);
    std::size_t entries = 0, bytes = 0;
    server.on_loop([&] {
        entries = server.state().search.search_cache->store().size();
        bytes = server.state().search.search_cache->store().bytes();
    });
    // Three searches were stored but only two fit, so the first one ("Film") has been dropped.
    EXPECT_EQ(entries, 2u);
    EXPECT_LE(bytes, 2 * one + one / 2);
    struct Step {
        const char* keyword;
        bool asks_telegram;
    };
    // "Film" was dropped; asking for it again drops "Fil", the oldest then.
    for (const auto& step :
         std::vector<Step>{{"ilm", false}, {"Film", true}, {"ilm", false}, {"Fil", true}}) {
        auto before = searched();
        EXPECT_EQ(results_of(http_get(server.port(),
                                      std::string("/?keyword=") + step.keyword + "&channelUsername=demo")),
                  std::vector<std::string>{film_a})
            << step.keyword;
        EXPECT_EQ(searched() - before, step.asks_telegram ? 1u : 0u) << step.keyword;
    }
}

// Without a cache (--cache-ttl 0), every search asks Telegram, also the same
// one again and a name given twice in one request.
TEST_F(SearchTest, WithoutTheCacheEverySearchAsksTelegram) {
    publish();
    spdlog::default_logger()->set_level(spdlog::level::debug);
    client->channels["demo"].delay = 100ms;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,demo")),
                  (std::vector<std::string>{film_a, film_a}));
    EXPECT_EQ(searches().size(), 4u);
    EXPECT_EQ(log.str().find("search cache"), std::string::npos);
}

} // namespace
} // namespace chanrelay::testing
