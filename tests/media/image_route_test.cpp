/*
 * Tests of the /down image route through MediaRoutesTest, which serves it over loopback HTTP with
 * an in-memory client. DownRouteTest stocks that client with files keyed by file id and a demo
 * channel whose messages cover a video, a picture, a text-only message, and records at and just
 * over media::max_image_bytes. Each table row sends one GET and checks the status, content type,
 * body or error text, the log records with their timestamps stripped, and how many media downloads
 * the client saw. The separate tests cover failing downloads and fetches, no signed-in client, an
 * unknown record size, picNone and HEAD.
 */
#include "media_routes_fixture.hpp"

namespace chanrelay::testing {
namespace {

using Logs = std::vector<std::string>;
constexpr std::int64_t limit = media::max_image_bytes;

class DownRouteTest : public MediaRoutesTest {
protected:
    DownRouteTest() {
        // Files 25 and 26 hold short strings, so messages 15 and 16 are judged by the size their
        // record claims: 15 is refused before any download, while 16 downloads its 33 bytes.
        client->files = {
            {17, file_bytes(900, 1)}, {18, photo}, {25, "claims to be too large"}, {26, at_limit}};
        client->channels["demo"] = MemoryChannel{
            -1001,
            {video_message(7, 17, 900), media_message(8, 18, 1000), text_message(9, "only text"),
             media_message(15, 25, limit + 1), media_message(16, 26, limit)}};
    }

    int media_downloads() {
        // The counter is read on the loop thread, where the route updates the client.
        return on_loop([this] { return client->media_downloads; });
    }

    const std::string photo = file_bytes(1000, 5);
    const std::string at_limit = "claims to be exactly at the limit";
};

// An error object with that text and the JSON media type.
void expect_error(const HttpResult& result, int status, const std::string& error) {
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.header("Content-Type"), "application/json");
    EXPECT_EQ(error_of(result), error);
}

// One /down request and its expected answer; image_file keys the bytes the body must equal, and
// the defaults mean no log line and no download.
struct DownCase {
    const char* name;
    std::string query;
    int status;
    std::string error; // "" when the answer is the image
    std::int64_t image_file = 0;
    Logs logs;
    int media_downloads = 0;
};

void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

class DownTableTest : public DownRouteTest, public ::testing::WithParamInterface<DownCase> {};

TEST_P(DownTableTest, Answers) {
    const DownCase& c = GetParam();
    sign_in();
    const HttpResult result = http_get(server.port(), "/down?" + c.query);
    if (c.error.empty()) {
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.header("Content-Type"), "image/jpeg");
        // EXPECT_TRUE keeps a mismatch from printing the binary body; only its size is printed.
        EXPECT_TRUE(result.body == client->files.at(c.image_file)) << result.body.size() << " bytes";
    } else {
        expect_error(result, c.status, c.error);
    }
    EXPECT_EQ(output.log_lines(), c.logs);
    EXPECT_EQ(media_downloads(), c.media_downloads);
}

const Logs photo_logs{"INFO - 开始下载: 8", "INFO - Image downloaded to memory, size: 1000 bytes"};
// The operator learns which image was refused, and its size.
const std::string too_large_log =
    "WARNING - the image of message 15 has 20971521 bytes, above the limit of 20971520: answered 413";

// The rows show that the id tolerates surrounding white space and a plus sign, that a video or
// missing message is answered 404 and an over-limit record 413 without any download, and that a
// failing channel lookup answers its own error text.
INSTANTIATE_TEST_SUITE_P(
    Table, DownTableTest,
    ::testing::Values(
        DownCase{"photo", "channelUsername=demo&id=8", 200, "", 18, photo_logs, 1},
        DownCase{"id_with_white_space_and_sign", "channelUsername=demo&id=%20%2B8%20", 200, "", 18,
                 photo_logs, 1},
        DownCase{"text_only", "channelUsername=demo&id=9", 500, "Failed to download image", 0,
                 Logs{"INFO - 开始下载: 9", "WARNING - 下载失败: 消息 9 没有媒体"}, 1},
        DownCase{"video", "channelUsername=demo&id=7", 404, "Message not found or is video"},
        DownCase{"no_such_message", "channelUsername=demo&id=99", 404, "Message not found or is video"},
        DownCase{"over_the_limit", "channelUsername=demo&id=15", 413, "Image too large", 0,
                 Logs{too_large_log}},
        DownCase{"at_the_limit", "channelUsername=demo&id=16", 200, "", 26,
                 Logs{"INFO - 开始下载: 16", "INFO - Image downloaded to memory, size: 33 bytes"}, 1},
        DownCase{"id_missing", "channelUsername=demo", 400, "Invalid message ID"},
        DownCase{"id_not_a_number", "channelUsername=demo&id=abc", 400, "Invalid message ID"},
        DownCase{"id_empty", "channelUsername=demo&id=", 400, "Invalid message ID"},
        DownCase{"unknown_channel", "channelUsername=nope&id=8", 500, "USERNAME_NOT_OCCUPIED"},
        DownCase{"channel_missing", "id=8", 500, "USERNAME_NOT_OCCUPIED"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownRouteTest, FailedDownloadIsLoggedAndAnswered500) {
    // A download that fails after starting is logged as an error and answered with the generic
    // text, not the client's failure text.
    client->fail_download = Failure{"FILE_REFERENCE_EXPIRED"};
    sign_in();
    expect_error(http_get(server.port(), "/down?channelUsername=demo&id=8"), 500, "Failed to download image");
    EXPECT_EQ(output.log_lines(),
              (Logs{"INFO - 开始下载: 8", "ERROR - 下载过程中出现错误: FILE_REFERENCE_EXPIRED"}));
}

TEST_F(DownRouteTest, FailedFetchAnswersItsText) {
    // Failing the message fetch instead passes its text through, with nothing logged and nothing
    // downloaded.
    client->channels["demo"].fail_get = Failure{"CHANNEL_PRIVATE"};
    sign_in();
    expect_error(http_get(server.port(), "/down?channelUsername=demo&id=8"), 500, "CHANNEL_PRIVATE");
    EXPECT_EQ(output.log_lines(), Logs{});
    EXPECT_EQ(media_downloads(), 0);
}

TEST_F(DownRouteTest, AnswersItsOwnFailureWhileNoClientIsSignedIn) {
    expect_error(http_get(server.port(), "/down?channelUsername=demo&id=8"), 500,
                 "Telegram client is not signed in yet");
    EXPECT_EQ(output.log_lines(), Logs{});
}

TEST_F(DownRouteTest, LimitHoldsWhenTheRecordDoesNotKnowTheSize) {
    // With a record size of 0 the limit cannot be checked up front, so the route downloads first,
    // logs the size, and then refuses the limit+1 bytes.
    client->files[27] = std::string(limit + 1, 'x');
    client->channels["demo"].messages.push_back(media_message(17, 27, 0));
    sign_in();
    expect_error(http_get(server.port(), "/down?channelUsername=demo&id=17"), 413, "Image too large");
    EXPECT_EQ(output.log_lines(),
              (Logs{"INFO - 开始下载: 17", "INFO - Image downloaded to memory, size: 20971521 bytes",
                    "WARNING - the image of message 17 has 20971521 bytes, above the limit of 20971520: "
                    "answered 413"}));
}

TEST_F(DownRouteTest, PicNoneServesNoImages) {
    // picNone is set on the loop thread because the state lives there.
    server.on_loop([this] { server.state().args.picNone = true; });
    // Whether or not a client is signed in.
    for (bool signed_in : {false, true}) {
        if (signed_in) sign_in();
        // The id is still checked first, so bad ids get 400, while a valid one gets status 200
        // with an error body.
        expect_error(http_get(server.port(), "/down?channelUsername=demo&id=8"), 200, "不支持图片");
        expect_error(http_get(server.port(), "/down?channelUsername=demo"), 400, "Invalid message ID");
        expect_error(http_get(server.port(), "/down?channelUsername=demo&id=abc"), 400, "Invalid message ID");
    }
    EXPECT_EQ(output.log_lines(), Logs{});
    EXPECT_TRUE(on_loop([this] { return client->fetched.empty(); }));
}

TEST_F(DownRouteTest, HeadAnswersFromTheRecordWithoutDownloading) {
    sign_in();
    const HttpResult photo_head = http_request(server.port(), "HEAD", "/down?channelUsername=demo&id=8");
    EXPECT_EQ(photo_head.status, 200);
    EXPECT_EQ(photo_head.header("Content-Type"), "image/jpeg");
    // The length comes from the record's media_size, since no byte is downloaded.
    EXPECT_EQ(photo_head.header("Content-Length"), "1000");
    EXPECT_EQ(photo_head.body, "");

    const HttpResult text_head = http_request(server.port(), "HEAD", "/down?channelUsername=demo&id=9");
    EXPECT_EQ(text_head.status, 500);
    EXPECT_EQ(text_head.header("Content-Type"), "application/json");
    EXPECT_EQ(http_request(server.port(), "HEAD", "/down?channelUsername=demo&id=7").status, 404);
    EXPECT_EQ(http_request(server.port(), "HEAD", "/down?channelUsername=demo&id=15").status, 413);

    EXPECT_EQ(media_downloads(), 0);
    // Only the 413 for message 15 logs anything; the other HEAD requests write no records.
    EXPECT_EQ(output.log_lines(), Logs{too_large_log});
}

} // namespace
} // namespace chanrelay::testing
