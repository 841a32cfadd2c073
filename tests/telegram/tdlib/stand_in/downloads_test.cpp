#include "download_helpers.hpp"
#include "stand_in.hpp"

#include "telegram/tdlib/file_downloads.hpp"
#include "telegram/tdlib/record_mapping.hpp"
#include "telegram/tdlib/requests.hpp"
#include "telegram/tdlib/session_string.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using telegram::MessageRecord;

constexpr std::int64_t MiB = 1 << 20;
constexpr std::int64_t clip_size = 3 * MiB + 12345; // file 17 of post 100

class Downloads : public StandInTest {};

// A stream alone on its file gets its bytes as they land: a piece may be
// shorter than the pieces asked for, never longer.
TEST_F(Downloads, RangesComeWholeAcrossPieceAndPartBoundaries) {
    struct Case {
        std::int64_t offset, count, piece_size;
    };
    // Stand-in parts are 512 KiB; the pieces asked for do not line up with them.
    const std::vector<Case> cases = {
        {0, clip_size, MiB},   {1000, 2 * MiB + 5, MiB}, {512 * 1024 - 1, 3, MiB},
        {3 * MiB, 12345, MiB}, {100, 700000, 300000},    {clip_size - 1, 1, MiB},
        {5, 0, MiB},
    };
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord clip = co_await post(*client, 100);
        for (const Case& range : cases) {
            auto stream = client->download_range(clip, range.offset, range.count, range.piece_size);
            auto pieces = co_await pieces_of(*stream);
            std::string bytes;
            for (const std::string& piece : pieces) {
                EXPECT_GT(piece.size(), 0u);
                EXPECT_LE(static_cast<std::int64_t>(piece.size()), range.piece_size);
                bytes += piece;
            }
            EXPECT_TRUE(bytes == generated(17, range.offset, range.count))
                << "bytes " << range.offset << " + " << range.count << " in pieces of " << range.piece_size;
        }
    }());
}

TEST_F(Downloads, TheNextPieceIsAskedForOnlyWhenWantedAndTheFileGoesWithItsLastUser) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord clip = co_await post(*client, 100);
        std::int64_t requested = file_figure(17, "bytes_requested");
        std::int64_t deleted = file_figure(17, "delete_calls");
        auto stream = client->download_range(clip, 0, clip_size, MiB);
        EXPECT_EQ(file_figure(17, "bytes_requested"), requested) << "nothing before the first next()";
        std::int64_t written = file_figure(17, "bytes_written");
        auto first = co_await next_bytes(*stream);
        EXPECT_TRUE(first && !first->empty() && static_cast<std::int64_t>(first->size()) <= MiB);
        co_await sleep(50ms);
        // The piece the reader needs next, one MiB from its offset (these
        // parts are 512 KiB), and nothing further.
        EXPECT_EQ(file_figure(17, "bytes_written") - written, MiB) << "nothing fetched ahead";
        const std::int64_t asked = file_figure(17, "bytes_requested") - requested;
        EXPECT_EQ(client->files_in_use(), 1u);
        EXPECT_EQ(file_figure(17, "delete_calls"), deleted);

        stream.reset();
        co_await sleep(50ms);
        EXPECT_EQ(client->files_in_use(), 0u);
        EXPECT_EQ(file_figure(17, "delete_calls"), deleted + 1);
        EXPECT_EQ(file_figure(17, "deleted_while_downloading"), 0) << "the download was canceled first";
        EXPECT_EQ(file_figure(17, "active_downloads"), 0);
        EXPECT_EQ(file_figure(17, "bytes_requested") - requested, asked) << "nothing after the stream went";
    }());
}

TEST_F(Downloads, SeveralStreamsOfOneFileTakeTurnsAndAllComeWhole) {
    using namespace asio::experimental::awaitable_operators;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord clip = co_await post(*client, 100);
        std::int64_t deleted = file_figure(17, "delete_calls");
        std::int64_t canceled = file_figure(17, "canceled_by_another");
        auto [a, b, c] = co_await (whole(client->download_range(clip, 0, clip_size, MiB)) &&
                                   whole(client->download_range(clip, 2 * MiB + 3, MiB, 100000)) &&
                                   whole(client->download_range(clip, 77, 2 * MiB, 512 * 1024)));
        EXPECT_TRUE(a == generated(17, 0, clip_size));
        EXPECT_TRUE(b == generated(17, 2 * MiB + 3, MiB));
        EXPECT_TRUE(c == generated(17, 77, 2 * MiB));
        EXPECT_EQ(file_figure(17, "canceled_by_another"), canceled) << "our own downloads never collide";
        co_await sleep(50ms);
        EXPECT_EQ(file_figure(17, "delete_calls"), deleted + 1) << "deleted once, by the last stream";
        EXPECT_EQ(client->files_in_use(), 0u);
    }());
}

// When the file is whole TDLib moves it out of temp/ before the updateFile
// naming its new place arrives (here 400 ms later). A reader behind the
// download (with read-ahead the download runs ahead of a reader taking its
// time) finds the old path gone: it waits for that update rather than giving
// up, and rather than trying the old path again and again on the loop, which
// would keep the update from ever being taken.
TEST_F(Downloads, AReaderWaitsForTheFinishedCopysNewPlace) {
    using namespace asio::experimental::awaitable_operators;
    constexpr std::int64_t short_size = 3 * MiB / 2 + 4321; // file 27
    // Reads every piece, waiting `pause` after each, and keeps the stream
    // open for `kept` after its end.
    const auto read = [](std::unique_ptr<PieceStream> stream, std::chrono::milliseconds pause,
                         std::chrono::milliseconds kept) -> asio::awaitable<std::string> {
        std::string bytes;
        while (auto piece = co_await next_bytes(*stream)) {
            bytes += *piece;
            co_await sleep(pause);
        }
        co_await sleep(kept);
        co_return bytes;
    };
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client(5s, 8 * MiB);
        const std::optional<std::string> channel = "late_updates";
        auto video = co_await client->get_message(channel, 1);
        EXPECT_TRUE(video.has_value());
        if (!video) co_return;
        {
            SCOPED_TRACE("a reader alone on the file");
            const std::string bytes =
                co_await read(client->download_range(*video, 0, short_size, 20000), 5ms, 0ms);
            EXPECT_TRUE(bytes == generated(27, 0, short_size));
        }
        co_await sleep(50ms);
        {
            SCOPED_TRACE("a reader behind another that waits for the last bytes");
            auto [fast, slow] =
                co_await (read(client->download_range(*video, 0, short_size, 64 << 10), 0ms, 1s) &&
                          read(client->download_range(*video, 1000, short_size - 1000, 20000), 5ms, 0ms));
            EXPECT_TRUE(fast == generated(27, 0, short_size));
            EXPECT_TRUE(slow == generated(27, 1000, short_size - 1000));
        }
    }());
}

TEST_F(Downloads, ALongStreamAloneOnItsFileKeepsAbout64MiBOnDisk) {
    constexpr std::int64_t long_size = 80 * MiB + 1; // file 22 of post 104
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord video = co_await post(*client, 104);
        auto directories = tdlib_directories();
        EXPECT_EQ(directories.size(), 1u);
        std::int64_t deleted = file_figure(22, "delete_calls");
        auto stream = client->download_range(video, 0, long_size, MiB);
        std::int64_t offset = 0;
        std::int64_t most_on_disk = 0;
        bool same = true;
        while (auto piece = co_await next_bytes(*stream)) {
            same = same && *piece == generated(22, offset, static_cast<std::int64_t>(piece->size()));
            offset += static_cast<std::int64_t>(piece->size());
            for (const auto& directory : directories)
                most_on_disk = std::max(most_on_disk, disk_use(directory));
        }
        EXPECT_EQ(offset, long_size);
        EXPECT_TRUE(same);
        EXPECT_GT(most_on_disk, 32 * MiB) << "the pieces do go through the disk";
        EXPECT_LE(most_on_disk, telegram::tdlib::file_cache_limit + 2 * MiB);
        EXPECT_GE(file_figure(22, "delete_calls"), deleted + 1) << "cleaned up while streaming";
        EXPECT_EQ(file_figure(22, "deleted_while_downloading"), 0) << "each download was canceled first";
    }());
}

TEST_F(Downloads, AFileTDLibHasWholeIsStreamedFromItsCopyAndKeptWhileInUse) {
    constexpr std::int64_t kept_size = 65 * MiB + 1; // file 25 of post 107, local from the start
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord video = co_await post(*client, 107);
        std::int64_t written = file_figure(25, "bytes_written");
        std::int64_t download_calls = file_figure(25, "download_calls");
        std::int64_t prefix_calls = file_figure(25, "prefix_calls");
        std::int64_t deleted = file_figure(25, "delete_calls");
        auto stream = client->download_range(video, 3, kept_size - 3, MiB);
        std::int64_t offset = 3;
        bool same = true;
        while (auto piece = co_await next_bytes(*stream)) {
            same = same && *piece == generated(25, offset, static_cast<std::int64_t>(piece->size()));
            offset += static_cast<std::int64_t>(piece->size());
        }
        EXPECT_EQ(offset, kept_size);
        EXPECT_TRUE(same);
        EXPECT_EQ(file_figure(25, "bytes_written"), written) << "nothing fetched from Telegram again";
        EXPECT_EQ(file_figure(25, "download_calls"), download_calls + 1)
            << "once TDLib said it has the file whole, the pieces are read from its copy";
        EXPECT_EQ(file_figure(25, "prefix_calls"), prefix_calls) << "TDLib's answer confirmed the piece";
        EXPECT_EQ(file_figure(25, "delete_calls"), deleted) << "a whole file is not dropped mid-stream";
        stream.reset();
        co_await sleep(50ms);
        EXPECT_EQ(file_figure(25, "delete_calls"), deleted + 1) << "its last user lets it go";
    }());
}

TEST_F(Downloads, APieceStaysReadableAfterTDLibDeletedItsFile) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord clip = co_await post(*client, 100);
        std::int64_t deleted = file_figure(17, "delete_calls");
        auto stream = client->download_range(clip, MiB + 5, 2 * MiB, MiB);
        auto piece = co_await stream->next();
        // The stream goes before the piece is sent, as when the server is
        // still writing the last piece of an answer.
        stream.reset();
        co_await sleep(50ms);
        EXPECT_EQ(file_figure(17, "delete_calls"), deleted + 1);
        const std::string bytes = piece ? bytes_of(*piece) : "";
        EXPECT_TRUE(!bytes.empty() &&
                    bytes == generated(17, MiB + 5, static_cast<std::int64_t>(bytes.size())));
    }());
}

TEST_F(Downloads, MediaComesWholeIntoMemoryAndLeavesNothingOnDisk) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        struct Case {
            std::int64_t post_id;
            int file_id;
            std::int64_t size;
        };
        for (const Case& media : {Case{102, 21, 2 * MiB + 7}, Case{105, 23, 70000}}) {
            MessageRecord record = co_await post(*client, media.post_id);
            std::int64_t deleted = file_figure(media.file_id, "delete_calls");
            auto bytes = co_await client->download_media(record);
            EXPECT_TRUE(bytes && *bytes == generated(media.file_id, 0, media.size)) << media.post_id;
            co_await sleep(50ms);
            EXPECT_EQ(file_figure(media.file_id, "delete_calls"), deleted + 1);
        }
        for (const auto& directory : tdlib_directories())
            EXPECT_EQ(disk_use(directory), 0);
        for (std::int64_t nothing_to_fetch : {103, 100}) { // text alone; a video
            MessageRecord record = co_await post(*client, nothing_to_fetch);
            auto bytes = co_await client->download_media(record);
            EXPECT_FALSE(bytes) << nothing_to_fetch;
        }
    }());
}

TEST_F(Downloads, RecordsFromBeforeASessionExportAskToBeFetchedAgain) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        MessageRecord clip = co_await post(*client, 100);
        std::string session = co_await client->export_session();
        std::string stale;
        try {
            auto stream = client->download_range(clip, 0, 10, MiB);
        } catch (const std::exception& error) { stale = error.what(); }
        EXPECT_EQ(stale, "the message was fetched before the Telegram session was reopened; fetch it again");
        MessageRecord again = co_await post(*client, 100);
        std::string bytes = co_await whole(client->download_range(again, 0, 10, MiB));
        EXPECT_TRUE(bytes == generated(17, 0, 10));
    }());
}

// deleteFile does not stop a download TDLib is running: a download still
// running when its stream goes is canceled before its file goes.
TEST_F(Downloads, ADownloadLeftRunningIsCanceledBeforeItsFileIsDeleted) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client(1s);
        MessageRecord paced = co_await post(*client, 106); // file 24: 40 ms a 64 KiB part
        std::int64_t deleted_running = file_figure(24, "deleted_while_downloading");
        auto stream = client->download_range(paced, 0, 4 * MiB, 4 * MiB);
        auto first = co_await next_bytes(*stream);
        EXPECT_TRUE(first && *first == generated(24, 0, static_cast<std::int64_t>(first->size())));
        EXPECT_EQ(file_figure(24, "active_downloads"), 1) << "TDLib goes on downloading";
        stream.reset();
        co_await sleep(200ms);
        EXPECT_EQ(file_figure(24, "active_downloads"), 0);
        EXPECT_EQ(file_figure(24, "deleted_while_downloading"), deleted_running);
    }());
}

// TDLib answers a synchronous downloadFile with an error when another request
// moves the file's window, and an asynchronous one's window is moved; the
// stream's window is then asked for again.
TEST_F(Downloads, APieceIsAskedForAgainWhenAnotherDownloadMovesTheWindow) {
    using telegram::tdlib::FileDownloads;
    using telegram::tdlib::Instance;
    using telegram::tdlib::PrivateDirectory;
    namespace requests = telegram::tdlib::requests;
    std::string session;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        session = co_await client->export_session();
    }());
    run_on_loop([&]() -> asio::awaitable<void> {
        auto directory = PrivateDirectory::create();
        std::ofstream(directory->path() / "td.binlog", std::ios::binary)
            << telegram::tdlib::decode_session(session);
        auto executor = co_await asio::this_coro::executor;
        // TDLib's updateFile goes to the downloads, as the client routes it.
        std::shared_ptr<FileDownloads> downloads;
        auto instance = Instance::open(executor, directory, [&](const json::object& update) {
            const json::object* file = telegram::tdlib::object_field(update, "file");
            if (downloads && telegram::tdlib::type_of(update) == "updateFile" && file)
                downloads->on_file_update(*file);
        });
        json::object parameters = requests::set_tdlib_parameters(
            directory->path().string(), fake_credentials.api_id, fake_credentials.api_hash);
        json::object taken = co_await instance->call(std::move(parameters));
        json::object resolve = requests::search_public_chat("demo");
        json::object chat = co_await instance->call(std::move(resolve));
        json::object fetch = requests::get_message(telegram::tdlib::integer_field(chat, "id"),
                                                   telegram::tdlib::to_message_id(106));
        json::object message = co_await instance->call(std::move(fetch));
        MessageRecord paced = telegram::tdlib::to_record(message, 0);
        std::int32_t file_id = telegram::tdlib::to_file_reference(paced.video_file_id).file_id;
        EXPECT_EQ(file_id, 24);

        downloads = std::make_shared<FileDownloads>(instance, 5s);
        std::int64_t canceled = file_figure(24, "canceled_by_another");
        auto stream = downloads->range(file_id, MiB, MiB, MiB);
        // The stand-in fetches this file 64 KiB at a time, 40 ms a part.
        // Our own downloads of a file take turns, so the one that moves the
        // window is a request of its own; when its window moves back, TDLib
        // cancels it in turn.
        std::string mover_failure;
        auto mover = [&]() -> asio::awaitable<void> {
            co_await sleep(20ms);
            json::object elsewhere = requests::download_file(file_id, 6 * MiB, MiB);
            try {
                json::object moved = co_await instance->call(std::move(elsewhere));
            } catch (const std::exception& error) { mover_failure = error.what(); }
        };
        using namespace asio::experimental::awaitable_operators;
        auto piece = co_await (next_bytes(*stream) && mover());
        EXPECT_EQ(mover_failure, "Canceled by another downloadFile request");
        // The stream's asynchronous window waits on no answer that a move
        // could cancel; its window moved back ends the mover's request.
        EXPECT_EQ(file_figure(24, "canceled_by_another"), canceled + 1) << "the window did move, and back";
        EXPECT_TRUE(piece && *piece == generated(24, MiB, static_cast<std::int64_t>(piece->size())));
        stream.reset();
        instance->close();
        bool closed = co_await instance->wait_closed(5s);
        EXPECT_TRUE(closed);
    }());
}

} // namespace
} // namespace chanrelay::testing
