// The post index's engine on the stand-in's generated share-link posts:
// build time, bytes on disk per byte of text, and "newest 10 per channel"
// searches over every channel, p50/p95, each beside a scan of the same posts
// held in memory (the yardstick measured in the same run) and the share of
// the limit it reaches. Recall is checked against the exact substring truth
// on every query.
//
//   index_engine_bench [channels] [posts per channel] [queries per kind]
#include "generated_posts.hpp"
#include "index/cjk_tokenizer.hpp"
#include "index/folding.hpp"
#include "index/sqlite_db.hpp"
#include "index/sqlite_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

using namespace chanrelay;
using Clock = std::chrono::steady_clock;

template <typename T> T run_on(boost::asio::io_context& loop, boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.restart();
    loop.run();
    return result.get();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// `n` characters of a CJK run, or a Latin word, from a random post.
std::string keyword_of(const std::vector<std::string>& texts, std::mt19937_64& random, int kind) {
    for (;;) {
        const std::string& text = texts[random() % texts.size()];
        const std::string line = text.substr(0, text.find('\n'));
        if (kind == 0) { // a Latin word of the title
            std::vector<std::string> words;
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
        std::vector<std::int32_t> starts;
        for (std::int32_t at = 0, length = static_cast<std::int32_t>(line.size()); at < length;) {
            starts.push_back(at);
            U8_FWD_1(line.data(), at, length);
        }
        starts.push_back(static_cast<std::int32_t>(line.size()));
        if (starts.size() < static_cast<std::size_t>(kind) + 2) continue;
        const std::size_t first = random() % (starts.size() - kind);
        std::string candidate = line.substr(starts[first], starts[first + kind] - starts[first]);
        bool cjk = true;
        for (std::size_t i = first; i < first + kind; ++i)
            cjk = cjk && (static_cast<unsigned char>(line[starts[i]]) >= 0xE3);
        if (cjk) return candidate;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int channels = argc > 1 ? std::atoi(argv[1]) : 100;
    const int per_channel = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int queries = argc > 3 ? std::atoi(argv[3]) : 20;
    const auto directory = std::filesystem::temp_directory_path() / fmt::format("index-bench-{}", ::getpid());
    std::filesystem::create_directories(directory);
    boost::asio::io_context loop;
    auto index = index::SqliteIndex::open(loop.get_executor(), directory / "posts.index");

    // Channel c's posts, newest first, as the scan holds them.
    std::vector<std::vector<std::string>> held(channels);
    std::vector<std::string> all;
    std::int64_t text_bytes = 0;
    const auto build_start = Clock::now();
    for (int c = 0; c < channels; ++c) {
        std::vector<telegram::MessageRecord> posts;
        for (int id = per_channel; id >= 1; --id) {
            telegram::MessageRecord post;
            post.id = id;
            post.chat_id = -1000 - c;
            post.text = post.rendering =
                fake_tdjson::generated_post_text(static_cast<std::uint64_t>(c + 1), id);
            post.date = fake_tdjson::generated_post_date(id);
            text_bytes += static_cast<std::int64_t>(post.text.size());
            held[c].push_back(post.text);
            all.push_back(post.text);
            posts.push_back(std::move(post));
            if (posts.size() == 100 || id == 1) {
                index::SyncProgress progress;
                progress.chat_id = -1000 - c;
                progress.oldest_id = posts.back().id;
                progress.complete = id == 1;
                run_on(loop, index->store(fmt::format("c{}", c), std::move(posts), progress));
                posts.clear();
            }
        }
    }
    const double build_s = ms(Clock::now() - build_start) / 1000;
    std::int64_t bytes = index->status().bytes;
    fmt::print("{} channels x {} posts, {:.1f} MiB of text: built in {:.1f} s ({:.0f} posts/s)\n", channels,
               per_channel, static_cast<double>(text_bytes) / (1 << 20), build_s,
               channels * per_channel / build_s);
    fmt::print("on disk {:.1f} MiB = {:.2f}x the text (limit 2.5x: {:.0f}%)\n",
               static_cast<double>(bytes) / (1 << 20),
               static_cast<double>(bytes) / static_cast<double>(text_bytes),
               100.0 * static_cast<double>(bytes) / static_cast<double>(text_bytes) / 2.5);

    if (std::getenv("OPTIMIZE")) {
        const auto start = Clock::now();
        index::Database db((directory / "posts.index").string(), SQLITE_OPEN_READWRITE);
        index::register_cjk_tokenizer(db.get());
        db.exec("INSERT INTO post_terms(post_terms) VALUES('optimize'); PRAGMA wal_checkpoint(TRUNCATE)");
        fmt::print("optimized in {:.1f} s\n", ms(Clock::now() - start) / 1000);
    }
    std::mt19937_64 random(42);
    struct Kind {
        const char* name;
        int code;
        double limit; // the share of the scan's p95 allowed
    };
    const Kind kinds[] = {{"1 char", 1, 6.0},  {"2 chars", 2, 0.2}, {"3 chars", 3, 0.2},
                          {"5 chars", 5, 0.2}, {"Latin", 0, 0.2},   {"mixed title", 9, 0.2}};
    fmt::print("{:<12} {:>16} {:>16} {:>10} {:>8} {:>8}\n", "kind", "index p50/p95", "scan p50/p95",
               "p95 ratio", "limit", "share");
    for (const Kind& kind : kinds) {
        std::vector<double> index_ms, scan_ms;
        int differences = 0;
        for (int q = 0; q < queries; ++q) {
            const std::string keyword = keyword_of(all, random, kind.code);
            // The yardstick: the posts in memory scanned newest first, as stored.
            const auto scan_start = Clock::now();
            std::vector<std::vector<std::int64_t>> scanned(channels);
            for (int c = 0; c < channels; ++c)
                for (std::size_t i = 0; i < held[c].size() && scanned[c].size() < 10; ++i)
                    if (held[c][i].find(keyword) != std::string::npos) scanned[c].push_back(per_channel - i);
            scan_ms.push_back(ms(Clock::now() - scan_start));
            // The truth after folding, to check recall.
            const std::string folded = index::fold(keyword);
            // Every channel at once, as /api/search asks them.
            const auto index_start = Clock::now();
            std::vector<std::vector<std::int64_t>> found(channels);
            for (int c = 0; c < channels; ++c)
                boost::asio::co_spawn(
                    loop,
                    [&, c]() -> boost::asio::awaitable<void> {
                        auto answer = co_await index->records(fmt::format("c{}", c), keyword, 10);
                        for (const auto& record : answer->records)
                            found[c].push_back(record.id);
                    },
                    boost::asio::detached);
            loop.restart();
            loop.run();
            index_ms.push_back(ms(Clock::now() - index_start));
            // Every part between blanks held, as the index matches.
            std::vector<std::string> parts;
            for (std::size_t at = 0; at < folded.size();) {
                const std::size_t end = std::min(folded.find(' ', at), folded.size());
                if (end > at) parts.push_back(folded.substr(at, end - at));
                at = end + 1;
            }
            for (int c = 0; c < channels; ++c) {
                std::vector<std::int64_t> truth;
                for (std::size_t i = 0; i < held[c].size() && truth.size() < 10; ++i) {
                    const std::string text = index::searchable_text(held[c][i]);
                    if (std::all_of(parts.begin(), parts.end(),
                                    [&](const auto& part) { return text.find(part) != std::string::npos; }))
                        truth.push_back(per_channel - static_cast<std::int64_t>(i));
                }
                if (truth != found[c] && std::getenv("SHOW_DIFFERENCES"))
                    fmt::print("'{}' in c{}: truth {} found {}\n", keyword, c, fmt::join(truth, ","),
                               fmt::join(found[c], ","));
                differences += truth != found[c];
            }
        }
        const double ratio = percentile(index_ms, 0.95) / percentile(scan_ms, 0.95);
        fmt::print("{:<12} {:>7.2f}/{:<8.2f} {:>7.2f}/{:<8.2f} {:>10.2f} {:>8.2f} {:>7.0f}%  recall "
                   "differences {}\n",
                   kind.name, percentile(index_ms, 0.5), percentile(index_ms, 0.95), percentile(scan_ms, 0.5),
                   percentile(scan_ms, 0.95), ratio, kind.limit, 100 * ratio / kind.limit, differences);
    }
    index.reset();
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        fmt::print("{}: {:.1f} MiB\n", entry.path().filename().string(),
                   static_cast<double>(entry.file_size()) / (1 << 20));
    if (!std::getenv("KEEP_INDEX"))
        std::filesystem::remove_all(directory);
    else
        fmt::print("kept in {}\n", directory.string());
}
