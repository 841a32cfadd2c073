// A stream's window against the stand-in's download queue (TDLib's budget,
// priorities, newest first, head-of-line blocking, a ramp per downloader):
// the first bytes after one part, one downloader per stream, a new stream
// ahead of playing and reading-ahead ones, windows a fair share of the budget.
#include "download_helpers.hpp"
#include "stand_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using telegram::MessageRecord;
using telegram::tdlib::integer_field;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t part = 64 << 10; // TDLib's, for these files
constexpr std::int64_t bound = 4 * MiB;

asio::awaitable<bool> eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) co_return true;
        co_await sleep(10ms);
    }
    co_return done();
}

// The client's download queue as the stand-in serves it: file ids and
// priorities, first served first.
std::vector<std::pair<std::int64_t, std::int64_t>> download_queue() {
    std::vector<std::pair<std::int64_t, std::int64_t>> queue;
    json::object stats = fake_stats();
    const json::value* clients = stats.if_contains("clients");
    if (!clients || !clients->is_array() || clients->as_array().empty()) return queue;
    const json::value* entries = clients->as_array().back().as_object().if_contains("download_queue");
    if (!entries || !entries->is_array()) return queue;
    for (const json::value& entry : entries->as_array())
        queue.emplace_back(integer_field(entry.as_object(), "file_id"),
                           integer_field(entry.as_object(), "priority"));
    return queue;
}

class StreamWindow : public StandInTest {};

TEST_F(StreamWindow, TheFirstBytesComeAfterOnePartAndOneDownloaderServesTheStream) {
    struct Case {
        std::int64_t read_ahead;
        std::int64_t post_id;
        int file_id;
        std::int64_t size;
    };
    for (const Case& c : {Case{0, 200, 31, 12595257}, Case{bound, 203, 34, 8 * MiB}}) {
        SCOPED_TRACE(::testing::Message() << "read-ahead " << c.read_ahead);
        run_on_loop([&]() -> asio::awaitable<void> {
            auto client = co_await signed_in_client(5s, c.read_ahead);
            MessageRecord video = co_await post(*client, c.post_id);
            const std::int64_t windows = file_figure(c.file_id, "windows_started");
            auto stream = client->download_range(video, 0, c.size, MiB);
            auto first = co_await next_bytes(*stream);
            // The first bytes out are those of the start-up window of two
            // parts (usually one, as the ramp sends the second 50 ms after the
            // first), not a whole piece.
            const std::int64_t got = first ? static_cast<std::int64_t>(first->size()) : 0;
            EXPECT_TRUE(got > 0 && got <= 2 * part && *first == generated(c.file_id, 0, got));
            std::int64_t offset = got;
            bool same = true;
            while (auto piece = co_await next_bytes(*stream)) {
                same =
                    same && *piece == generated(c.file_id, offset, static_cast<std::int64_t>(piece->size()));
                offset += static_cast<std::int64_t>(piece->size());
            }
            EXPECT_EQ(offset, c.size);
            EXPECT_TRUE(same);
            // Without read-ahead the file (under 64 MiB) needs one downloader,
            // not one per piece (another each time the reader was held up
            // longer than the rest of its window took to land, as on a loaded
            // machine); with it, one per window of the bound's half.
            const std::int64_t most =
                c.read_ahead == 0 ? 1 + c.size / MiB / 3 : c.size / ((bound - MiB) / 2) + 1;
            EXPECT_GE(file_figure(c.file_id, "windows_started") - windows, 1);
            EXPECT_LE(file_figure(c.file_id, "windows_started") - windows, most);
        }());
    }
}

TEST_F(StreamWindow, ANewStreamGoesAheadOfPlayingAndReadingAheadOnes) {
    for (std::int64_t read_ahead : {std::int64_t{0}, bound}) {
        SCOPED_TRACE(::testing::Message() << "read-ahead " << read_ahead);
        run_on_loop([&]() -> asio::awaitable<void> {
            auto client = co_await signed_in_client(5s, read_ahead);
            MessageRecord playing = co_await post(*client, 200);  // file 31
            MessageRecord starting = co_await post(*client, 201); // file 32
            auto old_stream = client->download_range(playing, 0, 12 * MiB, MiB);
            auto first = co_await next_bytes(*old_stream);
            EXPECT_TRUE(first && !first->empty());
            // The reader of file 31 has its bytes: its window runs on, playing
            // (or reading ahead) while the new stream waits for its first part.
            auto new_stream = client->download_range(starting, 0, 12 * MiB, MiB);
            std::optional<std::string> new_first;
            bool came = false;
            asio::co_spawn(co_await asio::this_coro::executor, next_bytes(*new_stream),
                           [&](std::exception_ptr, std::optional<std::string> bytes) {
                               new_first = std::move(bytes);
                               came = true;
                           });
            std::vector<std::pair<std::int64_t, std::int64_t>> queue;
            bool both = co_await eventually([&] {
                queue = download_queue();
                return queue.size() == 2 || came;
            });
            EXPECT_TRUE(both && queue.size() == 2);
            if (queue.size() == 2) {
                EXPECT_EQ(queue[0].first, 32) << "the starting stream is served first";
                EXPECT_EQ(queue[0].second, 32);
                EXPECT_EQ(queue[1].first, 31);
                EXPECT_EQ(queue[1].second, read_ahead == 0 ? 16 : 1) << "playing, or reading ahead";
            }
            bool done = co_await eventually([&] { return came; });
            EXPECT_TRUE(done && new_first &&
                        *new_first == generated(32, 0, static_cast<std::int64_t>(new_first->size())));
        }());
    }
}

TEST_F(StreamWindow, EachStreamsWindowIsAFairShareOfTheBudget) {
    struct Case {
        std::size_t streams;
        std::int64_t window; // what each paused stream has fetched
    };
    // With read-ahead the window is at most half the bound less TDLib's
    // margin (1.5 MiB here); the budget of 2 MiB is shared among the streams.
    for (const Case& c : {Case{1, 3 * MiB / 2}, Case{4, MiB / 2}}) {
        SCOPED_TRACE(::testing::Message() << c.streams << " streams");
        run_on_loop([&]() -> asio::awaitable<void> {
            auto client = co_await signed_in_client(5s, bound);
            const std::vector<std::pair<std::int64_t, int>> files = {
                {200, 31}, {201, 32}, {202, 33}, {203, 34}};
            std::vector<std::unique_ptr<PieceStream>> streams;
            std::vector<std::int64_t> written;
            for (std::size_t i = 0; i < c.streams; ++i) {
                written.push_back(file_figure(files[i].second, "bytes_written"));
                MessageRecord video = co_await post(*client, files[i].first);
                streams.push_back(client->download_range(video, 0, 8 * MiB, MiB));
            }
            for (std::size_t i = 0; i < c.streams; ++i) {
                auto first = co_await next_bytes(*streams[i]);
                EXPECT_TRUE(first && *first == generated(files[i].second, 0,
                                                         static_cast<std::int64_t>(first->size())));
            }
            // The readers pause: each window is fetched, then nothing more.
            bool stopped = co_await eventually([&] {
                for (std::size_t i = 0; i < c.streams; ++i)
                    if (file_figure(files[i].second, "active_downloads") != 0) return false;
                return true;
            });
            EXPECT_TRUE(stopped);
            for (std::size_t i = 0; i < c.streams; ++i)
                EXPECT_EQ(file_figure(files[i].second, "bytes_written") - written[i], c.window)
                    << "file " << files[i].second;
        }());
    }
}

} // namespace
} // namespace chanrelay::testing
