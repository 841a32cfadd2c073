// The SQLite engine's file: what it accepts at start-up, what it keeps across
// restarts, and how it answers once the file is damaged.
#include "engine_fixture.hpp"
#include "index/sqlite_index.hpp"
#include "support/temporary_directory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace chanrelay::index {
namespace {

using testing::run_on;

std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

telegram::MessageRecord post(std::int64_t id, std::string text) {
    telegram::MessageRecord record;
    record.id = id;
    record.chat_id = -1001;
    record.text = text;
    record.rendering = text;
    record.date = 1700000000 + id;
    return record;
}

SyncProgress read_to(std::int64_t oldest, bool complete = false) {
    SyncProgress progress;
    progress.chat_id = -1001;
    progress.oldest_id = oldest;
    progress.complete = complete;
    return progress;
}

class SqliteIndexFile : public ::testing::Test {
protected:
    std::shared_ptr<SqliteIndex> open() { return SqliteIndex::open(loop_.get_executor(), path_); }

    std::vector<std::int64_t> found(PostIndex& index, const std::string& keyword) {
        return testing::found_ids(loop_, index, "films", keyword).value_or(std::vector<std::int64_t>{});
    }

    testing::TemporaryDirectory directory_;
    std::filesystem::path path_ = directory_.path() / "posts.index";
    boost::asio::io_context loop_;
};

TEST_F(SqliteIndexFile, IsCreatedForItsOwnerAloneAndKeepsWhatWasReadAcrossRestarts) {
    {
        auto index = open();
        struct stat info {};
        ASSERT_EQ(::stat(path_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(run_on(loop_, index->records("films", "电影", 10)).has_value()) << "nothing read yet";
        run_on(loop_, index->store("films", {post(7, "电影 七"), post(6, "电影 六")}, read_to(6)));
    }
    auto index = open();
    ASSERT_EQ(index->channels().size(), 1u);
    const SyncProgress progress = index->channels()[0].second;
    EXPECT_EQ(progress.oldest_id, 6);
    EXPECT_EQ(progress.newest_id, 7);
    EXPECT_EQ(progress.posts, 2);
    EXPECT_FALSE(progress.complete);
    EXPECT_GT(progress.updated_at, 0);
    EXPECT_EQ(found(*index, "电影"), (std::vector<std::int64_t>{7, 6}));
    // A page read again changes nothing: no post counted twice.
    run_on(loop_, index->store("films", {post(6, "电影 六")}, read_to(6, true)));
    EXPECT_EQ(index->channels()[0].second.posts, 2);
    EXPECT_TRUE(index->channels()[0].second.complete);
}

TEST_F(SqliteIndexFile, AnswersRecordsInTheShapeTheyWereStored) {
    auto index = open();
    telegram::MessageRecord video = post(9, "预告 trailer");
    video.rendering = "预告 trailer https://example.org/hidden";
    video.has_media = true;
    video.video_file_id = 44;
    video.media_file_id = 45;
    video.media_size = 1234;
    video.edit_date = 1700000100;
    video.video = telegram::VideoInfo{5000, "video/mp4", "trailer.mp4", "AgADxyz"};
    telegram::MessageRecord bare = post(8, "预告 only text");
    bare.video = telegram::VideoInfo{1, std::nullopt, std::nullopt, ""};
    run_on(loop_, index->store("films", {video, bare}, read_to(8)));
    auto answer = run_on(loop_, index->records("films", "预告", 10));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->records.size(), 2u);
    const auto& got = answer->records[0];
    EXPECT_EQ(got.id, 9);
    EXPECT_EQ(got.chat_id, -1001);
    EXPECT_EQ(got.text, video.text);
    EXPECT_EQ(got.rendering, video.rendering);
    EXPECT_EQ(got.date, video.date);
    EXPECT_EQ(got.edit_date, video.edit_date);
    EXPECT_TRUE(got.has_media);
    EXPECT_EQ(got.video_file_id, 44);
    EXPECT_EQ(got.media_file_id, 45);
    EXPECT_EQ(got.media_size, 1234);
    ASSERT_TRUE(got.video);
    EXPECT_EQ(got.video->size, 5000);
    EXPECT_EQ(got.video->mime_type, "video/mp4");
    EXPECT_EQ(got.video->file_name, "trailer.mp4");
    EXPECT_EQ(got.video->unique_id, "AgADxyz");
    ASSERT_TRUE(answer->records[1].video);
    EXPECT_FALSE(answer->records[1].video->mime_type);
    EXPECT_FALSE(answer->records[1].video->file_name);
    EXPECT_EQ(answer->records[1].rendering, bare.text);
    EXPECT_EQ(answer->progress.oldest_id, 8);
}

TEST_F(SqliteIndexFile, EditsAndDeletionsChangeWhatIsFound) {
    auto index = open();
    run_on(loop_, index->store("films", {post(3, "沙丘 Dune"), post(2, "星际穿越"), post(1, "沙丘 二")},
                               read_to(1)));
    // Edits heard of alone, without dates: the held post keeps its date; an
    // unknown post is not added.
    telegram::MessageRecord edit = post(3, "星际 edited"), unknown = post(99, "星际 unknown");
    edit.date = unknown.date = 0;
    run_on(loop_, index->store("films", {edit, unknown}, SyncProgress{}));
    auto edited = run_on(loop_, index->records("films", "edited", 10));
    ASSERT_TRUE(edited && edited->records.size() == 1);
    EXPECT_EQ(edited->records[0].date, post(3, "").date);
    EXPECT_EQ(found(*index, "沙丘"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(found(*index, "dune"), (std::vector<std::int64_t>{}));
    EXPECT_EQ(found(*index, "星际"), (std::vector<std::int64_t>{3, 2}));
    run_on(loop_, index->forget(-1001, {2, 404}));
    EXPECT_EQ(found(*index, "星际"), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(index->channels()[0].second.posts, 2);
    // An id of another chat touches nothing.
    run_on(loop_, index->forget(-999, {3}));
    EXPECT_EQ(found(*index, "星际"), (std::vector<std::int64_t>{3}));
    // After a restart the index agrees with itself: FTS5's own check passes.
    index.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    std::string verdict;
    const auto take = [](void* into, int, char** values, char**) {
        *static_cast<std::string*>(into) += values[0];
        return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA integrity_check", take, &verdict, nullptr), SQLITE_OK);
    EXPECT_EQ(verdict, "ok");
    sqlite3_close(db);
    index = open();
    EXPECT_EQ(found(*index, "星际"), (std::vector<std::int64_t>{3}));
}

TEST_F(SqliteIndexFile, RefusesAFileThatIsNotItsOwnAndLeavesItAsItWas) {
    const auto foreign_sqlite = [](const std::filesystem::path& path, const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    struct Row {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Row> rows = {
        {"text", [](const auto& path) { std::ofstream(path) << "my notes, not an index\n"; }},
        {"binary", [](const auto& path) { std::ofstream(path) << std::string(8192, '\x42'); }},
        {"another application's database",
         [&](const auto& path) { foreign_sqlite(path, "CREATE TABLE accounts(id INTEGER)"); }},
        {"a newer schema of ours",
         [&](const auto& path) {
             foreign_sqlite(path, "PRAGMA application_id=1129466200; PRAGMA user_version=9");
         }},
    };
    for (const Row& row : rows) {
        const auto path = directory_.path() / ("foreign-" + std::to_string(&row - rows.data()));
        row.make(path);
        const std::string before = contents(path);
        try {
            SqliteIndex::open(loop_.get_executor(), path);
            ADD_FAILURE() << row.name << " was opened";
        } catch (const ForeignIndexFile& error) {
            EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(contents(path), before) << row.name;
    }
}

TEST_F(SqliteIndexFile, ACorruptFileIsReportedAndAnswersNothing) {
    {
        auto index = open();
        std::vector<telegram::MessageRecord> posts;
        for (int id = 1; id <= 400; ++id)
            posts.push_back(post(id, "电影 第" + std::to_string(id) + "部 " + std::string(200, 'x')));
        run_on(loop_, index->store("films", std::move(posts), read_to(1, true)));
    }
    {
        // Checkpointed into the file, then its pages after the first written over.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr,
                     nullptr);
        sqlite3_close(db);
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096);
        const std::string garbage(std::filesystem::file_size(path_) - 4096, '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The header is intact: the file opens, and the damage shows at the first search.
    auto index = open();
    EXPECT_FALSE(run_on(loop_, index->records("films", "电影", 10)).has_value());
    EXPECT_FALSE(index->status().searchable);
    EXPECT_NE(index->status().problem.find("corrupt"), std::string::npos);
    EXPECT_THROW(run_on(loop_, index->store("films", {post(500, "x")}, SyncProgress{})), IndexWriteFailed);
}

} // namespace
} // namespace chanrelay::index
