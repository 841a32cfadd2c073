/*
 * Checks how TDLib JSON messages and updates become MessageRecord and PostUpdate values. The small
 * builders put message JSON together from strings. map parses that JSON and calls to_record with a
 * fixed generation, and handle builds the expected file handles with the same generation, so the
 * file ids on both sides compare equal. The cases cover converting ids, rendering text with its
 * URLs, and which content becomes a streamed video and which a file fetched into memory. They also
 * cover which updates produce a post update at all.
 */
#include "telegram/tdlib/record_mapping.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace chanrelay::telegram::tdlib {
namespace {

namespace json = boost::json;

// Fed to both to_record and to_file_handle. A record's file ids equal handle(id) only because both
// use this same value.
constexpr std::uint32_t generation = 3;

MessageRecord map(const std::string& message) {
    // json::parse throws on malformed text and as_object throws on a non-object, so a broken
    // builder fails the test loudly instead of mapping garbage.
    return to_record(json::parse(message).as_object(), generation);
}

std::int64_t handle(std::int32_t file_id) { return to_file_handle({generation, file_id}); }

// A TDLib file object with the given id and size.
std::string file(int id, std::int64_t size, std::int64_t expected_size = 0) {
    // The local path is empty and the remote part has no unique_id field; the test at 235 relies
    // on that for its empty unique id.
    return R"({"@type":"file","id":)" + std::to_string(id) + R"(,"size":)" + std::to_string(size) +
           R"(,"expected_size":)" + std::to_string(expected_size) +
           R"(,"local":{"@type":"localFile","path":""},"remote":{"@type":"remoteFile","id":"r"}})";
}

// The fixed id 105906176 is 101 << 20 (101 × 1048576), so every message built here maps to post
// 101. reply_markup is raw JSON, and by default it is the literal null.
std::string message(const std::string& content, const std::string& reply_markup = "null") {
    return R"({"@type":"message","id":105906176,"chat_id":-1001000000001,"content":)" + content +
           R"(,"reply_markup":)" + reply_markup + "}";
}

std::string text_content(const std::string& text, const std::string& entities = "[]",
                         const std::string& link_preview = "null") {
    // The text goes into a JSON string unescaped, so callers pass text without quotes or
    // backslashes. entities and link_preview are raw JSON.
    return R"({"@type":"messageText","text":{"@type":"formattedText","text":")" + text + R"(","entities":)" +
           entities + R"(},"link_preview":)" + link_preview + "}";
}

std::string caption(const std::string& text) {
    return R"({"@type":"formattedText","text":")" + text + R"(","entities":[]})";
}

std::string video_content(const std::string& mime_type, const std::string& file_name,
                          const std::string& video_file) {
    // Duration, width and height are fixed. The caption "clip" is what to_record gives as the
    // record's text (checked at 220).
    return R"({"@type":"messageVideo","video":{"@type":"video","duration":3,"width":640,"height":360,"file_name":")" +
           file_name + R"(","mime_type":")" + mime_type + R"(","video":)" + video_file + R"(},"caption":)" +
           caption("clip") + "}";
}

std::string document_content(const std::string& mime_type, const std::string& file_name, int file_id,
                             std::int64_t size) {
    // The file id and size reach the inner file object, and the caption is always "doc".
    return R"({"@type":"messageDocument","document":{"@type":"document","file_name":")" + file_name +
           R"(","mime_type":")" + mime_type + R"(","document":)" + file(file_id, size) + R"(},"caption":)" +
           caption("doc") + "}";
}

std::string photo_size(const std::string& type, int id, int width, int height, std::int64_t size) {
    // Each size wraps a file() with the given id and byte size, so the photo test can tell which
    // size was picked by its file id.
    return R"({"@type":"photoSize","type":")" + type + R"(","photo":)" + file(id, size) + R"(,"width":)" +
           std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"progressive_sizes":[]})";
}

std::string text_url(int offset, int length, const std::string& url) {
    // The offset and length count characters of the message text that the link covers. The url is
    // the one the rendering must list.
    return R"({"@type":"textEntity","offset":)" + std::to_string(offset) + R"(,"length":)" +
           std::to_string(length) + R"(,"type":{"@type":"textEntityTypeTextUrl","url":")" + url + R"("}})";
}

std::string url_button(const std::string& url) {
    return R"({"@type":"inlineKeyboardButton","text":"open","type":{"@type":"inlineKeyboardButtonTypeUrl","url":")" +
           url + R"("}})";
}

// A callback button has no URL, so the rendering skips it (the case at 197).
const std::string callback_button =
    R"({"@type":"inlineKeyboardButton","text":"vote","type":{"@type":"inlineKeyboardButtonTypeCallback","data":"eA=="}})";

TEST(RecordMapping, PostIdsAreTdlibMessageIdsShiftedBy20Bits) {
    // 101 << 20 = 105906176. The largest post id, 2147483647, shifted 20 bits needs 51 bits, so
    // the round trip at 138 only holds if to_message_id returns a 64-bit value.
    EXPECT_EQ(to_message_id(101), 105906176);
    EXPECT_EQ(to_post_id(105906176), 101);
    EXPECT_EQ(to_post_id(to_message_id(2147483647)), 2147483647);
    MessageRecord record = map(message(text_content("hi")));
    EXPECT_EQ(record.id, 101);
    EXPECT_EQ(record.chat_id, -1001000000001);
}

// Post ids run from 1 to 2147483647; 0, negative numbers and 2147483648 (2^31) are all rejected.
TEST(RecordMapping, OnlyPositive31BitNumbersArePostIds) {
    EXPECT_TRUE(is_post_id(1));
    EXPECT_TRUE(is_post_id(2147483647));
    EXPECT_FALSE(is_post_id(0));
    EXPECT_FALSE(is_post_id(-5));
    EXPECT_FALSE(is_post_id(2147483648));
}

TEST(RecordMapping, FileHandlesCarryTheInstanceGeneration) {
    // A handle packs the generation with the file id and unpacks to both, even at the largest
    // 31-bit file id.
    FileReference file = to_file_reference(to_file_handle({7, 2147483647}));
    EXPECT_EQ(file.generation, 7u);
    EXPECT_EQ(file.file_id, 2147483647);
    // 0 is kept for "no file", so even generation 1 with file 0 must encode to something nonzero.
    EXPECT_NE(to_file_handle({1, 0}), 0) << "0 means no file";
}

// name becomes the test's name through the lambda at the end of the instantiation. text is the
// expected record.text, and rendering the expected record.rendering.
struct RenderingCase {
    const char* name;
    std::string message;
    std::string text;
    std::string rendering;
};

class Rendering : public ::testing::TestWithParam<RenderingCase> {};

TEST_P(Rendering, IsTheTextThenEveryUrlCarriedElsewhere) {
    MessageRecord record = map(GetParam().message);
    EXPECT_EQ(record.text, GetParam().text);
    EXPECT_EQ(record.rendering, GetParam().rendering);
}

// A plain textEntityTypeUrl adds no line, because its URL is already in the text. A message with
// no text still starts its URL lines with "\n", as the last case shows.
INSTANTIATE_TEST_SUITE_P(
    Messages, Rendering,
    ::testing::Values(
        RenderingCase{"PlainTextAlone", message(text_content("just words https://a.example/x")),
                      "just words https://a.example/x", "just words https://a.example/x"},
        RenderingCase{"TextUrlEntitiesInOrder",
                      message(text_content("one two", "[" + text_url(0, 3, "https://one.example") + "," +
                                                          text_url(4, 3, "https://two.example") + "]")),
                      "one two", "one two\nhttps://one.example\nhttps://two.example"},
        RenderingCase{
            "PlainUrlEntityIsAlreadyInTheText",
            message(text_content(
                "see https://a.example",
                R"([{"@type":"textEntity","offset":4,"length":17,"type":{"@type":"textEntityTypeUrl"}}])")),
            "see https://a.example", "see https://a.example"},
        RenderingCase{"LinkPreviewAfterEntities",
                      message(text_content("t", "[" + text_url(0, 1, "https://e.example") + "]",
                                           R"({"@type":"linkPreview","url":"https://preview.example/p"})")),
                      "t", "t\nhttps://e.example\nhttps://preview.example/p"},
        RenderingCase{
            "UrlButtonsRowByRowAfterThePreview",
            message(text_content("t", "[]", R"({"@type":"linkPreview","url":"https://p.example"})"),
                    R"({"@type":"replyMarkupInlineKeyboard","rows":[[)" + url_button("https://b1.example") +
                        "," + callback_button + "," + url_button("https://b2.example") + "],[" +
                        url_button("https://b3.example") + "]]}"),
            "t", "t\nhttps://p.example\nhttps://b1.example\nhttps://b2.example\nhttps://b3.example"},
        RenderingCase{"CaptionOfMedia", message(document_content("application/pdf", "a.pdf", 5, 10)), "doc",
                      "doc"},
        RenderingCase{"ServiceMessageHasNoText",
                      message(R"({"@type":"messagePinMessage","message_id":1048576})"), "", ""},
        RenderingCase{"ButtonsOfAMessageWithoutText",
                      message(R"({"@type":"messagePinMessage","message_id":1048576})",
                              R"({"@type":"replyMarkupInlineKeyboard","rows":[[)" +
                                  url_button("https://b.example") + "]]}"),
                      "", "\nhttps://b.example"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordMapping, VideoMessageGivesItsFileSizeTypeAndName) {
    // A video goes to record.video and video_file_id. media_file_id stays 0, because only
    // non-video media is fetched into memory.
    MessageRecord record = map(message(video_content("video/mp4", "clip.mp4", file(17, 900))));
    ASSERT_TRUE(record.video);
    EXPECT_EQ(record.video->size, 900);
    EXPECT_EQ(record.video->mime_type, "video/mp4");
    EXPECT_EQ(record.video->file_name, "clip.mp4");
    EXPECT_EQ(record.video_file_id, handle(17));
    EXPECT_TRUE(record.has_media);
    EXPECT_EQ(record.media_file_id, 0) << "a video is never fetched into memory";
    EXPECT_EQ(record.text, "clip");
}

TEST(RecordMapping, VideoGivesItsUniqueIdAndTheMessageItsDates) {
    const std::string video_file =
        R"({"@type":"file","id":17,"size":900,"expected_size":900,"local":{"@type":"localFile","path":""},)"
        R"("remote":{"@type":"remoteFile","id":"r","unique_id":"AgADBQADxyz"}})";
    std::string edited = message(video_content("video/mp4", "clip.mp4", video_file));
    // edited.size() - 1 is the position of the message's closing brace, so the date fields land
    // inside the top-level object.
    edited.insert(edited.size() - 1, R"(,"date":1700000000,"edit_date":1700000300)");
    MessageRecord record = map(edited);
    ASSERT_TRUE(record.video);
    EXPECT_EQ(record.video->unique_id, "AgADBQADxyz");
    EXPECT_EQ(record.date, 1700000000);
    EXPECT_EQ(record.edit_date, 1700000300);

    // Without those fields the dates are 0, and a remote file without unique_id gives an empty
    // string.
    MessageRecord bare = map(message(video_content("video/mp4", "clip.mp4", file(17, 900))));
    ASSERT_TRUE(bare.video);
    EXPECT_EQ(bare.video->unique_id, "") << "a remote file without a unique id";
    EXPECT_EQ(bare.date, 0);
    EXPECT_EQ(bare.edit_date, 0);
}

TEST(RecordMapping, VideoWithoutTypeOrNameOrKnownSize) {
    // With size 0, expected_size 4096 is used instead. An empty mime type or file name becomes
    // nullopt, not "".
    MessageRecord record = map(message(video_content("", "", file(17, 0, 4096))));
    ASSERT_TRUE(record.video);
    EXPECT_EQ(record.video->size, 4096) << "TDLib's estimate when the exact size is unknown";
    EXPECT_EQ(record.video->mime_type, std::nullopt);
    EXPECT_EQ(record.video->file_name, std::nullopt);
}

struct DocumentCase {
    const char* mime_type;
    bool is_video;
};

class DocumentKind : public ::testing::TestWithParam<DocumentCase> {};

// A document whose mime type counts as video is mapped exactly like a video message. Any other
// document is an in-memory file with its size in media_size.
TEST_P(DocumentKind, IsAVideoExactlyWhenItsTypeIsVideo) {
    MessageRecord record = map(message(document_content(GetParam().mime_type, "f.bin", 21, 3000)));
    EXPECT_TRUE(record.has_media);
    if (GetParam().is_video) {
        ASSERT_TRUE(record.video);
        EXPECT_EQ(record.video->size, 3000);
        EXPECT_EQ(record.video->mime_type, GetParam().mime_type);
        EXPECT_EQ(record.video->file_name, "f.bin");
        EXPECT_EQ(record.video_file_id, handle(21));
        EXPECT_EQ(record.media_file_id, 0);
    } else {
        EXPECT_FALSE(record.video);
        EXPECT_EQ(record.video_file_id, 0);
        EXPECT_EQ(record.media_file_id, handle(21));
        EXPECT_EQ(record.media_size, 3000);
    }
}

// "Video/MP4" counts while "application/video" does not. The match ignores case and looks at the
// type before the slash.
INSTANTIATE_TEST_SUITE_P(MimeTypes, DocumentKind,
                         ::testing::Values(DocumentCase{"video/mp4", true},
                                           DocumentCase{"video/x-matroska", true},
                                           DocumentCase{"Video/MP4", true},
                                           DocumentCase{"application/pdf", false},
                                           DocumentCase{"image/jpeg", false}, DocumentCase{"", false},
                                           DocumentCase{"application/video", false}));

TEST(RecordMapping, PhotoGivesItsLargestSize) {
    // The sizes are listed out of order: 90×60, 1280×853, then 320×213. File 33 is the largest
    // both in pixels and in bytes, so this case does not tell which measure decides.
    std::string content =
        R"({"@type":"messagePhoto","photo":{"@type":"photo","has_stickers":false,"sizes":[)" +
        photo_size("s", 31, 90, 60, 1000) + "," + photo_size("y", 33, 1280, 853, 90000) + "," +
        photo_size("m", 32, 320, 213, 9000) + R"(]},"caption":)" + caption("pic") + "}";
    MessageRecord record = map(message(content));
    EXPECT_TRUE(record.has_media);
    EXPECT_FALSE(record.video);
    EXPECT_EQ(record.media_file_id, handle(33));
    EXPECT_EQ(record.media_size, 90000);
    EXPECT_EQ(record.text, "pic");
}

TEST(RecordMapping, AnimationIsFetchedLikeAnImage) {
    // The animation's mime type is video/mp4, yet it is expected in media_file_id, not in
    // record.video.
    std::string content =
        R"({"@type":"messageAnimation","animation":{"@type":"animation","duration":2,"width":100,"height":100,"file_name":"a.gif.mp4","mime_type":"video/mp4","animation":)" +
        file(41, 5000) + R"(},"caption":)" + caption("") + "}";
    MessageRecord record = map(message(content));
    EXPECT_TRUE(record.has_media);
    EXPECT_FALSE(record.video) << "an animation is not a video message";
    EXPECT_EQ(record.media_file_id, handle(41));
    EXPECT_EQ(record.media_size, 5000);
}

TEST(RecordMapping, OtherMediaHasNothingToFetch) {
    // A sticker counts as media, but none of its files is given to fetch.
    MessageRecord record =
        map(message(R"({"@type":"messageSticker","sticker":{"@type":"sticker","id":"1","sticker":)" +
                    file(51, 100) + "}}"));
    EXPECT_TRUE(record.has_media);
    EXPECT_EQ(record.media_file_id, 0);
    EXPECT_FALSE(record.video);
}

TEST(RecordMapping, TextMessageHasNoMedia) {
    MessageRecord record = map(message(text_content("words")));
    EXPECT_FALSE(record.has_media);
    EXPECT_FALSE(record.video);
    EXPECT_EQ(record.media_file_id, 0);
    EXPECT_EQ(record.video_file_id, 0);
}

// The ids convert with the 20-bit shift: 3145728 → 3, 2097152 → 2, 1048576 → 1, 5242880 → 5.
TEST(RecordMapping, PostUpdatesOfNewEditedAndPermanentlyDeletedPosts) {
    const auto update = [](const char* text) { return to_post_update(json::parse(text).as_object(), 1); };
    auto added = update(R"({"@type":"updateNewMessage","message":{"@type":"message","id":3145728,
        "chat_id":-1001,"date":1700000000,"content":{"@type":"messageText","text":{"text":"new post"}}}})");
    ASSERT_TRUE(added && added->message);
    EXPECT_EQ(added->kind, PostUpdate::Kind::added);
    EXPECT_EQ(added->chat_id, -1001);
    EXPECT_EQ(added->message->id, 3);
    EXPECT_EQ(added->message->text, "new post");
    EXPECT_EQ(added->message->date, 1700000000);
    // An edit is built from chat_id, message_id and new_content alone. The photo's caption becomes
    // the text, and the date is 0 because the update carries none.
    auto edited = update(R"({"@type":"updateMessageContent","chat_id":-1001,"message_id":2097152,
        "new_content":{"@type":"messagePhoto","caption":{"text":"new caption"},"photo":{"sizes":[]}}})");
    ASSERT_TRUE(edited && edited->message);
    EXPECT_EQ(edited->kind, PostUpdate::Kind::edited);
    EXPECT_EQ(edited->message->id, 2);
    EXPECT_EQ(edited->message->chat_id, -1001);
    EXPECT_EQ(edited->message->text, "new caption");
    EXPECT_EQ(edited->message->date, 0);
    auto deleted = update(R"({"@type":"updateDeleteMessages","chat_id":-1001,"message_ids":[1048576,5242880],
        "is_permanent":true,"from_cache":false})");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->kind, PostUpdate::Kind::deleted);
    EXPECT_EQ(deleted->ids, (std::vector<std::int64_t>{1, 5}));
    // TDLib dropping messages from its cache deletes nothing on Telegram.
    EXPECT_FALSE(update(R"({"@type":"updateDeleteMessages","chat_id":-1001,"message_ids":[1048576],
        "is_permanent":false,"from_cache":true})"));
    EXPECT_FALSE(
        update(R"({"@type":"updateMessageEdited","chat_id":-1001,"message_id":1048576,"edit_date":5})"));
    EXPECT_FALSE(update(R"({"@type":"updateFile","file":{"id":1}})"));
}

} // namespace
} // namespace chanrelay::telegram::tdlib
