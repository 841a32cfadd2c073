/*
 * Tests extract_movie_description, which picks a title out of a message: the text after the first
 * name marker 名称： up to a later description marker 描述： that directly follows whitespace, with
 * whitespace trimmed from both ends. A single space is returned when no such pair exists, which
 * the tables keep apart from an empty title. Two tables pin down the rule case by case.
 * reference_title restates it over decoded code points, and a randomized test checks the function
 * against it on 100000 generated texts.
 */
#include "search/links/title.hpp"

#include "search/links/unicode_classes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace chanrelay::search {
namespace {

// One row: a printable name, the message text, and the title expected from it.
struct TitleCase {
    const char* name;
    std::string text;
    std::string title;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.name; }

class TitleTest : public ::testing::TestWithParam<TitleCase> {};

// Each row is copied to the heap and passed as a view of exactly the text's length.
TEST_P(TitleTest, GivesTheTitle) {
    const TitleCase& c = GetParam();
    // From an exactly sized heap copy, so an over-read shows under ASan.
    auto buffer = std::make_unique<char[]>(c.text.size() + 1);
    std::copy(c.text.begin(), c.text.end(), buffer.get());
    EXPECT_EQ(extract_movie_description(std::string_view(buffer.get(), c.text.size())), c.title)
        << c.name << ": " << c.text;
}

// The main rule. The description marker counts only after whitespace, so a glued one becomes part
// of the title. A second name marker is plain text. A zero-width space, an ASCII colon or a
// missing marker gives no title (" "). Whitespace alone gives an empty title.
INSTANTIATE_TEST_SUITE_P(
    PartTable, TitleTest,
    ::testing::Values(TitleCase{"space_before_marker", "名称：Film A 描述：more text", "Film A"},
                      TitleCase{"text_before_and_line_break", "频道推荐\n名称： Film A\n描述：", "Film A"},
                      TitleCase{"lines_inside_title", "名称：A\nB\n描述：C", "A\nB"},
                      TitleCase{"one_space_only", "名称： 描述：more text", ""},
                      TitleCase{"only_spaces_and_breaks", "名称： \n \n  描述：", ""},
                      TitleCase{"no_whitespace_no_later_marker", "名称：Film A描述：", " "},
                      TitleCase{"glued_marker_becomes_title", "名称：A描述：B 描述：C", "A描述：B"},
                      TitleCase{"second_name_marker_in_title", "名称：A 名称：B 描述：C", "A 名称：B"},
                      TitleCase{"first_counting_marker_wins", "名称：A 描述：B 名称：C 描述：D", "A"},
                      TitleCase{"ideographic_space", "名称：A\u3000描述：", "A"},
                      TitleCase{"zero_width_space", "名称：A\u200B描述：", " "},
                      TitleCase{"ascii_colon_name", "名称:A 描述：B", " "},
                      TitleCase{"ascii_colon_description", "名称：A 描述:B", " "},
                      TitleCase{"no_name_marker", "描述：B 名称", " "},
                      TitleCase{"no_description_marker", "名称：A B C", " "},
                      TitleCase{"empty_text", "", " "}),
    [](const auto& info) { return std::string(info.param.name); });

// Finer points. Whitespace is exactly the set is_whitespace accepts, so NEL, NBSP and the U+2000
// range count, while BOM, U+180E and backspace do not. Inner whitespace and separators are kept.
// Invalid or truncated UTF-8 is kept in a title but never counts as whitespace.
INSTANTIATE_TEST_SUITE_P(
    Details, TitleTest,
    ::testing::Values(
        TitleCase{"leading_and_trailing_whitespace", "名称：\u3000 \t Film A \n 描述：x", "Film A"},
        TitleCase{"inner_whitespace_kept", "名称：Film\u3000\u00A0A  2023 描述：x",
                  "Film\u3000\u00A0A  2023"},
        TitleCase{"every_whitespace_counts_before_marker_tab", "名称：A\t描述：", "A"},
        TitleCase{"vertical_tab", "名称：A\v描述：", "A"}, TitleCase{"form_feed", "名称：A\f描述：", "A"},
        TitleCase{"carriage_return", "名称：A\r\n描述：", "A"},
        TitleCase{"file_separator_1c", "名称：A\x1C描述：", "A"},
        TitleCase{"unit_separator_1f", "名称：A\x1F描述：", "A"},
        TitleCase{"nel", "名称：A\u0085描述：", "A"}, TitleCase{"nbsp", "名称：A\u00A0描述：", "A"},
        TitleCase{"ogham_space", "名称：A\u1680描述：", "A"},
        TitleCase{"en_quad", "名称：A\u2000描述：", "A"}, TitleCase{"hair_space", "名称：A\u200A描述：", "A"},
        TitleCase{"line_separator", "名称：A\u2028描述：", "A"},
        TitleCase{"paragraph_separator", "名称：A\u2029描述：", "A"},
        TitleCase{"narrow_nbsp", "名称：A\u202F描述：", "A"},
        TitleCase{"math_space", "名称：A\u205F描述：", "A"},
        TitleCase{"bom_is_not_whitespace", "名称：A\uFEFF描述：", " "},
        TitleCase{"mongolian_vowel_separator_is_not_whitespace", "名称：A\u180E描述：", " "},
        TitleCase{"backspace_is_not_whitespace", "名称：A\b描述：", " "},
        TitleCase{"leading_zero_width_space_kept", "名称：\u200BA 描述：", "\u200BA"},
        TitleCase{"separators_kept", "名称：A##B$$C@1\n 描述：", "A##B$$C@1"},
        TitleCase{"hash_at_end_kept", "名称：Film ## 描述：", "Film ##"},
        TitleCase{"marker_right_after_name_marker", "名称：描述：", " "},
        TitleCase{"whitespace_before_name_marker_does_not_count", "名称：描述： 描述：x", "描述："},
        TitleCase{"later_counting_marker", "名称：A描述：B描述：C\n描述：", "A描述：B描述：C"},
        TitleCase{"nothing_after_marker", "名称：A 描述：", "A"},
        TitleCase{"name_marker_at_end", "x名称：", " "},
        TitleCase{"invalid_bytes_in_title",
                  "名称：\xFF"
                  "A\xE4\xB8 描述：",
                  "\xFF"
                  "A\xE4\xB8"},
        TitleCase{"invalid_byte_then_whitespace_lead", "名称：A\xE2 描述：", "A\xE2"},
        TitleCase{"cut_whitespace_sequence_is_not_whitespace", "名称：A\xE3\x80描述：", " "},
        TitleCase{"cut_marker_at_end", "名称：A \xE6\x8F\x8F", " "},
        TitleCase{"fullwidth_colon_only_in_markers", "名称：电影：续集 描述：好看", "电影：续集"},
        TitleCase{"cjk_layout",
                  "名称：流浪地球2 (2023) "
                  "4K\n\n描述：太阳即将毁灭……\n\n链接：https://pan.quark.cn/s/abc\n\n📁 大小：20GB",
                  "流浪地球2 (2023) 4K"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rule of the Part over decoded characters, step by step.
std::string reference_title(std::string_view text) {
    // A decoded code point paired with the byte offset where it starts, so a title found by
    // character index can be cut from the original bytes.
    struct Char {
        char32_t c;
        std::size_t offset;
    };
    std::vector<Char> chars;
    // Each step consumes at least one byte, because invalid bytes decode singly, so the loop
    // always ends.
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = decode_utf8(text.data() + i, text.data() + text.size());
        chars.push_back({ch.code_point, i});
        i += ch.length;
    }
    // Maps a character index to its byte offset; an index one past the last character maps to
    // text.size().
    const auto offset = [&](std::size_t k) { return k < chars.size() ? chars[k].offset : text.size(); };
    // True when the code points starting at index k spell the marker; a marker running past the
    // end does not match.
    const auto marker_at = [&](std::size_t k, std::u32string_view marker) {
        if (k + marker.size() > chars.size()) return false;
        for (std::size_t j = 0; j < marker.size(); ++j)
            if (chars[k + j].c != marker[j]) return false;
        return true;
    };
    std::size_t name = 0;
    while (name < chars.size() && !marker_at(name, U"名称："))
        ++name;
    // No name marker means no title, shown by the single-space result.
    if (name == chars.size()) return " ";
    // The name marker is three code points, so the title starts right after them.
    const std::size_t start = name + 3;
    for (std::size_t d = start; d < chars.size(); ++d) {
        // Skips any position that is not a marker, the marker directly at start (so "名称：描述： 描述：x"
        // gives "描述："), and a marker whose previous character is not whitespace.
        if (!marker_at(d, U"描述：") || d == start || !is_whitespace(chars[d - 1].c)) continue;
        std::size_t w = d;
        while (w > start && is_whitespace(chars[w - 1].c))
            --w;
        std::size_t b = start;
        while (b < w && is_whitespace(chars[b].c))
            ++b;
        while (w > b && is_whitespace(chars[w - 1].c))
            --w;
        return std::string(text.substr(offset(b), offset(w) - offset(b)));
    }
    // Markers were present but none counted.
    return " ";
}

// Builds texts from markers, marker look-alikes, whitespace, non-whitespace separators and
// truncated or invalid UTF-8, so byte-level and character-level handling must agree.
TEST(Title, EqualsTheStepByStepRuleOnGeneratedTexts) {
    static const std::vector<std::string> pieces{
        "名称：", "描述：", "名称:",    "描述:",    "名称",   "描述",     "：",           "A",      "片名",
        " ",      "\n",     "\t",       "\r\n",     "\v",     "\x1C",     "\u0085",       "\u00A0", "\u1680",
        "\u2000", "\u200A", "\u200B",   "\u2028",   "\u202F", "\u205F",   "\u3000",       "\uFEFF", "\x80",
        "\xFF",   "\xC2",   "\xE2\x80", "\xE3\x80", "\xE6",   "\xE6\x8F", "\xF0\x9F\x98", "##",     "$$"};
    // A fixed seed makes every run generate the same texts, so a failure can be reproduced.
    std::mt19937 rng(1234);
    std::size_t titled = 0;
    for (int iteration = 0; iteration < 100000; ++iteration) {
        // Half of the texts start with a name marker, and further markers are mixed in, so the
        // title path is common.
        std::string text = rng() % 2 ? "名称：" : "";
        const std::size_t n = rng() % 14;
        for (std::size_t i = 0; i < n; ++i) {
            // Markers a quarter of the time, whitespace and the rest otherwise.
            if (rng() % 4 == 0)
                text += rng() % 3 ? "描述：" : "名称：";
            else
                text += pieces[rng() % pieces.size()];
        }
        const std::string expected = reference_title(text);
        titled += expected != " ";
        ASSERT_EQ(extract_movie_description(text), expected) << ::testing::PrintToString(text);
    }
    // At least 5000 of the texts must have a title, so the test is not mostly checking the " "
    // result.
    EXPECT_GT(titled, 5000u);
}

} // namespace
} // namespace chanrelay::search
