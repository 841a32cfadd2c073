/*
 * Derives an entity tag and a modification date for a message's video, and formats and parses the
 * three HTTP-date forms. validators_of builds the Validators once per answer.
 * add_validator_headers writes them out, and if_range_matches compares a client's If-Range against
 * the same values. The date parsers share DateReader, which consumes its text from the front so
 * that each step leaves it just past what matched. to_unix then checks the collected fields and
 * converts them to Unix seconds.
 */
#include "media/validators.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace chanrelay::media {

namespace {

// Indexed by tm_wday with Sunday first, so http_date can name the weekday that gmtime_r computed.
constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_day_names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                            "Thursday", "Friday", "Saturday"};
// The index equals tm_mon, with 0 for January, so a result of name() goes straight into tm_mon.
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The characters an entity tag may hold between its quotes (visible ASCII
// but the double quote).
bool is_etag_char(char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e); }

// Strips blanks and tabs from both ends only; the inside of the value is left untouched.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// A reader of the fixed layouts of HTTP-dates.
class DateReader {
public:
    explicit DateReader(std::string_view text) : text_(text) {}

    // Consumes the expected text only on an exact byte match at the front; on a miss the reader is
    // left unchanged.
    bool literal(std::string_view expected) {
        if (text_.substr(0, expected.size()) != expected) return false;
        text_.remove_prefix(expected.size());
        return true;
    }
    // Exactly `digits` digits (or, with `space_padded`, a blank then one digit less).
    std::optional<int> number(std::size_t digits, bool space_padded = false) {
        // With padding, " 6" reads as 6 from a single digit, while "06" still reads as two digits.
        if (space_padded && !text_.empty() && text_.front() == ' ') {
            text_.remove_prefix(1);
            --digits;
        }
        // Fails when too few characters remain or one of them is not a digit; a padding blank
        // taken just before stays consumed.
        if (text_.size() < digits) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (text_[i] < '0' || text_[i] > '9') return std::nullopt;
            value = value * 10 + (text_[i] - '0');
        }
        text_.remove_prefix(digits);
        return value;
    }
    // Tries the names in order and returns the index of the first that matches; a miss consumes
    // nothing.
    template <std::size_t N> std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i)
            if (literal(names[i])) return static_cast<int>(i);
        return std::nullopt;
    }
    // hh:mm:ss
    bool time_of_day(std::tm& tm) {
        auto h = number(2);
        if (!h || !literal(":")) return false;
        auto m = number(2);
        if (!m || !literal(":")) return false;
        auto s = number(2);
        if (!s) return false;
        // Only the clock fields are set here; to_unix checks their ranges.
        tm.tm_hour = *h, tm.tm_min = *m, tm.tm_sec = *s;
        return true;
    }
    // Each parser ends with done(), so any text trailing a valid date fails the whole form.
    bool done() const { return text_.empty(); }

private:
    std::string_view text_;
};

// Takes tm by value because timegm normalizes it in place, and the normalized copy is what exposes
// an impossible day.
std::optional<std::int64_t> to_unix(std::tm tm) {
    // A second of 60 passes this check, and timegm carries it into the following minute.
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    // Example: day 31 with month 3 (April) normalizes to day 1 of month 4, so the saved day and
    // month differ and the date is rejected.
    const int day = tm.tm_mday, month = tm.tm_mon;
    const std::int64_t seconds = ::timegm(&tm);
    // timegm folds a day past the month's end into the next month; such a date is not one.
    if (tm.tm_mday != day || tm.tm_mon != month) return std::nullopt;
    return seconds;
}

// Sun, 06 Nov 1994 08:49:37 GMT
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
    // Fields are read strictly in the layout's order and each separator is matched literally, so
    // lowercase names or a missing zero pad fail the form.
    DateReader in(text);
    std::tm tm{};
    if (!in.name(day_names) || !in.literal(", ")) return std::nullopt;
    auto day = in.number(2);
    if (!day || !in.literal(" ")) return std::nullopt;
    auto month = in.name(month_names);
    if (!month || !in.literal(" ")) return std::nullopt;
    auto year = in.number(4);
    if (!year || !in.literal(" ") || !in.time_of_day(tm) || !in.literal(" GMT") || !in.done())
        return std::nullopt;
    // The weekday name is only checked for spelling and is never compared with the date, so a day
    // name that disagrees with the date is accepted.
    tm.tm_mday = *day, tm.tm_mon = *month, tm.tm_year = *year - 1900;
    return to_unix(tm);
}

// Sunday, 06-Nov-94 08:49:37 GMT. A two-digit year that would lie more than
// 50 years ahead belongs to the century before.
std::optional<std::int64_t> parse_rfc850_date(std::string_view text) {
    DateReader in(text);
    std::tm tm{};
    if (!in.name(long_day_names) || !in.literal(", ")) return std::nullopt;
    auto day = in.number(2);
    if (!day || !in.literal("-")) return std::nullopt;
    auto month = in.name(month_names);
    if (!month || !in.literal("-")) return std::nullopt;
    auto year = in.number(2);
    if (!year || !in.literal(" ") || !in.time_of_day(tm) || !in.literal(" GMT") || !in.done())
        return std::nullopt;
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    ::gmtime_r(&now, &today);
    // Example: in a year ending in 30, the two digits 75 stay in the current century, while 94
    // lies more than 50 years ahead and falls back to the century before.
    const int this_year = today.tm_year + 1900;
    int full_year = this_year / 100 * 100 + *year;
    if (full_year > this_year + 50) full_year -= 100;
    tm.tm_mday = *day, tm.tm_mon = *month, tm.tm_year = full_year - 1900;
    return to_unix(tm);
}

// Sun Nov  6 08:49:37 1994
std::optional<std::int64_t> parse_asctime_date(std::string_view text) {
    DateReader in(text);
    std::tm tm{};
    if (!in.name(day_names) || !in.literal(" ")) return std::nullopt;
    auto month = in.name(month_names);
    if (!month || !in.literal(" ")) return std::nullopt;
    // asctime pads a single-digit day with a blank, as in "Nov  6"; a two-digit day reads
    // normally.
    auto day = in.number(2, true);
    if (!day || !in.literal(" ") || !in.time_of_day(tm) || !in.literal(" ")) return std::nullopt;
    auto year = in.number(4);
    if (!year || !in.done()) return std::nullopt;
    tm.tm_mday = *day, tm.tm_mon = *month, tm.tm_year = *year - 1900;
    return to_unix(tm);
}

} // namespace

// A tag is made only from a non-empty unique id whose every character may stand between quotes;
// otherwise no ETag is sent, and only a strong date can satisfy If-Range.
Validators validators_of(const telegram::MessageRecord& message) {
    Validators validators;
    if (message.video) {
        const std::string& id = message.video->unique_id;
        if (!id.empty() && std::all_of(id.begin(), id.end(), is_etag_char)) validators.etag = '"' + id + '"';
    }
    // Example: date 100 with edit_date 0 gives modified_at 100 and a strong date, while edit_date
    // 250 gives 250 and a weak one. With both at or below zero no date is set, and date_is_strong
    // stays false.
    const std::int64_t date = message.edit_date > 0 ? message.edit_date : message.date;
    if (date > 0) {
        validators.modified_at = date;
        validators.date_is_strong = message.edit_date <= 0;
    }
    return validators;
}

void add_validator_headers(std::vector<std::pair<std::string, std::string>>& headers,
                           const Validators& validators) {
    if (validators.etag) headers.emplace_back("ETag", *validators.etag);
    if (validators.modified_at) headers.emplace_back("Last-Modified", http_date(*validators.modified_at));
}

// A weak tag such as W/"x" can never equal ours, since ours begins with a quote, so a weak tag
// fails the strong comparison.
bool if_range_matches(std::string_view value, const Validators& validators) {
    value = trimmed(value);
    // An entity tag begins with a quote (or W/ when weak); anything else is read as a date.
    if (value.starts_with('"') || value.starts_with("W/"))
        return validators.etag && value == *validators.etag;
    // A date counts only when the message was never edited and the date equals ours to the second;
    // a value that does not parse also fails.
    if (!validators.modified_at || !validators.date_is_strong) return false;
    const auto date = parse_http_date(value);
    return date && *date == *validators.modified_at;
}

// gmtime_r also fills tm_wday, so the day name comes from the date itself; each field is zero
// padded to the fixed widths of IMF-fixdate.
std::string http_date(std::int64_t unix_seconds) {
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    ::gmtime_r(&time, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", day_names[tm.tm_wday], tm.tm_mday,
                       month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The three forms differ right after the day name, so at most one parser can read the whole text.
std::optional<std::int64_t> parse_http_date(std::string_view text) {
    if (auto date = parse_imf_fixdate(text)) return date;
    if (auto date = parse_rfc850_date(text)) return date;
    return parse_asctime_date(text);
}

} // namespace chanrelay::media
