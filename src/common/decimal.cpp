#include "common/decimal.hpp"

#include <charconv>

namespace chanrelay {

namespace {
// White space as a decimal conversion skips it: the ASCII blanks and line ends.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
} // namespace

namespace {

// The value, clamped to 64 bits when `saturate`, else nothing when it does not fit.
std::optional<std::int64_t> parse(std::string_view text, bool saturate) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    // Parse the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t max_positive = INT64_MAX;
    const std::uint64_t most = negative ? max_positive + 1 : max_positive;
    if (ec == std::errc::result_out_of_range || magnitude > most) {
        if (!saturate) return std::nullopt;
        magnitude = most;
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

} // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) { return parse(text, false); }

std::optional<std::int64_t> parse_decimal_saturating(std::string_view text) { return parse(text, true); }

} // namespace chanrelay
