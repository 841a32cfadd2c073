/*
 * Checks the decimal readers and escape_for_log against tables of inputs. parse_decimal takes
 * optional surrounding white space, one optional sign and ASCII digits, and gives nullopt for
 * anything else, including values outside int64. parse_decimal_saturating reads the same form but
 * clamps out-of-range values to INT64_MIN or INT64_MAX. escape_for_log must turn line breaks, tabs
 * and other control bytes into visible escapes while leaving non-ASCII text as it is.
 */
#include "common/decimal.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace chanrelay {
namespace {

// One input and the expected result; nullopt means the text must be refused.
struct DecimalCase {
    const char* text;
    std::optional<std::int64_t> value;
};

class DecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, ReadsTheServiceIntegerForm) {
    EXPECT_EQ(parse_decimal(GetParam().text), GetParam().value) << "text: '" << GetParam().text << "'";
}

// The accepted cases include white space on both sides, leading zeros and both int64 limits
// exactly; one past either limit must fail rather than wrap.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecimalTest,
    ::testing::Values(
        DecimalCase{"7", 7}, DecimalCase{" 7 ", 7}, DecimalCase{"\t7\n", 7}, DecimalCase{"+7", 7},
        DecimalCase{"-1", -1}, DecimalCase{"0", 0}, DecimalCase{"-0", 0}, DecimalCase{"007", 7},
        DecimalCase{"9223372036854775807", INT64_MAX}, DecimalCase{"-9223372036854775808", INT64_MIN},
        // Everything else fails.
        DecimalCase{"", std::nullopt}, DecimalCase{"  ", std::nullopt}, DecimalCase{"+", std::nullopt},
        DecimalCase{"-", std::nullopt}, DecimalCase{"+-1", std::nullopt}, DecimalCase{"--1", std::nullopt},
        DecimalCase{"+ 7", std::nullopt}, DecimalCase{"7 7", std::nullopt}, DecimalCase{"7a", std::nullopt},
        DecimalCase{"abc", std::nullopt}, DecimalCase{"1.5", std::nullopt}, DecimalCase{"0x10", std::nullopt},
        DecimalCase{"1e3", std::nullopt}, DecimalCase{"１２", std::nullopt}, // full-width digits
        DecimalCase{"9223372036854775808", std::nullopt}, DecimalCase{"-9223372036854775809", std::nullopt},
        DecimalCase{"99999999999999999999999", std::nullopt}));

class SaturatingDecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(SaturatingDecimalTest, ReadsTheSameFormAndClampsWhatDoesNotFit) {
    EXPECT_EQ(parse_decimal_saturating(GetParam().text), GetParam().value)
        << "text: '" << GetParam().text << "'";
}

// Here overflow clamps instead of failing, but text that is not an integer in form, such as a
// letter after the digits, still fails.
INSTANTIATE_TEST_SUITE_P(Forms, SaturatingDecimalTest,
                         ::testing::Values(DecimalCase{" +7 ", 7},
                                           DecimalCase{"9223372036854775807", INT64_MAX},
                                           DecimalCase{"9223372036854775808", INT64_MAX},
                                           DecimalCase{"99999999999999999999999", INT64_MAX},
                                           DecimalCase{"-9223372036854775808", INT64_MIN},
                                           DecimalCase{"-99999999999999999999999", INT64_MIN},
                                           // Not an integer at all still fails, however long.
                                           DecimalCase{"99999999999999999999999x", std::nullopt},
                                           DecimalCase{"", std::nullopt}, DecimalCase{"+", std::nullopt},
                                           DecimalCase{"7 7", std::nullopt}));

TEST(EscapeForLog, KeepsOneRecordOnOneLine) {
    EXPECT_EQ(escape_for_log("plain 中文 text"), "plain 中文 text");
    EXPECT_EQ(escape_for_log("a\nb\rc\td"), "a\\nb\\rc\\td");
    // The string is built with an explicit length of 5 so that the embedded NUL is part of the
    // input; each control byte comes out as a backslash-x escape with two hex digits.
    EXPECT_EQ(escape_for_log(std::string("x\0y\x1b\x7f", 5)), "x\\x00y\\x1b\\x7f");
}

} // namespace
} // namespace chanrelay
