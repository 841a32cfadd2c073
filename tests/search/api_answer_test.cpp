// The pieces of an /api/search answer that tools parse: dates, titles, tags
// and the image link.
#include "search/api_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chanrelay::search {
namespace {

// Cases cover the epoch, a leap day's last second, a century year, and one second before the
// epoch; every text ends in Z.
TEST(ApiAnswer, DatesAreUtcInTheOneFormToolsParse) {
    struct Case {
        std::int64_t unix_seconds;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{0, "1970-01-01T00:00:00Z"},
                                           {1796912625, "2026-12-10T14:23:45Z"},
                                           {1709251199, "2024-02-29T23:59:59Z"},
                                           {4102444800, "2100-01-01T00:00:00Z"},
                                           {-1, "1969-12-31T23:59:59Z"}})
        EXPECT_EQ(utc_datetime(c.unix_seconds), c.text) << c.unix_seconds;
}

// The title is the text between the name marker and the description marker; when that yields
// nothing, the first line with visible text is taken and trimmed, the ideographic space counting
// as blank. Empty or blank input gives an empty title.
TEST(ApiAnswer, TitleByTheRuleOfGetElseTheFirstLineWithText) {
    struct Case {
        const char* text;
        const char* title;
    };
    for (const Case& c :
         std::vector<Case>{{"名称：Film A 描述：x https://pan.quark.cn/s/a", "Film A"},
                           // The rule gives nothing (no description marker after the name): the first line.
                           {"名称：Film A\nhttps://pan.quark.cn/s/a", "名称：Film A"},
                           {"名称： 描述：empty title", "名称： 描述：empty title"},
                           {"\n \u3000\n\t Film B 全集 \r\n更新", "Film B 全集"},
                           {"", ""},
                           {" \n\t", ""}})
        EXPECT_EQ(post_title(c.text), c.title) << c.text;
}

// Repeats are dropped in first-seen order; a # glued to a letter, inside a link or with no tag
// text is skipped, while one right after an emoji still counts.
TEST(ApiAnswer, HashtagsOnceEachAndNotInsideWordsOrLinks) {
    EXPECT_EQ(
        hashtags("#电影 #4K 🎬#科幻 #电影 C# a#b ## #_x https://yun.139.com/shareweb/#/w/i/2p pwd=ab12# #"),
        (std::vector<std::string>{"电影", "4K", "科幻", "_x"}));
}

TEST(ApiAnswer, TheImageLinkGoesThroughDownWithTheChannelEncoded) {
    // The channel is percent-encoded: a b&c gives a%20b%26c.
    EXPECT_EQ(post_image_url("chanA", 12), "/down?id=12&channelUsername=chanA");
    EXPECT_EQ(post_image_url("a b&c", 7), "/down?id=7&channelUsername=a%20b%26c");
}

} // namespace
} // namespace chanrelay::search
