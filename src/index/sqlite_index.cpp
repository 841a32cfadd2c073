/*
 * Keeps channel posts in one SQLite file and answers keyword searches from it, running each query
 * on a worker thread's own connection. open first makes the writer's connection, which creates the
 * file and schema or refuses a foreign file, then each reader's connection, and then loads every
 * channel's progress into channels_. records hands a search to the next reader in turn, while
 * store and forget hand their transactions to the writer. Each of them updates channels_ and
 * status_ only back on the loop, after the worker answers. fail turns an error into status_ flags,
 * which records, store and forget check before doing any work.
 */
#include "index/sqlite_index.hpp"

#include "index/cjk_tokenizer.hpp"
#include "index/folding.hpp"
#include "index/keyword.hpp"
#include "index/sqlite_db.hpp"
#include "index/terms.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

namespace chanrelay::index {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t application_id = 0x43524958; // "CRIX"
// prepare refuses any file whose user_version differs from this, in either direction.
constexpr std::int64_t schema_version = 1;
// 16 << 20 is 16,777,216 bytes; store truncates the log with a checkpoint once the -wal file grows
// past it.
constexpr std::uintmax_t max_log_bytes = 16 << 20;

// A post's key: its channel's row in the high half, its id counted down from
// 2^32 - 1 in the low one, so that a channel's posts lie in one range of
// keys, newest first. Its history is read newest first: the posts go in at
// the end of their range, leaving the table's pages full.
constexpr std::int64_t id_mask = 0xffffffff;
// Example: channel row 2 and post 5 give (2 << 32) | (0xffffffff - 5) = 0x2fffffffa. A larger id
// gives a smaller key, so ascending key order is newest first. Only the id's low 32 bits are kept.
std::int64_t key_of(std::int64_t channel, std::int64_t id) {
    return (channel << 32) | (id_mask - (id & id_mask));
}
// Inverts key_of's low half: 0xffffffff - 0xfffffffa = 5 for the key above. The channel half is
// dropped.
std::int64_t id_of(std::int64_t key) { return id_mask - (key & id_mask); }

// post_terms is contentless (content=''), so it holds no text of its own. Removing a post's terms
// takes its old body, which write_posts and forget read back from posts. posts.key is the INTEGER
// PRIMARY KEY, so it is the rowid that post_terms rows share.
constexpr const char* schema = R"sql(
CREATE TABLE channels(
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    chat_id INTEGER NOT NULL DEFAULT 0,
    oldest_id INTEGER NOT NULL DEFAULT 0,
    newest_id INTEGER NOT NULL DEFAULT 0,
    complete INTEGER NOT NULL DEFAULT 0,
    posts INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE posts(
    key INTEGER PRIMARY KEY,
    text TEXT NOT NULL,
    rendering TEXT,
    date INTEGER NOT NULL,
    edit_date INTEGER NOT NULL,
    has_media INTEGER NOT NULL,
    media_file_id INTEGER NOT NULL,
    media_size INTEGER NOT NULL,
    video_file_id INTEGER NOT NULL,
    video_size INTEGER,
    video_mime TEXT,
    video_name TEXT,
    video_unique TEXT);
CREATE VIRTUAL TABLE post_terms USING fts5(
    body, content='', columnsize=0, detail=none, tokenize='chanrelay_cjk');
)sql";

// The column order is the one record_of reads by index, 0 through 12, and it must stay in step
// with it.
constexpr const char* post_columns =
    "p.key, p.text, p.rendering, p.date, p.edit_date, p.has_media, p.media_file_id, "
    "p.media_size, p.video_file_id, p.video_size, p.video_mime, p.video_name, "
    "p.video_unique";

telegram::MessageRecord record_of(const Statement& row, std::int64_t chat_id) {
    telegram::MessageRecord record;
    record.id = id_of(row.integer(0));
    record.chat_id = chat_id;
    record.text = row.text(1);
    // A NULL rendering means it equals the text, since write_posts stores NULL in that case.
    record.rendering = row.is_null(2) ? record.text : row.text(2);
    record.date = row.integer(3);
    record.edit_date = row.integer(4);
    record.has_media = row.integer(5) != 0;
    record.media_file_id = row.integer(6);
    record.media_size = row.integer(7);
    record.video_file_id = row.integer(8);
    // A non-NULL video_size is what marks a post as having a video. write_posts binds columns 10
    // to 13 together, all NULL or size and unique id set.
    if (!row.is_null(9)) {
        telegram::VideoInfo video;
        video.size = row.integer(9);
        if (!row.is_null(10)) video.mime_type = row.text(10);
        if (!row.is_null(11)) video.file_name = row.text(11);
        video.unique_id = row.text(12);
        record.video = std::move(video);
    }
    return record;
}

// Reads columns 1 to 6 by position, chat_id through updated_at, in the order both SELECTs of the
// channels table list them. Column 0, the row id or the username, is skipped.
SyncProgress progress_of(const Statement& row) {
    return SyncProgress{row.integer(1),      row.integer(2), row.integer(3),
                        row.integer(4) != 0, row.integer(5), row.integer(6)};
}

// The FTS5 expression every post holding all `parts` matches; "" when no
// term narrows them down.
std::string match_expression(const std::vector<std::string>& parts) {
    std::string expression;
    for (const std::string& part : parts)
        for (const std::string& term : query_terms(part)) {
            // Each term becomes a quoted FTS5 string, and the terms are joined with AND. The terms
            // a and b"c give "a" AND "b""c", with an inner quote doubled.
            if (!expression.empty()) expression += " AND ";
            expression += '"';
            for (char c : term) {
                if (c == '"') expression += '"';
                expression += c;
            }
            expression += '"';
        }
    return expression;
}

bool is_corruption(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Creates `path` with mode 0600 when nothing is there; true when it did.
bool create_private_file(const std::filesystem::path& path) {
    // O_EXCL makes creation and the existence check one step. An existing file is neither opened
    // nor given a new mode.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Any other errno, such as a missing directory or no permission, is thrown with the path.
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(),
                                fmt::format("cannot create the index {}", path.string()));
    }
    ::close(fd);
    return true;
}

std::unique_ptr<Database> connect(const std::filesystem::path& path) {
    // Without SQLITE_OPEN_CREATE, a missing file is an error here, so open creates it beforehand
    // on the writer's thread.
    auto db = std::make_unique<Database>(path.string(), SQLITE_OPEN_READWRITE);
    // Registered on every connection before any statement touches post_terms, whose tokenize
    // option names it.
    db->check(register_cjk_tokenizer(db->get()), "registering the tokenizer");
    // A connection that meets a lock waits up to 5000 ms before failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db->get(), 5000);
    // The log is cut back after each checkpoint instead of keeping the size
    // of the longest write.
    db->exec("PRAGMA journal_size_limit=4194304");
    return db;
}

// Checks that the file is an index of ours, making the schema in a file with
// nothing in it yet.
void prepare(Database& db, const std::filesystem::path& path) {
    const auto foreign = [&](std::string_view why) {
        return ForeignIndexFile(
            fmt::format("{} is not a chanrelay index ({}); it is left as it is", path.string(), why));
    };
    // A file that create_private_file has just made reads 0 for all three values, and so does an
    // existing empty SQLite file.
    std::int64_t id = 0, version = 0, objects = 0;
    try {
        Statement app(db, "PRAGMA application_id");
        app.step();
        id = app.integer(0);
        Statement user(db, "PRAGMA user_version");
        user.step();
        version = user.integer(0);
        Statement count(db, "SELECT count(*) FROM sqlite_schema");
        count.step();
        objects = count.integer(0);
    } catch (const SqliteError& error) {
        // Only SQLITE_NOTADB means another kind of file. Other errors, such as corruption or I/O,
        // propagate unchanged.
        if (error.code() == SQLITE_NOTADB) throw foreign("not an SQLite database");
        throw;
    }
    if (id == 0 && version == 0 && objects == 0) {
        // The journal mode is set before the transaction begins, because SQLite does not switch to
        // WAL inside one.
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA journal_size_limit=4194304");
        // The schema, application_id and user_version commit together. A crash before commit
        // leaves the file empty, and it is made new again at the next start.
        Transaction transaction(db);
        db.exec(schema);
        db.exec(
            fmt::format("PRAGMA application_id={}; PRAGMA user_version={}", application_id, schema_version)
                .c_str());
        transaction.commit();
        return;
    }
    // A matching id with another version is refused as well, so an older or newer schema is never
    // read or migrated.
    if (id != application_id) throw foreign("an SQLite database of another application");
    if (version != schema_version)
        throw foreign(fmt::format("schema {}, this version reads schema {}", version, schema_version));
    db.exec("PRAGMA journal_mode=WAL");
}

// Stores `posts` of `username` with its progress after them, in one transaction.
SyncProgress write_posts(Database& db, const std::string& username,
                         const std::vector<telegram::MessageRecord>& posts, const SyncProgress& progress) {
    Transaction transaction(db);
    // The first store for a username creates its row with all-zero defaults, and later stores keep
    // the existing row. Either way, the SELECT below finds exactly one row.
    Statement add_channel(db, "INSERT INTO channels(username) VALUES (?) ON CONFLICT DO NOTHING");
    add_channel.bind(1, username).step();
    Statement channel(db, "SELECT id, chat_id, oldest_id, newest_id, complete, posts, updated_at FROM "
                          "channels WHERE username = ?");
    channel.bind(1, username).step();
    const std::int64_t row = channel.integer(0);
    SyncProgress now = progress_of(channel);
    Statement old_text(db, "SELECT text, date, edit_date FROM posts WHERE key = ?");
    Statement drop_terms(db, "INSERT INTO post_terms(post_terms, rowid, body) VALUES ('delete', ?, ?)");
    Statement add_terms(db, "INSERT INTO post_terms(rowid, body) VALUES (?, ?)");
    Statement put(db, "INSERT OR REPLACE INTO posts VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    std::int64_t added = 0;
    // Each post is taken by value, because its dates may be filled in from the stored row.
    for (telegram::MessageRecord post : posts) {
        const std::int64_t key = key_of(row, post.id);
        old_text.reset();
        old_text.bind(1, key);
        const bool existed = old_text.step();
        const std::string before = existed ? old_text.text(0) : std::string();
        // An edit heard of alone comes without dates: it changes a
        // post held and adds none.
        if (post.date == 0) {
            if (!existed) continue;
            post.date = old_text.integer(1);
            if (post.edit_date == 0) post.edit_date = old_text.integer(2);
        }
        // The old terms are deleted only when the text changed, using exactly the body they were
        // added with. Unchanged text keeps its terms as they are.
        if (existed && before != post.text) {
            drop_terms.reset();
            drop_terms.bind(1, key).bind(2, searchable_text(before)).step();
        }
        if (!existed || before != post.text) {
            add_terms.reset();
            add_terms.bind(1, key).bind(2, searchable_text(post.text)).step();
        }
        // Only posts new to the table count toward posts. A replaced post leaves the count as it
        // was.
        added += existed ? 0 : 1;
        put.reset();
        put.bind(1, key).bind(2, post.text);
        // Storing NULL when rendering equals text saves a copy of the text, and record_of restores
        // it.
        if (post.rendering == post.text)
            put.bind_null(3);
        else
            put.bind(3, post.rendering);
        put.bind(4, post.date).bind(5, post.edit_date).bind(6, std::int64_t{post.has_media});
        put.bind(7, post.media_file_id).bind(8, post.media_size).bind(9, post.video_file_id);
        if (post.video) {
            put.bind(10, post.video->size);
            if (post.video->mime_type)
                put.bind(11, *post.video->mime_type);
            else
                put.bind_null(11);
            if (post.video->file_name)
                put.bind(12, *post.video->file_name);
            else
                put.bind_null(12);
            put.bind(13, post.video->unique_id);
        } else {
            put.bind_null(10).bind_null(11).bind_null(12).bind_null(13);
        }
        put.step();
        // newest_id only grows: an older post, or an edit, never lowers it.
        now.newest_id = std::max(now.newest_id, post.id);
    }
    // progress_after merges the channel's stored progress with the caller's, given the number of
    // new posts, whether the batch had any, and the current time.
    now = progress_after(now, progress, added, !posts.empty(), now_seconds());
    Statement update(db, "UPDATE channels SET chat_id=?, oldest_id=?, newest_id=?, complete=?, posts=?, "
                         "updated_at=? WHERE id=?");
    update.bind(1, now.chat_id).bind(2, now.oldest_id).bind(3, now.newest_id);
    update.bind(4, std::int64_t{now.complete}).bind(5, now.posts).bind(6, now.updated_at).bind(7, row);
    update.step();
    // An exception anywhere above leaves the index and the channel row untouched by this batch.
    transaction.commit();
    return now;
}

} // namespace

SqliteIndex::SqliteIndex(asio::any_io_executor loop, std::filesystem::path path)
    : loop_(std::move(loop)), path_(std::move(path)), writer_(std::make_unique<Worker>()) {
    for (std::size_t i = 0; i < reader_count; ++i)
        readers_.push_back(std::make_unique<Worker>());
}

SqliteIndex::~SqliteIndex() {
    writer_->thread.join();
    for (auto& reader : readers_)
        reader->thread.join();
}

std::shared_ptr<SqliteIndex> SqliteIndex::open(asio::any_io_executor loop, std::filesystem::path path) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<SqliteIndex> index(new SqliteIndex(std::move(loop), path));
    // The connections are made on their own threads, the file checked and
    // prepared by the writer first.
    auto opened = [&](Worker& worker, bool writer) {
        worker.run_now([&](std::unique_ptr<Database>& db) {
            // The file is created before connect, on the writer only; its return value is not
            // needed, because prepare tells a new file from an old one by its contents.
            if (writer) create_private_file(path);
            db = connect(path);
            if (writer)
                prepare(*db, path);
            else
                db->exec("PRAGMA query_only=1");
        });
    };
    try {
        // The writer goes first, so the readers open a file that already has its schema and WAL
        // mode.
        opened(*index->writer_, true);
        for (auto& reader : index->readers_)
            opened(*reader, false);
    } catch (const ForeignIndexFile&) { throw; } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("cannot open the index {}: {}", path.string(), error.what()));
    }
    // The channels as the file has them: small, read once at start-up.
    try {
        index->readers_[0]->run_now([&](std::unique_ptr<Database>& db) {
            Statement rows(*db, "SELECT username, chat_id, oldest_id, newest_id, complete, posts, "
                                "updated_at FROM channels");
            while (rows.step())
                index->channels_[rows.text(0)] = progress_of(rows);
            std::error_code ignored;
            // On error, file_size with an error_code returns uintmax_t(-1), which the cast turns
            // into -1.
            index->status_.bytes = static_cast<std::int64_t>(std::filesystem::file_size(path, ignored));
        });
    } catch (const SqliteError& error) {
        // A damaged file is told of and left alone; the service searches live.
        if (!is_corruption(error.code())) throw;
        // Corruption found at start-up clears searchable and writable, yet open still returns the
        // index.
        index->fail(error, false);
    }
    return index;
}

void SqliteIndex::fail(const std::exception& error, bool writing) {
    const auto* sqlite = dynamic_cast<const SqliteError*>(&error);
    const bool corrupt = sqlite && is_corruption(sqlite->code());
    // Each branch checks the flag it is about to clear, so corruption and write failures are
    // logged only once. A read error that is not corruption is logged every time and changes no
    // flag.
    if (corrupt && status_.searchable) {
        spdlog::error(
            "the post index {} is corrupt ({}): searches go to Telegram and sync stops; move the file "
            "away to build a new index",
            path_.string(), error.what());
        status_.searchable = false;
        status_.writable = false;
        status_.problem = fmt::format("corrupt: {}", error.what());
    } else if (writing && status_.writable) {
        spdlog::error("the post index {} cannot be written ({}): sync stops, searches go on", path_.string(),
                      error.what());
        status_.writable = false;
        status_.problem = fmt::format("not writable: {}", error.what());
    } else if (!writing) {
        spdlog::warn("the post index {} could not answer ({}): searched at Telegram", path_.string(),
                     error.what());
    }
}

Task<std::optional<Found>> SqliteIndex::records(std::string username, std::string keyword,
                                                std::int64_t count) {
    auto known = channels_.find(username);
    // No answer means the caller searches live: when the index is unusable, when the channel is
    // unknown, or when it has no oldest post yet.
    if (!status_.searchable || known == channels_.end() || known->second.oldest_id == 0)
        co_return std::nullopt;
    const SyncProgress progress = known->second;
    try {
        // Named, not a temporary of the co_await: GCC 12 destroys those twice.
        auto work = [username, keyword, count, chat_id = progress.chat_id](Database& db) {
            std::vector<telegram::MessageRecord> found;
            // Statements come from the connection's cache, keyed by their SQL text, so each of the
            // two query shapes below is compiled once per reader.
            Statement& channel = db.prepared("SELECT id FROM channels WHERE username = ?");
            channel.bind(1, username);
            if (!channel.step()) return found;
            const std::int64_t row = channel.integer(0);
            channel.reset();
            const std::vector<std::string> parts = keyword_parts(keyword);
            const std::string expression = match_expression(parts);
            const std::string sql =
                expression.empty()
                    ? fmt::format("SELECT {} FROM posts p WHERE p.key BETWEEN ?1 AND ?2 ORDER BY p.key",
                                  post_columns)
                    : fmt::format("SELECT {} FROM post_terms f CROSS JOIN posts p ON p.key = f.rowid WHERE "
                                  "post_terms MATCH ?3 AND f.rowid BETWEEN ?1 AND ?2 ORDER BY f.rowid",
                                  post_columns);
            Statement& rows = db.prepared(sql);
            // For channel row r, ?1 = key_of(r, 0xffffffff) = r << 32 and ?2 = key_of(r, 0) = (r
            // << 32) | 0xffffffff, which covers every post of that channel.
            rows.bind(1, key_of(row, id_mask)).bind(2, key_of(row, 0));
            if (!expression.empty()) rows.bind(3, expression);
            // The FTS match only narrows the candidates. holds_all checks each row's text against
            // every part, and the scan stops at count posts or at the end of the rows.
            while (static_cast<std::int64_t>(found.size()) < count && rows.step())
                if (holds_all(rows.text(1), parts)) found.push_back(record_of(rows, chat_id));
            // Ends the read, so that no snapshot holds the log back from its checkpoint.
            rows.reset();
            return found;
        };
        // Readers are taken in turn; next_reader_ is touched on the loop only, so it needs no
        // lock.
        Worker& reader = *readers_[next_reader_++ % readers_.size()];
        auto records = co_await reader.run<std::vector<telegram::MessageRecord>>(loop_, std::move(work));
        // The progress returned is the one read before the query, not reread after it.
        co_return Found{std::move(records), progress};
    } catch (const std::exception& error) {
        fail(error, false);
        co_return std::nullopt;
    }
}

Task<SyncProgress> SqliteIndex::store(std::string username, std::vector<telegram::MessageRecord> posts,
                                      SyncProgress progress) {
    // Once a write has failed or corruption was found, every later store is refused at once with
    // the problem recorded then.
    if (!status_.writable) throw IndexWriteFailed(status_.problem);
    std::pair<SyncProgress, std::int64_t> stored;
    try {
        auto work = [this, username, posts = std::move(posts), progress](Database& db) {
            const SyncProgress now = write_posts(db, username, posts, progress);
            std::error_code ignored;
            // SQLite's own checkpoints leave the log at its longest; a long
            // backfill would grow it without end.
            if (std::filesystem::file_size(path_.string() + "-wal", ignored) > max_log_bytes)
                db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            // The size reported is the main file plus the log, after any truncation.
            auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(path_, ignored));
            bytes += static_cast<std::int64_t>(std::filesystem::file_size(path_.string() + "-wal", ignored));
            return std::pair{now, bytes};
        };
        stored = co_await writer_->run<std::pair<SyncProgress, std::int64_t>>(loop_, std::move(work));
    } catch (const std::exception& error) {
        fail(error, true);
        // Every failure, SQLite or otherwise, reaches the caller as IndexWriteFailed after fail
        // has marked the status.
        throw IndexWriteFailed(error.what());
    }
    // channels_ changes only after the writer's commit, and on the loop, so records never sees
    // progress that is not yet stored.
    channels_[username] = stored.first;
    status_.bytes = stored.second;
    co_return stored.first;
}

Task<void> SqliteIndex::forget(std::int64_t chat_id, std::vector<std::int64_t> ids) {
    if (!status_.writable) throw IndexWriteFailed(status_.problem);
    std::pair<std::string, std::int64_t> changed;
    try {
        auto work = [chat_id, ids](Database& db) {
            Transaction transaction(db);
            Statement channel(db, "SELECT id, username FROM channels WHERE chat_id = ?");
            channel.bind(1, chat_id);
            // A chat_id held by no channel returns an empty username and a count of 0, so nothing
            // below changes.
            if (!channel.step()) return std::pair<std::string, std::int64_t>{};
            const std::int64_t row = channel.integer(0);
            const std::string username = channel.text(1);
            Statement old_text(db, "SELECT text FROM posts WHERE key = ?");
            Statement drop_terms(db,
                                 "INSERT INTO post_terms(post_terms, rowid, body) VALUES ('delete', ?, ?)");
            Statement drop(db, "DELETE FROM posts WHERE key = ?");
            std::int64_t removed = 0;
            for (std::int64_t id : ids) {
                const std::int64_t key = key_of(row, id);
                old_text.reset();
                old_text.bind(1, key);
                // Ids that are not stored are skipped, so removed counts only the rows actually
                // deleted.
                if (!old_text.step()) continue;
                drop_terms.reset();
                drop_terms.bind(1, key).bind(2, searchable_text(old_text.text(0))).step();
                drop.reset();
                drop.bind(1, key).step();
                ++removed;
            }
            // Only the count and the time change; oldest_id and newest_id stay, even when the
            // deleted post was one of them.
            Statement update(db, "UPDATE channels SET posts = posts - ?, updated_at = ? WHERE id = ?");
            update.bind(1, removed).bind(2, now_seconds()).bind(3, row).step();
            transaction.commit();
            return std::pair{username, removed};
        };
        changed = co_await writer_->run<std::pair<std::string, std::int64_t>>(loop_, std::move(work));
    } catch (const std::exception& error) {
        fail(error, true);
        throw IndexWriteFailed(error.what());
    }
    // The copy in channels_ follows only when something was removed. Its updated_at comes from a
    // second reading of the clock and may differ slightly from the stored one.
    if (auto known = channels_.find(changed.first); known != channels_.end() && changed.second > 0) {
        known->second.posts -= changed.second;
        known->second.updated_at = now_seconds();
    }
}

// Returned by value: a copy of the flags, the problem and the size as of the last change on the
// loop.
IndexStatus SqliteIndex::status() const { return status_; }

} // namespace chanrelay::index
