/*
 * Tests of the validators derived from a video message. validators_of makes a quoted entity tag
 * from the video's unique id, and a modification time from the edit date or else the post date,
 * strong only when the message was never edited. add_validator_headers appends ETag and then
 * Last-Modified for whichever of these is known. if_range_matches compares an If-Range value
 * against them, and parse_http_date and http_date read the three HTTP date forms and write the
 * fixed one.
 */
#include "media/validators.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace chanrelay::media {
namespace {

// 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
constexpr std::int64_t posted = 1700000000;

// Builds a message carrying only a video with that unique id and its dates; with edit_date 0 the
// message counts as unedited and its date is strong.
telegram::MessageRecord video_message(std::string unique_id, std::int64_t date, std::int64_t edit_date = 0) {
    telegram::MessageRecord message;
    message.video = telegram::VideoInfo{900, "video/mp4", "clip.mp4", std::move(unique_id)};
    message.date = date;
    message.edit_date = edit_date;
    return message;
}

TEST(Validators, TagFromTheUniqueIdAndDateFromTheMessage) {
    Validators v = validators_of(video_message("AgADBQADxyz", posted));
    EXPECT_EQ(v.etag, "\"AgADBQADxyz\"");
    EXPECT_EQ(v.modified_at, posted);
    EXPECT_TRUE(v.date_is_strong);

    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "video/mp4"}};
    add_validator_headers(headers, v);
    // The new headers follow what was already there, the tag first.
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"ETag", "\"AgADBQADxyz\""}));
    EXPECT_EQ(headers[2],
              (std::pair<std::string, std::string>{"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}));
}

TEST(Validators, EditedMessageDatesItsEditButTheDateIsWeak) {
    Validators v = validators_of(video_message("u", posted, posted + 300));
    EXPECT_EQ(v.modified_at, posted + 300);
    EXPECT_FALSE(v.date_is_strong);
}

TEST(Validators, NothingUnknownIsSent) {
    // No unique id, an id an entity tag cannot carry, no date.
    for (const std::string id : {"", "a\"b", "a b", "caf\xc3\xa9"}) {
        Validators v = validators_of(video_message(id, 0));
        EXPECT_FALSE(v.etag) << id;
        EXPECT_FALSE(v.modified_at);
        std::vector<std::pair<std::string, std::string>> headers;
        add_validator_headers(headers, v);
        EXPECT_TRUE(headers.empty()) << id;
    }
}

struct IfRangeCase {
    const char* name;
    std::string value;
    bool matches;
};

void PrintTo(const IfRangeCase& c, std::ostream* os) { *os << c.name; }

class IfRangeTest : public ::testing::TestWithParam<IfRangeCase> {};

// Blanks around a tag are trimmed, but the tag must be the same strong, quoted, case-exact value;
// a date matches only if it parses in one of the three forms to the same second, with GMT and
// nothing after it.
TEST_P(IfRangeTest, MatchesOnlyAStrongValidatorOfThisFile) {
    const Validators v = validators_of(video_message("AgADBQADxyz", posted));
    EXPECT_EQ(if_range_matches(GetParam().value, v), GetParam().matches) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IfRangeTest,
    ::testing::Values(IfRangeCase{"same_tag", "\"AgADBQADxyz\"", true},
                      IfRangeCase{"same_tag_with_blanks", " \"AgADBQADxyz\"\t", true},
                      IfRangeCase{"weak_same_tag", "W/\"AgADBQADxyz\"", false},
                      IfRangeCase{"other_tag", "\"AgADBQADxy\"", false},
                      IfRangeCase{"tag_other_case", "\"agadbqadxyz\"", false},
                      IfRangeCase{"tag_unquoted", "AgADBQADxyz", false},
                      IfRangeCase{"tag_list", "\"AgADBQADxyz\", \"x\"", false},
                      IfRangeCase{"star", "*", false}, IfRangeCase{"empty", "", false},
                      IfRangeCase{"same_date", "Tue, 14 Nov 2023 22:13:20 GMT", true},
                      IfRangeCase{"same_date_rfc850", "Tuesday, 14-Nov-23 22:13:20 GMT", true},
                      IfRangeCase{"same_date_asctime", "Tue Nov 14 22:13:20 2023", true},
                      IfRangeCase{"second_later", "Tue, 14 Nov 2023 22:13:21 GMT", false},
                      IfRangeCase{"second_earlier", "Tue, 14 Nov 2023 22:13:19 GMT", false},
                      IfRangeCase{"other_zone", "Tue, 14 Nov 2023 22:13:20 UTC", false},
                      IfRangeCase{"date_trailing_text", "Tue, 14 Nov 2023 22:13:20 GMT x", false},
                      IfRangeCase{"date_without_day_name", "14 Nov 2023 22:13:20 GMT", false},
                      IfRangeCase{"day_past_month_end", "Thu, 31 Nov 2023 22:13:20 GMT", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An edited message's date is weak, so neither its edit date nor its post date matches, though its
// tag still does.
TEST(IfRange, DateOfAnEditedMessageNeverMatchesButItsTagDoes) {
    const Validators v = validators_of(video_message("u", posted, posted + 300));
    EXPECT_FALSE(if_range_matches("Tue, 14 Nov 2023 22:18:20 GMT", v)) << "a weak date";
    EXPECT_FALSE(if_range_matches("Tue, 14 Nov 2023 22:13:20 GMT", v));
    EXPECT_TRUE(if_range_matches("\"u\"", v));
}

TEST(IfRange, NothingMatchesWhereTheFileHasNoValidator) {
    const Validators none = validators_of(video_message("", 0));
    // With no tag an empty quoted tag does not match, and with no date the zero time does not
    // match either.
    EXPECT_FALSE(if_range_matches("\"\"", none));
    EXPECT_FALSE(if_range_matches("Thu, 01 Jan 1970 00:00:00 GMT", none));
}

struct DateCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> seconds;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class HttpDateTest : public ::testing::TestWithParam<DateCase> {};

// parse_http_date returns seconds, or nothing for any text outside the three forms.
TEST_P(HttpDateTest, ReadsTheThreeForms) { EXPECT_EQ(parse_http_date(GetParam().text), GetParam().seconds); }

// The three forms of one instant give the same seconds, the two-digit year of the RFC 850 form
// included. The asctime form pads a one-digit day with a space, while the fixed form needs two
// digits, a capitalised month and an hour below 24, and a day past its month's end is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpDateTest,
    ::testing::Values(DateCase{"imf_fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
                      DateCase{"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
                      DateCase{"asctime", "Sun Nov  6 08:49:37 1994", 784111777},
                      DateCase{"asctime_two_digit_day", "Tue Nov 14 22:13:20 2023", posted},
                      DateCase{"leap_day", "Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
                      DateCase{"no_leap_day", "Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
                      DateCase{"one_digit_day_fixdate", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
                      DateCase{"hour_24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
                      DateCase{"no_seconds", "Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
                      DateCase{"number", "784111777", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpDate, WritesTheFixedForm) {
    // http_date writes the fixed form, and reading it back gives the same seconds.
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(parse_http_date(http_date(posted)), posted);
}

} // namespace
} // namespace chanrelay::media
