// The sync against the in-memory client: backfill in short pages, the
// periodic re-read, updates, the depth, the join limit and the lease.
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

// The embedded index with a lease another instance may hold, as a shared
// index has: every ask is counted.
class LeasedIndex : public PostIndex {
public:
    explicit LeasedIndex(std::shared_ptr<PostIndex> inner) : inner_(std::move(inner)) {}
    Task<std::optional<Found>> records(std::string username, std::string keyword,
                                       std::int64_t count) override {
        return inner_->records(std::move(username), std::move(keyword), count);
    }
    Task<SyncProgress> progress(std::string username) override {
        return inner_->progress(std::move(username));
    }
    Task<SyncProgress> store(std::string username, std::vector<telegram::MessageRecord> posts,
                             SyncProgress progress) override {
        return inner_->store(std::move(username), std::move(posts), progress);
    }
    Task<void> forget(std::int64_t chat_id, std::vector<std::int64_t> ids) override {
        return inner_->forget(chat_id, std::move(ids));
    }
    Task<bool> hold_sync(std::string, std::chrono::seconds) override {
        ++asked;
        co_return !held_elsewhere;
    }
    std::vector<std::pair<std::string, SyncProgress>> channels() const override { return inner_->channels(); }
    IndexStatus status() const override { return inner_->status(); }

    bool held_elsewhere = false;
    int asked = 0;

private:
    std::shared_ptr<PostIndex> inner_;
};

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

    std::shared_ptr<Sync> start(SyncSettings settings, std::shared_ptr<PostIndex> synced = nullptr) {
        settings.channels = {"Films"};
        settings.reread = std::chrono::milliseconds(100);
        settings.retry = std::chrono::milliseconds(50);
        auto sync = std::make_shared<Sync>(synced ? synced : index, std::move(settings));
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

TEST_F(SyncTest, AChannelLeasedElsewhereIsLeftAloneUntilItsLeaseIsFreeThenResumed) {
    // Half read by the instance that held it.
    auto leased = std::make_shared<LeasedIndex>(index);
    leased->held_elsewhere = true;
    testing::run_on(loop, index->progress("films"));
    std::vector<telegram::MessageRecord> half(client->channels["films"].messages.begin(),
                                              client->channels["films"].messages.begin() + 120);
    SyncProgress reached;
    reached.chat_id = -100;
    reached.oldest_id = 131;
    testing::run_on(loop, index->store("films", half, reached));
    // Changed on Telegram below the newest page: a backfill from the start would read the change.
    for (std::size_t i = 50; i < 120; ++i)
        client->channels["films"].messages[i].text = "名称：改过" + std::to_string(250 - i);
    loop.restart(); // run_on stopped it
    SyncSettings settings;
    settings.lease = std::chrono::seconds(1); // asked again each second, renewed each third of it
    auto sync = start(settings, leased);
    loop.run_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(sync->calls().count("history"), 0u);
    EXPECT_EQ(client->followed.count(-100), 0u);
    EXPECT_EQ(leased->asked, 2); // at once and a period later
    leased->held_elsewhere = false;
    loop.run_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(films().complete);
    EXPECT_EQ(films().posts, 250);
    // From post 131 down, and the newest page: not the posts held again.
    EXPECT_EQ(testing::found_ids(loop, *index, "films", "改过", 300), std::vector<std::int64_t>{});
    loop.restart();
    EXPECT_GE(leased->asked, 4); // renewed while it syncs
    // Lost to another instance: the channel is left alone again.
    leased->held_elsewhere = true;
    loop.run_for(std::chrono::milliseconds(600));
    const auto reads = sync->calls().at("history");
    loop.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sync->calls().at("history"), reads);
}

TEST_F(SyncTest, AChannelNoAccountHereCanReadIsLeftToTheOthers) {
    auto leased = std::make_shared<LeasedIndex>(index);
    SyncSettings settings;
    settings.lease = std::chrono::seconds(1);
    auto sync = start(settings, leased);
    loop.run_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(films().complete);
    ASSERT_GE(leased->asked, 2);
    // The account can no longer read it: its lease is let lapse, and not
    // asked for while resolving fails.
    const auto kept = client->channels["films"];
    client->channels.erase("films");
    loop.run_for(std::chrono::milliseconds(300));
    const int asked = leased->asked;
    const auto resolves = sync->calls().at("resolve");
    loop.run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(leased->asked, asked);
    EXPECT_GT(sync->calls().at("resolve"), resolves); // tried again each retry
    // Readable again: taken again.
    client->channels["films"] = kept;
    loop.run_for(std::chrono::milliseconds(300));
    EXPECT_GT(leased->asked, asked);
}

} // namespace
} // namespace chanrelay::index
