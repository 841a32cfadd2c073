/*
 * Tests of media::stream_video, which turns a byte range of a video message into a PieceStream
 * body that asks the client for one piece per pull. Puller plays the server's part, driving next()
 * on an io_context of its own. The checks show that nothing is requested before the first pull,
 * that the range's start, end and length are printed once, that pieces come in order, and that
 * dropping the body closes the client's stream.
 */
#include "media/video_route.hpp"

#include "captured_output.hpp"
#include "media_routes_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace chanrelay::testing {
namespace {

constexpr std::int64_t piece = 1024 * 1024;

// Pulls the body as the server does, one piece per call, on a loop of the
// test's own.
class Puller {
public:
    explicit Puller(std::shared_ptr<PieceStream> body) : body_(std::move(body)) {}

    // run returns once next() completes, and restart lets the same loop run again on the following
    // pull; an exception is rethrown, and an empty result means the stream has ended.
    std::optional<std::string> pull() {
        std::optional<std::string> got;
        boost::asio::co_spawn(loop_, body_->next(), [&](std::exception_ptr e, std::optional<Piece> value) {
            if (e) std::rethrow_exception(e);
            if (value) append_piece(got.emplace(), *value);
        });
        loop_.run();
        loop_.restart();
        return got;
    }
    void drop() { body_.reset(); }

private:
    boost::asio::io_context loop_;
    std::shared_ptr<PieceStream> body_;
};

TEST(StreamVideoTest, AsksTelegramForOnePiecePerPull) {
    CapturedOutput output;
    auto client = std::make_shared<MemoryClient>();
    const std::string content = file_bytes(4 * piece, 6);
    client->files[20] = content;
    // Here end-start is 3*piece+5 bytes, so the first console line reads 5 3145738 and the second
    // reads 3145733.
    const std::int64_t start = 5, end = 3 * piece + 10;

    Puller body(media::stream_video(client, video_message(20, 20, 4 * piece), start, end));
    EXPECT_TRUE(client->range_downloads.empty()) << "nothing may start before the first pull";
    EXPECT_EQ(output.console(), "");

    auto first = body.pull();
    EXPECT_EQ(output.console(), fmt::format("{} {}\n{}\n", start, end, end - start));
    EXPECT_EQ(client->range_downloads, (std::vector<RangeDownload>{{20, start, end - start, piece}}));
    EXPECT_EQ(client->pieces_requested, 1);
    EXPECT_TRUE(first == content.substr(start, piece));

    auto second = body.pull();
    EXPECT_EQ(client->pieces_requested, 2);
    EXPECT_TRUE(second == content.substr(start + piece, piece));
    EXPECT_EQ(client->open_streams, 1);

    // A client that goes away drops the body: the download is released and
    // nothing more is asked for.
    body.drop();
    EXPECT_EQ(client->open_streams, 0);
    EXPECT_EQ(client->pieces_requested, 2);
    EXPECT_EQ(output.console(), fmt::format("{} {}\n{}\n", start, end, end - start)) << "printed once";
}

TEST(StreamVideoTest, EndsWhenTheRangeIsDelivered) {
    CapturedOutput output;
    auto client = std::make_shared<MemoryClient>();
    const std::string content = file_bytes(piece + 1, 7);
    client->files[20] = content;

    Puller body(media::stream_video(client, video_message(20, 20, piece + 1), 0, piece + 1));
    std::string received;
    while (auto next = body.pull())
        received += *next;
    EXPECT_TRUE(received == content) << received.size() << " bytes";
    // The first pull yields a full piece and the second the last byte; the third returns nothing
    // without asking for another piece.
    EXPECT_EQ(client->pieces_requested, 2);
    EXPECT_EQ(output.console(), fmt::format("0 {}\n{}\n", piece + 1, piece + 1));
}

} // namespace
} // namespace chanrelay::testing
