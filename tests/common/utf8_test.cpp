#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace chanrelay {
namespace {

struct Utf8Case {
    std::string bytes;
    std::string valid; // as to_valid_utf8 gives it
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ReplacesEachMaximalIllFormedSequence) {
    const auto& [bytes, valid] = GetParam();
    EXPECT_EQ(to_valid_utf8(bytes), valid);
    EXPECT_EQ(is_valid_utf8(bytes), bytes == valid);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(bytes)));
}

// The replacements the URL standard's UTF-8 decoder makes.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{"", ""}, Utf8Case{"plain", "plain"}, Utf8Case{"电影 é 😀", "电影 é 😀"},
                      Utf8Case{std::string("a\0b", 3), std::string("a\0b", 3)}, Utf8Case{"\xff", "\uFFFD"},
                      Utf8Case{"\xc3\x28", "\uFFFD("},
                      Utf8Case{"\xe7\x94", "\uFFFD"},                 // a three-byte sequence cut short
                      Utf8Case{"\xf0\x9f\x98z", "\uFFFDz"},           // a four-byte one cut short
                      Utf8Case{"\xc0\xaf", "\uFFFD\uFFFD"},           // overlong
                      Utf8Case{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}, // a surrogate
                      Utf8Case{"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
                      Utf8Case{"\x80\x80x", "\uFFFD\uFFFDx"}));

TEST(Utf8, ControlCharactersAreUnicodesCcButTheTab) {
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"电影 a+b é", false},
        {"a\tb", false}, // white space, kept
        {std::string("a\0b", 3), true},
        {"a\nb", true},
        {"\r", true},
        {"\x1B[31m", true},
        {"\x1F", true},
        {"a\x7F", true},
        {"\xC2\x80", true},      // U+0080
        {"\xC2\x85", true},      // U+0085, next line
        {"\xC2\x9F", true},      // U+009F
        {"\xC2\xA0", false},     // U+00A0, no-break space
        {"\xC4\x80", false},     // U+0100
        {"\xE2\x80\xA8", false}, // U+2028: a separator, not a control
    };
    for (const auto& [text, control] : cases)
        EXPECT_EQ(has_control_character(text), control) << testing::PrintToString(text);
}

} // namespace
} // namespace chanrelay
