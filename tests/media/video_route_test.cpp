/*
 * Drives the /video route over real HTTP against the fixture's in-memory client and checks what
 * each answer carries: status, the body-describing headers and their order, body bytes, log lines,
 * console printout, and what the client recorded. VideoRouteTest seeds channel demo with a
 * 900-byte video (message 7, file 17), a non-video media post (8), a text post (9) and a zero-byte
 * video (11, file 21), and add_video appends more. Each test calls sign_in before its requests,
 * except the one that checks the signed-out failure. Client state is read through on_loop, and
 * wait_for polls it when the server's reaction lags the request.
 */
#include "media_routes_fixture.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

namespace chanrelay::testing {

// Lets gtest print a RangeDownload by its four fields when a comparison of download lists fails.
void PrintTo(const RangeDownload& d, std::ostream* os) {
    *os << "{file " << d.file_id << ", offset " << d.offset << ", count " << d.count << ", piece "
        << d.piece_size << "}";
}

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// One mebibyte, which every recorded download carries as its piece size, so a file of 3 * piece +
// 1000 bytes is requested in 4 pieces.
constexpr std::int64_t piece = 1024 * 1024;
// Tests append the message id, so demo + "7" asks for the 900-byte video.
const std::string demo = "/video?channelUsername=demo&id=";
// The first log line of any request that reaches the fetch of message 7.
const std::string fetching_7 = "INFO - Fetching message 7 from channel demo.";

// The headers that describe the body, in the order they arrived.
Headers body_headers(const HttpResult& result) {
    // Names match without regard to case but keep the spelling the server sent; a header sent
    // twice is kept twice, so a duplicate makes a comparison fail.
    Headers selected;
    for (const auto& [name, value] : result.headers)
        for (std::string_view wanted :
             {"Content-Range", "Accept-Ranges", "Content-Length", "Content-Type", "Content-Disposition"})
            if (boost::beast::iequals(name, wanted)) selected.emplace_back(name, value);
    return selected;
}

class VideoRouteTest : public MediaRoutesTest {
protected:
    // Message 7 points at file 17 with a declared size of 900; message 11 declares size 0 and file
    // 21 is empty, which the empty-file test relies on.
    VideoRouteTest() {
        client->files[17] = video;
        client->files[21] = "";
        client->channels["demo"] = MemoryChannel{-1001,
                                                 {video_message(7, 17, 900), media_message(8, 18, 10),
                                                  text_message(9, "only text"), video_message(11, 21, 0)}};
    }

    // The declared size is taken from content, so it always matches the bytes stored under
    // file_id.
    void add_video(std::int64_t id, std::int64_t file_id, std::string content) {
        client->channels["demo"].messages.push_back(
            video_message(id, file_id, static_cast<std::int64_t>(content.size())));
        client->files[file_id] = std::move(content);
    }

    // Each accessor copies a client counter or list inside on_loop and returns the copy.
    std::vector<RangeDownload> range_downloads() {
        return on_loop([this] { return client->range_downloads; });
    }
    int open_streams() {
        return on_loop([this] { return client->open_streams; });
    }
    int pieces_requested() {
        return on_loop([this] { return client->pieces_requested; });
    }
    // Waits (bounded) until `done` holds; the caller checks the outcome.
    template <typename F> void wait_for(F done) {
        // Checks done every 20 ms and gives up after 15 s without failing.
        for (auto deadline = std::chrono::steady_clock::now() + 15s;
             !done() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
    }

    // 900 bytes that every range expectation slices with substr.
    const std::string video = file_bytes(900, 1);
};

// starts_with lets a charset parameter follow text/plain; a 500 with any other type does not
// count.
bool is_generic_failure(const HttpResult& result) {
    return result.status == 500 && result.header("Content-Type").starts_with("text/plain");
}

// --- the Range header over a 900-byte video ---

struct RangeCase {
    const char* name;
    std::optional<std::string> range; // nothing: no Range header
    // The expected status, which also picks the switch branch for headers and logs.
    int status;
    std::int64_t start = 0; // the body, or for 416 the range as parsed
    std::int64_t end = 0;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class VideoRangeTest : public VideoRouteTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(VideoRangeTest, AnswersTheRange) {
    const RangeCase& c = GetParam();
    sign_in();
    Headers request_headers;
    if (c.range) request_headers.emplace_back("Range", *c.range);
    // The Range header is sent only when the case has one, so empty_range sends an empty header,
    // unlike no_range.
    const HttpResult result = http_get(server.port(), demo + "7", request_headers);

    // ASSERT stops here so a wrong status does not cascade into header and log failures meant for
    // another branch.
    ASSERT_EQ(result.status, c.status);
    std::vector<std::string> logs{fetching_7};
    const Headers file_headers{{"Content-Type", "video/mp4"},
                               {"Content-Disposition", R"(inline; filename="clip.mp4")"}};
    // end is exclusive: middle asks bytes=100-199, holds start 100 and end 200, and expects count
    // 100 and Content-Range bytes 100-199/900.
    const std::int64_t count = c.end - c.start;
    // The log shows the header as sent and the adjusted bounds; end_past_file logs start 500, end
    // 900 for bytes=500-950.
    const std::string range_log = fmt::format("INFO - Range requested: {}, adjusting to start: {}, end: {}.",
                                              c.range.value_or(""), c.start, c.end);
    switch (c.status) {
    case 200: {
        // A full answer has Content-Length alone, with no Content-Range or Accept-Ranges; the
        // whole list is compared, so an extra header fails.
        Headers expected{{"Content-Length", "900"}};
        expected.insert(expected.end(), file_headers.begin(), file_headers.end());
        EXPECT_EQ(body_headers(result), expected);
        logs.push_back("INFO - Streaming full video, size: 900 bytes.");
        break;
    }
    case 206: {
        // Expected order: Content-Range, Accept-Ranges, Content-Length, then the type and
        // disposition shared with the full answer.
        Headers expected{{"Content-Range", fmt::format("bytes {}-{}/900", c.start, c.end - 1)},
                         {"Accept-Ranges", "bytes"},
                         {"Content-Length", std::to_string(count)}};
        expected.insert(expected.end(), file_headers.begin(), file_headers.end());
        EXPECT_EQ(body_headers(result), expected);
        logs.push_back(range_log);
        break;
    }
    // An unsatisfiable range names only the total size and has an empty body; its log still shows
    // the bounds as parsed, such as start 200, end 101 for bytes=200-100.
    case 416:
        EXPECT_EQ(result.header("Content-Range"), "bytes */900");
        EXPECT_FALSE(result.has_header("Accept-Ranges"));
        EXPECT_EQ(result.body, "");
        logs.push_back(range_log);
        break;
    // The 500 cases: the fetch is logged but no range line is, and nothing is downloaded.
    default: EXPECT_TRUE(is_generic_failure(result)) << result.header("Content-Type");
    }
    EXPECT_EQ(output.log_lines(), logs);

    if (c.status == 200 || c.status == 206) {
        EXPECT_EQ(result.body, video.substr(c.start, count));
        // The console holds start and end on one line, then the count; middle gives "100
        // 200\n100\n".
        EXPECT_EQ(output.console(), fmt::format("{} {}\n{}\n", c.start, c.end, count));
        // Exactly one download of file 17 from start for count bytes, full answers included.
        EXPECT_EQ(range_downloads(), (std::vector<RangeDownload>{{17, c.start, count, piece}}));
    } else {
        EXPECT_EQ(output.console(), "");
        EXPECT_EQ(range_downloads(), std::vector<RangeDownload>{});
    }
}

// Range syntax as the route takes it: an empty header acts as none, the unit may be missing but
// not capitalised, blanks and a plus sign are skipped, a third field is dropped, and an end past
// the file is clamped to 900. Suffix and list forms fail with 500; a start at or past 900, or an
// end below the start, gives 416. Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoRangeTest,
    ::testing::Values(
        RangeCase{"no_range", std::nullopt, 200, 0, 900}, RangeCase{"empty_range", "", 200, 0, 900},
        RangeCase{"open_end", "bytes=0-", 206, 0, 900}, RangeCase{"middle", "bytes=100-199", 206, 100, 200},
        RangeCase{"one_byte", "bytes=0-0", 206, 0, 1}, RangeCase{"last_byte", "bytes=899-", 206, 899, 900},
        RangeCase{"end_past_file", "bytes=500-950", 206, 500, 900}, RangeCase{"no_unit", "0-99", 206, 0, 100},
        RangeCase{"third_field_ignored", "bytes=1-2-3", 206, 1, 3},
        RangeCase{"white_space_and_plus", "bytes= +5 - 9", 206, 5, 10},
        RangeCase{"suffix", "bytes=-500", 500}, RangeCase{"list", "bytes=0-9,20-29", 500},
        RangeCase{"no_dash", "bytes=100", 500}, RangeCase{"unit_in_capitals", "Bytes=0-", 500},
        RangeCase{"start_at_end", "bytes=900-", 416, 900, 900},
        RangeCase{"start_past_end", "bytes=950-999", 416, 950, 900},
        RangeCase{"second_below_first", "bytes=200-100", 416, 200, 101}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoRouteTest, EmptyFileIsSentWithoutADownload) {
    sign_in();
    // A zero-byte file gets 200 with Content-Length 0 and an empty body.
    const HttpResult whole = http_get(server.port(), demo + "11");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("Content-Length"), "0");
    EXPECT_EQ(whole.body, "");

    const HttpResult ranged = http_get(server.port(), demo + "11", {{"Range", "bytes=0-"}});
    EXPECT_EQ(ranged.status, 416);
    EXPECT_EQ(ranged.header("Content-Range"), "bytes */0");
    // Neither request records a range download.
    EXPECT_EQ(range_downloads(), std::vector<RangeDownload>{});
    // An empty body is pulled after the client already has the whole answer;
    // the read on the loop above has waited for that.
    EXPECT_EQ(output.console(), "0 0\n0\n");
}

TEST_F(VideoRouteTest, HeadAnswersTheHeadersWithoutDownloading) {
    sign_in();
    // Runs once with no Range and once with bytes=100-199; HEAD must match GET's status and body
    // headers but send no body.
    for (const Headers& range : {Headers{}, Headers{{"Range", "bytes=100-199"}}}) {
        const HttpResult head = http_request(server.port(), "HEAD", demo + "7", range);
        const HttpResult get = http_get(server.port(), demo + "7", range);
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(body_headers(head), body_headers(get));
        EXPECT_EQ(head.body, "");
    }
    // Only the two GETs printed and downloaded.
    EXPECT_EQ(output.console(), "0 900\n900\n100 200\n100\n");
    // One download per GET; the two HEAD requests add none.
    EXPECT_EQ(range_downloads().size(), 2u);
}

// --- failures before the answer ---

class NoVideoTest : public VideoRouteTest, public ::testing::WithParamInterface<std::int64_t> {};

// Messages 8, 9 and 99 all give 404 with a plain-text message and a warning, even with a Range
// header, and before any download.
TEST_P(NoVideoTest, Answers404) {
    sign_in();
    const std::int64_t id = GetParam();
    const HttpResult result = http_get(server.port(), demo + std::to_string(id), {{"Range", "bytes=0-"}});
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "No video found");
    EXPECT_TRUE(result.header("Content-Type").starts_with("text/plain"));
    EXPECT_EQ(output.log_lines(),
              (std::vector<std::string>{fmt::format("INFO - Fetching message {} from channel demo.", id),
                                        "WARNING - No video found."}));
    EXPECT_EQ(range_downloads(), std::vector<RangeDownload>{});
}

// A photo, a text-only post, and an id without a message.
INSTANTIATE_TEST_SUITE_P(Messages, NoVideoTest, ::testing::Values(8, 9, 99));

class BadIdTest : public VideoRouteTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BadIdTest, FailsWithoutLogging) {
    sign_in();
    // Each parameter is appended after the channel, so the empty one sends no id at all and %20
    // sends a blank id.
    const HttpResult result = http_get(server.port(), "/video?channelUsername=demo" + GetParam());
    EXPECT_TRUE(is_generic_failure(result)) << result.status;
    // The id is refused before the fetch is logged and before the client is asked for any message.
    EXPECT_EQ(output.log_lines(), std::vector<std::string>{});
    EXPECT_TRUE(on_loop([this] { return client->fetched.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Ids, BadIdTest,
                         ::testing::Values("", "&id=", "&id=abc", "&id=7x", "&id=1.5", "&id=%20"));

TEST_F(VideoRouteTest, IdMayHaveWhiteSpaceAndSign) {
    sign_in();
    // %20%2B7%20 decodes to " +7 ", read as id 7 with blanks and the sign allowed.
    const HttpResult result = http_get(server.port(), demo + "%20%2B7%20");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(output.log_lines(),
              (std::vector<std::string>{fetching_7, "INFO - Streaming full video, size: 900 bytes."}));
}

TEST_F(VideoRouteTest, FailsWhileNoClientIsSignedIn) {
    // Without sign_in the fetch is still logged, then the request fails with the generic 500.
    const HttpResult result = http_get(server.port(), demo + "7");
    EXPECT_TRUE(is_generic_failure(result)) << result.status;
    EXPECT_EQ(output.log_lines(), std::vector<std::string>{fetching_7});
}

TEST_F(VideoRouteTest, FailedFetchIsTheGenericFailure) {
    // Set before sign_in so the fetch from demo fails; an unknown channel, nope, fails the same
    // way, and both fetches are logged.
    client->channels["demo"].fail_get = Failure{"CHANNEL_PRIVATE"};
    sign_in();
    const HttpResult failed = http_get(server.port(), demo + "7");
    const HttpResult unknown = http_get(server.port(), "/video?channelUsername=nope&id=7");
    EXPECT_TRUE(is_generic_failure(failed)) << failed.status;
    EXPECT_TRUE(is_generic_failure(unknown)) << unknown.status;
    EXPECT_EQ(output.log_lines(),
              (std::vector<std::string>{fetching_7, "INFO - Fetching message 7 from channel nope."}));
}

TEST_F(VideoRouteTest, ChannelGoesToTheClientAsReceived) {
    sign_in();
    // This request names no channel, so the client gets nullopt and the log says (none); the next
    // keeps its leading blank and tab as decoded.
    http_get(server.port(), "/video?id=7");
    http_get(server.port(), "/video?id=7&channelUsername=%20De%09mo");
    // A control character is refused before the route (a tab is white space).
    EXPECT_EQ(http_get(server.port(), "/video?id=7&channelUsername=De%0Amo").status, 400);
    using Fetch = std::pair<std::optional<std::string>, std::int64_t>;
    // Only the first two requests reach the client; the refused one is absent.
    EXPECT_EQ(on_loop([this] { return client->fetched; }),
              (std::vector<Fetch>{{std::nullopt, 7}, {" De\tmo", 7}}));
    // One record per line, whatever the channel holds.
    EXPECT_EQ(output.log_lines(),
              (std::vector<std::string>{"INFO - Fetching message 7 from channel (none).",
                                        "INFO - Fetching message 7 from channel  De\\tmo."}));
}

TEST_F(VideoRouteTest, FileNameCannotInjectAHeader) {
    // The file name carries a quote, a CR LF and a header-like line.
    MessageRecord message = video_message(12, 17, 900, std::nullopt, "a\"b\r\nX-Injected: 1.mp4");
    client->channels["demo"].messages.push_back(message);
    sign_in();
    const HttpResult result = http_get(server.port(), demo + "12", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(result.status, 206);
    EXPECT_FALSE(result.has_header("X-Injected"));
    EXPECT_EQ(result.header("Content-Type"), "application/octet-stream");
    // Quote, CR and LF become underscores in filename, and filename* percent-encodes the raw name,
    // so no new header line forms; the type is application/octet-stream.
    EXPECT_EQ(
        result.header("Content-Disposition"),
        "inline; filename=\"a_b__X-Injected: 1.mp4\"; filename*=UTF-8''a%22b%0D%0AX-Injected%3A%201.mp4");
    EXPECT_EQ(result.body, video.substr(0, 10));
}

// --- the body ---

TEST_F(VideoRouteTest, LargeFileArrivesInWholePieces) {
    // 3 MiB plus 1000 bytes: three full pieces and one partial, so the whole GET requests 4
    // pieces.
    const std::string big = file_bytes(3 * piece + 1000, 2);
    add_video(20, 20, big);
    sign_in();
    const HttpResult whole = http_get(server.port(), demo + "20");
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(whole.body == big) << "body differs from the file, " << whole.body.size() << " bytes";
    EXPECT_EQ(pieces_requested(), 4);

    // bytes=1048000-2098000 starts 576 bytes before the first piece boundary and ends past the
    // second (2097152), so the body spans three pieces; count is 2098000 - 1048000 + 1 = 1050001.
    const HttpResult across = http_get(server.port(), demo + "20", {{"Range", "bytes=1048000-2098000"}});
    EXPECT_EQ(across.status, 206);
    EXPECT_TRUE(across.body == big.substr(1048000, 1050001)) << across.body.size() << " bytes";
    EXPECT_EQ(range_downloads(),
              (std::vector<RangeDownload>{{20, 0, 3 * piece + 1000, piece}, {20, 1048000, 1050001, piece}}));
    // Both streams are released once their bodies are complete.
    EXPECT_EQ(open_streams(), 0);
}

TEST_F(VideoRouteTest, SeveralStreamsAtOnce) {
    const std::string big = file_bytes(4 * piece, 3);
    add_video(20, 20, big);
    client->piece_delay = 2ms; // so that the streams interleave
    sign_in();
    std::vector<std::future<std::pair<std::int64_t, HttpResult>>> streams;
    // Starts at 0, at 1, mid-piece, exactly on the 1048576 boundary, mid-file, and 304 bytes
    // before the 4194304-byte end.
    for (std::int64_t start : {0L, 1L, 700000L, 1048576L, 2500000L, 4194000L})
        streams.push_back(std::async(std::launch::async, [this, start] {
            return std::pair{
                start, http_get(server.port(), demo + "20", {{"Range", fmt::format("bytes={}-", start)}})};
        }));
    for (auto& stream : streams) {
        auto [start, result] = stream.get();
        EXPECT_EQ(result.status, 206);
        // Each open-ended range must return the file's tail from start, so interleaved pieces must
        // not cross between streams.
        EXPECT_TRUE(result.body == big.substr(start))
            << "from " << start << ": " << result.body.size() << " bytes";
    }
    EXPECT_EQ(open_streams(), 0);
}

TEST_F(VideoRouteTest, StoppedReaderStopsTheDownloadAndClosingReleasesIt) {
    // 64 pieces of 1 MiB, far more than the socket buffers can hold, so a stream whose reader
    // stops must stall.
    constexpr int total_pieces = 64;
    add_video(30, 30, file_bytes(total_pieces * piece, 4));
    sign_in();
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    // A 4 KiB receive buffer fills quickly once the test stops reading.
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // The request is written by hand so that the test decides how much to read; only the head is
    // read below.
    boost::asio::write(socket, boost::asio::buffer("GET " + demo + "30 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string head;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

    // The reader takes nothing more: the server asks for pieces only until
    // the socket's buffers are full.
    int settled = -1;
    int stable_polls = 0;
    wait_for([&] {
        const int now = pieces_requested();
        // A change resets the run; 25 unchanged polls 20 ms apart means about half a second
        // without a new piece request.
        stable_polls = now == settled ? stable_polls + 1 : 0;
        settled = now;
        return stable_polls >= 25;
    });
    // Fewer than 16 of the 64 pieces were asked, so the server paused instead of pulling the whole
    // file.
    EXPECT_LT(settled, total_pieces / 4);
    EXPECT_EQ(open_streams(), 1);

    // Closing the socket must release the stream without asking for more pieces.
    socket.close();
    wait_for([&] { return open_streams() == 0; });
    EXPECT_EQ(open_streams(), 0);
    // No piece was requested after the count settled.
    EXPECT_EQ(pieces_requested(), settled);
}

TEST_F(VideoRouteTest, FailureWhileStreamingEndsTheBodyShort) {
    // Every download fails, so the body stops short and http_get throws.
    client->fail_download = Failure{"connection lost"};
    sign_in();
    EXPECT_ANY_THROW(http_get(server.port(), demo + "7"));
    // The range printout comes before the body, so it shows even though streaming fails.
    EXPECT_EQ(output.console(), "0 900\n900\n");
    EXPECT_EQ(open_streams(), 0);
}

} // namespace
} // namespace chanrelay::testing
