/*
 * Tests decode_utf8, which reads one character from a byte range and returns its code point and
 * length. Any invalid, overlong, surrogate, out-of-range or truncated sequence becomes
 * invalid_character with length 1. The tests also cover the two character classes built on it:
 * is_word_character, with a cached and an uncached form that must agree for every code point, and
 * is_whitespace, which must hold for exactly 29 code points. Decoding is checked from exactly
 * sized buffers, one row per case, by walking invalid input, and against a hand-written encoder
 * for every Unicode scalar value.
 */
#include "search/links/unicode_classes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace chanrelay::search {
namespace {

// Decodes from a heap buffer of exactly the input's size, so an over-read
// shows under AddressSanitizer.
Utf8Char decode_exact(std::string_view bytes) {
    // The end pointer is passed exactly at the input's end, so a decoder that looked past it reads
    // outside the allocation.
    auto buffer = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    return decode_utf8(buffer.get(), buffer.get() + bytes.size());
}

// One row: a name, the bytes, and the code point and byte length expected from the first
// character.
struct DecodeCase {
    const char* name;
    std::string bytes;
    char32_t code_point;
    std::size_t length;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesOneCharacter) {
    const DecodeCase& c = GetParam();
    const Utf8Char got = decode_exact(c.bytes);
    EXPECT_EQ(got.code_point, c.code_point) << c.name;
    EXPECT_EQ(got.length, c.length) << c.name;
}

// Shorthand for the invalid result in the rows.
constexpr char32_t bad = invalid_character;

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        DecodeCase{"ascii", "a", U'a', 1}, DecodeCase{"nul", std::string(1, '\0'), 0, 1},
        DecodeCase{"ascii_then_more", "ab", U'a', 1}, DecodeCase{"two_byte", "\xC3\xA9", 0xE9, 2},
        DecodeCase{"two_byte_lowest", "\xC2\x80", 0x80, 2}, DecodeCase{"three_byte_cjk", "中", 0x4E2D, 3},
        DecodeCase{"three_byte_lowest", "\xE0\xA0\x80", 0x800, 3},
        DecodeCase{"three_byte_before_surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        DecodeCase{"three_byte_after_surrogates", "\xEE\x80\x80", 0xE000, 3},
        DecodeCase{"fullwidth_colon", "：", 0xFF1A, 3}, DecodeCase{"four_byte_emoji", "😀", 0x1F600, 4},
        DecodeCase{"four_byte_lowest", "\xF0\x90\x80\x80", 0x10000, 4},
        DecodeCase{"four_byte_highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        // Invalid: one byte consumed each time.
        DecodeCase{"lone_continuation", "\x80", bad, 1}, DecodeCase{"continuation_bf", "\xBF\x80", bad, 1},
        DecodeCase{"overlong_c0", "\xC0\xAF", bad, 1}, DecodeCase{"overlong_c1", "\xC1\xBF", bad, 1},
        DecodeCase{"overlong_three", "\xE0\x80\xAF", bad, 1},
        DecodeCase{"overlong_four", "\xF0\x8F\xBF\xBF", bad, 1},
        DecodeCase{"surrogate_high", "\xED\xA0\x80", bad, 1},
        DecodeCase{"surrogate_low", "\xED\xBF\xBF", bad, 1},
        DecodeCase{"above_10ffff", "\xF4\x90\x80\x80", bad, 1},
        DecodeCase{"lead_f5", "\xF5\x80\x80\x80", bad, 1}, DecodeCase{"lead_ff", "\xFF", bad, 1},
        DecodeCase{"lead_fe", "\xFE\xFE", bad, 1}, DecodeCase{"two_byte_cut_at_end", "\xC3", bad, 1},
        DecodeCase{"three_byte_cut_at_end_1", "\xE4", bad, 1},
        DecodeCase{"three_byte_cut_at_end_2", "\xE4\xB8", bad, 1},
        DecodeCase{"four_byte_cut_at_end_3", "\xF0\x9F\x98", bad, 1},
        DecodeCase{"two_byte_bad_second",
                   "\xC3"
                   "a",
                   bad, 1},
        DecodeCase{"three_byte_bad_third",
                   "\xE4\xB8"
                   "a",
                   bad, 1},
        DecodeCase{"four_byte_bad_fourth",
                   "\xF0\x9F\x98"
                   "a",
                   bad, 1},
        DecodeCase{"three_byte_followed_by_lead", "\xE4\xE4\xB8\xAD", bad, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Decodes E4 B8 F0 9F 98 FF 'a' C3 step by step. E4 fails because F0 is not a continuation byte.
// B8, 9F and 98 are lone continuation bytes. F0 fails because FF follows, and FF is never valid.
// C3 is cut at the end. That gives six invalid results, 'a', then one more invalid result.
TEST(Decode, WalksInvalidBytesOneByOneWithoutOverRead) {
    const std::string bytes = "\xE4\xB8\xF0\x9F\x98\xFF"
                              "a\xC3";
    auto buffer = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.get());
    const char* p = buffer.get();
    const char* const end = p + bytes.size();
    std::u32string got;
    while (p < end) {
        const Utf8Char ch = decode_utf8(p, end);
        // Each step must consume at least one byte and never more than remain, or the walk would
        // stall or overrun.
        ASSERT_GE(ch.length, 1u);
        ASSERT_LE(ch.length, static_cast<std::size_t>(end - p));
        got += ch.code_point;
        p += ch.length;
    }
    EXPECT_EQ(got, (std::u32string{bad, bad, bad, bad, bad, bad, U'a', bad}));
}

TEST(Decode, AgreesWithEncodingForEveryScalarValue) {
    // Encodes every scalar value with the standard UTF-8 bit layout and expects decode_utf8 to
    // invert it; for example, 0x4E2D encodes as E4 B8 AD, three bytes.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalar values and have no valid encoding, so they are skipped.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        char buf[4];
        std::size_t n;
        if (c < 0x80) {
            buf[0] = char(c), n = 1;
        } else if (c < 0x800) {
            buf[0] = char(0xC0 | (c >> 6)), buf[1] = char(0x80 | (c & 0x3F)), n = 2;
        } else if (c < 0x10000) {
            buf[0] = char(0xE0 | (c >> 12)), buf[1] = char(0x80 | ((c >> 6) & 0x3F));
            buf[2] = char(0x80 | (c & 0x3F)), n = 3;
        } else {
            buf[0] = char(0xF0 | (c >> 18)), buf[1] = char(0x80 | ((c >> 12) & 0x3F));
            buf[2] = char(0x80 | ((c >> 6) & 0x3F)), buf[3] = char(0x80 | (c & 0x3F)), n = 4;
        }
        const Utf8Char ch = decode_utf8(buf, buf + n);
        ASSERT_EQ(ch.code_point, c);
        ASSERT_EQ(ch.length, n);
    }
}

// One row: a name, a code point, and whether it is a word character.
struct ClassCase {
    const char* name;
    char32_t c;
    bool word;
};

void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }

class WordCharacterTest : public ::testing::TestWithParam<ClassCase> {};

TEST_P(WordCharacterTest, Classifies) {
    const ClassCase& c = GetParam();
    EXPECT_EQ(is_word_character(c.c), c.word) << c.name;
    EXPECT_EQ(is_word_character_uncached(c.c), c.word) << c.name;
    // No word character may also be whitespace.
    EXPECT_FALSE(c.word && is_whitespace(c.c)) << c.name;
}

// Word characters are letters (every letter category), numbers (decimal, letter and other numbers
// such as superscripts and circled digits) and the ASCII underscore. Marks, punctuation including
// the fullwidth low line, symbols, emoji, private use, unassigned code points, invalid_character
// and values above U+10FFFF are not.
INSTANTIATE_TEST_SUITE_P(
    Table, WordCharacterTest,
    ::testing::Values(
        ClassCase{"latin_small", U'a', true}, ClassCase{"latin_capital", U'Z', true},
        ClassCase{"digit", U'7', true}, ClassCase{"underscore", U'_', true}, ClassCase{"hyphen", U'-', false},
        ClassCase{"question", U'?', false}, ClassCase{"hash", U'#', false}, ClassCase{"dollar", U'$', false},
        ClassCase{"at", U'@', false}, ClassCase{"colon", U':', false}, ClassCase{"slash", U'/', false},
        ClassCase{"space", U' ', false}, ClassCase{"nul", 0, false}, ClassCase{"del", 0x7F, false},
        ClassCase{"e_acute_Ll", 0xE9, true}, ClassCase{"feminine_ordinal_Lo", 0xAA, true},
        ClassCase{"micro_Ll", 0xB5, true}, ClassCase{"titlecase_Dz_Lt", 0x1C5, true},
        ClassCase{"modifier_letter_Lm", 0x2B0, true}, ClassCase{"cjk_ideograph", 0x4E2D, true},
        ClassCase{"cjk_ext_b", 0x20000, true}, ClassCase{"cjk_ext_g", 0x30000, true},
        ClassCase{"hiragana", 0x3042, true}, ClassCase{"katakana", 0x30A2, true},
        ClassCase{"hangul", 0xD55C, true}, ClassCase{"fullwidth_A", 0xFF21, true},
        ClassCase{"fullwidth_digit_1", 0xFF11, true}, ClassCase{"arabic_indic_digit", 0x0663, true},
        ClassCase{"devanagari_digit", 0x0967, true}, ClassCase{"superscript_two", 0xB2, true},
        ClassCase{"vulgar_half", 0xBD, true}, ClassCase{"circled_one", 0x2460, true},
        ClassCase{"roman_twelve", 0x216B, true}, ClassCase{"ideographic_zero", 0x3007, true},
        ClassCase{"math_bold_digit", 0x1D7CE, true}, ClassCase{"combining_acute", 0x301, false},
        ClassCase{"fullwidth_low_line", 0xFF3F, false}, ClassCase{"fullwidth_comma", 0xFF0C, false},
        ClassCase{"fullwidth_colon", 0xFF1A, false}, ClassCase{"fullwidth_paren", 0xFF08, false},
        ClassCase{"ideographic_full_stop", 0x3002, false}, ClassCase{"en_dash", 0x2013, false},
        ClassCase{"em_dash", 0x2014, false}, ClassCase{"ideographic_space", 0x3000, false},
        ClassCase{"zero_width_space", 0x200B, false}, ClassCase{"bom", 0xFEFF, false},
        ClassCase{"emoji", 0x1F600, false}, ClassCase{"emoji_folder", 0x1F4C1, false},
        ClassCase{"copyright", 0xA9, false}, ClassCase{"private_use", 0xE000, false},
        ClassCase{"unassigned", 0x0378, false}, ClassCase{"invalid", invalid_character, false},
        ClassCase{"above_unicode", 0x110000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares both forms over the whole code space, so the cached answer can be trusted wherever the
// uncached one is.
TEST(WordCharacter, CachedAgreesWithIcuForEveryCodePoint) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(is_word_character(c), is_word_character_uncached(c)) << static_cast<std::uint32_t>(c);
}

// Collects every code point that is_whitespace accepts and expects exactly the listed ones, in
// order.
TEST(Whitespace, ExactlyTheTwentyNineCharacters) {
    const std::u32string expected =
        U"\u0009\u000A\u000B\u000C\u000D\u001C\u001D\u001E\u001F\u0020\u0085\u00A0"
        U"\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
        U"\u2028\u2029\u202F\u205F\u3000";
    ASSERT_EQ(expected.size(), 29u);
    std::u32string got;
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        if (is_whitespace(c)) got += c;
    EXPECT_EQ(got, expected);
    // The invalid result and the zero-width, BOM and Mongolian vowel separator characters are left
    // out of the set.
    EXPECT_FALSE(is_whitespace(invalid_character));
    EXPECT_FALSE(is_whitespace(0x200B));
    EXPECT_FALSE(is_whitespace(0xFEFF));
    EXPECT_FALSE(is_whitespace(0x180E));
}

} // namespace
} // namespace chanrelay::search
