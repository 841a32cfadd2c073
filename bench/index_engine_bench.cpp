// The post index's engines on the stand-in's generated share-link posts:
// build time, bytes on disk per byte of text, and "newest 10 per channel"
// searches over every channel at once (as /api/search asks), p50/p95, each
// beside a scan of the same posts held in memory (the yardstick measured in
// the same run) and the share of the limit it reaches; PostgreSQL's beside
// the embedded engine's on the same queries, against its limit of twice
// them. Recall is checked against the exact substring truth on every query.
//
//   index_engine_bench [channels] [posts per channel] [queries per kind] [postgresql://URI]
//
// Without a URI the PostgreSQL engine runs on a server of its own, started
// as the tests start theirs; with BENCH_ENGINES=sqlite it is left out.
#include "generated_posts.hpp"
#include "index/cjk_tokenizer.hpp"
#include "index/engine_fixture.hpp"
#include "index/folding.hpp"
#include "index/keyword.hpp"
#include "index/postgres_index.hpp"
#include "index/sqlite_db.hpp"
#include "index/sqlite_index.hpp"
#include "support/postgres_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libpq-fe.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

namespace {

using namespace chanrelay;
using Clock = std::chrono::steady_clock;

using testing::run_on;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// `n` characters of a CJK run, or a Latin word, from a random post.
std::string keyword_of(const std::vector<std::string>& texts, std::mt19937_64& random, int kind) {
    // Draws random posts until one yields a keyword of the asked kind. Code 0 asks for a Latin
    // word, code 9 for the first 24 bytes of the line, and any other code for that many
    // consecutive characters. Only a post's first line is looked at. If no post can yield the
    // kind, the loop never ends.
    for (;;) {
        const std::string& text = texts[random() % texts.size()];
        const std::string line = text.substr(0, text.find('\n'));
        if (kind == 0) { // a Latin word of the title
            std::vector<std::string> words;
            // Runs of bytes accepted by std::isalpha (in the default C locale, ASCII letters) are
            // kept when they are 3 or longer. Any other byte leaves end equal to at, so it is
            // stepped over one byte at a time.
            for (std::size_t at = 0; at < line.size();) {
                std::size_t end = at;
                while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end])))
                    ++end;
                if (end - at >= 3) words.push_back(line.substr(at, end - at));
                at = end + 1;
            }
            if (!words.empty()) return words[random() % words.size()];
            continue;
        }
        if (kind == 9) return line.substr(0, std::min<std::size_t>(line.size(), 24)); // the title's start
        // Holds the byte offset of each character start, found with U8_FWD_1, then the line's
        // length as a final end. Characters i to i+kind-1 therefore span starts[i] up to
        // starts[i+kind].
        std::vector<std::int32_t> starts;
        for (std::int32_t at = 0, length = static_cast<std::int32_t>(line.size()); at < length;) {
            starts.push_back(at);
            U8_FWD_1(line.data(), at, length);
        }
        starts.push_back(static_cast<std::int32_t>(line.size()));
        // The line needs at least kind + 1 characters. With kind 3, a 4-character line gives 5
        // starts, so first is drawn from {0, 1} and first + kind never passes the last offset.
        if (starts.size() < static_cast<std::size_t>(kind) + 2) continue;
        const std::size_t first = random() % (starts.size() - kind);
        std::string candidate = line.substr(starts[first], starts[first + kind] - starts[first]);
        // Every character in the window must begin with a byte of at least 0xE3. A window touching
        // any lower lead byte, ASCII included, is dropped and another post is drawn.
        bool cjk = true;
        for (std::size_t i = first; i < first + kind; ++i)
            cjk = cjk && (static_cast<unsigned char>(line[starts[i]]) >= 0xE3);
        if (cjk) return candidate;
    }
}

// code is what keyword_of is given. limit is the highest allowed ratio of the engine's p95 to the
// in-memory scan's p95.
struct Kind {
    const char* name;
    int code;
    double limit; // the share of the scan's p95 allowed
};
// Single characters may take up to 6 times the scan's p95. Every other kind is held to 0.2 times
// it.
const Kind kinds[] = {{"1 char", 1, 6.0},  {"2 chars", 2, 0.2}, {"3 chars", 3, 0.2},
                      {"5 chars", 5, 0.2}, {"Latin", 0, 0.2},   {"mixed title", 9, 0.2}};

// held[c][i] is the text of channel c's post with id per_channel − i. all holds the same texts,
// channel after channel, and is used only to draw keywords. text_bytes is the denominator of the
// on-disk ratio.
struct Corpus {
    int channels = 0;
    int per_channel = 0;
    std::vector<std::vector<std::string>> held; // channel c's posts, newest first
    std::vector<std::string> all;
    std::int64_t text_bytes = 0;
};

// One engine's figures: p50 and p95 per kind.
struct Figures {
    // Holds one (p50, p95) pair in milliseconds per entry of kinds, in that order, pushed as each
    // kind is reported.
    std::vector<std::pair<double, double>> by_kind;
};

std::pair<double, double> p50_p95(const std::vector<double>& values) {
    return {percentile(values, 0.5), percentile(values, 0.95)};
}

// Fills `index` with the corpus, a page of 100 posts at a time, as the sync does.
double build(boost::asio::io_context& loop, index::PostIndex& index, const Corpus& corpus) {
    const auto start = Clock::now();
    for (int c = 0; c < corpus.channels; ++c) {
        std::vector<telegram::MessageRecord> posts;
        // Ids run from per_channel down to 1, so each page holds the next 100 older posts. With
        // 1000 per channel, the pages are ids 1000–901, …, 100–1, and held[c][1000 − id] is the
        // matching text.
        for (int id = corpus.per_channel; id >= 1; --id) {
            telegram::MessageRecord post;
            post.id = id;
            // Channel c is chat −1000 − c. It is stored under the name "c{c}", the same name
            // search_all asks for.
            post.chat_id = -1000 - c;
            post.text = post.rendering = corpus.held[c][corpus.per_channel - id];
            post.date = fake_tdjson::generated_post_date(id);
            posts.push_back(std::move(post));
            if (posts.size() == 100 || id == 1) {
                index::SyncProgress progress;
                progress.chat_id = -1000 - c;
                // oldest_id is the page's last and smallest id. complete is set only on the page
                // that holds id 1.
                progress.oldest_id = posts.back().id;
                progress.complete = id == 1;
                run_on(loop, index.store(fmt::format("c{}", c), std::move(posts), progress));
                // posts was moved from; clearing it gives a known empty vector for the next page.
                posts.clear();
            }
        }
    }
    // The figure returned is seconds for storing every channel, the whole pass included.
    return ms(Clock::now() - start) / 1000;
}

// Every channel searched at once for `keyword`, newest 10 each.
std::vector<std::vector<std::int64_t>> search_all(boost::asio::io_context& loop, index::PostIndex& index,
                                                  const std::string& keyword, int channels) {
    std::vector<std::vector<std::int64_t>> found(channels);
    // Counts the channels still waiting for an answer. All coroutines run on this one loop thread,
    // so the plain decrement needs no lock.
    int running = channels;
    for (int c = 0; c < channels; ++c)
        boost::asio::co_spawn(
            loop,
            [&index, &found, &running, &loop, keyword, c]() -> boost::asio::awaitable<void> {
                auto answer = co_await index.records(fmt::format("c{}", c), keyword, 10);
                // A failed answer leaves the channel's list empty. That counts as a recall
                // difference wherever the truth for that channel is not empty.
                if (answer)
                    for (const auto& record : answer->records)
                        found[c].push_back(record.id);
                if (--running == 0) loop.stop(); // the engine's own timers stay
            },
            boost::asio::detached);
    // The build or the previous search left the loop stopped. Without restart, run() would return
    // at once.
    loop.restart();
    loop.run();
    return found;
}

// Returns the size of the database the URI names, measured after VACUUM ANALYZE. It returns 0 when
// the connection or the size query fails.
std::int64_t database_bytes(const std::string& uri) {
    PGconn* conn = PQconnectdb(uri.c_str());
    std::int64_t bytes = 0;
    if (PQstatus(conn) == CONNECTION_OK) {
        PQclear(PQexec(conn, "VACUUM ANALYZE"));
        PGresult* size = PQexec(conn, "SELECT pg_database_size(current_database())");
        if (PQresultStatus(size) == PGRES_TUPLES_OK) bytes = std::stoll(PQgetvalue(size, 0, 0));
        PQclear(size);
    }
    PQfinish(conn);
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    Corpus corpus;
    corpus.channels = argc > 1 ? std::atoi(argv[1]) : 100;
    corpus.per_channel = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int queries = argc > 3 ? std::atoi(argv[3]) : 20;
    const char* engines = std::getenv("BENCH_ENGINES");
    const bool with_postgres =
        !engines || std::string_view(engines).find("postgres") != std::string_view::npos;
    const auto directory = std::filesystem::temp_directory_path() / fmt::format("index-bench-{}", ::getpid());
    std::filesystem::create_directories(directory);
    boost::asio::io_context loop;

    // Each channel is generated with seed c + 1 and ids in descending order, so held[c] is newest
    // first, as build and the scans expect.
    corpus.held.resize(corpus.channels);
    for (int c = 0; c < corpus.channels; ++c)
        for (int id = corpus.per_channel; id >= 1; --id) {
            corpus.held[c].push_back(fake_tdjson::generated_post_text(static_cast<std::uint64_t>(c + 1), id));
            corpus.text_bytes += static_cast<std::int64_t>(corpus.held[c].back().size());
            corpus.all.push_back(corpus.held[c].back());
        }
    fmt::print("{} channels x {} posts, {:.1f} MiB of text\n", corpus.channels, corpus.per_channel,
               static_cast<double>(corpus.text_bytes) / (1 << 20));

    struct Engine {
        std::string name;
        std::shared_ptr<index::PostIndex> index;
        std::function<std::int64_t()> bytes;
        Figures figures;
    };
    std::vector<Engine> built;
    {
        auto sqlite = index::SqliteIndex::open(loop.get_executor(), directory / "posts.index");
        // The lambda holds its own copy of the shared_ptr, so status() stays callable for as long
        // as the Engine entry lives.
        built.push_back({"sqlite", sqlite, [sqlite] { return sqlite->status().bytes; }, {}});
    }
    std::string uri = argc > 4 ? argv[4] : "";
    if (with_postgres && uri.empty()) {
        // If no shared server is available, uri stays empty and PostgreSQL is skipped without an
        // error.
        auto* server = testing::PostgresServer::shared();
        if (server) uri = server->new_database();
    }
    if (with_postgres && !uri.empty())
        built.push_back({"postgres",
                         index::PostgresIndex::open(loop.get_executor(), uri, 4),
                         [uri] { return database_bytes(uri); },
                         {}});
    // Engines are built in order with SQLite first, so built[0] is SQLite, the reference for later
    // engines' p95.
    for (Engine& engine : built) {
        const double seconds = build(loop, *engine.index, corpus);
        const std::int64_t bytes = engine.bytes();
        // For example, 40 MiB on disk over 20 MiB of text prints 2.00x, which is 80% of the 2.5x
        // limit.
        fmt::print(
            "{}: built in {:.1f} s ({:.0f} posts/s); on disk {:.1f} MiB = {:.2f}x the text (limit 2.5x: "
            "{:.0f}%)\n",
            engine.name, seconds, corpus.channels * corpus.per_channel / seconds,
            static_cast<double>(bytes) / (1 << 20),
            static_cast<double>(bytes) / static_cast<double>(corpus.text_bytes),
            100.0 * static_cast<double>(bytes) / static_cast<double>(corpus.text_bytes) / 2.5);
    }

    // This runs after the sizes above are printed, so it changes only the search timings. It opens
    // the SQLite file a second time, on its own connection.
    if (std::getenv("OPTIMIZE")) {
        const auto start = Clock::now();
        index::Database db((directory / "posts.index").string(), SQLITE_OPEN_READWRITE);
        index::register_cjk_tokenizer(db.get());
        // FTS5's 'optimize' command merges the full-text index. The WAL is then checkpointed and
        // truncated so the main file holds the result.
        db.exec("INSERT INTO post_terms(post_terms) VALUES('optimize'); PRAGMA wal_checkpoint(TRUNCATE)");
        fmt::print("sqlite: optimized in {:.1f} s\n", ms(Clock::now() - start) / 1000);
    }
    // With the fixed seed and the same arguments, every run draws the same keywords in the same
    // order. Each engine answers a keyword before the next one is drawn.
    std::mt19937_64 random(42);
    for (const Kind& kind : kinds) {
        std::vector<double> scan_ms;
        std::vector<std::vector<double>> engine_ms(built.size());
        std::vector<int> differences(built.size());
        for (int q = 0; q < queries; ++q) {
            const std::string keyword = keyword_of(corpus.all, random, kind.code);
            // The yardstick: the posts in memory scanned newest first, as stored.
            const auto scan_start = Clock::now();
            // The raw bytes are scanned without folding and each channel stops at 10 hits. This
            // result is only timed, never compared.
            std::vector<std::vector<std::int64_t>> scanned(corpus.channels);
            for (int c = 0; c < corpus.channels; ++c)
                for (std::size_t i = 0; i < corpus.held[c].size() && scanned[c].size() < 10; ++i)
                    if (corpus.held[c][i].find(keyword) != std::string::npos)
                        scanned[c].push_back(corpus.per_channel - static_cast<std::int64_t>(i));
            scan_ms.push_back(ms(Clock::now() - scan_start));
            // The truth after folding, every part between blanks held, to check recall.
            const std::vector<std::string> parts = index::keyword_parts(keyword);
            std::vector<std::vector<std::int64_t>> truth(corpus.channels);
            for (int c = 0; c < corpus.channels; ++c)
                for (std::size_t i = 0; i < corpus.held[c].size() && truth[c].size() < 10; ++i)
                    if (index::holds_all(corpus.held[c][i], parts))
                        truth[c].push_back(corpus.per_channel - static_cast<std::int64_t>(i));
            for (std::size_t e = 0; e < built.size(); ++e) {
                const auto start = Clock::now();
                const auto found = search_all(loop, *built[e].index, keyword, corpus.channels);
                engine_ms[e].push_back(ms(Clock::now() - start));
                for (int c = 0; c < corpus.channels; ++c) {
                    if (truth[c] != found[c] && std::getenv("SHOW_DIFFERENCES"))
                        fmt::print("{}: '{}' in c{}: truth {} found {}\n", built[e].name, keyword, c,
                                   fmt::join(truth[c], ","), fmt::join(found[c], ","));
                    // The bool adds 0 or 1 per channel, so a single query can add up to `channels`
                    // to an engine's count.
                    differences[e] += truth[c] != found[c];
                }
            }
        }
        const auto scan = p50_p95(scan_ms);
        fmt::print("\n{:<12} scan {:>7.2f}/{:<8.2f}\n", kind.name, scan.first, scan.second);
        for (std::size_t e = 0; e < built.size(); ++e) {
            const auto figures = p50_p95(engine_ms[e]);
            built[e].figures.by_kind.push_back(figures);
            // For example, an engine p95 of 2 ms against a scan p95 of 20 ms gives 0.10x, which is
            // 50% of a 0.2 limit.
            const double ratio = figures.second / scan.second;
            fmt::print("  {:<10} {:>7.2f}/{:<8.2f} p95 {:.2f}x the scan (limit {:.2f}: {:.0f}%)",
                       built[e].name, figures.first, figures.second, ratio, kind.limit,
                       100 * ratio / kind.limit);
            if (e > 0) {
                // built[0]'s figures for this kind were pushed in this loop's e = 0 pass, so
                // back() is the current kind's pair.
                const double against = figures.second / built[0].figures.by_kind.back().second;
                fmt::print("; {:.2f}x {}'s p95 (limit 2: {:.0f}%)", against, built[0].name,
                           100 * against / 2);
            }
            fmt::print("; recall differences {}\n", differences[e]);
        }
    }
    // Clearing built drops the engines before their directory is removed. Setting KEEP_INDEX
    // leaves the directory in place.
    built.clear();
    if (!std::getenv("KEEP_INDEX"))
        std::filesystem::remove_all(directory);
    else
        fmt::print("kept in {}\n", directory.string());
}
