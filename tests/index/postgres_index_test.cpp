// The PostgreSQL engine's database: what it accepts at start-up, and how it
// answers while its server is away and once it is back.
#include "engine_fixture.hpp"
#include "index/postgres_index.hpp"
#include "support/postgres_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace chanrelay::index {
namespace {

using testing::run_on;

telegram::MessageRecord post(std::int64_t id, std::string text) {
    telegram::MessageRecord record;
    record.id = id;
    record.chat_id = -1001;
    record.text = record.rendering = std::move(text);
    record.date = 1700000000 + id;
    return record;
}

SyncProgress read_to(std::int64_t oldest) {
    SyncProgress progress;
    progress.chat_id = -1001;
    progress.oldest_id = oldest;
    return progress;
}

class PostgresDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = testing::PostgresServer::shared();
        if (!server_) GTEST_SKIP() << "no PostgreSQL installed at " << testing::postgres_binaries;
        uri_ = server_->new_database();
        name_ = uri_.substr(uri_.rfind('/') + 1);
    }

    std::shared_ptr<PostgresIndex> open() { return PostgresIndex::open(loop_.get_executor(), uri_, 2); }

    std::vector<std::int64_t> found(PostIndex& index, const std::string& keyword) {
        auto answer = run_on(loop_, index.records("films", keyword, 100));
        std::vector<std::int64_t> ids;
        if (answer)
            for (const auto& record : answer->records)
                ids.push_back(record.id);
        return ids;
    }

    std::string tables() const {
        return server_->exec(name_, "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM "
                                    "information_schema.tables WHERE table_schema = 'public'");
    }

    // Runs the loop until the index says it is available again, for at most `seconds`.
    bool back_within(PostIndex& index, int seconds) {
        return run_on(loop_, [&]() -> boost::asio::awaitable<bool> {
            boost::asio::steady_timer timer(loop_);
            for (int i = 0; i < seconds * 10 && !index.status().available; ++i) {
                timer.expires_after(std::chrono::milliseconds(100));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            co_return index.status().available;
        }());
    }

    testing::PostgresServer* server_ = nullptr;
    std::string uri_, name_;
    boost::asio::io_context loop_;
};

TEST_F(PostgresDatabase, IsMarkedAsOursOnFirstUseAndKeepsWhatWasReadAcrossRestarts) {
    run_on(loop_, open()->store("films", {post(7, "电影 七"), post(6, "电影 六")}, read_to(6)));
    EXPECT_EQ(server_->exec(name_, "SELECT application || ' ' || schema_version FROM chanrelay_index"),
              "chanrelay 1");
    auto index = open();
    ASSERT_EQ(index->channels().size(), 1u);
    EXPECT_EQ(index->channels()[0].second.posts, 2);
    EXPECT_EQ(found(*index, "电影"), (std::vector<std::int64_t>{7, 6}));
    // The same page again, and an edit heard of without dates: no post counted twice.
    telegram::MessageRecord edit = post(7, "电视 七");
    edit.date = 0;
    EXPECT_EQ(run_on(loop_, index->store("films", {post(6, "电影 六"), edit}, read_to(6))).posts, 2);
    EXPECT_EQ(found(*index, "电影"), (std::vector<std::int64_t>{6}));
    EXPECT_EQ(server_->exec(name_, "SELECT date FROM posts WHERE id = 7"), "1700000007");
    run_on(loop_, index->forget(-1001, {6, 99}));
    EXPECT_EQ(open()->channels()[0].second.posts, 1);
}

TEST_F(PostgresDatabase, ANewerSchemaIsRefusedWithWhatToDo) {
    open();
    server_->exec(name_, "UPDATE chanrelay_index SET schema_version = 2");
    try {
        open();
        FAIL() << "opened an index of a newer schema";
    } catch (const ForeignIndexFile& error) {
        EXPECT_NE(std::string(error.what()).find("schema 2, newer than schema 1"), std::string::npos)
            << error.what();
    }
}

TEST_F(PostgresDatabase, ADatabaseNotOursIsRefusedAndNothingIsWrittenToIt) {
    server_->exec(name_, "CREATE TABLE orders(id integer)");
    EXPECT_THROW(open(), ForeignIndexFile);
    EXPECT_EQ(tables(), "orders");
    server_->exec(name_, "DROP TABLE orders; CREATE TABLE chanrelay_index(application text, schema_version "
                         "integer); INSERT INTO chanrelay_index VALUES ('ledger', 1)");
    try {
        open();
        FAIL() << "opened a database marked as another application's";
    } catch (const ForeignIndexFile& error) {
        EXPECT_NE(std::string(error.what()).find("marked as a database of ledger"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(tables(), "chanrelay_index");
}

TEST_F(PostgresDatabase, APasswordInTheUriIsRefusedWithoutBeingRepeated) {
    const std::string uri = "postgresql://chanrelay:hunter2@127.0.0.1:1/index";
    try {
        PostgresIndex::open(loop_.get_executor(), uri, 1);
        FAIL() << "accepted a password in the URI";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("PGPASSWORD"), std::string::npos) << error.what();
    }
}

TEST_F(PostgresDatabase, WhileTheServerIsAwaySearchesGoLiveAndWritesWaitThenAllIsBack) {
    auto index = open();
    SyncProgress complete = read_to(1);
    complete.complete = true;
    run_on(loop_, index->store("films", {post(2, "电影 二"), post(1, "电影 一")}, complete));
    server_->stop();
    EXPECT_FALSE(run_on(loop_, index->records("films", "电影", 10)).has_value()) << "the search goes live";
    EXPECT_FALSE(index->status().available);
    EXPECT_THROW(run_on(loop_, index->store("films", {post(3, "电影 三")}, read_to(1))), IndexUnavailable);
    EXPECT_TRUE(index->status().writable) << "the sync waits; it has not stopped for good";
    server_->start();
    ASSERT_TRUE(back_within(*index, 10));
    EXPECT_EQ(found(*index, "电影"), (std::vector<std::int64_t>{2, 1}));
    run_on(loop_, index->store("films", {post(3, "电影 三"), post(2, "电影 二")}, read_to(1)));
    EXPECT_EQ(found(*index, "电影"), (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(index->channels()[0].second.posts, 3);
}

// Two instances on one database: one syncs a channel, the other takes it
// over once the holder stops renewing, within two lease periods.
TEST_F(PostgresDatabase, OneInstanceHoldsAChannelsSyncUntilItStopsRenewing) {
    auto first = open(), second = open();
    const std::chrono::seconds period(1);
    EXPECT_TRUE(run_on(loop_, first->hold_sync("films", period)));
    EXPECT_FALSE(run_on(loop_, second->hold_sync("films", period))) << "held by the first";
    EXPECT_TRUE(run_on(loop_, second->hold_sync("music", period))) << "each channel has its own lease";
    EXPECT_TRUE(run_on(loop_, first->hold_sync("films", period))) << "renewed by its holder";
    // The first stops renewing: the second, asking once a period, has it within two.
    const auto stopped = std::chrono::steady_clock::now();
    while (!run_on(loop_, second->hold_sync("films", period)))
        std::this_thread::sleep_for(period);
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, 2 * period);
    EXPECT_FALSE(run_on(loop_, first->hold_sync("films", period))) << "the first has lost it";
}

} // namespace
} // namespace chanrelay::index
