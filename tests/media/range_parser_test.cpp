/*
 * Table-driven checks of parse_range, which reads one Range header against a file size into a
 * ByteRange holding a start and an exclusive end. The second number names a last byte, so one is
 * added to it, and the end is then clamped to the file size; an empty second field means the end
 * of the file. The text bytes= is removed wherever it occurs, in a single case-sensitive pass,
 * before the fields are split on dashes. Ranges that hold no byte still parse, and satisfiable()
 * tells them apart.
 */
#include "media/byte_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace chanrelay::media {
namespace {

struct RangeCase {
    const char* name;
    std::string header;
    std::int64_t file_size;
    std::optional<ByteRange> expected; // nothing: the header is refused
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class ParseRangeTest : public ::testing::TestWithParam<RangeCase> {};

// The ASSERT stops the test before a missing optional is dereferenced when presence disagrees.
TEST_P(ParseRangeTest, ReadsTheHeader) {
    const RangeCase& c = GetParam();
    // file_size is both the clamp for the end and the value an open end takes.
    const auto got = parse_range(c.header, c.file_size);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.header;
    if (!got) return;
    EXPECT_EQ(got->start, c.expected->start) << c.header;
    EXPECT_EQ(got->end, c.expected->end) << c.header;
}

// Worked examples: bytes=100-199 gives start 100 and end 199+1=200, and bytes=500-950 gives 951,
// clamped to 900. INT64_MAX as a last byte must still clamp to 900. Only the first two fields are
// read, so in bytes=5-- the empty second field gives the file size. The fields are never
// reordered: 200-100 keeps start 200 and end 101. White space and a leading plus are accepted, but
// a blank first field, a suffix form, a list, letters or a capitalised unit are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRangeTest,
    ::testing::Values(RangeCase{"open_end", "bytes=0-", 900, ByteRange{0, 900}},
                      RangeCase{"middle", "bytes=100-199", 900, ByteRange{100, 200}},
                      RangeCase{"one_byte", "bytes=0-0", 900, ByteRange{0, 1}},
                      RangeCase{"last_byte", "bytes=899-899", 900, ByteRange{899, 900}},
                      RangeCase{"whole_named", "bytes=0-899", 900, ByteRange{0, 900}},
                      RangeCase{"end_one_past", "bytes=0-900", 900, ByteRange{0, 900}},
                      RangeCase{"end_past_file", "bytes=500-950", 900, ByteRange{500, 900}},
                      RangeCase{"end_at_integer_limit", "bytes=0-9223372036854775807", 900,
                                ByteRange{0, 900}},
                      RangeCase{"no_unit", "0-99", 900, ByteRange{0, 100}},
                      RangeCase{"third_field_ignored", "bytes=1-2-3", 900, ByteRange{1, 3}},
                      RangeCase{"empty_second_of_three", "bytes=5--", 900, ByteRange{5, 900}},
                      RangeCase{"white_space_and_plus", "bytes= +5 - +9 ", 900, ByteRange{5, 10}},
                      RangeCase{"unit_twice", "bytes=bytes=10-19", 900, ByteRange{10, 20}},
                      RangeCase{"unit_not_in_front", "10-bytes=19", 900, ByteRange{10, 20}},
                      // Removal is one pass: what it leaves is not searched again.
                      RangeCase{"unit_formed_by_removal", "bybytes=tes=0-1", 900, std::nullopt},
                      // Ranges that hold no byte parse; the handler answers them 416.
                      RangeCase{"start_at_end", "bytes=900-", 900, ByteRange{900, 900}},
                      RangeCase{"start_past_end", "bytes=950-999", 900, ByteRange{950, 900}},
                      RangeCase{"second_below_first", "bytes=200-100", 900, ByteRange{200, 101}},
                      RangeCase{"empty_file_open_end", "bytes=0-", 0, ByteRange{0, 0}},
                      RangeCase{"empty_file_first_byte", "bytes=0-0", 0, ByteRange{0, 0}},
                      // Refused.
                      RangeCase{"suffix", "bytes=-500", 900, std::nullopt},
                      RangeCase{"list", "bytes=0-9,20-29", 900, std::nullopt},
                      RangeCase{"no_dash", "bytes=100", 900, std::nullopt},
                      RangeCase{"unit_in_capitals", "Bytes=0-", 900, std::nullopt},
                      RangeCase{"only_dash", "-", 900, std::nullopt},
                      RangeCase{"two_dashes", "bytes=--", 900, std::nullopt},
                      RangeCase{"letters", "bytes=a-b", 900, std::nullopt},
                      RangeCase{"second_not_a_number", "bytes=1-x", 900, std::nullopt},
                      RangeCase{"digits_then_letter", "bytes=1x-2", 900, std::nullopt},
                      RangeCase{"blank_first", "bytes= -5", 900, std::nullopt},
                      RangeCase{"other_unit", "items=0-5", 900, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers past 64 bits are still positions, past the end of every file.
INSTANTIATE_TEST_SUITE_P(
    PastSixtyFourBits, ParseRangeTest,
    ::testing::Values(
        RangeCase{"end", "bytes=100-99999999999999999999999", 900, ByteRange{100, 900}},
        RangeCase{"end_just_past", "bytes=0-9223372036854775808", 900, ByteRange{0, 900}},
        RangeCase{"start", "bytes=99999999999999999999999-", 900, ByteRange{INT64_MAX, 900}},
        RangeCase{"both", "bytes=18446744073709551616-18446744073709551617", 900, ByteRange{INT64_MAX, 900}},
        RangeCase{"zero_padded", "bytes=000000000000000000000000100-199", 900, ByteRange{100, 200}},
        RangeCase{"then_letter", "bytes=0-99999999999999999999x", 900, std::nullopt},
        RangeCase{"minus_after_plus", "bytes=+-5", 900, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// satisfiable holds only when start is below end, so an empty file, or a start at or past the
// size, yields no byte.
TEST(ByteRangeTest, SatisfiableOnlyWhenItHoldsAByte) {
    EXPECT_TRUE((ByteRange{0, 1}.satisfiable()));
    EXPECT_TRUE((ByteRange{899, 900}.satisfiable()));
    EXPECT_FALSE((ByteRange{900, 900}.satisfiable()));
    EXPECT_FALSE((ByteRange{950, 900}.satisfiable()));
    EXPECT_FALSE((ByteRange{0, 0}.satisfiable()));
}

} // namespace
} // namespace chanrelay::media
