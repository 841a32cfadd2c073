/*
 * Table-driven checks of content_disposition, which builds an inline Content-Disposition value
 * from an optional file name and MIME type, and of video_content_type, which picks the
 * Content-Type for a video. Each row holds the inputs and the exact expected text, and the Builds
 * test also requires every output byte to be printable ASCII. The rows show that a name with a
 * quote, backslash, control byte or non-ASCII character gets an ASCII fallback with one underscore
 * per character, plus a percent-encoded UTF-8 filename* parameter. A missing or empty name becomes
 * video with an extension taken from the MIME type.
 */
#include "media/content_disposition.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace chanrelay::media {
namespace {

struct DispositionCase {
    const char* name;
    std::optional<std::string> file_name;
    std::optional<std::string> mime_type;
    std::string expected;
};

// Lets gtest print a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const DispositionCase& c, std::ostream* os) { *os << c.name; }

class ContentDispositionTest : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(ContentDispositionTest, Builds) {
    const DispositionCase& c = GetParam();
    // For example, the cjk row's two characters are six UTF-8 bytes: the quoted fallback gets two
    // underscores and filename* gets six %XX escapes in upper-case hex, while the
    // attr_chars_unencoded row shows which punctuation is left as it is.
    const std::string got = content_disposition(c.file_name, c.mime_type);
    EXPECT_EQ(got, c.expected);
    // Whatever the name, the value is one printable ASCII line.
    for (char ch : got)
        EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << static_cast<int>(ch);
}

// The last argument names each test after its row, so every row name must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentDispositionTest,
    ::testing::Values(
        DispositionCase{"plain", "clip.mp4", "video/mp4", R"(inline; filename="clip.mp4")"},
        DispositionCase{"spaces_and_punctuation", "my clip (1);x=2.mp4", "video/mp4",
                        R"(inline; filename="my clip (1);x=2.mp4")"},
        DispositionCase{"quote", R"(a"b.mp4)", "video/mp4",
                        R"(inline; filename="a_b.mp4"; filename*=UTF-8''a%22b.mp4)"},
        DispositionCase{"backslash", R"(a\b.mp4)", "video/mp4",
                        R"(inline; filename="a_b.mp4"; filename*=UTF-8''a%5Cb.mp4)"},
        DispositionCase{
            "line_break", "a\r\nSet-Cookie: x.mp4", "video/mp4",
            "inline; filename=\"a__Set-Cookie: x.mp4\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x.mp4"},
        DispositionCase{"tab_and_delete", "a\tb\x7f", "video/mp4",
                        "inline; filename=\"a_b_\"; filename*=UTF-8''a%09b%7F"},
        DispositionCase{"cjk", "电影.mp4", "video/mp4",
                        "inline; filename=\"__.mp4\"; filename*=UTF-8''%E7%94%B5%E5%BD%B1.mp4"},
        DispositionCase{"emoji_between_ascii", "a😀b", "video/mp4",
                        "inline; filename=\"a_b\"; filename*=UTF-8''a%F0%9F%98%80b"},
        DispositionCase{"attr_chars_unencoded", "é!#$&+-.^_`|~", "video/mp4",
                        "inline; filename=\"_!#$&+-.^_`|~\"; filename*=UTF-8''%C3%A9!#$&+-.^_`|~"},
        DispositionCase{"missing_name", std::nullopt, "video/mp4", R"(inline; filename="video.mp4")"},
        DispositionCase{"empty_name", "", "video/mp4", R"(inline; filename="video.mp4")"},
        DispositionCase{"missing_name_type_with_parameters", std::nullopt, " Video/QuickTime; codecs=avc1",
                        R"(inline; filename="video.mov")"},
        DispositionCase{"missing_name_matroska", std::nullopt, "video/x-matroska",
                        R"(inline; filename="video.mkv")"},
        DispositionCase{"missing_name_unknown_type", std::nullopt, "video/x-unheard-of",
                        R"(inline; filename="video")"},
        DispositionCase{"missing_name_and_type", std::nullopt, std::nullopt, R"(inline; filename="video")"},
        DispositionCase{"name_without_type", "clip.mp4", std::nullopt, R"(inline; filename="clip.mp4")"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
    const char* name;
    std::optional<std::string> mime_type;
    std::string expected;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class VideoContentTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(VideoContentTypeTest, Chooses) {
    // A usable type is passed through unchanged, parameters included; a missing, empty,
    // line-breaking or non-ASCII one gives application/octet-stream.
    EXPECT_EQ(video_content_type(GetParam().mime_type), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VideoContentTypeTest,
    ::testing::Values(TypeCase{"plain", "video/mp4", "video/mp4"},
                      TypeCase{"with_parameters", "video/mp4; codecs=\"avc1\"", "video/mp4; codecs=\"avc1\""},
                      TypeCase{"missing", std::nullopt, "application/octet-stream"},
                      TypeCase{"empty", "", "application/octet-stream"},
                      TypeCase{"line_break", "video/mp4\r\nX-Injected: 1", "application/octet-stream"},
                      TypeCase{"non_ascii", "vidéo/mp4", "application/octet-stream"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace chanrelay::media
