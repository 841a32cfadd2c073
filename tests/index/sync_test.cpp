// The sync against the in-memory client: backfill in short pages, the
// periodic re-read, updates, the depth and the join limit.
#include "engine_fixture.hpp"
#include "index/sqlite_index.hpp"
#include "index/sync.hpp"
#include "support/memory_client.hpp"
#include "support/temporary_directory.hpp"

#include <gtest/gtest.h>

#include <set>

namespace chanrelay::index {
namespace {

using testing::MemoryClient;

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        client->signed_in = true;
        client->history_page = 30; // TDLib's pages are often shorter than asked
        testing::MemoryChannel films;
        films.chat_id = -100;
        for (std::int64_t id = 250; id >= 1; --id) {
            auto post = testing::text_message(id, "名称：电影" + std::to_string(id));
            post.chat_id = -100;
            post.date = 1700000000 + id;
            films.messages.push_back(post);
        }
        client->channels["films"] = films;
        published = client;
    }

    std::shared_ptr<Sync> start(SyncSettings settings) {
        settings.channels = {"Films"};
        settings.reread = std::chrono::milliseconds(100);
        settings.retry = std::chrono::milliseconds(50);
        auto sync = std::make_shared<Sync>(index, std::move(settings));
        boost::asio::co_spawn(loop, sync->run(published), boost::asio::detached);
        return sync;
    }

    SyncProgress films() const {
        for (const auto& [name, progress] : index->channels())
            if (name == "films") return progress;
        return {};
    }

    boost::asio::io_context loop;
    testing::TemporaryDirectory directory;
    std::shared_ptr<SqliteIndex> index =
        SqliteIndex::open(loop.get_executor(), directory.path() / "posts.index");
    std::shared_ptr<MemoryClient> client = std::make_shared<MemoryClient>();
    telegram::PublishedClient published;
};

TEST_F(SyncTest, ReadsEveryPageOnceThenOnlyTheNewestPageAgain) {
    auto sync = start({});
    loop.run_for(std::chrono::milliseconds(1500));
    const SyncProgress progress = films();
    EXPECT_TRUE(progress.complete);
    EXPECT_EQ(progress.posts, 250);
    EXPECT_EQ(progress.oldest_id, 1);
    EXPECT_EQ(progress.newest_id, 250);
    // Pages below a post are the backfill's: each asked for once.
    std::set<std::int64_t> froms;
    std::size_t newest_pages = 0;
    for (const auto& call : client->histories) {
        if (call.from_message_id == 0) {
            ++newest_pages;
            continue;
        }
        EXPECT_TRUE(froms.insert(call.from_message_id).second) << "page below " << call.from_message_id;
    }
    EXPECT_EQ(froms.size(), 9u); // 250 posts in pages of 30, then the empty page past the first
    // A re-read every 100 ms, each one page: never the whole history again.
    EXPECT_GE(newest_pages, 5u);
    EXPECT_LE(newest_pages, 16u);
    EXPECT_EQ(sync->calls().at("history"), static_cast<std::int64_t>(client->histories.size()));
    EXPECT_EQ(client->followed.at(-100), false) << "opened, not joined";
}

TEST_F(SyncTest, UpdatesReachTheIndex) {
    auto sync = start({});
    loop.run_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(films().complete);
    auto added = testing::text_message(251, "名称：新片沙丘");
    added.chat_id = -100;
    added.date = 1700000251;
    client->report({telegram::PostUpdate::Kind::added, -100, added, {}});
    auto edited = testing::text_message(10, "名称：改过的");
    edited.chat_id = -100; // heard of by its content alone: no date
    client->report({telegram::PostUpdate::Kind::edited, -100, edited, {}});
    client->report({telegram::PostUpdate::Kind::deleted, -100, std::nullopt, {20, 21}});
    loop.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(testing::found_ids(loop, *index, "films", "沙丘"), (std::vector<std::int64_t>{251}));
    EXPECT_EQ(testing::found_ids(loop, *index, "films", "改过"), (std::vector<std::int64_t>{10}));
    EXPECT_EQ(testing::found_ids(loop, *index, "films", "电影20"),
              (std::vector<std::int64_t>{209, 208, 207, 206, 205, 204, 203, 202, 201, 200}));
    EXPECT_EQ(testing::found_ids(loop, *index, "films", "电影21", 300).value().size(),
              10u); // 210-219, not 21
    EXPECT_EQ(films().posts, 249);
}

TEST_F(SyncTest, ADepthStopsTheBackfillAndPastTheJoinLimitChannelsAreOpened) {
    client->channels_limit = 0;
    SyncSettings settings;
    settings.depth = 50;
    settings.join = true;
    auto sync = start(settings);
    loop.run_for(std::chrono::milliseconds(500));
    const SyncProgress progress = films();
    EXPECT_FALSE(progress.complete);
    EXPECT_EQ(progress.posts, 50);
    EXPECT_EQ(progress.oldest_id, 201);
    EXPECT_EQ(client->followed.at(-100), false);
    EXPECT_EQ(sync->calls().at("follow"), 2); // the join refused, then the opening
}

} // namespace
} // namespace chanrelay::index
