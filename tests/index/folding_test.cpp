/*
 * Checks the folding the index searches by: fold must give Traditional and Simplified words the
 * same form, unify full width, case and compatibility characters, and turn ill-formed bytes into
 * U+FFFD, while searchable_text keeps each link's host but not its path. Each test runs over a
 * table of rows. The word pairs compare folded forms with each other rather than with fixed text,
 * so they hold whichever script fold settles on.
 */
#include "index/folding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace chanrelay::index {
namespace {

// Common words of share-link posts, Traditional beside Simplified.
const std::vector<std::pair<std::string, std::string>> word_pairs = {
    {"電影", "电影"}, {"電視劇", "电视剧"}, {"國語", "国语"}, {"繁體", "繁体"}, {"簡體", "简体"},
    {"動畫", "动画"}, {"紀錄片", "纪录片"}, {"綜藝", "综艺"}, {"音樂", "音乐"}, {"下載", "下载"},
    {"網盤", "网盘"}, {"連結", "连结"},     {"鏈接", "链接"}, {"資源", "资源"}, {"畫質", "画质"},
    {"藍光", "蓝光"}, {"無損", "无损"},     {"書籍", "书籍"}, {"遊戲", "游戏"}, {"軟體", "软体"},
    {"軟件", "软件"}, {"圖片", "图片"},     {"壓縮", "压缩"}, {"檔案", "档案"}, {"開始", "开始"},
    {"時間", "时间"}, {"問題", "问题"},     {"學習", "学习"}, {"經典", "经典"}, {"歷史", "历史"},
    {"戰爭", "战争"}, {"愛情", "爱情"},     {"喜劇", "喜剧"}, {"劇情", "剧情"}, {"懸疑", "悬疑"},
    {"驚悚", "惊悚"}, {"動作", "动作"},     {"導演", "导演"}, {"演員", "演员"}, {"頻道", "频道"},
    {"訂閱", "订阅"}, {"對話", "对话"},     {"說明", "说明"}, {"廣告", "广告"}, {"會員", "会员"},
    {"臺灣", "台湾"}, {"韓劇", "韩剧"},     {"華語", "华语"}, {"畫面", "画面"}, {"選集", "选集"},
};

TEST(Folding, EachTraditionalWordFoldsAsItsSimplifiedForm) {
    // Pins the table at fifty rows, so a row lost from word_pairs fails here instead of quietly
    // testing less.
    ASSERT_EQ(word_pairs.size(), 50u);
    for (const auto& [traditional, simplified] : word_pairs) {
        // A row with identical forms would pass trivially, so each row must be a real conversion.
        ASSERT_NE(traditional, simplified);
        EXPECT_EQ(fold(traditional), fold(simplified)) << traditional << " / " << simplified;
        // Both directions: either form written in a post is found by the other.
        const std::string post_traditional = "【4K】這是一部" + traditional + "，國語中字";
        const std::string post_simplified = "【4K】这是一部" + simplified + "，国语中字";
        // The sentence around each word is in the same script as the word, so only the folded
        // keyword has to bridge the scripts.
        EXPECT_NE(fold(post_traditional).find(fold(simplified)), std::string::npos) << simplified;
        EXPECT_NE(fold(post_simplified).find(fold(traditional)), std::string::npos) << traditional;
    }
}

TEST(Folding, WidthCaseAndCompatibilityFormsFoldAlike) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"４Ｋ", "4k"},
        {"Interstellar", "interstellar"},
        {"ＨＤＲ１０＋", "hdr10+"},
        {"ﬁlm", "film"},
        {"Straße", "strasse"},
        {"①", "1"},
        {"ＤＵＮＥ：沙丘", "dune:沙丘"},
        {"星际穿越", "星际穿越"},
    };
    for (const auto& [written, folded] : rows)
        EXPECT_EQ(fold(written), folded) << written;
}

TEST(Folding, IllFormedBytesBecomeReplacementCharacters) {
    // The literal is split because a hex escape reads on greedily, and "\xffb" would take the b as
    // a digit.
    EXPECT_EQ(fold("a\xff"
                   "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(fold(""), "");
}

TEST(Folding, SearchableTextKeepsHostsAndLeavesOutSharePaths) {
    // Each path becomes one blank, so a blank already after it gives two, as in "/s/…?pwd=ab12 ".
    // In the second row the path ends where the CJK text starts. ftp is cut like http, and "://"
    // with no scheme before it stays.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"沙丘 https://pan.baidu.com/s/5v4SoLTDunE?pwd=ab12 提取码", "沙丘 https://pan.baidu.com  提取码"},
        {"链接：https://pan.quark.cn/s/Xhevc12提取码：1234", "链接:https://pan.quark.cn 提取码:1234"},
        {"Dune https://example.org", "dune https://example.org"},
        {"no scheme ://here", "no scheme ://here"},
        {"a http://x/y b ftp://h/p", "a http://x  b ftp://h "},
    };
    for (const auto& [text, searchable] : rows)
        EXPECT_EQ(searchable_text(text), searchable) << text;
}

} // namespace
} // namespace chanrelay::index
