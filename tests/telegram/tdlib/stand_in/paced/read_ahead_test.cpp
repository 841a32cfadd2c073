// Downloads at Telegram's pace (the stand-in's latency model: 64 KiB parts,
// a round trip per part, a ramp for every new download window): read-ahead,
// and several readers of one file.
#include "download_helpers.hpp"
#include "stand_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using telegram::MessageRecord;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t bound = 4 * MiB;
constexpr std::int64_t part = 64 << 10; // TDLib's, for files up to 250 MiB

// Waits, a little at a time, until `done` holds; false after 30 s.
asio::awaitable<bool> eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) co_return true;
        co_await sleep(10ms);
    }
    co_return done();
}

std::int64_t pieces(std::int64_t count, std::int64_t piece_size) {
    return (count + piece_size - 1) / piece_size;
}

class ReadAhead : public StandInTest {};

TEST_F(ReadAhead, TheBytesAreTheSameAndOneDownloaderFetchesAWholeWindow) {
    struct Case {
        std::int64_t post_id;
        int file_id;
        std::int64_t read_ahead, offset, count, piece_size;
    };
    constexpr std::int64_t size = 12 * MiB + 12345; // files 31 and 32
    // File 31 is read without read-ahead, file 32 with it, so that each keeps
    // its own figures.
    const std::vector<Case> cases = {
        {200, 31, 0, 0, size, MiB},
        {200, 31, 0, 1000, 5 * MiB + 5, MiB},
        {201, 32, bound, 0, size, MiB},
        {201, 32, bound, 1000, 5 * MiB + 5, MiB},
        {201, 32, bound, 3 * MiB - 1, 2 * MiB, 300000},
    };
    run_on_loop([&]() -> asio::awaitable<void> {
        auto plain = co_await signed_in_client();
        auto ahead = co_await signed_in_client(5s, bound);
        for (const Case& range : cases) {
            SCOPED_TRACE(::testing::Message()
                         << "read-ahead " << range.read_ahead << ", bytes " << range.offset << " + "
                         << range.count << " in pieces of " << range.piece_size);
            TdlibClient& client = range.read_ahead > 0 ? *ahead : *plain;
            MessageRecord video = co_await post(client, range.post_id);
            auto figure = [&](const char* name) { return file_figure(range.file_id, name); };
            const std::int64_t calls = figure("download_calls"), windows = figure("windows_started"),
                               written = figure("bytes_written"), prefixes = figure("prefix_calls"),
                               cancels = figure("cancel_calls"), deletes = figure("delete_calls");
            std::string bytes =
                co_await whole(client.download_range(video, range.offset, range.count, range.piece_size));
            EXPECT_TRUE(bytes == generated(range.file_id, range.offset, range.count));
            if (range.read_ahead == 0) {
                // One downloader for the whole stream, not one per piece (another
                // each time the reader was held up longer than the rest of its
                // window took to land, as on a loaded machine), asked for no
                // more than the piece its reader needs next.
                EXPECT_GE(figure("windows_started") - windows, 1);
                EXPECT_LE(figure("windows_started") - windows, 1 + pieces(range.count, MiB) / 3);
                EXPECT_LE(figure("bytes_written") - written, range.count + 2 * part);
            } else {
                // A downloader for each window, each at least half the bound
                // less the margin TDLib's parts may take.
                EXPECT_LE(figure("windows_started") - windows, pieces(range.count, (bound - MiB) / 2));
                EXPECT_LE(figure("peak_bytes_on_disk"), bound);
            }
            EXPECT_GT(figure("download_calls") - calls, 0);
            EXPECT_GE(figure("prefix_calls") - prefixes, 1) << "each piece confirmed with TDLib";
            co_await sleep(50ms);
            EXPECT_EQ(figure("active_downloads"), 0);
            // Before each new window and when the stream goes.
            EXPECT_EQ(figure("cancel_calls") - cancels, figure("delete_calls") - deletes);
            EXPECT_GE(figure("delete_calls") - deletes, 1);
            EXPECT_EQ(figure("deleted_while_downloading"), 0);
        }
        EXPECT_EQ(plain->files_in_use() + ahead->files_in_use(), 0u);
    }());
}

TEST_F(ReadAhead, APausedReaderKeepsNoMoreThanTheBoundOnDisk) {
    constexpr std::int64_t size = 10 * MiB; // file 33 of post 202
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client(5s, bound);
        MessageRecord video = co_await post(*client, 202);
        auto stream = client->download_range(video, 0, size, MiB);
        auto first = co_await next_bytes(*stream);
        EXPECT_TRUE(first && !first->empty() &&
                    *first == generated(33, 0, static_cast<std::int64_t>(first->size())));
        if (!first) co_return;
        // The reader pauses: TDLib fetches the rest of the window, then stops.
        bool stopped = co_await eventually([] { return file_figure(33, "active_downloads") == 0; });
        EXPECT_TRUE(stopped);
        const std::int64_t ahead = file_figure(33, "bytes_written");
        EXPECT_GT(ahead, static_cast<std::int64_t>(first->size())) << "the window, fetched ahead";
        EXPECT_LE(ahead, bound);
        co_await sleep(200ms);
        EXPECT_EQ(file_figure(33, "bytes_written"), ahead) << "and nothing past it";

        auto directories = tdlib_directories();
        std::int64_t offset = static_cast<std::int64_t>(first->size());
        std::int64_t most_on_disk = 0;
        bool same = true;
        while (auto piece = co_await next_bytes(*stream)) {
            same = same && *piece == generated(33, offset, static_cast<std::int64_t>(piece->size()));
            offset += static_cast<std::int64_t>(piece->size());
            for (const auto& directory : directories)
                most_on_disk = std::max(most_on_disk, disk_use(directory));
        }
        EXPECT_EQ(offset, size);
        EXPECT_TRUE(same);
        EXPECT_LE(most_on_disk, bound);
        EXPECT_LE(file_figure(33, "peak_bytes_on_disk"), bound);
        EXPECT_EQ(file_figure(33, "bytes_written"), size) << "each byte fetched once";
        EXPECT_EQ(file_figure(33, "deleted_while_downloading"), 0)
            << "each window was over or canceled first";
    }());
}

TEST_F(ReadAhead, TheWindowStopsWhenItsReaderGoes) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client(5s, bound);
        MessageRecord video = co_await post(*client, 203); // file 34, 8 MiB
        auto directories = tdlib_directories();
        for (bool another_user : {false, true}) {
            SCOPED_TRACE(another_user ? "another stream of the file stays" : "alone on the file");
            const std::int64_t cancels = file_figure(34, "cancel_calls"),
                               deletes = file_figure(34, "delete_calls");
            auto stream = client->download_range(video, 2 * MiB, 6 * MiB, MiB);
            auto piece = co_await next_bytes(*stream);
            EXPECT_TRUE(piece && *piece == generated(34, 2 * MiB, static_cast<std::int64_t>(piece->size())));
            // Read-ahead is for a stream alone on its file: this one came later.
            auto other = another_user ? client->download_range(video, 0, MiB, MiB) : nullptr;
            stream.reset();
            EXPECT_EQ(file_figure(34, "cancel_calls"), cancels + 1) << "the window is canceled at once";
            bool stopped = co_await eventually([] { return file_figure(34, "active_downloads") == 0; });
            EXPECT_TRUE(stopped);
            if (other) {
                EXPECT_EQ(file_figure(34, "delete_calls"), deletes) << "the file stays for its other user";
                std::string rest = co_await whole(std::move(other));
                EXPECT_TRUE(rest == generated(34, 0, MiB));
            }
            co_await sleep(50ms);
            // The other stream, alone now, clears the file for a window of its
            // own; then, as the last user, deletes it.
            EXPECT_EQ(file_figure(34, "delete_calls"), deletes + (another_user ? 2 : 1));
            EXPECT_EQ(file_figure(34, "deleted_while_downloading"), 0);
            EXPECT_EQ(client->files_in_use(), 0u);
            for (const auto& directory : directories)
                EXPECT_EQ(disk_use(directory), 0);
        }
    }());
}

class SeveralReaders : public StandInTest {};

// Pieces TDLib has on disk are read from its copy while another reader's
// piece is being fetched; only pieces still to fetch wait for their turn.
TEST_F(SeveralReaders, BytesOnDiskAreServedWhileAnotherReadersPieceIsFetched) {
    constexpr std::int64_t size = 6 * MiB + 777; // file 35 of post 204
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord video = co_await post(*client, 204);
        auto first = client->download_range(video, 0, size, MiB);
        for (std::int64_t offset = 0; offset < 2 * MiB;) {
            auto piece = co_await next_bytes(*first);
            const auto got = piece ? static_cast<std::int64_t>(piece->size()) : 0;
            EXPECT_TRUE(got > 0 && *piece == generated(35, offset, got));
            if (got == 0) break;
            offset += got;
        }
        const std::int64_t calls = file_figure(35, "download_calls");
        auto fetching = client->download_range(video, 4 * MiB, MiB, MiB);
        std::optional<std::string> fetched;
        bool fetch_done = false;
        asio::co_spawn(co_await asio::this_coro::executor, next_bytes(*fetching),
                       [&](std::exception_ptr, std::optional<std::string> bytes) {
                           fetched = std::move(bytes);
                           fetch_done = true;
                       });
        bool asked = co_await eventually([&] { return file_figure(35, "download_calls") == calls + 1; });
        EXPECT_TRUE(asked);

        const std::int64_t prefixes = file_figure(35, "prefix_calls");
        const std::int64_t written = file_figure(35, "bytes_written");
        auto rereading = client->download_range(video, 1000, 2 * MiB - 1000, MiB);
        std::string again = co_await whole(std::move(rereading));
        EXPECT_TRUE(again == generated(35, 1000, 2 * MiB - 1000));
        EXPECT_FALSE(fetch_done) << "served before the other reader's piece came";
        // On a loaded machine the other reader's first part may land
        // meanwhile: its window then grows and its piece is confirmed.
        const std::int64_t its_own = file_figure(35, "bytes_written") > written ? 1 : 0;
        const std::int64_t asked_since = file_figure(35, "download_calls") - calls;
        const std::int64_t confirmed = file_figure(35, "prefix_calls") - prefixes;
        EXPECT_TRUE(asked_since >= 1 && asked_since <= 1 + its_own) << "nothing asked of Telegram for it";
        EXPECT_TRUE(confirmed >= 2 && confirmed <= 2 + its_own) << "each piece confirmed with TDLib";

        bool came = co_await eventually([&] { return fetch_done; });
        // Its bytes come as they land, as for a stream alone on its file.
        EXPECT_TRUE(came && fetched && !fetched->empty() && fetched->size() <= MiB &&
                    *fetched == generated(35, 4 * MiB, static_cast<std::int64_t>(fetched->size())));
    }());
}

// Two streams of one file read at once, piece by piece; each piece's arrival
// is logged by reader, and the bytes checked against the file.
struct TwoReaders {
    std::vector<int> arrivals; // the reader (0 or 1) of each piece, in order
    bool same[2] = {true, true};
    std::int64_t got[2] = {0, 0};
};

asio::awaitable<void> read_one(std::unique_ptr<PieceStream> stream, TwoReaders& result, int reader,
                               int file_id, std::int64_t offset) {
    while (auto piece = co_await next_bytes(*stream)) {
        const auto size = static_cast<std::int64_t>(piece->size());
        result.same[reader] =
            result.same[reader] && *piece == generated(file_id, offset + result.got[reader], size);
        result.got[reader] += size;
        result.arrivals.push_back(reader);
    }
}

asio::awaitable<TwoReaders> read_two(TdlibClient& client, const MessageRecord& video, int file_id,
                                     const std::int64_t (&offsets)[2], std::int64_t count) {
    TwoReaders result;
    int running = 2;
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            executor,
            read_one(client.download_range(video, offsets[i], count, MiB), result, i, file_id, offsets[i]),
            [&](std::exception_ptr) { --running; });
    bool done = co_await eventually([&] { return running == 0; });
    EXPECT_TRUE(done) << "both readers finish";
    co_return result;
}

// Readers a few hundred KiB apart read what one downloader fetches: TDLib is
// asked for one window, not one per reader or per piece, and both get the
// file's bytes.
TEST_F(SeveralReaders, NearReadersShareOneDownloader) {
    constexpr std::int64_t size = 6 * MiB + 777; // file 35 of post 204
    for (std::int64_t read_ahead : {std::int64_t{0}, 8 * MiB}) {
        SCOPED_TRACE(::testing::Message() << "read-ahead " << read_ahead);
        run_on_loop([&]() -> asio::awaitable<void> {
            auto client = co_await signed_in_client(5s, read_ahead);
            MessageRecord video = co_await post(*client, 204);
            const std::int64_t windows = file_figure(35, "windows_started");
            const std::int64_t written = file_figure(35, "bytes_written");
            const std::int64_t offsets[2] = {0, 300 << 10};
            TwoReaders read = co_await read_two(*client, video, 35, offsets, 4 * MiB);
            EXPECT_EQ(read.got[0], 4 * MiB);
            EXPECT_EQ(read.got[1], 4 * MiB);
            EXPECT_TRUE(read.same[0] && read.same[1]);
            // One downloader, whose window the leading reader moves on (another
            // each time the readers were held up until the window was on
            // disk, as on a loaded machine), not one per piece of each
            // reader; Telegram sends each byte once, not once per reader.
            EXPECT_GE(file_figure(35, "windows_started") - windows, 1);
            EXPECT_LT(file_figure(35, "windows_started") - windows, 2 * pieces(4 * MiB, MiB));
            EXPECT_LT(file_figure(35, "bytes_written") - written, 4 * MiB + (300 << 10) + 2 * MiB);
            co_await sleep(50ms);
            EXPECT_EQ(client->files_in_use(), 0u);
        }());
    }
}

// Readers far apart cannot both have TDLib's one downloader of the file: the
// window goes to the reader that waits, in turns, so neither starves.
TEST_F(SeveralReaders, FarReadersTakeTurnsAndBothProgress) {
    for (std::int64_t read_ahead : {std::int64_t{0}, 8 * MiB}) {
        SCOPED_TRACE(::testing::Message() << "read-ahead " << read_ahead);
        run_on_loop([&]() -> asio::awaitable<void> {
            auto client = co_await signed_in_client(5s, read_ahead);
            MessageRecord video = co_await post(*client, 200); // file 31, 12 MiB
            const std::int64_t offsets[2] = {0, 8 * MiB};
            TwoReaders read = co_await read_two(*client, video, 31, offsets, 3 * MiB);
            EXPECT_EQ(read.got[0], 3 * MiB);
            EXPECT_EQ(read.got[1], 3 * MiB);
            EXPECT_TRUE(read.same[0] && read.same[1]);
            // Each reader had bytes before the other was done: both moved on
            // together rather than one after the other.
            const auto& order = read.arrivals;
            const int last = order.empty() ? 0 : order.back();
            const auto others_first = std::find(order.begin(), order.end(), 1 - last);
            const auto lasts_first = std::find(order.begin(), order.end(), last);
            const auto others_last = std::find(order.rbegin(), order.rend(), 1 - last).base();
            EXPECT_TRUE(others_first != order.end() && lasts_first < others_last)
                << "the reader done last had bytes before the other was done";
            EXPECT_GE(std::count(order.begin(), order.end(), 0), 3);
            EXPECT_GE(std::count(order.begin(), order.end(), 1), 3);
        }());
    }
}

} // namespace
} // namespace chanrelay::testing
