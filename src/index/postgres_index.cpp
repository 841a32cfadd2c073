/*
 * Implements the PostgreSQL engine of PostIndex. Each database call is packed into a lambda that
 * on_worker hands to a Worker thread with its own PgLink, and the call resumes on the loop with
 * the result. The lambdas of records, store, forget and hold_sync work on copies, so status_ and
 * channels_ are changed only after the co_await. open checks or creates the schema and starts
 * watch, which polls the server and sets status_.available. A search reads a channel's newest
 * posts first and then its older ones through a GIN index of hashed terms, and holds_all confirms
 * each match; each store is one transaction.
 */
#include "index/postgres_index.hpp"

#include "index/folding.hpp"
#include "index/keyword.hpp"
#include "index/pg_connection.hpp"
#include "index/terms.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <set>

namespace chanrelay::index {

namespace asio = boost::asio;

// A worker's connection, made again when it was lost.
struct PgLink {
    // The URI is kept so that a lost connection can be made again with the same settings.
    std::string uri;
    std::unique_ptr<PgConnection> connection;
    PgConnection& get() {
        // The lost connection is dropped first, so a failed reconnect leaves the link empty and
        // the next get() tries again; the new connection has no prepared statements.
        if (!connection || connection->lost()) {
            connection.reset();
            connection = std::make_unique<PgConnection>(uri);
        }
        return *connection;
    }
};

namespace {

// Written into the mark table; a database marked by another application is refused.
constexpr const char* application = "chanrelay";
// The newest posts of a channel a search reads before it asks the terms' index.
constexpr std::int64_t newest_window = 200;

// Each post keeps its folded searchable text in searched, which strpos checks, and its hashed term
// keys in terms, which the GIN index serves to the @> operator. sync_leases has one row per
// username, with the holder and the time its lease ends.
constexpr const char* schema = R"sql(
CREATE TABLE chanrelay_index(application text NOT NULL, schema_version integer NOT NULL);
CREATE TABLE channels(
    id bigserial PRIMARY KEY,
    username text NOT NULL UNIQUE,
    chat_id bigint NOT NULL DEFAULT 0,
    oldest_id bigint NOT NULL DEFAULT 0,
    newest_id bigint NOT NULL DEFAULT 0,
    complete boolean NOT NULL DEFAULT false,
    posts bigint NOT NULL DEFAULT 0,
    updated_at bigint NOT NULL DEFAULT 0);
CREATE INDEX channels_chat_id ON channels(chat_id);
CREATE TABLE posts(
    channel bigint NOT NULL REFERENCES channels(id),
    id bigint NOT NULL,
    text text NOT NULL,
    rendering text,
    date bigint NOT NULL,
    edit_date bigint NOT NULL,
    has_media boolean NOT NULL,
    media_file_id bigint NOT NULL,
    media_size bigint NOT NULL,
    video_file_id bigint NOT NULL,
    video_size bigint,
    video_mime text,
    video_name text,
    video_unique text,
    searched text NOT NULL,
    terms bigint[] NOT NULL,
    PRIMARY KEY (channel, id));
CREATE INDEX posts_terms ON posts USING gin (terms);
CREATE TABLE sync_leases(
    username text PRIMARY KEY,
    holder text NOT NULL,
    expires_at timestamptz NOT NULL);
)sql";

// The 13 post columns, in the order record_of reads them; the column offsets in records depend on
// this count.
constexpr const char* post_columns = "id, text, rendering, date, edit_date, has_media, media_file_id, "
                                     "media_size, video_file_id, video_size, video_mime, video_name, "
                                     "video_unique";
// The channel's row id first, then the six SyncProgress fields in declaration order, as
// progress_of reads them.
constexpr const char* progress_columns = "id, chat_id, oldest_id, newest_id, complete, posts, updated_at";

// A term as the terms' index holds it: hashed (FNV-1a) together with its
// channel's row, so that the posting list of a term is that channel's own. A
// collision only adds a candidate, which the check then leaves out.
std::int64_t term_key(std::int64_t channel, std::string_view term) {
    // The 64-bit FNV-1a start value and prime. The channel's eight bytes are mixed in lowest
    // first, then the term's bytes, so a term's key depends on its channel.
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (int shift = 0; shift < 64; shift += 8)
        mix(static_cast<unsigned char>(static_cast<std::uint64_t>(channel) >> shift));
    for (char c : term)
        mix(static_cast<unsigned char>(c));
    return static_cast<std::int64_t>(hash);
}

// An array literal of the numbers: {1,2,3}.
std::string number_array(const std::set<std::int64_t>& numbers) {
    // A set gives each number once, in ascending order; an empty set gives {}. Used for the
    // bigint[] parameters.
    std::string literal = "{";
    for (std::int64_t number : numbers) {
        if (literal.size() > 1) literal += ',';
        literal += std::to_string(number);
    }
    return literal + "}";
}

// An array literal of texts, each quoted; a null optional is NULL.
std::string text_array(const std::vector<std::optional<std::string>>& texts) {
    std::string literal = "{";
    for (const auto& text : texts) {
        if (literal.size() > 1) literal += ',';
        if (!text) {
            literal += "NULL";
            continue;
        }
        // Each element is double-quoted, with its quotes and backslashes escaped, so blanks,
        // commas and braces inside a text survive; an unquoted NULL is SQL NULL.
        literal += '"';
        for (char c : *text) {
            if (c == '"' || c == '\\') literal += '\\';
            literal += c;
        }
        literal += '"';
    }
    return literal + "}";
}

// The terms' keys of a post's searchable text.
std::string text_terms(std::int64_t channel, const std::string& searchable) {
    std::set<std::int64_t> keys;
    // Keys come from the folded searchable text that holds_all checks, hashed with the same
    // channel row that records uses for the query terms.
    for_each_text_term(searchable, [&](const TextTerm& term) { keys.insert(term_key(channel, term.term)); });
    return number_array(keys);
}

std::optional<std::string> optional_text(const PgResult& rows, int row, int column) {
    if (rows.is_null(row, column)) return std::nullopt;
    return rows.text(row, column);
}

// libpq returns booleans in text form as t or f.
bool boolean(const PgResult& rows, int row, int column) { return rows.text(row, column) == "t"; }

telegram::MessageRecord record_of(const PgResult& rows, int row, std::int64_t chat_id) {
    telegram::MessageRecord record;
    record.id = rows.integer(row, 0);
    record.chat_id = chat_id;
    record.text = rows.text(row, 1);
    // A null rendering means the rendering equals the text, which is how store writes it.
    record.rendering = rows.is_null(row, 2) ? record.text : rows.text(row, 2);
    record.date = rows.integer(row, 3);
    record.edit_date = rows.integer(row, 4);
    record.has_media = boolean(rows, row, 5);
    record.media_file_id = rows.integer(row, 6);
    record.media_size = rows.integer(row, 7);
    record.video_file_id = rows.integer(row, 8);
    // A null video_size marks a post without video; store writes it null exactly when the record
    // has no video.
    if (!rows.is_null(row, 9)) {
        telegram::VideoInfo video;
        video.size = rows.integer(row, 9);
        video.mime_type = optional_text(rows, row, 10);
        video.file_name = optional_text(rows, row, 11);
        video.unique_id = rows.text(row, 12);
        record.video = std::move(video);
    }
    return record;
}

// A row of progress_columns from its second column on; `at` is the column the
// row's progress_columns begin at.
SyncProgress progress_of(const PgResult& rows, int row, int at = 0) {
    // With at = 0, column 0 is the row id and is skipped; records passes the column where the
    // channel's id sits among its joined columns.
    return SyncProgress{rows.integer(row, at + 1),  rows.integer(row, at + 2), rows.integer(row, at + 3),
                        boolean(rows, row, at + 4), rows.integer(row, at + 5), rows.integer(row, at + 6)};
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Checks that the database holds an index of ours, making the schema in one
// that holds no table yet. Nothing is written to a database of another kind.
void prepare(PgConnection& db, const std::string& where) {
    const auto foreign = [&](std::string_view why) {
        return ForeignIndexFile(
            fmt::format("the database {} is not a chanrelay index ({}); it is left as it is", where, why));
    };
    // Everything below runs in one transaction, so a refused database is left unchanged and a new
    // schema appears whole or not at all.
    PgTransaction transaction(db);
    // Two instances starting at once on a new database make the schema once.
    db.exec("SELECT pg_advisory_xact_lock(4851284953752637784)");
    const PgResult tables = db.exec("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                    "current_schema() ORDER BY table_name");
    bool marked = false;
    // Only tables of the current schema are listed; one named chanrelay_index counts as the mark.
    for (int row = 0; row < tables.rows(); ++row)
        marked = marked || tables.text(row, 0) == "chanrelay_index";
    if (!marked) {
        // A database with other tables and no mark is refused; only an empty one gets the schema
        // and its mark.
        if (tables.rows() > 0)
            throw foreign(fmt::format("it holds other tables, such as {}, and no mark of chanrelay",
                                      tables.text(0, 0)));
        db.exec(schema);
        db.run("INSERT INTO chanrelay_index VALUES ($1, $2)",
               {application, std::to_string(PostgresIndex::schema_version)});
        transaction.commit();
        return;
    }
    const PgResult mark = db.exec("SELECT application, schema_version FROM chanrelay_index");
    // The mark must be a single row that names this application.
    if (mark.rows() != 1 || mark.text(0, 0) != application)
        throw foreign(mark.rows() == 1 ? fmt::format("it is marked as a database of {}", mark.text(0, 0))
                                       : std::string("its mark is damaged"));
    const std::int64_t version = mark.integer(0, 1);
    // A schema older than this version, or equal to it, is accepted as it stands.
    if (version > PostgresIndex::schema_version)
        throw ForeignIndexFile(fmt::format("the index in the database {} has schema {}, newer than schema {} "
                                           "that this version of chanrelay reads; run a newer chanrelay",
                                           where, version, PostgresIndex::schema_version));
    transaction.commit();
}

// user@host:port/db of a connection.
std::string where_of(PgConnection& db) {
    const PgResult row =
        db.exec("SELECT current_user, inet_server_addr(), inet_server_port(), current_database()");
    // Over a Unix socket the server address and port are NULL, so they are shown as local and
    // socket.
    const std::string host = row.is_null(0, 1) ? "local" : row.text(0, 1);
    const std::string port = row.is_null(0, 2) ? "socket" : row.text(0, 2);
    return fmt::format("{}@{}:{}/{}", row.text(0, 0), host, port, row.text(0, 3));
}

} // namespace

bool is_postgres_uri(const std::string& location) {
    return location.starts_with("postgresql://") || location.starts_with("postgres://");
}

PostgresIndex::PostgresIndex(asio::any_io_executor loop, std::string uri, std::size_t connections)
    : loop_(std::move(loop)) {
    // At least one worker is made, even when zero connections are asked for. Each worker gets a
    // link that holds the URI and no connection yet; get() connects it later.
    for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->run_now([&](std::unique_ptr<PgLink>& link) {
            link = std::make_unique<PgLink>(PgLink{uri, {}});
        });
    }
}

PostgresIndex::~PostgresIndex() {
    // Joins each worker's thread.
    for (auto& worker : workers_)
        worker->thread.join();
}

std::shared_ptr<PostgresIndex> PostgresIndex::open(asio::any_io_executor loop, const std::string& uri,
                                                   std::size_t connections) {
    // A URI with a password is refused before anything connects.
    if (uri_password(uri))
        throw std::invalid_argument(
            "the URI holds a password: give it in PGPASSWORD or ~/.pgpass instead, where libpq reads it");
    std::shared_ptr<PostgresIndex> index(new PostgresIndex(std::move(loop), uri, connections));
    // The buffer is zero-filled and the call is given one byte less than its size, so the name
    // stays terminated even when it is truncated.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // holder_ is the host, the process id and a random 32-bit value as eight hex digits, so that
    // two processes on one host take leases apart.
    index->holder_ = fmt::format("{}:{}:{:08x}", host, ::getpid(), std::random_device()());
    try {
        // Worker 0 checks the schema and loads every channel's progress into channels_. Only then
        // do the other workers connect, and they only connect, so an unreachable server makes open
        // fail rather than a later call.
        index->workers_[0]->run_now([&](std::unique_ptr<PgLink>& link) {
            PgConnection& db = link->get();
            index->where_ = where_of(db);
            prepare(db, index->where_);
            const PgResult rows = db.exec(
                fmt::format("SELECT username, {} FROM channels", std::string(progress_columns).substr(4)));
            for (int row = 0; row < rows.rows(); ++row)
                index->channels_[rows.text(row, 0)] = progress_of(rows, row);
        });
        for (std::size_t i = 1; i < index->workers_.size(); ++i)
            index->workers_[i]->run_now([](std::unique_ptr<PgLink>& link) { link->get(); });
    } catch (const ForeignIndexFile&) { throw; } catch (const std::exception& error) {
        throw std::runtime_error(fmt::format("cannot open the index in PostgreSQL: {}", error.what()));
    }
    // watch holds only a weak pointer, so it ends by itself once the index is gone.
    asio::co_spawn(index->loop_, watch(index), asio::detached);
    return index;
}

template <typename Result, typename Work> Task<Result> PostgresIndex::on_worker(Work work) {
    try {
        // A lost connection marks the index unavailable here, before the caller sees the error;
        // other errors pass without changing status_.
        co_return co_await next_worker().template run<Result>(loop_, std::move(work));
    } catch (const PgError& error) {
        if (error.lost()) became_unavailable(error);
        throw;
    }
}

void PostgresIndex::became_unavailable(const std::exception& error) {
    // Only the first failure while the index is available is logged and recorded; later ones leave
    // the message as it was.
    if (!status_.available) return;
    spdlog::warn("the post index in PostgreSQL {} cannot be reached ({}): searches of indexed channels go to "
                 "Telegram and sync waits until it is back",
                 where_, error.what());
    status_.available = false;
    status_.problem = fmt::format("unavailable: {}", error.what());
}

// Asks the server every 5 s whether it is there (every 2 s while it is not),
// so that /health tells a server gone even when nothing is searched or
// written, and the index comes back once it answers again.
Task<void> PostgresIndex::watch(std::weak_ptr<PostgresIndex> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            // The index is locked only around each step and never across the wait, so the timer
            // does not keep it alive.
            auto self = weak.lock();
            if (!self) co_return;
            timer.expires_after(std::chrono::seconds(self->status_.available ? 5 : 2));
        }
        co_await timer.async_wait(asio::use_awaitable);
        auto self = weak.lock();
        if (!self) co_return;
        const bool was_available = self->status_.available;
        try {
            // The probe does not go through on_worker and catches every exception, so any failure,
            // not only a lost connection, marks the index unavailable.
            co_await self->next_worker().template run<bool>(self->loop_, [](PgLink& link) {
                link.get().exec("SELECT 1");
                return true;
            });
        } catch (const std::exception& error) {
            self->became_unavailable(error);
            continue;
        }
        // While the index is unavailable, a failed probe calls became_unavailable, which returns
        // at once; only a success after a failure logs and restores availability.
        if (was_available) continue;
        spdlog::info(
            "the post index in PostgreSQL {} is reachable again: indexed channels are searched in it",
            self->where_);
        self->status_.available = true;
        // The problem text is cleared only when no write failure is recorded, since such a failure
        // still stands.
        if (self->status_.writable) self->status_.problem.clear();
    }
}

void PostgresIndex::write_failed(const std::exception& error) {
    const auto* pg = dynamic_cast<const PgError*>(&error);
    // A refused statement, or an error that is not a PgError, clears writable and is rethrown as
    // IndexWriteFailed. A transient PgError leaves writable as it is and becomes IndexUnavailable,
    // so the sync can try again.
    if (!pg || !pg->transient()) {
        if (status_.writable)
            spdlog::error("the post index in PostgreSQL {} refused a write ({}): sync stops, searches go on",
                          where_, error.what());
        status_.writable = false;
        status_.problem = fmt::format("not writable: {}", error.what());
        throw IndexWriteFailed(error.what());
    }
    throw IndexUnavailable(error.what());
}

Task<std::optional<Found>> PostgresIndex::records(std::string username, std::string keyword,
                                                  std::int64_t count) {
    // Asked of the database even for a channel this instance has not seen:
    // another instance may sync it.
    if (!status_.available) co_return std::nullopt;
    try {
        // Named, not a temporary of the co_await: GCC 12 destroys those twice.
        auto work = [username, keyword, count](PgLink& link) {
            PgConnection& db = link.get();
            std::optional<Found> found;
            const std::vector<std::string> parts = keyword_parts(keyword);
            // All parts go in one text[] parameter, and strpos matches each of them against
            // searched.
            const std::string part_list = text_array({parts.begin(), parts.end()});
            found.emplace();
            // take walks a result and skips the all-null row that the LEFT JOIN gives when nothing
            // matched. It confirms each post with holds_all, stops at count, and returns whether
            // count was reached.
            const auto take = [&](const PgResult& rows) {
                for (int i = 0; i < rows.rows() && static_cast<std::int64_t>(found->records.size()) < count;
                     ++i)
                    if (!rows.is_null(i, 0) && holds_all(rows.text(i, 1), parts))
                        found->records.push_back(record_of(rows, i, found->progress.chat_id));
                return static_cast<std::int64_t>(found->records.size()) >= count;
            };
            // First the channel's newest posts, with the channel's row: a
            // frequent keyword (a character, a common pair) fills `count`
            // there at once, where the terms' index would give every post
            // holding it, to be read and sorted. Hashed with their channel,
            // the terms have no statistics the planner could choose by.
            const PgResult newest = db.run(
                fmt::format(
                    "WITH c AS (SELECT {1} FROM channels WHERE username = $1), w AS (SELECT {0}, searched "
                    "FROM posts WHERE channel = (SELECT id FROM c) ORDER BY id DESC LIMIT $2) SELECT m.*, "
                    "e.*, c.* FROM c CROSS JOIN (SELECT min(id), count(*) FROM w) e LEFT JOIN LATERAL "
                    "(SELECT {0} FROM w WHERE NOT EXISTS (SELECT FROM unnest($3::text[]) part WHERE "
                    "strpos(searched, part) = 0) ORDER BY id DESC LIMIT $4) m ON true",
                    post_columns, progress_columns),
                {username, std::to_string(newest_window), part_list, std::to_string(count)});
            // The query gives one row per match, or a single row of nulls, each with the window's
            // min(id) and count(*) and the channel's row. No row at all means the channel is
            // unknown.
            if (newest.rows() == 0) return std::optional<Found>();
            constexpr int channel_at = 15; // after the post's 13 columns and the window's 2
            const std::int64_t row = newest.integer(0, channel_at);
            // progress must be set before take runs, because record_of gives each record the
            // chat_id from it.
            found->progress = progress_of(newest, 0, channel_at);
            // A channel that is known but has nothing read yet gets no answer, so the search goes
            // to Telegram.
            if (found->progress.oldest_id == 0) return std::optional<Found>(); // nothing read yet
            std::set<std::int64_t> keys;
            // Each part is cut as the query side cuts it and hashed with this channel's row, just
            // as text_terms hashed the stored posts.
            for (const std::string& part : parts)
                for (const std::string& term : query_terms(part))
                    keys.insert(term_key(row, term));
            // The search is done when the window already gave count matches, or when it held fewer
            // than newest_window posts, which means it covered the whole channel.
            if (take(newest) || newest.integer(0, 14) < newest_window) return found;
            // Then the older posts holding every term, by the terms' index
            // (a rare keyword), a batch at a time, until `count` hold it.
            const std::string sql = fmt::format(
                "SELECT {} FROM posts WHERE channel = $1 AND id < $2 AND NOT EXISTS (SELECT FROM "
                "unnest($4::text[]) part WHERE strpos(searched, part) = 0){} ORDER BY id DESC LIMIT $3",
                post_columns, keys.empty() ? "" : " AND terms @> $5::bigint[]");
            // The terms filter is left out when no part gave a term, and strpos then decides
            // alone. before starts at the window's oldest id, so the window's posts are not read
            // again.
            std::int64_t before = newest.integer(0, 13);
            // A batch is twice count, and at least 20: count 5 reads 20 rows a round, count 50
            // reads 100.
            const std::int64_t batch = std::max<std::int64_t>(2 * count, 20);
            for (;;) {
                std::vector<std::optional<std::string>> parameters{
                    std::to_string(row), std::to_string(before), std::to_string(batch), part_list};
                if (!keys.empty()) parameters.emplace_back(number_array(keys));
                const PgResult rows = db.run(sql, parameters);
                // A short batch means no older posts are left; otherwise the next batch starts
                // below the last id read.
                if (take(rows) || rows.rows() < batch) break;
                before = rows.integer(rows.rows() - 1, 0);
            }
            return found;
        };
        auto found = co_await on_worker<std::optional<Found>>(std::move(work));
        // The progress read with the search refreshes channels_, which may now show what another
        // instance wrote.
        if (found) channels_[username] = found->progress;
        co_return found;
    } catch (const std::exception& error) {
        // Lost connections were already logged when the index became unavailable, so only other
        // failures are logged here; either way the answer is nullopt.
        if (status_.available)
            spdlog::warn("the post index in PostgreSQL {} could not answer ({}): searched at Telegram",
                         where_, error.what());
        co_return std::nullopt;
    }
}

Task<SyncProgress> PostgresIndex::store(std::string username, std::vector<telegram::MessageRecord> posts,
                                        SyncProgress progress) {
    // After a refused write, or while the server is unreachable, a store fails at once with the
    // recorded problem.
    if (!status_.writable) throw IndexWriteFailed(status_.problem);
    if (!status_.available) throw IndexUnavailable(status_.problem);
    SyncProgress stored;
    try {
        auto work = [username, posts = std::move(posts), progress](PgLink& link) {
            PgConnection& db = link.get();
            PgTransaction transaction(db);
            // The channel row is made if it is absent and then locked, so two stores of one
            // channel run one after the other.
            db.run("INSERT INTO channels(username) VALUES ($1) ON CONFLICT DO NOTHING", {username});
            const PgResult channel = db.run(
                fmt::format("SELECT {} FROM channels WHERE username = $1 FOR UPDATE", progress_columns),
                {username});
            // The channel's row id serves as posts.channel and as the hash seed of the terms.
            const std::int64_t row = channel.integer(0, 0);
            const std::string row_text = std::to_string(row);
            SyncProgress now = progress_of(channel, 0);
            // The posts held already: their dates stay when an edit comes without them.
            std::set<std::int64_t> ids;
            for (const auto& post : posts)
                ids.insert(post.id);
            // One query fetches the dates of every post of the page that is already held; dates
            // also tells new posts from changed ones.
            const PgResult held = db.run("SELECT id, date, edit_date FROM posts WHERE channel = $1 AND id = "
                                         "ANY($2::bigint[])",
                                         {row_text, number_array(ids)});
            std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> dates;
            for (int i = 0; i < held.rows(); ++i)
                dates[held.integer(i, 0)] = {held.integer(i, 1), held.integer(i, 2)};
            // One statement for the page: a column of each field, unnested.
            std::vector<std::vector<std::optional<std::string>>> columns(15);
            // placed maps each post id to its slot in the columns, so a repeated id overwrites its
            // earlier values and is counted only once.
            std::map<std::int64_t, std::size_t> placed; // a post given twice: the later one counts
            std::int64_t added = 0;
            for (telegram::MessageRecord post : posts) {
                const auto before = dates.find(post.id);
                // A dateless post that is already held takes its stored date, and its stored edit
                // date if it has none; one that is not held is dropped.
                if (post.date == 0) {
                    if (before == dates.end()) continue;
                    post.date = before->second.first;
                    if (post.edit_date == 0) post.edit_date = before->second.second;
                }
                std::string searched = searchable_text(post.text);
                const auto text = [](std::int64_t n) {
                    return std::optional<std::string>(std::to_string(n));
                };
                // The 15 values follow the order of the unnest parameters $2 to $16, with terms
                // before searched; rendering is null when it equals the text.
                std::vector<std::optional<std::string>> values{
                    text(post.id),
                    post.text,
                    post.rendering == post.text ? std::nullopt : std::optional<std::string>(post.rendering),
                    text(post.date),
                    text(post.edit_date),
                    std::string(post.has_media ? "t" : "f"),
                    text(post.media_file_id),
                    text(post.media_size),
                    text(post.video_file_id),
                    post.video ? text(post.video->size) : std::nullopt,
                    post.video ? post.video->mime_type : std::nullopt,
                    post.video ? post.video->file_name : std::nullopt,
                    post.video ? std::optional<std::string>(post.video->unique_id) : std::nullopt,
                    text_terms(row, searched),
                    std::move(searched)};
                if (auto at = placed.find(post.id); at != placed.end()) {
                    for (std::size_t c = 0; c < columns.size(); ++c)
                        columns[c][at->second] = std::move(values[c]);
                    continue;
                }
                placed[post.id] = columns[0].size();
                for (std::size_t c = 0; c < columns.size(); ++c)
                    columns[c].push_back(std::move(values[c]));
                // Only posts not held before add to the post count; newest_id grows to the largest
                // id stored.
                added += before == dates.end() ? 1 : 0;
                now.newest_id = std::max(now.newest_id, post.id);
            }
            // An empty page, as progress() sends, writes no posts but still updates the channel
            // row.
            if (!columns[0].empty()) {
                std::vector<std::optional<std::string>> parameters{row_text};
                for (const auto& column : columns)
                    parameters.emplace_back(text_array(column));
                db.run(
                    R"sql(INSERT INTO posts SELECT $1, p.id, p.text, p.rendering, p.date, p.edit_date, p.has_media,
    p.media_file_id, p.media_size, p.video_file_id, p.video_size, p.video_mime, p.video_name,
    p.video_unique, p.searched, p.terms::bigint[] FROM unnest(
    $2::bigint[], $3::text[], $4::text[], $5::bigint[], $6::bigint[], $7::boolean[], $8::bigint[],
    $9::bigint[], $10::bigint[], $11::bigint[], $12::text[], $13::text[], $14::text[], $15::text[], $16::text[])
    AS p(id, text, rendering, date, edit_date, has_media, media_file_id, media_size, video_file_id,
         video_size, video_mime, video_name, video_unique, terms, searched)
  ON CONFLICT (channel, id) DO UPDATE SET text = excluded.text, rendering = excluded.rendering,
    date = excluded.date, edit_date = excluded.edit_date, has_media = excluded.has_media,
    media_file_id = excluded.media_file_id, media_size = excluded.media_size,
    video_file_id = excluded.video_file_id, video_size = excluded.video_size,
    video_mime = excluded.video_mime, video_name = excluded.video_name,
    video_unique = excluded.video_unique, searched = excluded.searched, terms = excluded.terms)sql",
                    parameters);
            }
            // An empty page leaves updated_at alone, so progress() reads without touching it.
            now = progress_after(now, progress, added, !posts.empty(), now_seconds());
            db.run("UPDATE channels SET chat_id = $1, oldest_id = $2, newest_id = $3, complete = $4, posts = "
                   "$5, "
                   "updated_at = $6 WHERE id = $7",
                   {std::to_string(now.chat_id), std::to_string(now.oldest_id), std::to_string(now.newest_id),
                    std::string(now.complete ? "t" : "f"), std::to_string(now.posts),
                    std::to_string(now.updated_at), row_text});
            transaction.commit();
            return now;
        };
        stored = co_await on_worker<SyncProgress>(std::move(work));
    } catch (const std::exception& error) { write_failed(error); }
    // This is reached only on success, because write_failed always throws; channels_ then matches
    // the database row.
    channels_[username] = stored;
    co_return stored;
}

// From the database, not as this instance last wrote it: another instance
// may have synced the channel since.
Task<SyncProgress> PostgresIndex::progress(std::string username) {
    // An empty store creates the channel row if needed and returns what the database holds, under
    // the same row lock as a write.
    co_return co_await store(std::move(username), {}, SyncProgress{});
}

Task<void> PostgresIndex::forget(std::int64_t chat_id, std::vector<std::int64_t> ids) {
    if (!status_.writable) throw IndexWriteFailed(status_.problem);
    if (!status_.available) throw IndexUnavailable(status_.problem);
    std::pair<std::string, std::int64_t> changed;
    try {
        auto work = [chat_id, ids](PgLink& link) {
            PgConnection& db = link.get();
            PgTransaction transaction(db);
            // Posts are found by chat_id. A chat that no channel row has gives an empty pair, and
            // nothing changes.
            const PgResult channel = db.run("SELECT id, username FROM channels WHERE chat_id = $1 FOR UPDATE",
                                            {std::to_string(chat_id)});
            if (channel.rows() == 0) return std::pair<std::string, std::int64_t>{};
            // The set removes repeated ids before they go into the bigint[] parameter.
            const std::set<std::int64_t> gone(ids.begin(), ids.end());
            const PgResult removed = db.run(
                "WITH gone AS (DELETE FROM posts WHERE channel = $1 AND id = ANY($2::bigint[]) RETURNING 1) "
                "SELECT count(*) FROM gone",
                {channel.text(0, 0), number_array(gone)});
            // Only rows actually deleted are subtracted, so ids that were not held do not lower
            // the post count.
            const std::int64_t count = removed.integer(0, 0);
            db.run("UPDATE channels SET posts = posts - $1, updated_at = $2 WHERE id = $3",
                   {std::to_string(count), std::to_string(now_seconds()), channel.text(0, 0)});
            transaction.commit();
            return std::pair{channel.text(0, 1), count};
        };
        changed = co_await on_worker<std::pair<std::string, std::int64_t>>(std::move(work));
    } catch (const std::exception& error) { write_failed(error); }
    // channels_ changes only for a username this instance knows, and only when posts were removed.
    if (auto known = channels_.find(changed.first); known != channels_.end() && changed.second > 0) {
        known->second.posts -= changed.second;
        known->second.updated_at = now_seconds();
    }
}

// A row per channel: the instance syncing it and until when. Taken when
// free or expired, renewed by its holder alone; the expiry is the server's
// clock, so the instances' clocks need not agree.
Task<bool> PostgresIndex::hold_sync(std::string username, std::chrono::seconds period) {
    if (!status_.available) throw IndexUnavailable(status_.problem);
    try {
        auto work = [username, holder = holder_, seconds = period.count()](PgLink& link) {
            const PgResult held = link.get().run(
                "INSERT INTO sync_leases AS l VALUES ($1, $2, now() + $3 * interval '1 second') ON CONFLICT "
                "(username) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at WHERE "
                "l.holder = excluded.holder OR l.expires_at < now() RETURNING holder",
                {username, holder, std::to_string(seconds)});
            // The update applies only when this holder has the row or the lease has expired.
            // RETURNING gives a row only when the insert or update took place, so one row means
            // the lease is held.
            return held.rows() == 1;
        };
        // Any failure, refused or lost, is reported as IndexUnavailable.
        co_return co_await on_worker<bool>(std::move(work));
    } catch (const std::exception& error) { throw IndexUnavailable(error.what()); }
}

// Returns a copy, so the caller gets a snapshot.
IndexStatus PostgresIndex::status() const { return status_; }

} // namespace chanrelay::index
