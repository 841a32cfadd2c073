// GET / with the post index on: a channel read into it to its first post is
// answered from it alone, other channels at Telegram as without it.
#include "index/sqlite_index.hpp"
#include "search_route_fixture.hpp"
#include "support/temporary_directory.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace chanrelay::testing {
namespace {

class IndexedSearchTest : public SearchTest {
protected:
    void SetUp() override {
        SearchTest::SetUp();
        publish();
        index = index::SqliteIndex::open(server.loop().get_executor(), directory.path() / "posts.index");
        server.on_loop([this] { server.state().search.index = index; });
    }

    // Stores `posts` of `username` read back to the oldest of them.
    void read_into_index(const std::string& username, std::vector<MessageRecord> posts, bool complete) {
        index::SyncProgress progress;
        progress.chat_id = -100;
        progress.oldest_id = posts.back().id;
        progress.complete = complete;
        for (auto& post : posts)
            post.date = 1700000000 + post.id; // read from a history page, with its date
        boost::asio::co_spawn(server.loop(), index->store(username, std::move(posts), progress),
                              boost::asio::use_future)
            .get();
    }

    // The channel searches answered from the index and live so far.
    std::pair<std::int64_t, std::int64_t> answered() {
        std::pair<std::int64_t, std::int64_t> counts;
        server.on_loop([&] {
            counts = {server.state().search.answered_from_index, server.state().search.answered_live};
        });
        return counts;
    }

    TemporaryDirectory directory;
    std::shared_ptr<index::SqliteIndex> index;
};

TEST_F(IndexedSearchTest, AChannelReadToItsFirstPostIsAnsweredFromTheIndexAlone) {
    // Inside a run of Chinese text, where Telegram's word search finds nothing.
    read_into_index("demo",
                    {text_message(8, "名称：测试中文电影 描述：x " + quark), text_message(3, "名称：Film Z")},
                    true);
    auto results = results_of(http_get(server.port(), "/?keyword=中文&channelUsername=@Demo"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("测试中文电影"), std::string::npos) << results[0];
    EXPECT_NE(results[0].find(quark), std::string::npos) << results[0];
    EXPECT_TRUE(searches().empty()) << "Telegram was asked";
    EXPECT_EQ(answered(), std::make_pair(std::int64_t{1}, std::int64_t{0}));
}

TEST_F(IndexedSearchTest, AChannelReadInPartAsksTelegramOnlyForItsOlderPostsAndOthersAreSearchedLive) {
    read_into_index("demo", {text_message(8, "名称：Film Y 描述：" + quark)}, false);
    auto results = results_of(http_get(server.port(), "/?keyword=Film&channelUsername=demo,other"));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].find(quark), std::string::npos) << "demo's indexed post: " << results[0];
    EXPECT_NE(results[0].find(alipan), std::string::npos)
        << "demo's older post from Telegram: " << results[0];
    EXPECT_NE(results[1].find(quark), std::string::npos) << results[1];
    auto calls = searches();
    ASSERT_EQ(calls.size(), 2u);
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.chat_id > b.chat_id; });
    EXPECT_EQ(calls[0].chat_id, -100);
    EXPECT_EQ(calls[0].from_message_id, 8) << "only posts older than the oldest indexed";
    EXPECT_EQ(calls[1].from_message_id, 0);
    EXPECT_EQ(answered(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

} // namespace
} // namespace chanrelay::testing
