/*
 * Checks get_all_messages_text, which turns one channel's messages into a single result string.
 * The string is the channel name and "$$$", then, for each link found in a message's rendering,
 * the link, "@" and the message id when pic is set, "$$" and the title extracted from the
 * message's text, with entries joined by "##". A link is skipped when it already occurs anywhere
 * in the text built so far. A parameterised table covers edge cases, two tests pin the substring
 * rule, and reference_result, a plain restatement of the build, is compared with the function on
 * 20000 generated batches.
 */
#include "search/links/channel_result.hpp"

#include "search/links/pattern.hpp"
#include "search/links/title.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace chanrelay::search {
namespace {

using chanrelay::telegram::MessageRecord;

// Links are sought in rendering and the title in text, so tests can make the two differ.
MessageRecord message(std::int64_t id, std::string text, std::string rendering) {
    MessageRecord m;
    m.id = id;
    m.text = std::move(text);
    m.rendering = std::move(rendering);
    return m;
}

// A message whose rendering is its text, as for a message without entities.
MessageRecord message(std::int64_t id, std::string text) {
    // Copied first because text is moved into the call.
    std::string rendering = text;
    return message(id, std::move(text), std::move(rendering));
}

// L3 carries a pwd tail; its whole form counts as one link.
const std::string L1 = "https://pan.quark.cn/s/aaa111";
const std::string L2 = "https://www.alipan.com/s/bbb222";
const std::string L3 = "https://pan.baidu.com/s/ccc333?pwd=ab12";

// pic, channel and messages are the three arguments; expected is the whole result string.
struct ResultCase {
    const char* name;
    bool pic;
    std::string channel;
    std::vector<MessageRecord> messages;
    std::string expected;
};

// Lets gtest print a failing case by its name.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ChannelResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ChannelResultTest, BuildsTheChannelResult) {
    const ResultCase& c = GetParam();
    EXPECT_EQ(get_all_messages_text(c.pic, c.channel, c.messages), c.expected) << c.name;
}

// Traced: 101 adds L1 and L2 with the title Film A. In 102, L1 is already in the text and is
// skipped, and L3 is added with Film B. 103's rendering has no link, so it adds nothing. The
// trailing "##" is then cut.
std::vector<MessageRecord> worked_example() {
    return {message(101, "名称：Film A 描述：x", "名称：Film A 描述：x " + L1 + "\n" + L2),
            message(102, "名称：Film B 描述：y", "名称：Film B 描述：y " + L1 + " " + L3),
            message(103, "名称：Film C 描述：z", "no links here")};
}

// Rules the rows pin down. A text without 名称： gives the title " ", and an empty title gives
// nothing after "$$". Only the last "##" is removed, so "Film ##" keeps its hashes. Titles and the
// channel are not escaped. A shorter link after a longer one containing it is skipped, while the
// reverse order keeps both. Letter case, and http against https, count as different. A link inside
// the channel name or an earlier title counts as seen, but not one inside its own message's title,
// which is written after the link.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelResultTest,
    ::testing::Values(
        ResultCase{"worked_example_pic", true, "demo", worked_example(),
                   "demo$$$" + L1 + "@101$$Film A##" + L2 + "@101$$Film A##" + L3 + "@102$$Film B"},
        ResultCase{"worked_example_no_pic", false, "demo", worked_example(),
                   "demo$$$" + L1 + "$$Film A##" + L2 + "$$Film A##" + L3 + "$$Film B"},
        ResultCase{"worked_example_no_title",
                   true,
                   "demo",
                   {message(101, "", L1 + " " + L2), message(102, "名称：Film B 描述：y", L1 + " " + L3)},
                   "demo$$$" + L1 + "@101$$ ##" + L2 + "@101$$ ##" + L3 + "@102$$Film B"},
        ResultCase{"no_messages", true, "demo", {}, "demo$$$"},
        ResultCase{"no_links", false, "demo", {message(1, "名称：A 描述：b"), message(2, "")}, "demo$$$"},
        ResultCase{"channel_name_unchanged", false, " @Demo ", {}, " @Demo $$$"},
        ResultCase{"last_title_missing_ends_in_space", false, "c", {message(1, L1)}, "c$$$" + L1 + "$$ "},
        ResultCase{"last_title_empty_ends_in_dollars",
                   false,
                   "c",
                   {message(1, "名称： 描述：" + L1)},
                   "c$$$" + L1 + "$$"},
        ResultCase{"title_ending_in_hashes_keeps_them",
                   false,
                   "c",
                   {message(1, "名称：Film ## 描述：" + L1)},
                   "c$$$" + L1 + "$$Film ##"},
        ResultCase{"title_ending_in_one_hash",
                   true,
                   "c",
                   {message(7, "名称：Film # 描述：" + L1)},
                   "c$$$" + L1 + "@7$$Film #"},
        ResultCase{"separators_in_title_unchanged",
                   true,
                   "c",
                   {message(5, "名称：A##B$$C@9\nD 描述：" + L1 + " " + L2)},
                   "c$$$" + L1 + "@5$$A##B$$C@9\nD##" + L2 + "@5$$A##B$$C@9\nD"},
        ResultCase{"title_from_text_links_from_rendering",
                   false,
                   "c",
                   {message(1, "名称：Text Title 描述：" + L1, "名称：Rendered 描述：" + L2)},
                   "c$$$" + L2 + "$$Text Title"},
        ResultCase{"links_only_in_rendering",
                   false,
                   "c",
                   {message(1, "名称：T 描述：看按钮", "名称：T 描述：看按钮\n" + L1)},
                   "c$$$" + L1 + "$$T"},
        ResultCase{"repeat_in_one_message",
                   false,
                   "c",
                   {message(1, "名称：T 描述：" + L1 + " " + L1)},
                   "c$$$" + L1 + "$$T"},
        ResultCase{"repeat_in_later_message",
                   true,
                   "c",
                   {message(1, "名称：T1 描述：" + L1), message(2, "名称：T2 描述：" + L1 + " " + L2)},
                   "c$$$" + L1 + "@1$$T1##" + L2 + "@2$$T2"},
        ResultCase{"prefix_after_longer_skipped_189",
                   false,
                   "c",
                   {message(1, "名称：T 描述：https://cloud.189.cn/t/abc（访问码：x1）"),
                    message(2, "名称：U 描述：https://cloud.189.cn/t/abc")},
                   "c$$$https://cloud.189.cn/t/abc（访问码：x1）$$T"},
        ResultCase{"prefix_before_longer_both_189",
                   false,
                   "c",
                   {message(1, "名称：U 描述：https://cloud.189.cn/t/abc"),
                    message(2, "名称：T 描述：https://cloud.189.cn/t/abc（访问码：x1）")},
                   "c$$$https://cloud.189.cn/t/abc$$U##https://cloud.189.cn/t/abc（访问码：x1）$$T"},
        ResultCase{
            "prefix_after_longer_skipped_baidu",
            false,
            "c",
            {message(1, "名称：T 描述：https://pan.baidu.com/s/1x?pwd=abcd https://pan.baidu.com/s/1x")},
            "c$$$https://pan.baidu.com/s/1x?pwd=abcd$$T"},
        ResultCase{
            "prefix_before_longer_both_baidu",
            false,
            "c",
            {message(1, "名称：T 描述：https://pan.baidu.com/s/1x https://pan.baidu.com/s/1x?pwd=abcd")},
            "c$$$https://pan.baidu.com/s/1x$$T##https://pan.baidu.com/s/1x?pwd=abcd$$T"},
        ResultCase{
            "link_inside_earlier_title_skipped",
            false,
            "c",
            {message(1, "名称：see " + L1 + " now 描述：" + L2, L2), message(2, "名称：B 描述：" + L1)},
            "c$$$" + L2 + "$$see " + L1 + " now"},
        ResultCase{"link_inside_own_title_not_skipped_for_first",
                   false,
                   "c",
                   {message(1, "名称：" + L1 + " 描述：" + L1 + " " + L1)},
                   "c$$$" + L1 + "$$" + L1},
        ResultCase{
            "link_inside_channel_name_skipped", false, L1, {message(1, "名称：T 描述：" + L1)}, L1 + "$$$"},
        ResultCase{"other_letter_case_makes_second_entry",
                   false,
                   "c",
                   {message(1, "名称：T 描述：https://pan.quark.cn/s/AbC https://pan.quark.cn/s/abc "
                               "HTTPS://PAN.QUARK.CN/s/AbC")},
                   "c$$$https://pan.quark.cn/s/AbC$$T##https://pan.quark.cn/s/abc$$T##HTTPS://PAN.QUARK.CN/s/"
                   "AbC$$T"},
        ResultCase{"http_after_https_makes_second_entry",
                   false,
                   "c",
                   {message(1, "名称：T 描述：https://pan.quark.cn/s/abc http://pan.quark.cn/s/abc")},
                   "c$$$https://pan.quark.cn/s/abc$$T##http://pan.quark.cn/s/abc$$T"},
        ResultCase{"https_after_http_makes_second_entry",
                   false,
                   "c",
                   {message(1, "名称：T 描述：http://pan.quark.cn/s/abc https://pan.quark.cn/s/abc")},
                   "c$$$http://pan.quark.cn/s/abc$$T##https://pan.quark.cn/s/abc$$T"},
        ResultCase{"123pan_tail_with_at_and_dollar",
                   true,
                   "c",
                   {message(3, "名称：T 描述：https://www.123pan.com/s/a-b?提取码:x@y$z")},
                   "c$$$https://www.123pan.com/s/a-b?提取码:x@y$z@3$$T"},
        ResultCase{"negative_and_large_ids",
                   true,
                   "c",
                   {message(-5, "名称：T 描述：" + L1), message(9223372036854775807, "名称：U 描述：" + L2)},
                   "c$$$" + L1 + "@-5$$T##" + L2 + "@9223372036854775807$$U"},
        ResultCase{"message_without_links_between",
                   false,
                   "c",
                   {message(1, "名称：A 描述：" + L1), message(2, "名称：B 描述：none"),
                    message(3, "名称：C 描述：" + L2)},
                   "c$$$" + L1 + "$$A##" + L2 + "$$C"},
        ResultCase{"empty_text_empty_rendering", true, "c", {message(1, "", "")}, "c$$$"},
        ResultCase{"invalid_utf8_everywhere",
                   false,
                   "c\xFF",
                   {message(1, "名称：\xFF\xE4 描述：\xC3", "\xE4\xB8" + L1 + "\x80")},
                   "c\xFF$$$" + L1 + "$$\xFF\xE4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelResult, SubstringTestSeesIdsAndSeparators) {
    // The message id written by "@" makes a later link that equals a piece of
    // the built text (here, link plus "@1") no different: only the link is
    // sought, so a link that is a prefix of "<L1>@1..." is skipped too.
    const std::vector<MessageRecord> messages{message(1, "名称：T 描述：https://pan.quark.cn/s/abc"),
                                              message(2, "名称：U 描述：https://pan.quark.cn/s/ab")};
    // The second link, a prefix of the first, is found inside ".../abc@1$$T" and skipped, so only
    // message 1 contributes.
    EXPECT_EQ(get_all_messages_text(true, "c", messages), "c$$$https://pan.quark.cn/s/abc@1$$T");
}

TEST(ChannelResult, TitleIsTakenEvenForMessagesWithoutLinks) {
    // Nothing observable but the result; a malformed text must not disturb it.
    const std::vector<MessageRecord> messages{message(1, "名称：\xF0\x9F 描述：", "no link"),
                                              message(2, "名称：B 描述：" + L1)};
    // Message 1 has no link, so its title never reaches the result.
    EXPECT_EQ(get_all_messages_text(false, "c", messages), "c$$$" + L1 + "$$B");
}

// The build as the Part states it, with a plain substring search on the
// whole accumulated text.
std::string reference_result(bool pic, std::string_view channel, const std::vector<MessageRecord>& messages) {
    // The search text starts with the channel name, so a link inside it counts as seen.
    std::string all = std::string(channel) + "$$$";
    for (const MessageRecord& m : messages) {
        const std::string title = extract_movie_description(m.text);
        for (std::string_view link : find_links(m.rendering)) {
            // Searches the whole accumulated text, with ids, separators and titles included.
            if (all.find(link) != std::string::npos) continue;
            all += link;
            if (pic) all.append("@").append(std::to_string(m.id));
            all.append("$$").append(title).append("##");
        }
    }
    // Cuts only the final "##"; with no entries the text ends in "$$$" and is left as is.
    if (all.size() >= 2 && all.compare(all.size() - 2, 2, "##") == 0) all.resize(all.size() - 2);
    return all;
}

std::string random_piece(std::mt19937& rng) {
    // Links that are prefixes of one another, the separators the build writes, and pieces of the
    // title markers, so the skip rule and title extraction often meet their corners.
    static const std::vector<std::string> pieces{"https://pan.quark.cn/s/a",
                                                 "https://pan.quark.cn/s/ab",
                                                 "http://pan.quark.cn/s/a",
                                                 "HTTPS://PAN.QUARK.CN/S/A",
                                                 "https://cloud.189.cn/t/x",
                                                 "https://cloud.189.cn/t/x（访问码：1）",
                                                 "https://pan.baidu.com/s/1",
                                                 "https://pan.baidu.com/s/1?pwd=abcd",
                                                 "https://115.com/s/q?password=p",
                                                 "https://115.com/s/q?password=p#",
                                                 "https://www.123pan.com/s/z?提取码:",
                                                 "https://www.123pan.com/s/z?提取码:@1$$t##",
                                                 "https://caiyun.139.com/m/i?c",
                                                 "名称：",
                                                 "描述：",
                                                 " ",
                                                 "\n",
                                                 "##",
                                                 "$$",
                                                 "@",
                                                 "@1",
                                                 ":",
                                                 "/",
                                                 "//",
                                                 "://",
                                                 "s",
                                                 "http",
                                                 "https",
                                                 "a",
                                                 "1",
                                                 "标题",
                                                 "\u3000",
                                                 "#"};
    return pieces[rng() % pieces.size()];
}

std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
    std::string s;
    // Between 0 and max_pieces pieces, so empty texts occur.
    const std::size_t n = rng() % (max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i)
        s += random_piece(rng);
    return s;
}

TEST(ChannelResult, EqualsThePlainSubstringBuildOnGeneratedBatches) {
    // Fixed seed, so a failing iteration number reproduces the same input.
    std::mt19937 rng(4242);
    std::size_t entries = 0;
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::vector<MessageRecord> messages;
        // Up to ten messages per batch.
        const std::size_t count = rng() % 11;
        for (std::size_t i = 0; i < count; ++i) {
            // Ids 0 to 2, so several messages share an id and "@id" strings repeat.
            const auto id = static_cast<std::int64_t>(rng() % 3);
            std::string text = random_text(rng, 8);
            // Half the renderings extend the text, as for a message with added links; the others
            // are unrelated to it.
            std::string rendering = rng() % 2 ? text + random_text(rng, 6) : random_text(rng, 10);
            messages.push_back(message(id, std::move(text), std::move(rendering)));
        }
        // A channel name of up to two pieces, which may itself contain a link.
        const std::string channel = random_text(rng, 2);
        const bool pic = rng() % 2;
        const std::string expected = reference_result(pic, channel, messages);
        // Counts every '$' of the expected string, including the three of each "$$$", toward the
        // lower bound checked at the end.
        entries += static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '$'));
        // ASSERT stops at the first mismatch and names its iteration.
        ASSERT_EQ(get_all_messages_text(pic, channel, messages), expected) << "iteration " << iteration;
    }
    EXPECT_GT(entries, 20000u);
}

TEST(ChannelResult, RealisticPostLayout) {
    // A post laid out as a channel might publish it: the title ends at the line break, and the
    // description and tags carry no links.
    const std::string text =
        "名称：流浪地球2 (2023) 4K 高码\n\n描述：太阳即将毁灭，人类在地球表面建造出巨大的推进器。\n\n"
        "链接：https://pan.quark.cn/s/4f3a2b1c9d8e\n百度：https://pan.baidu.com/s/1AbC-dEf?pwd=8x8x\n\n"
        "📁 大小：20GB\n🏷 标签：#科幻 #电影\n📢 频道：@Quark_Movies";
    const std::vector<MessageRecord> messages{
        message(321, text, text + "\nhttps://t.me/Quark_Movies\nhttps://pan.quark.cn/s/4f3a2b1c9d8e")};
    // Both entries carry id 321 and the same title.
    EXPECT_EQ(get_all_messages_text(true, "Quark_Movies", messages),
              "Quark_Movies$$$https://pan.quark.cn/s/4f3a2b1c9d8e@321$$流浪地球2 (2023) 4K 高码##"
              "https://pan.baidu.com/s/1AbC-dEf?pwd=8x8x@321$$流浪地球2 (2023) 4K 高码");
}

} // namespace
} // namespace chanrelay::search
