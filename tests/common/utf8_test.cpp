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

} // namespace
} // namespace chanrelay
